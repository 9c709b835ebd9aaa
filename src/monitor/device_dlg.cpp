#include "monitor/device_dlg.h"

#include <system_error>
#include <utility>

namespace kova {

CDeviceDlg::CDeviceDlg(Platform& platform, DialogThread& dialog)
    : ThePlatform(platform), Dialog(dialog), EnumUSB(platform) {}

CDeviceDlg::~CDeviceDlg() {
    // Normally CloseScans has run already (a derived destructor must call it before its own
    // members go). This is the last line of defence: the workers only touch the base now.
    CloseScans();
}

intptr_t CDeviceDlg::OnDeviceChange(uint32_t event, uintptr_t /*data*/) {
    if (event == kDbtDeviceArrival) {
        StartScan(1);
    } else if (event == kDbtDeviceRemoveComplete) {
        StartScan(0);
    }
    // Granting every query the system makes through this message.
    return 1;
}

void CDeviceDlg::ReapFinishedWorkers() {
    // Called with WorkersLock held. A finished worker has left ScanThreadProc's body; joining
    // it only collects the thread.
    for (auto it = Workers.begin(); it != Workers.end();) {
        if (it->Finished) {
            it->Thread.join();
            it = Workers.erase(it);
        } else {
            ++it;
        }
    }
}

void CDeviceDlg::StartScan(int arrival) {
    std::lock_guard lock(WorkersLock);
    if (Closing.load()) return;
    ReapFinishedWorkers();
    // The scan kind travels with the worker; a later StartScan cannot change it.
    Worker& worker = Workers.emplace_back();
    ++ActiveWorkers;
    try {
        worker.Thread = std::thread(&CDeviceDlg::ScanThreadProc, this, arrival, &worker);
    } catch (const std::system_error&) {
        // A worker that cannot be started is a scan that does not happen.
        Workers.pop_back();
        --ActiveWorkers;
    }
}

void CDeviceDlg::ScanThreadProc(int arrival, Worker* self) {
    const int delay = ScanDelay.load();
    bool run = true;
    if (delay > 0) {
        // Interruptible sleep: closing wakes every sleeping worker, which then gives up.
        std::unique_lock lock(WorkersLock);
        run = !WorkersChanged.wait_for(lock, std::chrono::milliseconds(delay),
                                       [this] { return Closing.load(); });
    }
    if (run && !Closing.load()) {
        LockScanMutexWorker();
        // A worker that was queued for the mutex when closing began gives up here; one that
        // got in before finishes its pass.
        if (!Closing.load()) {
            EnumUSB.Enumerate();
            if (arrival) {
                ArrivalPass();
            } else {
                RemovalPass();
            }
        }
        UnlockScanMutex();
    }
    {
        std::lock_guard lock(WorkersLock);
        self->Finished = true;
        --ActiveWorkers;
    }
    WorkersChanged.notify_all();
    Dialog.Wake();
}

void CDeviceDlg::ArrivalPass() {
    if (!BeginArrivalPass()) return;
    CEnumUSB::DeviceCursor cursor = EnumUSB.GetFirstDevice();
    if (AttachesTogether()) {
        std::vector<UsbDeviceInfo> devices;
        while (cursor) {
            UsbDeviceInfo device{};
            EnumUSB.GetNextDevice(device, cursor);
            devices.push_back(device);
        }
        AttachDevices(devices);
        EndArrivalPass();
        return;
    }
    while (cursor) {
        UsbDeviceInfo device{};
        EnumUSB.GetNextDevice(device, cursor);
        if (IsDeviceListed(device)) continue;
        const Handle handle = EnumUSB.OpenDeviceByKey(device.DeviceKey);
        if (handle == kInvalidHandle) continue;
        if (!IsSupportedDevice(handle)) {
            ThePlatform.CloseHandle(handle);
            continue;
        }
        if (!AttachDevice(handle, device)) ThePlatform.CloseHandle(handle);
    }
    EndArrivalPass();
}

void CDeviceDlg::RemovalPass() {
    BeginRemovalPass();
    for (int i = 0; i < GetDeviceItemCount(); ++i) {
        const int key = GetDeviceItemKey(i);
        if (key == kNoDeviceKey) continue;
        bool present = false;
        CEnumUSB::DeviceCursor cursor = EnumUSB.GetFirstDevice();
        while (cursor && !present) {
            UsbDeviceInfo device{};
            EnumUSB.GetNextDevice(device, cursor);
            present = device.DeviceKey == static_cast<uint32_t>(key);
        }
        if (!present) ReleaseDeviceItem(i);
    }
    EndRemovalPass();
}

// --- Scan mutex ---------------------------------------------------------------------------

void CDeviceDlg::LockScanMutexWorker() {
    std::unique_lock lock(ScanMutexState);
    // The dialog thread goes first: it is serving us while it waits, and Run must not be
    // starved by a burst of notifications.
    ScanMutexFree.wait(lock, [this] { return !ScanMutexHeld && DialogWaitingForScanMutex == 0; });
    ScanMutexHeld = true;
}

bool CDeviceDlg::TryLockScanMutexDialog() {
    std::lock_guard lock(ScanMutexState);
    if (ScanMutexHeld) return false;
    ScanMutexHeld = true;
    return true;
}

void CDeviceDlg::LockScanMutex() {
    {
        std::lock_guard lock(ScanMutexState);
        ++DialogWaitingForScanMutex;
    }
    // Event-driven: every release calls Dialog.Wake(), which makes ServeUntil test again.
    Dialog.ServeUntil([this] { return TryLockScanMutexDialog(); });
    {
        std::lock_guard lock(ScanMutexState);
        --DialogWaitingForScanMutex;
    }
}

void CDeviceDlg::UnlockScanMutex() {
    {
        std::lock_guard lock(ScanMutexState);
        ScanMutexHeld = false;
    }
    ScanMutexFree.notify_all();
    Dialog.Wake();
}

// --- Closing --------------------------------------------------------------------------------

void CDeviceDlg::CloseScans() {
    {
        std::lock_guard lock(WorkersLock);
        Closing.store(true);
    }
    WorkersChanged.notify_all();
    // A worker queued for the mutex must be let through to see the stop flag.
    ScanMutexFree.notify_all();
    auto noneLeft = [this] {
        std::lock_guard lock(WorkersLock);
        return ActiveWorkers == 0;
    };
    if (Dialog.IsDialogThread()) {
        // A worker in its pass may be waiting for the dialog thread: keep serving it.
        Dialog.ServeUntil(noneLeft);
    } else {
        std::unique_lock lock(WorkersLock);
        WorkersChanged.wait(lock, [this] { return ActiveWorkers == 0; });
    }
    std::list<Worker> done;
    {
        std::lock_guard lock(WorkersLock);
        done.swap(Workers);
    }
    for (Worker& worker : done) {
        if (worker.Thread.joinable()) worker.Thread.join();
    }
}

int CDeviceDlg::ActiveScanCount() const {
    std::lock_guard lock(WorkersLock);
    return ActiveWorkers;
}

bool CDeviceDlg::WaitScansIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(WorkersLock);
    return WorkersChanged.wait_for(lock, timeout, [this] { return ActiveWorkers == 0; });
}

// --- Base hooks: a scan with these alone changes nothing ---------------------------------

int CDeviceDlg::IsDeviceListed(const UsbDeviceInfo&) {
    return 1;
}
int CDeviceDlg::IsSupportedDevice(Handle) {
    return 1;
}
int CDeviceDlg::AttachDevice(Handle, const UsbDeviceInfo&) {
    return 1;
}
int CDeviceDlg::BeginArrivalPass() {
    return 1;
}
void CDeviceDlg::EndArrivalPass() {}
int CDeviceDlg::GetDeviceItemCount() {
    return 0;
}
int CDeviceDlg::GetDeviceItemKey(int) {
    return kNoDeviceKey;
}
void CDeviceDlg::ReleaseDeviceItem(int) {}
void CDeviceDlg::BeginRemovalPass() {}
void CDeviceDlg::EndRemovalPass() {}

}  // namespace kova
