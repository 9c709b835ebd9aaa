// CKOVADlg's attach, write run and serial draw: thin callers of the run layer, plus what
// the run layer asks of the dialog (RunHost).
#include <memory>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "settings/hex_number.h"

namespace kova {

namespace {

int StatusStringId(DriveStatus status) {
    switch (status) {
        case DriveStatus::Ready:
            return IDS_STATUS_READY;
        case DriveStatus::Ok:
            return IDS_STATUS_OK;
        case DriveStatus::Fail:
            return IDS_STATUS_FAIL;
        case DriveStatus::SerialUsedUp:
            return IDS_STATUS_SN_USED_UP;
        case DriveStatus::VolumeFailed:
            return IDS_STATUS_VOLUME_FAILED;
        case DriveStatus::SerialNotSaved:
            return IDS_STATUS_SN_NOT_SAVED;
    }
    return IDS_STATUS_FAIL;
}

}  // namespace

// --- Attach (hooks, on a scan worker) --------------------------------------------------------

int CKOVADlg::IsSupportedDevice(Handle handle) {
    return IsFamilyController(ThePlatform, handle);
}

int CKOVADlg::AttachDevice(Handle handle, const UsbDeviceInfo& device) {
    CEnumUSB::VolumeCursor volumes = CEnumUSB::GetFirstVolume(device.FirstVolume);
    if (!volumes) return 0;
    VolumeInfo firstVolume{};
    CEnumUSB::GetNextVolume(firstVolume, volumes);

    // "%C:\" of the first letter; a volume without a letter prints as an empty text.
    std::u16string letterText;
    if (firstVolume.DriveLetter != 0) {
        letterText = {static_cast<char16_t>(firstVolume.DriveLetter), u':', u'\\'};
    }

    // The row goes in first, so a drive whose block cannot be read stays visible as "Ready".
    const uint64_t rowId = static_cast<uint64_t>(Window.SendToDialog([&]() -> intptr_t {
        DeviceRow row;
        row.Id = NextRowId++;
        row.Letter = letterText;
        row.Status = Window.LoadString(IDS_STATUS_READY);
        DeviceList.push_back(row);
        Window.ListInsertRow(static_cast<int>(DeviceList.size() - 1), row.Letter, row.Status);
        return static_cast<intptr_t>(row.Id);
    }));

    auto item = std::make_shared<DriveItemData>();
    item->DeviceKey = device.DeviceKey;
    DriveOutcome outcome;
    // Closing does not wait for a search of thousands of pages: the row goes anyway.
    if (!ReadDriveBlock(
            ThePlatform, handle, PassContext.Settings, [this] { return IsClosing(); }, *item,
            outcome)) {
        return 0;
    }

    size_t slot = 0;
    for (CEnumUSB::VolumeCursor cursor = CEnumUSB::GetFirstVolume(device.FirstVolume);
         cursor && slot < item->DriveLetters.size();) {
        VolumeInfo volume{};
        CEnumUSB::GetNextVolume(volume, cursor);
        item->DriveLetters[slot++] = static_cast<char16_t>(volume.DriveLetter);
    }

    const bool attached = Window.SendToDialog([&]() -> intptr_t {
        for (DeviceRow& row : DeviceList) {
            if (row.Id == rowId) {
                row.Data = item;
                return 1;
            }
        }
        return 0;  // Rescan deleted the row meanwhile; its own scan lists the drive anew
    }) != 0;
    if (!attached) return 0;

    if (PassContext.Settings.AutoEdit) RunDeviceItem(item, PassContext);

    ThePlatform.CloseHandle(handle);
    return 1;
}

// --- The write run ---------------------------------------------------------------------------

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
    WriteDrive(ThePlatform, handle, *item, context, *this);
}

// --- RunHost ----------------------------------------------------------------------------------

RunHost::SerialDraw CKOVADlg::DrawSerialNumber() {
    for (;;) {
        SerialDraw draw;
        bool held = false;
        uint64_t ticket = 0;
        auto decision = SerialReservation::Decision::Issue;
        {
            // SerialLock covers the whole draw, not only the step: the generator also reads
            // the scheme, the prefix and the bounds, which the form exchange commits under
            // this lock. The generator's own lock argument is then a private one. Nothing
            // in here waits: the reservation only decides and asks.
            std::lock_guard lock(SerialLock);
            std::mutex generatorLock;
            const SerialState count{Settings.SerialType, Settings.SerialNumber, 0,
                                    ParseHex64OrZero(Settings.EndSN)};
            draw.Text = GenerateSerialNumber(
                Settings, generatorLock, AutoSerial,
                [&](uint64_t issued, uint64_t next) {
                    // Before a number goes anywhere, the settings file must already skip it:
                    // a kill or a lost close must not hand it out again on the next start.
                    decision = Reservation.Admit(count, issued, next, ticket);
                    return decision == SerialReservation::Decision::Issue;
                },
                &held);
        }
        if (!held) return draw;  // a number, or used up
        // The file does not skip the number yet. Wait for it outside the lock, then draw
        // again: the form or another drive may have moved StartSN meanwhile.
        if (decision == SerialReservation::Decision::Refuse ||
            WaitForReservation(ticket) != SerialReservation::Outcome::Written) {
            return SerialDraw{{}, DriveStatus::SerialNotSaved};
        }
    }
}

SerialReservation::Outcome CKOVADlg::WaitForReservation(uint64_t ticket) {
    if (!Window.IsDialogThread()) return Reservation.Wait(ticket);
    // Run draws on the dialog thread: a stalled settings folder must not stop it serving
    // the workers that talk to the window. Every write attempt wakes it.
    Window.ServeUntil(
        [&] { return Reservation.Result(ticket) != SerialReservation::Outcome::Pending; });
    return Reservation.Result(ticket);
}

void CKOVADlg::SerialNumberDrawn() {
    Window.SendToDialog([this]() -> intptr_t { return OnUpdateToControls(0, 0); });
}

void CKOVADlg::ShowStatus(const DriveItemData& item, DriveStatus status) {
    SetItemStatus(&item, StatusStringId(status));
}

}  // namespace kova
