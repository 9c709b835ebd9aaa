// One KOVA per settings folder. Two stations counting serial numbers from one settings file
// would hand out the same numbers, so a start takes this lock before it reads the settings
// and keeps it for the life of the process.
//
// The lock is the operating system's, on a file in the folder: flock on POSIX, LockFileEx on
// Windows. The system drops it when the process ends in any way (kill -9, a crash, the task
// ended), so a station that died never locks itself out. It is a real lock on every
// platform, the simulated line included: two simulators are two real processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kova {

// The file the lock is held on, in the settings folder. It stays there after the close
// (removing it would let a third process lock a file the second still waits on).
inline constexpr std::u16string_view kFolderLockFileName = u"KOVA.lock";

class FolderLock {
  public:
    enum class State {
        Held,       // this process holds the folder
        Taken,      // another process (or another lock of this one) holds it
        Unguarded,  // the lock file cannot be opened or locked at all (a read-only folder
                    // without one, a file system without locks): the caller goes on unguarded
    };

    // Never waits: a folder held elsewhere gives Taken at once.
    static FolderLock Acquire(const std::filesystem::path& folder);

    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    State Result() const { return LockState; }
    // Lets go of the folder now (the destructor does the same).
    void Release();

  private:
    State LockState = State::Unguarded;
    intptr_t LockHandle = -1;  // a descriptor on POSIX, a HANDLE on Windows
};

}  // namespace kova
