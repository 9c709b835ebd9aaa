// The write run: Run over every row on the dialog thread, and the sequence on one drive.
#include "app/control_ids.h"
#include "app/kova_dlg.h"

namespace kova {

void CKOVADlg::OnRun() {
    if (!UpdateData(1)) return;
    const RunContext context = MakeRunContext();
    // Held for the whole run: opening by key reads the enumerator's list, and while we hold
    // it no pass can change the rows, so indexes stay put. The wait serves the workers.
    LockScanMutex();
    for (size_t row = 0; row < DeviceList.size(); ++row) {
        // The run's own reference: the record lives until the sequence is over whatever
        // happens to the row.
        const std::shared_ptr<DriveItemData> item = DeviceList[row].Data;
        if (!item) continue;
        RunDeviceItem(item, context);
    }
    UnlockScanMutex();
}

void CKOVADlg::RunDeviceItem(const std::shared_ptr<DriveItemData>& item,
                             const RunContext& context) {
    if (!item) return;
    const Handle handle = EnumUSB.OpenDeviceByKey(item->DeviceKey);
    if (handle == kInvalidHandle) return;  // unplugged since the last scan: status stays
    int ok = ApplyInformation(handle, *item, context);
    if (ok) ok = ApplySerialNumber(handle, *item, context);
    if (ok) ok = ApplyLed(handle, *item, context);
    if (ok) ok = ApplyVolumeLabel(*item, context);
    ThePlatform.CloseHandle(handle);
    if (ok) SetItemStatus(item.get(), IDS_STATUS_OK);
}

}  // namespace kova
