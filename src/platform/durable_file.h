// Files that must survive a power cut: the settings file keeps every counting serial number
// ahead of its use, so a write reported done has to be on the disk, and a replace has to leave
// either the old file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kova {

// Creates `path` (which must not exist yet), writes `bytes` and pushes them to the disk
// before returning (fsync; FlushFileBuffers on Windows). False when any step fails: the file
// is then removed again, unless it existed before (it is never touched then).
bool WriteNewFileDurably(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to` and makes the rename itself durable: on POSIX rename(2), then an
// fsync of the folder; on Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH, which returns only once the move is on the disk. False when the
// rename fails (a failed folder sync after it is not reported: either file is whole).
bool RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Appending to a file a line at a time through a plain descriptor, so that one line is one
// system call (the daily record CSV). Opened shared for reading and writing: a program that
// only reads the file does not stop the append; one that locks it against writers makes the
// open fail.
namespace append_file {
int OpenForAppend(const std::filesystem::path& path);  // -1 on failure, errno set
int64_t FileSize(int fd);                              // -1 on failure
bool ReadLastByte(int fd, int64_t size, char& byte);
bool WriteAll(int fd, std::string_view bytes);
// On the disk before it returns: fsync; _commit (FlushFileBuffers on the handle) on Windows.
bool Flush(int fd);
void Close(int fd);
}  // namespace append_file

}  // namespace kova
