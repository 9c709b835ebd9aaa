// CDeviceDlg: turns device-change notifications into scans on short-lived worker threads.
// Each scan rebuilds the enumerator's device list and runs one arrival or one removal
// pass through ten hooks that a derived dialog overrides; the base knows nothing of rows,
// settings or controllers.
//
// Threads. The dialog thread calls OnDeviceChange, StartScan and CloseScans. Workers run
// the passes and every hook while they hold the scan mutex. A worker reaches the window
// only through DialogThread::SendToDialog, so the dialog thread must never block on the
// scan mutex without serving those calls: it takes the mutex through LockScanMutex, which
// waits inside DialogThread::ServeUntil, and every release wakes it.
//
// Lifetime. Workers are tracked, never detached. CloseScans (dialog thread) raises a stop
// flag: workers still sleeping give up at once, workers queued for the mutex give up when
// they get it, a worker in the middle of a pass finishes that pass. It returns when no
// worker is left, serving the window meanwhile. A derived class must call CloseScans
// before its own members go (its destructor does it at the latest), since the hooks are
// its members.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/dialog_thread.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "usb/enum_usb.h"

namespace kova {

inline constexpr int kNoDeviceKey = -1;

class CDeviceDlg {
  public:
    CDeviceDlg(Platform& platform, DialogThread& dialog);
    CDeviceDlg(const CDeviceDlg&) = delete;
    CDeviceDlg& operator=(const CDeviceDlg&) = delete;
    // Stops and joins any worker left (see CloseScans).
    virtual ~CDeviceDlg();

    // WM_DEVICECHANGE: arrival (0x8000) starts an arrival scan, remove-complete (0x8004) a
    // removal scan, anything else nothing. `data` is not examined. Always returns 1.
    intptr_t OnDeviceChange(uint32_t event, uintptr_t data);

    // Starts one worker for one scan (non-zero: arrival, zero: removal) and returns at
    // once. Does nothing once CloseScans has begun.
    void StartScan(int arrival);

    // Dialog thread: stop every worker and wait for the last one, serving the window
    // meanwhile. Idempotent.
    void CloseScans();

    // Workers that have not finished yet (sleeping, queued or scanning).
    int ActiveScanCount() const;
    // Any thread except the dialog thread: waits until no worker is left or the time is
    // up; true when none is left.
    bool WaitScansIdle(std::chrono::milliseconds timeout);

    // Milliseconds a worker sleeps before it asks for the scan mutex; 0 or less: none.
    std::atomic<int> ScanDelay{0};

  protected:
    // --- The ten hooks; they run on a worker inside a scan, holding the scan mutex ---------
    virtual int IsDeviceListed(const UsbDeviceInfo& device);
    virtual int IsSupportedDevice(Handle handle);
    // Non-zero: attached, and the handle now belongs to the hook. Zero: the caller closes it.
    virtual int AttachDevice(Handle handle, const UsbDeviceInfo& device);
    virtual int BeginArrivalPass();
    virtual void EndArrivalPass();
    virtual int GetDeviceItemCount();
    virtual int GetDeviceItemKey(int item);
    virtual void ReleaseDeviceItem(int item);
    virtual void BeginRemovalPass();
    virtual void EndRemovalPass();
    // A station that attaches the new devices of an arrival pass side by side answers true
    // (asked after BeginArrivalPass); the pass then hands every device of the walk, in walk
    // order, to AttachDevices, which picks the unlisted ones (as IsDeviceListed would), opens
    // and attaches them, instead of the pass doing so one by one.
    virtual bool AttachesTogether() { return false; }
    virtual void AttachDevices(const std::vector<UsbDeviceInfo>& /*devices*/) {}

    // Dialog thread only: takes the scan mutex while serving the window; gives priority over
    // queued workers so that Run is not starved by a burst of scans.
    void LockScanMutex();
    // Releases the scan mutex taken by LockScanMutex (or by a worker) and wakes the waiters.
    void UnlockScanMutex();
    // True while the calling worker's scan should stop early (closing).
    bool IsClosing() const { return Closing.load(); }

    Platform& ThePlatform;
    DialogThread& Dialog;
    // The enumerator. Its list is rebuilt and read only under the scan mutex.
    CEnumUSB EnumUSB;

  private:
    struct Worker {
        std::thread Thread;
        bool Finished = false;
    };

    void ScanThreadProc(int arrival, Worker* self);
    void ArrivalPass();
    void RemovalPass();
    void LockScanMutexWorker();
    bool TryLockScanMutexDialog();
    void ReapFinishedWorkers();

    // The scan mutex: a flag under a small lock rather than a bare std::mutex, so that the
    // dialog thread can ask for it without blocking and be preferred over queued workers.
    std::mutex ScanMutexState;
    std::condition_variable ScanMutexFree;
    bool ScanMutexHeld = false;
    int DialogWaitingForScanMutex = 0;

    // Worker bookkeeping and the stop flag.
    mutable std::mutex WorkersLock;
    std::condition_variable WorkersChanged;  // a worker finished, or closing began
    std::list<Worker> Workers;
    int ActiveWorkers = 0;
    std::atomic<bool> Closing{false};
};

}  // namespace kova
