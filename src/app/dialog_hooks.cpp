// The main dialog's device hooks and Rescan: keeping DeviceList in step with the drives
// present. The hooks run on a scan worker; every look at the rows is a call sent to the
// dialog thread, which owns them.
#include <algorithm>

#include "app/kova_dlg.h"

namespace kova {

int CKOVADlg::IsDeviceListed(const UsbDeviceInfo& device) {
    return static_cast<int>(
        Window.SendToDialog([this, &device]() -> intptr_t { return IsListedHere(device); }));
}

bool CKOVADlg::IsListedHere(const UsbDeviceInfo& device) {
    const std::u16string_view diskPath(device.DiskInterfacePath);
    for (size_t r = 0; r < DeviceList.size(); ++r) {
        const auto& data = DeviceList[r].Data;
        if (!data || data->DeviceKey != device.DeviceKey) continue;
        if (data->DiskPath.empty() || diskPath.empty() || data->DiskPath == diskPath) {
            return true;
        }
        // Another drive sits in the port: the one the row stands for was pulled and this
        // one pushed in before the removal scan looked. The row goes, as a removal pass
        // would have taken it, and the new drive is attached like any other.
        DeviceList.erase(DeviceList.begin() + static_cast<std::ptrdiff_t>(r));
        Window.ListDeleteRow(static_cast<int>(r));
        return false;
    }
    return false;
}

int CKOVADlg::BeginArrivalPass() {
    return static_cast<int>(Window.SendToDialog([this]() -> intptr_t {
        const intptr_t result = OnUpdateFromControls(0, 0);
        // The pass (and any AutoRun inside it) works with the form as it stands now.
        if (result) PassContext = MakeRunContext();
        return result;
    }));
}

void CKOVADlg::EndArrivalPass() {
    if (ArrivalPassEnded) ArrivalPassEnded();
}

int CKOVADlg::GetDeviceItemCount() {
    return static_cast<int>(Window.SendToDialog(
        [this]() -> intptr_t { return static_cast<intptr_t>(DeviceList.size()); }));
}

int CKOVADlg::GetDeviceItemKey(int item) {
    return static_cast<int>(Window.SendToDialog([this, item]() -> intptr_t {
        // Rescan may have deleted rows meanwhile: a missing row has no record, hence no key.
        if (item < 0 || static_cast<size_t>(item) >= DeviceList.size()) return kNoDeviceKey;
        const auto& data = DeviceList[static_cast<size_t>(item)].Data;
        return data ? static_cast<intptr_t>(static_cast<int>(data->DeviceKey)) : kNoDeviceKey;
    }));
}

void CKOVADlg::ReleaseDeviceItem(int item) {
    Window.SendToDialog([this, item]() -> intptr_t {
        if (item >= 0 && static_cast<size_t>(item) < DeviceList.size()) {
            // Drops the row's reference; a run still using the record keeps its own.
            DeviceList[static_cast<size_t>(item)].Data.reset();
        }
        return 0;
    });
}

void CKOVADlg::EndRemovalPass() {
    Window.SendToDialog([this]() -> intptr_t {
        for (size_t r = 0; r < DeviceList.size();) {
            if (!DeviceList[r].Data) {
                DeviceList.erase(DeviceList.begin() + static_cast<std::ptrdiff_t>(r));
                Window.ListDeleteRow(static_cast<int>(r));
            } else {
                ++r;
            }
        }
        return 0;
    });
}

void CKOVADlg::OnRescan() {
    DeviceList.clear();
    Window.ListDeleteAll();
    StartScan(1);
}

}  // namespace kova
