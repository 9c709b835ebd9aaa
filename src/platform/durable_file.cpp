#include "platform/durable_file.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace kova {
namespace fs = std::filesystem;

#if defined(_WIN32)

bool WriteNewFileDurably(const fs::path& path, std::string_view bytes) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    while (ok && !bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        ok = ::WriteFile(file, bytes.data(), chunk, &written, nullptr) != 0 && written > 0;
        bytes.remove_prefix(written);
    }
    // The data must be on the disk before the rename publishes it; the flush is on the handle
    // that wrote it.
    ok = ok && ::FlushFileBuffers(file) != 0;
    ok = ::CloseHandle(file) != 0 && ok;
    if (!ok) ::DeleteFileW(path.c_str());
    return ok;
}

bool RenameDurably(const fs::path& from, const fs::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

bool WriteNewFileDurably(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) bytes.remove_prefix(static_cast<size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

bool RenameDurably(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return true;
}

#endif

namespace append_file {

#if defined(_WIN32)
int OpenForAppend(const std::filesystem::path& path) {
    int fd = -1;
    // Shared for reading and writing: a spreadsheet that only reads the file does not stop
    // us; one that locks it against writers makes the open fail, which is reported.
    if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        return -1;
    }
    return fd;
}
int64_t FileSize(int fd) {
    return _lseeki64(fd, 0, SEEK_END);
}
bool ReadLastByte(int fd, int64_t size, char& byte) {
    return _lseeki64(fd, size - 1, SEEK_SET) >= 0 && _read(fd, &byte, 1) == 1;
}
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = _write(fd, bytes.data(), unsigned(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}
bool Flush(int fd) {
    // _commit is FlushFileBuffers on the descriptor's handle: the line is on the disk before
    // the record counts as stored.
    return _commit(fd) == 0;
}
void Close(int fd) {
    _close(fd);
}
#else
int OpenForAppend(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
int64_t FileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
}
bool ReadLastByte(int fd, int64_t size, char& byte) {
    return ::pread(fd, &byte, 1, off_t(size - 1)) == 1;
}
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}
bool Flush(int fd) {
    // A character device (a test's /dev/full) takes no fsync; its write already failed.
    return ::fsync(fd) == 0 || errno == EINVAL;
}
void Close(int fd) {
    ::close(fd);
}
#endif

}  // namespace append_file

}  // namespace kova
