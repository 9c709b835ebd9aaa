// CKOVADlg's part in the record of every drive: each attach and each write sequence leaves
// one record, built by the run layer (src/run/drive_record_builder.h) and handed to the
// record stores (the daily CSV, and the line database when one is set up;
// src/line/record_stores.h). The dialog loads the texts a record carries, and shows on the
// row what became of it: a write's status shows once its record is safe; a record that no
// store holds marks the drive's row, and the close says how many no store holds.
#include <chrono>
#include <filesystem>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "common/utf.h"
#include "line/odbc.h"
#include "line/record_stores.h"
#include "run/drive_record_builder.h"
#include "settings/hex_number.h"

namespace kova {
namespace {

DriveStatus LineLimitStatus(LineLimit limit) {
    switch (limit) {
        case LineLimit::Station:
            return DriveStatus::StationNameInvalid;
        case LineLimit::Pool:
            return DriveStatus::PoolNameInvalid;
        default:
            return DriveStatus::DatabaseTooLong;
    }
}

}  // namespace

namespace {

// The session a station holds its line name under: one per settings folder of a computer,
// the same at every start (64-bit FNV-1a of both, as hex). Nothing secret: a path.
std::u16string NameSessionOfFolder(std::u16string_view computer, std::u16string_view path) {
    uint64_t hash = 0xCBF29CE484222325ull;
    const auto mix = [&](std::u16string_view text) {
        for (const char16_t c : text) {
            hash = (hash ^ static_cast<uint64_t>(c)) * 0x100000001B3ull;
        }
        hash = (hash ^ 0xFFFFu) * 0x100000001B3ull;  // keeps "ab"+"c" apart from "a"+"bc"
    };
    mix(computer);
    mix(path);
    return u"folder-" + FormatHex64(hash, 16);
}

}  // namespace

void CKOVADlg::StartRecords() {
    if (!SettingsPath.empty()) {
        const std::filesystem::path path(SettingsPath);
        LoadLineSettings(ThePlatform, path, Line);
        CheckLineSettings(ThePlatform, path, Line, Checked);
        // Off the line by accident is not off the line: its numbers and the station's own
        // could meet on two drives.
        if (Checked.LineUnreadable) Desk.HoldSerials(DriveStatus::LineUnreadable);
    }
    // A [Line] value over its limits stands for nothing the station may use instead: no draw
    // from the line (a cut name or connection string is not the one set), none of its own.
    const RefusedSetting* overLimit = Checked.LineUnreadable ? nullptr : Checked.LineRefused();
    if (overLimit) Desk.HoldSerials(LineLimitStatus(overLimit->Line));
    StationName = Line.Station.empty() ? ThePlatform.ComputerName() : Line.Station;
    RecordFrom.Station = StationName;
    RecordFrom.Program = FileVersion;
    for (const DriveStatus status : kDriveStatuses) {
        RecordFrom.StatusTexts[status] = Window.LoadString(StatusStringId(status));
    }
    line::RecordStoreSettings stores;
    if (Line.CsvRecords != 0 && !SettingsPath.empty()) stores.CsvSettingsPath = SettingsPath;
    stores.BeforeCsvBatch = BeforeRecordFlush;
    Desk.SetLineRules({Line.AllowFixed == 1, StationNameFreeAfter,
                       NameSessionOfFolder(ThePlatform.ComputerName(), SettingsPath)});
    const bool databaseOverLimit = Checked.Find(kLineSection, u"Database") != nullptr;
    const std::u16string attribute = Line.Database.empty() || databaseOverLimit
                                         ? std::u16string()
                                         : line::odbc::RefusedAttribute(Line.Database);
    if (!attribute.empty()) {
        // Said in the start message too; the attribute's name, never the string (it may hold
        // the password).
        Checked.Refused.push_back({std::u16string(kLineSection),
                                   u"Database",
                                   attribute,
                                   {},
                                   false,
                                   LineLimit::DatabaseAttribute});
    }
    if (!attribute.empty()) {
        // Refused before any drive is touched: the title says so, the pool's edits stay
        // empty, and every counting or Auto draw shows it on its row.
        Desk.RefuseLine();
        ShowLinePool();
    } else if (databaseOverLimit) {
        // No table either: a cut connection string is not the one set. The CSV keeps them.
    } else if (overLimit) {
        // The records still reach the table; the line thread, which draws, is not started.
        stores.Database = Line.Database;
    } else if (!Line.Database.empty()) {
        stores.Database = Line.Database;
        Desk.JoinLine(Line.Database, Line.Pool, StationName, [this] {
            Window.Wake();
            Window.SendToDialog([this]() -> intptr_t {
                ShowLinePool();
                return 0;
            });
        });
        ShowLinePool();
    }
    Records = line::MakeRecordLog(stores);
    Records->SetWake([this] { Window.Wake(); });
    Records->Start();
}

bool CKOVADlg::IsLinePoolControl(int id) {
    return id == IDC_SERIAL_PREFIX || id == IDC_START_SN || id == IDC_END_SN;
}

bool CKOVADlg::PoolShownFor(int32_t scheme) const {
    if (!OnLine()) return false;
    // Auto is refused with the line setting: nothing of the station's own is written then.
    return scheme == kSerialAscending || scheme == kSerialReduced ||
           (scheme == kSerialAuto && Desk.LineRefused());
}

void CKOVADlg::ShowSerialSource() {
    const SerialCount count = Desk.Count();
    if (PoolShownFor(count.SerialType) != PoolOnForm) {
        // Another scheme chosen: the edits show what it writes, the station's own values
        // taken again from the desk (never the pool's left in them).
        const SerialCount own = Desk.ToForm();
        PoolOnForm = !PoolOnForm;
        if (!PoolOnForm) {
            Window.SetControlText(IDC_SERIAL_PREFIX, own.Prefix);
            Window.SetControlText(IDC_START_SN, own.Next);
            Window.SetControlText(IDC_END_SN, own.End);
        }
        int32_t writeSn = 0;
        {
            std::lock_guard lock(SettingsLock);
            writeSn = Settings.WriteSN;
        }
        EnableSerialGroup(writeSn);
    }
    ShowLinePool();
}

std::u16string CKOVADlg::LinePoolText(int id) const {
    const std::optional<LinePoolView> pool = Desk.Pool();
    if (pool && !pool->Known && !pool->Connected && id == IDC_SERIAL_PREFIX) {
        // Not empty as if the pool had nothing: the line has not answered (its reason is in
        // the title).
        return Window.LoadString(IDS_LINE_NOT_REACHED);
    }
    if (!pool || !pool->Known) return {};
    const LinePoolView& view = *pool;
    if (view.List) {
        // A list has no prefix and no last number: the text issued next, and how many are
        // left (decimal: a count, not a serial's digits).
        if (id == IDC_START_SN) return view.UsedUp ? std::u16string() : view.NextText;
        if (id == IDC_END_SN) {
            const std::string left = std::to_string(view.UsedUp ? 0 : view.Left);
            return std::u16string(left.begin(), left.end());
        }
        return {};
    }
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
    if (PoolOnForm) {
        for (const int id : {IDC_SERIAL_PREFIX, IDC_START_SN, IDC_END_SN}) {
            Window.SetControlText(id, LinePoolText(id));
            Window.EnableControl(id, false);
        }
    }
    Window.SetWindowTitle(LineTitle());
}

namespace {
// `text` with %1 and %2 replaced.
std::u16string Fill(std::u16string text, std::u16string_view one, std::u16string_view two = {}) {
    for (const auto& [mark, value] : {std::pair{u"%1", one}, std::pair{u"%2", two}}) {
        const size_t at = text.find(mark);
        if (at != std::u16string::npos) text.replace(at, 2, value.empty() ? u"-" : value);
    }
    return text;
}

// The line's reason, short: from its SQLSTATE on ("[IM002] ... Data source name not found").
std::u16string ShortReason(const std::string& error) {
    std::u16string reason = Utf8ToUtf16(error);
    const size_t state = reason.find(u'[');
    if (state != std::u16string::npos) reason.erase(0, state);
    constexpr size_t kMost = 160;
    if (reason.size() > kMost) reason = reason.substr(0, kMost - 3) + u"...";
    return reason;
}
}  // namespace

std::u16string CKOVADlg::LineTitle() const {
    const std::optional<LinePoolView> pool = Desk.Pool();
    if (!pool) return BaseTitle + u" - " + Window.LoadString(IDS_STATUS_LINE_PASSWORD);
    const int32_t scheme = Desk.Count().SerialType;
    std::u16string title = BaseTitle;
    if (scheme == kSerialFixed && Line.AllowFixed != 1) {
        title += u" - " + Window.LoadString(IDS_STATUS_FIXED_REFUSED);
    } else if (PoolShownFor(scheme)) {
        std::u16string label = Window.LoadString(IDS_POOL_TITLE);
        if (label.empty()) label = u"Serial pool: %1";
        title += u" - " + Fill(label, pool->Name);
        // A range pool counts one way: the scheme counting the other cannot draw it.
        const bool down = pool->Direction < 0;
        if (pool->Known && !pool->List && down != (scheme == kSerialReduced)) {
            title +=
                u" - " + Fill(Window.LoadString(down ? IDS_POOL_COUNTS_DOWN : IDS_POOL_COUNTS_UP),
                              pool->Name);
        }
    }
    if (pool->NameTaken) {
        title +=
            u" - " + Fill(Window.LoadString(IDS_STATION_NAME_HELD), StationName, pool->NameHolder);
    } else if (!pool->Connected && !pool->Error.empty()) {
        // Why the line cannot be reached (a missing pool says so on its rows).
        title += u" - " + ShortReason(pool->Error);
    }
    return title;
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
    line::DriveRecord record = BuildDriveRecord(RecordFrom, *item, action, outcome, run, started);
    const int64_t time = record.TimeUtcMs;
    if (!markLost) {
        const uint64_t token = Records->Submit(std::move(record));
        TellClockBack(time);
        return token;
    }
    const uint64_t token = Records->Submit(std::move(record), [this, item](const std::string&) {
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
    TellClockBack(time);
    return token;
}

void CKOVADlg::TellClockBack(int64_t recordTimeUtcMs) {
    int64_t newest = 0;
    if (!Records || !Records->ClockWentBack(&newest)) return;
    std::u16string text = Window.LoadString(IDS_CLOCK_BACK);
    if (text.empty()) text = u"The computer's clock went back: %2 (UTC) is before %1.";
    std::u16string message;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size() &&
            (text[i + 1] == u'1' || text[i + 1] == u'2')) {
            const std::string time =
                line::FormatUtcTime(text[i + 1] == u'1' ? newest : recordTimeUtcMs);
            message.append(time.begin(), time.end());
            ++i;
        } else {
            message += text[i];
        }
    }
    Window.SendToDialog([&]() -> intptr_t {
        if (!Destroyed) Window.ShowMessage(message);
        return 0;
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
