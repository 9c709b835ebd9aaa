#include "platform/folder_lock.h"

#include <cstdint>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kova {

#if defined(_WIN32)

namespace {

HANDLE OpenLockFile(const std::filesystem::path& path) {
    // Shared opens: a virus scanner or a backup reading the file must not look like a second
    // KOVA; the byte lock below is what excludes.
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    // A folder the operator cannot write to may still hold the file from an earlier start.
    return ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

FolderLock FolderLock::Acquire(const std::filesystem::path& folder) {
    FolderLock lock;
    HANDLE file = OpenLockFile(folder / std::filesystem::path(kFolderLockFileName));
    if (file == INVALID_HANDLE_VALUE) return lock;
    OVERLAPPED at{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        lock.LockState = State::Held;
        lock.LockHandle = reinterpret_cast<intptr_t>(file);
        return lock;
    }
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION) {
        lock.LockState = State::Taken;
    }
    return lock;
}

void FolderLock::Release() {
    if (LockHandle != -1) {
        // Closing the handle drops its byte lock.
        ::CloseHandle(reinterpret_cast<HANDLE>(LockHandle));
        LockHandle = -1;
    }
    LockState = State::Unguarded;
}

#else

FolderLock FolderLock::Acquire(const std::filesystem::path& folder) {
    FolderLock lock;
    const std::filesystem::path path = folder / std::filesystem::path(kFolderLockFileName);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A folder the operator cannot write to may still hold the file from an earlier start;
    // flock takes a descriptor opened for reading as well.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lock;
    // flock, not fcntl: its lock belongs to this open file, so a second lock taken in the
    // same process is refused too, and closing some other descriptor of the file (a reader
    // elsewhere in the process) does not drop it.
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        lock.LockState = State::Held;
        lock.LockHandle = fd;
        return lock;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) lock.LockState = State::Taken;
    return lock;
}

void FolderLock::Release() {
    if (LockHandle != -1) {
        ::close(static_cast<int>(LockHandle));
        LockHandle = -1;
    }
    LockState = State::Unguarded;
}

#endif

FolderLock::FolderLock(FolderLock&& other) noexcept
    : LockState(std::exchange(other.LockState, State::Unguarded)),
      LockHandle(std::exchange(other.LockHandle, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        Release();
        LockState = std::exchange(other.LockState, State::Unguarded);
        LockHandle = std::exchange(other.LockHandle, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    Release();
}

}  // namespace kova
