// CKOVADlg's record of every drive: each attach and each write sequence leaves one record,
// handed to the record stores (the daily CSV, and the line database when one is set up;
// src/line/record_stores.h). A write's status shows once its record is safe; a record that
// no store holds marks the drive's row, and the close says how many no store holds.
#include <chrono>
#include <filesystem>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "app/records.h"
#include "line/odbc.h"
#include "line/record_stores.h"
#include "settings/hex_number.h"

namespace kova {

namespace {

// The CSV store behind the test hook that stands for a slow disk.
class HookedSink : public line::RecordSink {
  public:
    HookedSink(std::unique_ptr<line::RecordSink> inner, std::function<void()> before)
        : Inner(std::move(inner)), Before(std::move(before)) {}
    size_t Store(std::span<const line::DriveRecord> records, std::string& error) override {
        Before();
        return Inner->Store(records, error);
    }

  private:
    std::unique_ptr<line::RecordSink> Inner;
    std::function<void()> Before;
};

}  // namespace

std::u16string FormatPortPath(const uint8_t (&path)[10]) {
    std::u16string text;
    for (size_t i = 0; i < 10 && path[i] != 0xFF; ++i) {
        if (i == 1) text += u'-';
        if (i > 1) text += u'.';
        const std::string number = std::to_string(path[i]);
        text.append(number.begin(), number.end());
    }
    return text;
}

std::u16string StepName(DriveStep step) {
    switch (step) {
        case DriveStep::None:
            return u"";
        case DriveStep::Open:
            return u"open";
        case DriveStep::Identify:
            return u"identify";
        case DriveStep::ReadBlock:
            return u"read-block";
        case DriveStep::FlashSearch:
            return u"flash-search";
        case DriveStep::Information:
            return u"information";
        case DriveStep::SerialNumber:
            return u"serial-number";
        case DriveStep::Led:
            return u"led";
        case DriveStep::VolumeLabel:
            return u"volume-label";
        case DriveStep::Verify:
            return u"verify";
    }
    return u"";
}

std::u16string StatusCode(const DriveOutcome& outcome) {
    // A drive that went away between the scan and the write, or in the middle of it.
    if (outcome.Step == DriveStep::Open) return u"GONE";
    switch (outcome.Status) {
        case DriveStatus::Ready:
            return u"READY";
        case DriveStatus::Ok:
            return outcome.Failed() ? u"FAIL" : u"OK";
        case DriveStatus::Fail:
            return u"FAIL";
        case DriveStatus::SerialUsedUp:
            return u"SN_USED_UP";
        case DriveStatus::VolumeFailed:
            return u"VOLUME_FAILED";
        case DriveStatus::SerialNotSaved:
            return u"SN_NOT_SAVED";
        case DriveStatus::LineUnreachable:
            return u"SN_NO_LINE";
        case DriveStatus::PoolMissing:
            return u"SN_NO_POOL";
        case DriveStatus::VerifyFailed:
            return u"VERIFY_FAILED";
        case DriveStatus::LineRefused:
            return u"SN_LINE_REFUSED";
    }
    return u"FAIL";
}

void FillWritten(const RunSettings& run, const DriveOutcome& outcome, line::DriveRecord& record) {
    const SettingsRecord& s = run.Settings;
    if (s.WriteInfo) {
        record.Vid = s.VID;
        record.Pid = s.PID;
        record.Manufacturer = s.Manufacturer;
        record.Product = s.Product;
        record.Version = WrittenVersion(run);
    }
    record.Serial = outcome.Serial;
    record.SerialPool = outcome.SerialPool;
    if (s.WriteLed) {
        static const char16_t* const blink[] = {u"0.125s", u"0.250s", u"0.500s", u"1.000s"};
        record.Led = std::u16string(u"idle=") + (s.Idle == 1 ? u"ON" : s.Idle == 0 ? u"OFF" : u"?");
        record.Led += u" blink=";
        record.Led += (s.Blink >= 0 && s.Blink < 4) ? blink[s.Blink] : u"?";
    }
    if (s.WriteVolume) record.Volume = s.Volume;
}

void FillFailure(const DriveOutcome& outcome, line::DriveRecord& record) {
    record.Step = StepName(outcome.Step);
    record.Detail = outcome.Detail;
    if (!outcome.Failed()) return;
    switch (outcome.Command.Outcome) {
        case CommandResult::Kind::NotSent:
            // Steps without a command of their own (a serial number refused, a label)
            // leave nothing to show.
            if (outcome.Command.Opcode == 0) return;
            record.CommandOutcome = u"not-sent";
            break;
        case CommandResult::Kind::Good:
            record.CommandOutcome = u"good";
            break;
        case CommandResult::Kind::Sense:
            record.CommandOutcome = u"sense";
            record.SenseKey = static_cast<int32_t>((outcome.Command.Sense >> 16) & 0xF);
            record.Asc = static_cast<int32_t>((outcome.Command.Sense >> 8) & 0xFF);
            record.Ascq = static_cast<int32_t>(outcome.Command.Sense & 0xFF);
            break;
        case CommandResult::Kind::CallFailed:
            record.CommandOutcome = u"call-failed";
            break;
    }
    record.Opcode = outcome.Command.Opcode;
}

void CKOVADlg::StartRecords() {
    if (!SettingsPath.empty())
        LoadLineSettings(ThePlatform, std::filesystem::path(SettingsPath), Line);
    StationName = Line.Station.empty() ? ThePlatform.ComputerName() : Line.Station;
    for (const int id :
         {IDS_STATUS_READY, IDS_STATUS_OK, IDS_STATUS_FAIL, IDS_STATUS_SN_USED_UP,
          IDS_STATUS_VOLUME_FAILED, IDS_STATUS_SN_NOT_SAVED, IDS_STATUS_LINE_UNREACHABLE,
          IDS_STATUS_POOL_MISSING, IDS_STATUS_VERIFY_FAILED, IDS_STATUS_LINE_PASSWORD}) {
        StatusTexts[id] = Window.LoadString(id);
    }
    Records = std::make_unique<line::RecordLog>();
    const bool csv = Line.CsvRecords != 0 && !SettingsPath.empty();
    if (csv) {
        std::unique_ptr<line::RecordSink> store = std::make_unique<line::CsvStore>(SettingsPath);
        if (BeforeRecordFlush) {
            store = std::make_unique<HookedSink>(std::move(store), BeforeRecordFlush);
        }
        Records->SetFileStore(std::move(store));
    }
    if (!Line.Database.empty() && !line::odbc::RefusedAttribute(Line.Database).empty()) {
        // Refused before any drive is touched: the title says so, the pool's edits stay
        // empty, and every counting or Auto draw shows it on its row.
        Desk.RefuseLine();
        ShowLinePool();
    } else if (!Line.Database.empty()) {
        // With the CSV on, the table follows it: what the CSV holds reaches the table also
        // after a close or a kill while the server was away.
        std::optional<std::filesystem::path> outbox;
        if (csv) outbox = std::filesystem::path(SettingsPath);
        Records->SetTableStore(std::make_unique<line::DatabaseStore>(Line.Database, outbox), csv);
        Desk.JoinLine(Line.Database, Line.Pool, StationName, [this] {
            Window.Wake();
            Window.SendToDialog([this]() -> intptr_t {
                ShowLinePool();
                return 0;
            });
        });
        ShowLinePool();
    }
    Records->SetWake([this] { Window.Wake(); });
    Records->Start();
}

bool CKOVADlg::IsLinePoolControl(int id) {
    return id == IDC_SERIAL_PREFIX || id == IDC_START_SN || id == IDC_END_SN;
}

std::u16string CKOVADlg::LinePoolText(int id) const {
    const std::optional<LinePoolView> pool = Desk.Pool();
    if (!pool || !pool->Known) return {};
    const LinePoolView& view = *pool;
    switch (id) {
        case IDC_SERIAL_PREFIX:
            return view.Prefix;
        case IDC_START_SN:
            return view.UsedUp ? std::u16string() : FormatHex64(view.Next, 16);
        case IDC_END_SN:
            return FormatHex64(view.Last, 16);
        default:
            return {};
    }
}

void CKOVADlg::ShowLinePool() {
    if (!OnLine() || Destroyed) return;
    for (const int id : {IDC_SERIAL_PREFIX, IDC_START_SN, IDC_END_SN}) {
        Window.SetControlText(id, LinePoolText(id));
        Window.EnableControl(id, false);
    }
    const std::optional<LinePoolView> pool = Desk.Pool();
    if (!pool) {
        Window.SetWindowTitle(BaseTitle + u" - " + Window.LoadString(IDS_STATUS_LINE_PASSWORD));
        return;
    }
    std::u16string label = Window.LoadString(IDS_POOL_TITLE);
    if (label.empty()) label = u"Serial pool: %1";
    const size_t at = label.find(u"%1");
    if (at != std::u16string::npos) label.replace(at, 2, pool->Name.empty() ? u"-" : pool->Name);
    Window.SetWindowTitle(BaseTitle + u" - " + label);
}

void CKOVADlg::StopLine() {
    Desk.StopLine();  // serves the window while the line thread ends
}

void CKOVADlg::StopRecords() {
    if (!Records) return;
    // The writer may be marking a row: serve it while it makes its last attempt.
    Records->RequestStop();
    Window.ServeUntil([this] { return Records->Stopped(); });
    const size_t left = Records->Join();
    if (left == 0) return;
    std::u16string message = Window.LoadString(IDS_RECORDS_LOST);
    if (message.empty()) message = u"%1 drive records could not be saved.";
    const std::string count = std::to_string(left);
    const size_t at = message.find(u"%1");
    if (at != std::u16string::npos) {
        message.replace(at, 2, std::u16string(count.begin(), count.end()));
    }
    Window.ShowMessage(message);
}

uint64_t CKOVADlg::SubmitRecord(const std::shared_ptr<DriveItemData>& item, RecordAction action,
                                const DriveOutcome& outcome, const RunSettings& run,
                                std::chrono::steady_clock::time_point started, bool markLost) {
    if (!Records || !item) return 0;
    using namespace std::chrono;
    line::DriveRecord record;
    record.TimeUtcMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    record.DurationMs = duration_cast<milliseconds>(steady_clock::now() - started).count();
    record.Station = StationName;
    record.Program = FileVersion;
    record.Port = item->PortPath;
    record.DeviceKey = item->DeviceKey;
    if (item->DriveLetters[0] != 0) record.Letter = {item->DriveLetters[0], u':', u'\\'};
    record.Action = action == RecordAction::Attach ? u"attach" : u"write";
    if (action == RecordAction::Write) FillWritten(run, outcome, record);
    record.StatusCode = StatusCode(outcome);
    // The row's text: an attach that could not read the block leaves the row "Ready"; a
    // drive gone before its write leaves the row as it was.
    if (action == RecordAction::Attach) {
        record.StatusText = StatusTexts[IDS_STATUS_READY];
    } else if (outcome.Step != DriveStep::Open) {
        record.StatusText = StatusTexts[StatusStringId(outcome.Status)];
    }
    FillFailure(outcome, record);
    if (!markLost) return Records->Submit(std::move(record));
    return Records->Submit(std::move(record), [this, item](const std::string&) {
        // On a row that shows "Ready" or "OK" only: a failure's own status tells the operator
        // more, and the close counts every record still unstored.
        Window.SendToDialog([this, &item]() -> intptr_t {
            for (size_t r = 0; r < DeviceList.size(); ++r) {
                DeviceRow& row = DeviceList[r];
                if (row.Data != item) continue;
                if (row.Status != Window.LoadString(IDS_STATUS_READY) &&
                    row.Status != Window.LoadString(IDS_STATUS_OK)) {
                    return 0;
                }
                row.Status = Window.LoadString(IDS_STATUS_RECORD_NOT_SAVED);
                Window.ListSetStatus(static_cast<int>(r), row.Status);
                return 1;
            }
            return 0;
        });
    });
}

line::RecordLog::Fate CKOVADlg::WaitForRecord(uint64_t token) {
    if (!Records || token == 0) return line::RecordLog::Fate::Durable;
    if (!Window.IsDialogThread()) return Records->WaitFate(token);
    // Run writes on the dialog thread: it keeps serving the window while the CSV flushes
    // (or the database answers); every round of the stores wakes it.
    line::RecordLog::Fate fate = line::RecordLog::Fate::Pending;
    Window.ServeUntil([&] {
        fate = Records->FateOf(token);
        return fate != line::RecordLog::Fate::Pending || Records->Stopped();
    });
    return fate;
}

}  // namespace kova
