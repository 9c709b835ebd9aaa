// File access of the INI writer: whole-file read and atomic replace.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kova {

enum class ReadResult { Read, Missing, Failed };

// Reads a regular file into `bytes`. Missing: nothing at the path. Failed: the path names
// something else (a folder, a device) or the read failed; `bytes` is then empty.
ReadResult ReadWholeFile(const std::filesystem::path& path, std::string& bytes);

// Writes `bytes` to a new file beside `path`, flushes it to disk and renames it over
// `path`. False when any step fails; the temporary file is then removed and `path` is left
// as it was. A target that is not a regular file, or is marked read-only, is not replaced.
bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Removes what a replace of `path` leaves behind when the program is killed in the middle of
// it: files beside `path` named "<its file name>.<16 hex digits>.tmp", and nothing else.
// Returns how many were removed.
size_t RemoveLeftoverTemporaryFiles(const std::filesystem::path& path);

}  // namespace kova
