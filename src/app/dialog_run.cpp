// CKOVADlg's attach, write run and serial draw: thin callers of the run layer, plus what
// the run layer asks of the dialog (RunHost).
#include <memory>
#include <optional>
#include <vector>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "run/drive_record_builder.h"
#include "run/serial_turnstile.h"
#include "settings/hex_number.h"

namespace kova {

namespace {

// One drive of a run or pass written side by side with others: the dialog's host, with the
// serial number drawn in row order.
class TurnstileHost : public RunHost {
  public:
    TurnstileHost(RunHost& dialog, SerialTurnstile& turnstile, size_t row)
        : Dialog(dialog), Turnstile(turnstile), Row(row) {}
    SerialDraw DrawSerialNumber() override {
        Turnstile.WaitTurn(Row);
        SerialDraw draw = Dialog.DrawSerialNumber();
        Turnstile.Pass(Row);
        return draw;
    }
    void SerialNumberDrawn() override { Dialog.SerialNumberDrawn(); }
    void ShowStatus(const DriveItemData& item, DriveStatus status) override {
        Dialog.ShowStatus(item, status);
    }

  private:
    RunHost& Dialog;
    SerialTurnstile& Turnstile;
    const size_t Row;
};

// The status a write sequence shows at its end, held back until the drive's record is safe:
// a kill or a power cut after the row says "OK" must not lose the record.
class HeldStatusHost : public RunHost {
  public:
    explicit HeldStatusHost(RunHost& host) : Host(host) {}
    SerialDraw DrawSerialNumber() override { return Host.DrawSerialNumber(); }
    void SerialNumberDrawn() override { Host.SerialNumberDrawn(); }
    void ShowStatus(const DriveItemData&, DriveStatus status) override { Held = status; }

    std::optional<DriveStatus> Held;

  private:
    RunHost& Host;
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
    return AttachToRow(handle, device, rowId, *this);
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
                          RunHost& host) {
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
                   TurnstileHost host(*this, turnstile, n);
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
        for (size_t row = 0; row < DeviceList.size(); ++row) {
            // The run's own reference: the record lives until the sequence is over whatever
            // happens to the row.
            const std::shared_ptr<DriveItemData> item = DeviceList[row].Data;
            if (!item) continue;
            RunDeviceItem(item, context, *this);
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
            TurnstileHost host(*this, turnstile, i);
            RunDeviceItem(items[i], context, host);
            turnstile.Pass(i);
        },
        [this] { Window.Wake(); });
    // The rows change one by one as drives finish: their status calls are served here.
    Window.ServeUntil([&] { return batch->Done(); });
}

void CKOVADlg::RunDeviceItem(const std::shared_ptr<DriveItemData>& item, const RunContext& context,
                             RunHost& host) {
    if (!item) return;
    const Handle handle = EnumUSB.OpenDeviceByKey(item->DeviceKey);
    if (handle == kInvalidHandle) {  // unplugged since the last scan: status stays
        RecordGone(item, context);
        return;
    }
    WriteAndRecord(item, handle, context, host);
}

void CKOVADlg::WriteAndRecord(const std::shared_ptr<DriveItemData>& item, Handle handle,
                              const RunContext& context, RunHost& host) {
    const auto started = std::chrono::steady_clock::now();
    HeldStatusHost held(host);
    const DriveOutcome outcome = WriteDrive(ThePlatform, handle, *item, context, held);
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

// --- RunHost ----------------------------------------------------------------------------------

RunHost::SerialDraw CKOVADlg::DrawSerialNumber() {
    if (!OnLine()) return DrawStationSerial();
    int32_t scheme = 0;
    {
        std::lock_guard lock(SerialLock);
        scheme = Settings.SerialType;
    }
    // A station whose line setting was refused is still on the line: it never counts on its
    // own, and Fixed and Not set need no database.
    if (LineRefused &&
        (scheme == kSerialAscending || scheme == kSerialReduced || scheme == kSerialAuto)) {
        return SerialDraw{{}, DriveStatus::LineRefused, {}};
    }
    // On a line, counting numbers come from the line's pool only: whatever the form says
    // of prefix and bounds, the station never counts on its own.
    if (scheme == kSerialAscending || scheme == kSerialReduced) {
        const LineSerials::Result result = WaitForLine(LineSerial->AskNumber());
        if (result.State == LineSerials::Status::Issued) {
            return SerialDraw{result.Text, DriveStatus::Ok, LineSerial->View().Name};
        }
        return SerialDraw{{}, LineRefusal(result.State), {}};
    }
    if (scheme == kSerialAuto) {
        // A random serial the line has issued before is drawn again.
        for (int attempt = 0; attempt < 100; ++attempt) {
            SerialDraw draw = DrawStationSerial();
            if (draw.Text.empty()) return draw;
            const LineSerials::Result result = WaitForLine(LineSerial->AskClaim(draw.Text));
            if (result.State == LineSerials::Status::Issued) return draw;
            if (result.State != LineSerials::Status::Duplicate) {
                return SerialDraw{{}, LineRefusal(result.State), {}};
            }
        }
        return SerialDraw{{}, DriveStatus::LineUnreachable, {}};
    }
    return DrawStationSerial();  // Fixed and Not set give every drive the same text
}

DriveStatus CKOVADlg::LineRefusal(LineSerials::Status status) {
    switch (status) {
        case LineSerials::Status::UsedUp:
            return DriveStatus::SerialUsedUp;
        case LineSerials::Status::PoolMissing:
            return DriveStatus::PoolMissing;
        default:
            return DriveStatus::LineUnreachable;
    }
}

LineSerials::Result CKOVADlg::WaitForLine(uint64_t ticket) {
    if (!Window.IsDialogThread()) return LineSerial->Wait(ticket);
    // Run draws on the dialog thread: it keeps serving the window while the database
    // answers (or a connection attempt times out).
    LineSerials::Result result;
    Window.ServeUntil([&] {
        result = LineSerial->Take(ticket);
        return result.State != LineSerials::Status::Pending;
    });
    return result;
}

RunHost::SerialDraw CKOVADlg::DrawStationSerial() {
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
            return SerialDraw{{}, DriveStatus::SerialNotSaved, {}};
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
