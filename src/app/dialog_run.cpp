// CKOVADlg's attach and write run: thin callers of the run layer, plus what a drive's
// sequence shows through the dialog (RunView). Serial numbers come from the desk.
#include <memory>
#include <optional>
#include <vector>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "run/drive_record_builder.h"
#include "run/serial_desk.h"
#include "run/serial_turnstile.h"

namespace kova {

namespace {

// The status a write sequence shows at its end, held back until the drive's record is safe:
// a kill or a power cut after the row says "OK" must not lose the record.
class HeldStatusView : public RunView {
  public:
    explicit HeldStatusView(RunView& view) : View(view) {}
    void SerialNumberDrawn() override { View.SerialNumberDrawn(); }
    void ShowStatus(const DriveItemData&, DriveStatus status) override { Held = status; }

    std::optional<DriveStatus> Held;

  private:
    RunView& View;
};

}  // namespace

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
        case DriveStatus::LineUnreachable:
            return IDS_STATUS_LINE_UNREACHABLE;
        case DriveStatus::PoolMissing:
            return IDS_STATUS_POOL_MISSING;
        case DriveStatus::VerifyFailed:
            return IDS_STATUS_VERIFY_FAILED;
        case DriveStatus::LineRefused:
            return IDS_STATUS_LINE_PASSWORD;
        case DriveStatus::SchemeNotChosen:
            return IDS_STATUS_NO_SCHEME;
        case DriveStatus::SettingInvalid:
            return IDS_STATUS_SETTING_INVALID;
        case DriveStatus::LineUnreadable:
            return IDS_STATUS_LINE_UNREADABLE;
        case DriveStatus::SerialTextInvalid:
            return IDS_STATUS_SN_TEXT_INVALID;
        case DriveStatus::FixedRefused:
            return IDS_STATUS_FIXED_REFUSED;
        case DriveStatus::StationNameTaken:
            return IDS_STATUS_STATION_TAKEN;
        case DriveStatus::StationNameInvalid:
            return IDS_STATUS_STATION_INVALID;
        case DriveStatus::PoolNameInvalid:
            return IDS_STATUS_POOL_INVALID;
        case DriveStatus::DatabaseTooLong:
            return IDS_STATUS_DATABASE_TOO_LONG;
    }
    return IDS_STATUS_FAIL;
}

// --- Attach (hooks, on a scan worker) --------------------------------------------------------

int CKOVADlg::IsSupportedDevice(Handle handle) {
    return IsFamilyController(ThePlatform, handle);
}

int CKOVADlg::AttachDevice(Handle handle, const UsbDeviceInfo& device) {
    // The row goes in first, so a drive whose block cannot be read stays visible as "Ready".
    const uint64_t rowId = InsertDriveRow(device);
    if (rowId == 0) return 0;
    DeskHost host(Desk, *this);
    return AttachToRow(handle, device, rowId, host);
}

std::optional<std::u16string> CKOVADlg::RowLetter(const UsbDeviceInfo& device) {
    CEnumUSB::VolumeCursor volumes = CEnumUSB::GetFirstVolume(device.FirstVolume);
    if (!volumes) return std::nullopt;
    VolumeInfo firstVolume{};
    CEnumUSB::GetNextVolume(firstVolume, volumes);
    // "%C:\" of the first letter; a volume without a letter prints as an empty text.
    std::u16string letterText;
    if (firstVolume.DriveLetter != 0) {
        letterText = {static_cast<char16_t>(firstVolume.DriveLetter), u':', u'\\'};
    }
    return letterText;
}

uint64_t CKOVADlg::AddRowHere(const std::u16string& letter) {
    DeviceRow row;
    row.Id = NextRowId++;
    row.Letter = letter;
    row.Status = Window.LoadString(IDS_STATUS_READY);
    DeviceList.push_back(row);
    Window.ListInsertRow(static_cast<int>(DeviceList.size() - 1), row.Letter, row.Status);
    return row.Id;
}

uint64_t CKOVADlg::InsertDriveRow(const UsbDeviceInfo& device) {
    const std::optional<std::u16string> letter = RowLetter(device);
    if (!letter) return 0;
    return static_cast<uint64_t>(Window.SendToDialog(
        [&]() -> intptr_t { return static_cast<intptr_t>(AddRowHere(*letter)); }));
}

void CKOVADlg::RemoveDriveRow(uint64_t rowId) {
    Window.SendToDialog([&]() -> intptr_t {
        for (size_t r = 0; r < DeviceList.size(); ++r) {
            if (DeviceList[r].Id != rowId) continue;
            DeviceList.erase(DeviceList.begin() + static_cast<std::ptrdiff_t>(r));
            Window.ListDeleteRow(static_cast<int>(r));
            return 1;
        }
        return 0;  // Rescan took it already
    });
}

int CKOVADlg::AttachToRow(Handle handle, const UsbDeviceInfo& device, uint64_t rowId,
                          DeskHost& host) {
    const auto started = std::chrono::steady_clock::now();
    auto item = std::make_shared<DriveItemData>();
    item->DeviceKey = device.DeviceKey;
    item->PortPath = FormatPortPath(device.PortPath);
    item->DiskPath = std::u16string(device.DiskInterfacePath);
    size_t slot = 0;
    for (CEnumUSB::VolumeCursor cursor = CEnumUSB::GetFirstVolume(device.FirstVolume);
         cursor && slot < item->DriveLetters.size();) {
        VolumeInfo volume{};
        CEnumUSB::GetNextVolume(volume, cursor);
        item->DriveLetters[slot++] = static_cast<char16_t>(volume.DriveLetter);
    }
    DriveOutcome outcome;
    // Closing does not wait for a search of thousands of pages: the row goes anyway.
    if (!ReadDriveBlock(
            ThePlatform, handle, PassContext.Settings, [this] { return IsClosing(); }, *item,
            outcome)) {
        SubmitRecord(item, RecordAction::Attach, outcome, PassContext, started);
        return 0;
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
    outcome.Status = DriveStatus::Ready;
    SubmitRecord(item, RecordAction::Attach, outcome, PassContext, started);

    if (PassContext.Settings.AutoEdit) RunDeviceItem(item, PassContext, host);

    ThePlatform.CloseHandle(handle);
    return 1;
}

bool CKOVADlg::AttachesTogether() {
    return PassContext.Parallel;
}

void CKOVADlg::AttachDevices(const std::vector<UsbDeviceInfo>& devices) {
    // Every new drive's row goes in first, in walk order, all in one call to the dialog
    // thread; then the identity checks and attaches (and AutoRun writes) of all of them
    // run at once, each drive on a thread of its own that also opens it.
    constexpr uint64_t kListed = ~uint64_t{0};
    std::vector<std::optional<std::u16string>> letters;
    letters.reserve(devices.size());
    for (const UsbDeviceInfo& device : devices) letters.push_back(RowLetter(device));
    std::vector<uint64_t> rowIds(devices.size(), 0);  // 0: no volume, hence no row
    Window.SendToDialog([&]() -> intptr_t {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (IsListedHere(devices[i])) {
                rowIds[i] = kListed;
            } else if (letters[i]) {
                rowIds[i] = AddRowHere(*letters[i]);
            }
        }
        return 0;
    });
    std::vector<size_t> fresh;  // indexes into devices
    for (size_t i = 0; i < devices.size(); ++i) {
        if (rowIds[i] != kListed) fresh.push_back(i);
    }

    SerialTurnstile turnstile(fresh.size());
    Workers
        .Start(fresh.size(),
               [&](size_t n) {
                   const UsbDeviceInfo& device = devices[fresh[n]];
                   const uint64_t rowId = rowIds[fresh[n]];
                   DeskHost host(Desk, *this, &turnstile, n);
                   const Handle handle = EnumUSB.OpenDeviceByKey(device.DeviceKey);
                   bool handedOver = false;
                   if (handle != kInvalidHandle && IsSupportedDevice(handle)) {
                       if (rowId != 0) handedOver = AttachToRow(handle, device, rowId, host);
                   } else if (rowId != 0) {
                       RemoveDriveRow(rowId);  // one drive at a time, it would never have had one
                   }
                   if (!handedOver && handle != kInvalidHandle) ThePlatform.CloseHandle(handle);
                   turnstile.Pass(n);
               })
        ->Wait();
}

// --- The write run ---------------------------------------------------------------------------

void CKOVADlg::OnRun() {
    if (!UpdateData(1)) return;
    const RunContext context = MakeRunContext();
    // Held for the whole run: opening by key reads the enumerator's list, and while we hold
    // it no pass can change the rows, so indexes stay put. The wait serves the workers.
    LockScanMutex();
    if (context.Parallel) {
        RunRowsTogether(context);
    } else {
        DeskHost host(Desk, *this);
        for (size_t row = 0; row < DeviceList.size(); ++row) {
            // The run's own reference: the record lives until the sequence is over whatever
            // happens to the row.
            const std::shared_ptr<DriveItemData> item = DeviceList[row].Data;
            if (!item) continue;
            RunDeviceItem(item, context, host);
        }
    }
    UnlockScanMutex();
}

void CKOVADlg::RunRowsTogether(const RunContext& context) {
    // The records of the rows as they stand; each drive's thread holds its own reference.
    std::vector<std::shared_ptr<DriveItemData>> items;
    for (const DeviceRow& row : DeviceList) {
        if (row.Data) items.push_back(row.Data);
    }
    SerialTurnstile turnstile(items.size());
    const auto batch = Workers.Start(
        items.size(),
        [&](size_t i) {
            DeskHost host(Desk, *this, &turnstile, i);
            RunDeviceItem(items[i], context, host);
            turnstile.Pass(i);
        },
        [this] { Window.Wake(); });
    // The rows change one by one as drives finish: their status calls are served here.
    Window.ServeUntil([&] { return batch->Done(); });
}

void CKOVADlg::RunDeviceItem(const std::shared_ptr<DriveItemData>& item, const RunContext& context,
                             DeskHost& host) {
    if (!item) return;
    const Handle handle = EnumUSB.OpenDeviceByKey(item->DeviceKey);
    if (handle == kInvalidHandle) {  // unplugged since the last scan: status stays
        RecordGone(item, context);
        return;
    }
    WriteAndRecord(item, handle, context, host);
}

void CKOVADlg::WriteAndRecord(const std::shared_ptr<DriveItemData>& item, Handle handle,
                              const RunContext& context, DeskHost& host) {
    const auto started = std::chrono::steady_clock::now();
    HeldStatusView held(host);
    DeskHost holding = host.Through(held);
    const DriveOutcome outcome = WriteDrive(ThePlatform, handle, *item, context, holding);
    const uint64_t token =
        SubmitRecord(item, RecordAction::Write, outcome, context, started, /*markLost=*/false);
    const line::RecordLog::Fate fate = WaitForRecord(token);
    if (!held.Held) return;
    // A failure keeps its own text: it tells the operator more, and the close counts the
    // record anyway.
    if (fate == line::RecordLog::Fate::Lost && *held.Held == DriveStatus::Ok) {
        SetItemStatus(item.get(), IDS_STATUS_RECORD_NOT_SAVED);
        return;
    }
    host.ShowStatus(*item, *held.Held);
}

void CKOVADlg::RecordGone(const std::shared_ptr<DriveItemData>& item, const RunContext& context) {
    SubmitRecord(item, RecordAction::Write, GoneBeforeWrite(), context,
                 std::chrono::steady_clock::now());
}

// --- RunView ----------------------------------------------------------------------------------

void CKOVADlg::SerialNumberDrawn() {
    Window.SendToDialog([this]() -> intptr_t { return OnUpdateToControls(0, 0); });
}

void CKOVADlg::ShowStatus(const DriveItemData& item, DriveStatus status) {
    SetItemStatus(&item, StatusStringId(status));
}

}  // namespace kova
