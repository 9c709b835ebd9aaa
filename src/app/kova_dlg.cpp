// CKOVADlg: lifecycle, the form exchange, group rules, settings and the list model.
#include "app/kova_dlg.h"

#include <filesystem>
#include <utility>

#include "app/control_ids.h"
#include "app/strings.h"
#include "run/station_text.h"
#include "settings/hex_number.h"
#include "settings/ini_io.h"
#include "settings/settings_file.h"

namespace kova {

namespace {

enum class ExchangeKind { Text, Check, Index };

struct ExchangeEntry {
    int Id;
    ExchangeKind Kind;
    std::u16string SettingsRecord::*TextField;
    int32_t SettingsRecord::*NumberField;
    int Limit;
};

constexpr ExchangeEntry Text(int id, std::u16string SettingsRecord::*field, int limit) {
    return {id, ExchangeKind::Text, field, nullptr, limit};
}
constexpr ExchangeEntry Check(int id, int32_t SettingsRecord::*field) {
    return {id, ExchangeKind::Check, nullptr, field, 0};
}
constexpr ExchangeEntry Index(int id, int32_t SettingsRecord::*field) {
    return {id, ExchangeKind::Index, nullptr, field, 0};
}

// The exchange order of the form (after the list binding); a failing length check stops the
// exchange where it is.
const ExchangeEntry kExchange[] = {
    Text(IDC_VID, &SettingsRecord::VID, 4),
    Text(IDC_PID, &SettingsRecord::PID, 4),
    Text(IDC_MANUFACTURER, &SettingsRecord::Manufacturer, 8),
    Text(IDC_PRODUCT, &SettingsRecord::Product, 16),
    Text(IDC_VER_HI, &SettingsRecord::VerHi, 1),
    Check(IDC_AUTORUN, &SettingsRecord::AutoEdit),
    Index(IDC_SERIAL_TYPE, &SettingsRecord::SerialType),
    Text(IDC_SERIAL_PREFIX, &SettingsRecord::SerialNumber, 16),
    Text(IDC_START_SN, &SettingsRecord::StartSN, 16),
    Text(IDC_END_SN, &SettingsRecord::EndSN, 16),
    Check(IDC_WRITE_SN, &SettingsRecord::WriteSN),
    Check(IDC_WRITE_LED, &SettingsRecord::WriteLed),
    Check(IDC_WRITE_VOLUME, &SettingsRecord::WriteVolume),
    Index(IDC_LED_IDLE, &SettingsRecord::Idle),
    Index(IDC_LED_BLINK, &SettingsRecord::Blink),
    Text(IDC_VOLUME, &SettingsRecord::Volume, 11),
    Text(IDC_VER_LOW, &SettingsRecord::VerLow, 2),
    Check(IDC_WRITE_INFO, &SettingsRecord::WriteInfo),
    Text(IDC_VER, &SettingsRecord::Ver, 4),
};

constexpr int kInformationGroup[] = {IDC_VID,    IDC_PID,     IDC_MANUFACTURER, IDC_PRODUCT,
                                     IDC_VER_HI, IDC_VER_LOW, IDC_VER};
constexpr int kSerialGroup[] = {IDC_SERIAL_TYPE, IDC_SERIAL_PREFIX, IDC_START_SN, IDC_END_SN};
constexpr int kLedGroup[] = {IDC_LED_IDLE, IDC_LED_BLINK};
constexpr int kVolumeGroup[] = {IDC_VOLUME};

std::u16string Decimal(int value) {
    std::u16string text;
    for (char c : std::to_string(value)) text.push_back(static_cast<char16_t>(c));
    return text;
}

// `text` with %1, %2... replaced by `values`, in one pass (a value holding "%2" stays so).
std::u16string FillIn(std::u16string_view text, std::initializer_list<std::u16string_view> values) {
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t n = i + 1 < text.size() ? static_cast<size_t>(text[i + 1] - u'1') : 99;
        if (text[i] == u'%' && n < values.size()) {
            out += *(values.begin() + n);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A line of the file as the message shows it: control characters (NUL above all, which
// would end the text) as '?', and at most 40 characters.
std::u16string Shown(std::u16string_view line) {
    std::u16string text;
    for (const char16_t c : line.substr(0, 40)) text += c < 0x20 ? u'?' : c;
    if (line.size() > 40) text += u"...";
    return text;
}

bool AllHex(std::u16string_view text) {
    for (const char16_t c : text) {
        if (!HexFilterAccepts(IDC_VID, c) || c == 8) return false;
    }
    return true;
}

std::u16string LimitMessage(std::u16string message, int limit) {
    const std::u16string number = Decimal(limit);
    for (size_t at = message.find(u"%1"); at != std::u16string::npos;
         at = message.find(u"%1", at + number.size())) {
        message.replace(at, 2, number);
    }
    return message;
}

// "%1".."%4" of a message filled in; a missing argument leaves its place empty.
std::u16string Fill(std::u16string message, std::initializer_list<std::u16string> args) {
    size_t n = 0;
    for (const std::u16string& arg : args) {
        const std::u16string mark = u"%" + Decimal(static_cast<int>(++n));
        for (size_t at = message.find(mark); at != std::u16string::npos;
             at = message.find(mark, at + arg.size())) {
            message.replace(at, mark.size(), arg);
        }
    }
    return message;
}

// The message and the edit of a text the drive would not hold as typed.
std::pair<std::u16string, int> Refusal(DialogWindow& window, const StationTextProblem& problem,
                                       bool splitVersion) {
    const auto n = [](size_t value) { return Decimal(static_cast<int>(value)); };
    switch (problem.Rule) {
        case StationTextRule::PrefixCharacters:
            return {window.LoadString(IDS_PREFIX_CHARACTERS), IDC_SERIAL_PREFIX};
        case StationTextRule::PrefixLeavesNoRoom:
            return {Fill(window.LoadString(IDS_PREFIX_LEAVES_DIGITS),
                         {n(problem.PrefixBytes), n(problem.Room), problem.First,
                          n(problem.FirstDigits)}),
                    IDC_SERIAL_PREFIX};
        case StationTextRule::PrefixTooManyBytes:
            return {Fill(window.LoadString(IDS_PREFIX_TOO_MANY_BYTES), {n(problem.PrefixBytes)}),
                    IDC_SERIAL_PREFIX};
        case StationTextRule::Manufacturer:
            return {window.LoadString(IDS_MANUFACTURER_NOT_WRITABLE), IDC_MANUFACTURER};
        case StationTextRule::Product:
            return {window.LoadString(IDS_PRODUCT_NOT_WRITABLE), IDC_PRODUCT};
        case StationTextRule::Version:
            break;
    }
    return {window.LoadString(IDS_VERSION_NOT_WRITABLE), splitVersion ? IDC_VER_LOW : IDC_VER};
}

}  // namespace

// --- Free helpers -------------------------------------------------------------------------

StatusBackground StatusCellBackground(std::u16string_view status, std::u16string_view readyText,
                                      std::u16string_view okText, bool highlighted) {
    if (highlighted) return StatusBackground::Highlight;
    if (status == readyText) return StatusBackground::Window;
    if (status == okText) return StatusBackground::LightGreen;
    return StatusBackground::Pink;
}

std::u16string FormatFileVersion(uint32_t versionMS, uint32_t versionLS) {
    return Decimal(static_cast<int>(versionMS >> 16)) + u"." +
           Decimal(static_cast<int>(versionMS & 0xFFFF)) + u"." +
           Decimal(static_cast<int>(versionLS >> 16)) + u"." +
           Decimal(static_cast<int>(versionLS & 0xFFFF));
}

bool IsHexFilteredControl(int controlId) {
    return controlId == IDC_PID || controlId == IDC_VID || controlId == IDC_START_SN ||
           controlId == IDC_END_SN;
}

bool HexFilterAccepts(int controlId, char16_t c) {
    if (!IsHexFilteredControl(controlId)) return true;
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f') ||
           c == 8;
}

// --- Construction and lifecycle -----------------------------------------------------------

CKOVADlg::CKOVADlg(Platform& platform, DialogWindow& window, std::u16string modulePath,
                   std::u16string fileVersion)
    : CDeviceDlg(platform, window),
      Window(window),
      ModulePath(std::move(modulePath)),
      FileVersion(std::move(fileVersion)),
      Desk(
          platform, [this] { Window.Wake(); },
          [this](const std::function<bool()>& ready) {
              // Only the dialog thread serves the window; elsewhere the desk blocks itself.
              if (!Window.IsDialogThread()) return false;
              Window.ServeUntil(ready);
              return true;
          }) {
    ScanDelay = 200;
}

CKOVADlg::~CKOVADlg() {
    // The hooks are members of this class: no worker may outlive it.
    CloseScans();
}

int CKOVADlg::OnInitDialog() {
    // The framework's first exchange: constructor values, and the list binding.
    UpdateData(0);

    const std::u16string about = Window.LoadString(IDS_ABOUTBOX);
    if (!about.empty()) Window.AppendAboutMenuItem(about);

    std::u16string title = Window.GetWindowTitle();
    if (!FileVersion.empty()) title += u" - " + FileVersion;
    Window.SetWindowTitle(title);
    BaseTitle = title;

    Window.ListSetUpColumns(Window.LoadString(IDS_COLUMN_LETTER),
                            Window.LoadString(IDS_COLUMN_STATUS));

    SettingsPath = SettingsPathFromModulePath(ModulePath);
    StartRecords();  // before the settings reach the form: on a line, the pool shows there
    LoadSettings();
    // Below About, once the settings say whether the station writes every drive at once.
    const std::u16string parallel = Window.LoadString(IDS_PARALLEL_STATION);
    if (!parallel.empty()) Window.AppendStationMenuItem(parallel, IsParallelStation());

    EnableSerialGroup(Settings.WriteSN);
    EnableLedGroup(Settings.WriteLed);
    EnableVolumeGroup(Settings.WriteVolume);
    EnableInformationGroup(Settings.WriteInfo);

    // The first scan lists the drives already plugged in, with the loaded settings.
    StartScan(1);
    // Once, when the window is up: what the file held that the station does not use.
    const std::u16string problems = SettingsProblemsText();
    if (!problems.empty()) Window.ShowStartMessage(problems);
    return 1;
}

int CKOVADlg::DestroyWindow() {
    if (Destroyed) return 1;
    Destroyed = true;
    // Workers first: a pass in progress may still step StartSN or ask for the form, and it
    // must not find the dialog gone. Then the one save, with everything they did.
    CloseScans();
    Desk.StopReservation();
    StopLine();
    SaveSettings();
    // Last: whatever the workers recorded is stored, or the operator hears what was not.
    StopRecords();
    return 1;
}

void CKOVADlg::SetParallelStation(bool on) {
    Station.Parallel = on ? 1 : 0;
    Window.CheckStationMenuItem(on);
}

// --- Form exchange --------------------------------------------------------------------------

int CKOVADlg::DoDataExchange(bool save, SettingsRecord& record) {
    ListBound = true;  // the list binding: only the first exchange does anything
    // A pull takes the edits as they show; a push shows what the scheme writes.
    if (!save) PoolOnForm = PoolShownFor(record.SerialType);
    for (const ExchangeEntry& entry : kExchange) {
        switch (entry.Kind) {
            case ExchangeKind::Text: {
                std::u16string& field = record.*entry.TextField;
                if (IsLinePoolControl(entry.Id) && PoolOnForm) {
                    // The pool decides prefix and range: its values are shown, never taken.
                    if (!save) Window.SetControlText(entry.Id, LinePoolText(entry.Id));
                    Window.SetTextLimit(entry.Id, entry.Limit);
                    break;
                }
                if (save) {
                    field = Window.GetControlText(entry.Id);
                    if (field.size() > static_cast<size_t>(entry.Limit)) {
                        std::u16string message = Window.LimitMessageTemplate();
                        if (message.empty()) {
                            message = std::u16string(LimitMessageTemplate(Language::English));
                        }
                        Window.ShowLimitMessage(LimitMessage(std::move(message), entry.Limit));
                        Window.FocusAndSelectAll(entry.Id);
                        return 0;
                    }
                    // The typing filter does not see a paste: a text that is no hex number
                    // stops the pull like the limit.
                    if (IsHexFilteredControl(entry.Id) && !AllHex(field)) {
                        std::u16string name = entry.Id == IDC_VID   ? u"VID"
                                              : entry.Id == IDC_PID ? u"PID"
                                                                    : std::u16string();
                        if (name.empty()) {
                            const bool first = entry.Id == IDC_START_SN;
                            name = Window.LoadString(first ? IDS_FIELD_FIRST : IDS_FIELD_LAST);
                            if (name.empty()) name = first ? u"First" : u"Last";
                        }
                        std::u16string message = Window.LoadString(IDS_FIELD_NOT_HEX);
                        if (message.empty())
                            message = u"%1 takes hexadecimal digits only (0-9, A-F).";
                        Window.ShowMessage(FillIn(message, {name}));
                        Window.FocusAndSelectAll(entry.Id);
                        return 0;
                    }
                } else {
                    Window.SetControlText(entry.Id, field);
                }
                Window.SetTextLimit(entry.Id, entry.Limit);
                break;
            }
            case ExchangeKind::Check: {
                int32_t& field = record.*entry.NumberField;
                if (save) {
                    field = Window.GetCheck(entry.Id) ? 1 : 0;
                } else {
                    if (field < 0 || field > 2) field = 0;
                    Window.SetCheck(entry.Id, field);
                }
                break;
            }
            case ExchangeKind::Index: {
                int32_t& field = record.*entry.NumberField;
                if (save) {
                    field = Window.GetCurSel(entry.Id);
                } else {
                    Window.SetCurSel(entry.Id, field);
                }
                break;
            }
        }
    }
    if (save) {
        // A text the drive would get cut or changed is refused here, before any drive is
        // touched, as a text over the edit's limit is.
        RunSettings run;
        run.Settings = record;
        run.SplitVersion = Window.IsControlVisible(IDC_VER_HI);
        if (const auto problem = CheckStationTexts(ThePlatform, run, OnLine())) {
            const auto [message, id] = Refusal(Window, *problem, run.SplitVersion);
            Window.ShowLimitMessage(message);
            Window.FocusAndSelectAll(id);
            return 0;
        }
    }
    return 1;
}

int CKOVADlg::UpdateData(int saveAndValidate) {
    if (!saveAndValidate) {
        SettingsRecord shown;
        {
            std::lock_guard lock(SettingsLock);
            for (const ExchangeEntry& entry : kExchange) {
                if (entry.Kind != ExchangeKind::Check) continue;
                int32_t& field = Settings.*entry.NumberField;
                if (field < 0 || field > 2) field = 0;  // the push resets the record's value too
            }
            shown = Settings;
        }
        PutCount(shown, Desk.ToForm());
        const bool poolWasShown = PoolOnForm;
        const int pushed = DoDataExchange(false, shown);
        if (OnLine()) {
            if (poolWasShown != PoolOnForm) EnableSerialGroup(shown.WriteSN);
            ShowLinePool();
        }
        return pushed;
    }

    // The exchange itself runs on a copy and without a lock (it shows a message box and
    // talks to the window); the desk takes the serial group in one step, the rest follows.
    SettingsRecord pulled;
    {
        std::lock_guard lock(SettingsLock);
        pulled = Settings;
    }
    const SerialCount base = Desk.FormBase();
    PutCount(pulled, base);
    const int result = DoDataExchange(true, pulled);
    TakeSerialCount(CountOf(pulled), base.Next);
    PutCount(pulled, {});
    {
        std::lock_guard lock(SettingsLock);
        const uint32_t blkPerChip = Settings.BlkPerChip;
        const uint16_t blkAddrPage = Settings.BlkAddrPage;
        Settings = std::move(pulled);
        Settings.BlkPerChip = blkPerChip;
        Settings.BlkAddrPage = blkAddrPage;
    }
    if (OnLine()) ShowSerialSource();
    return result;
}

void CKOVADlg::TakeSerialCount(const SerialCount& pulled, const std::u16string& shown) {
    // A pull made while the question is up (a scan worker's arrival pass, served by the
    // box): the question decides the serial group, the pass works with the desk's count.
    if (Asking) return;
    // The question is asked with no lock held: draws go on meanwhile, and on Windows the
    // message box serves the workers' calls to the dialog. The answer counts only for the
    // numbers it was asked about; a pull that would repeat more asks again.
    auto answer = SerialDesk::Answer::NotAsked;
    std::optional<IssuedNumbers::Overlap> asked;
    while (!Desk.FromForm(pulled, shown, answer, asked)) {
        const std::optional<SerialDesk::Repeat> repeat = Desk.Repeats(pulled, shown);
        if (!repeat) {
            answer = SerialDesk::Answer::NotAsked;
            asked.reset();
            continue;
        }
        asked = repeat->Numbers;
        Asking = true;
        const bool yes = Window.AskYesNo(RepeatQuestion(*repeat));
        Asking = false;
        answer = yes ? SerialDesk::Answer::Yes : SerialDesk::Answer::No;
    }
    // First moved past the issued numbers: the operator sees where the count goes on.
    if (answer == SerialDesk::Answer::No) {
        Window.SetControlText(IDC_START_SN, Desk.ToForm().Next);
    }
}

std::u16string CKOVADlg::RepeatQuestion(const SerialDesk::Repeat& repeat) {
    std::u16string text = Window.LoadString(IDS_REPEAT_QUESTION);
    if (text.empty()) text = StringTableText(Language::English, IDS_REPEAT_QUESTION);
    const std::u16string& prefix = repeat.Count.Prefix;
    const size_t room = prefix.size() < 16 ? 16 - prefix.size() : 1;
    const std::string count = std::to_string(repeat.Numbers.Count);
    const std::u16string values[] = {std::u16string(count.begin(), count.end()),
                                     prefix + FormatHex64(repeat.Numbers.Low, room),
                                     prefix + FormatHex64(repeat.Numbers.High, room)};
    // One pass: a prefix may hold "%2" itself.
    std::u16string question;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 1 < text.size() && text[i + 1] >= u'1' && text[i + 1] <= u'3') {
            question += values[text[i + 1] - u'1'];
            ++i;
        } else {
            question += text[i];
        }
    }
    return question;
}

intptr_t CKOVADlg::OnUpdateFromControls(uintptr_t, intptr_t) {
    return UpdateData(1);
}

intptr_t CKOVADlg::OnUpdateToControls(uintptr_t, intptr_t) {
    return UpdateData(0);
}

SettingsRecord CKOVADlg::SettingsSnapshot() {
    SettingsRecord record;
    {
        std::lock_guard lock(SettingsLock);
        record = Settings;
    }
    PutCount(record, Desk.Count());
    return record;
}

CKOVADlg::RunContext CKOVADlg::MakeRunContext() {
    RunContext context;
    {
        // Without the serial group: a drive's number comes from the desk when it draws.
        std::lock_guard lock(SettingsLock);
        context.Settings = Settings;
    }
    context.SplitVersion = Window.IsControlVisible(IDC_VER_HI);
    context.Parallel = IsParallelStation();
    context.Verify = IsVerifyAfterWrite();
    return context;
}

// --- Groups ----------------------------------------------------------------------------------

namespace {
template <size_t N>
void EnableGroup(DialogWindow& window, const int (&ids)[N], int enable) {
    for (int id : ids) window.EnableControl(id, enable != 0);
}
}  // namespace

void CKOVADlg::EnableInformationGroup(int enable) {
    EnableGroup(Window, kInformationGroup, enable);
}
void CKOVADlg::EnableSerialGroup(int enable) {
    EnableGroup(Window, kSerialGroup, enable);
    if (PoolOnForm) {
        for (const int id : {IDC_SERIAL_PREFIX, IDC_START_SN, IDC_END_SN}) {
            Window.EnableControl(id, false);
        }
    }
}
void CKOVADlg::EnableLedGroup(int enable) {
    EnableGroup(Window, kLedGroup, enable);
}
void CKOVADlg::EnableVolumeGroup(int enable) {
    EnableGroup(Window, kVolumeGroup, enable);
}

// Each handler pulls the whole form (result not tested: a pull that stops early leaves the
// flag as it was) and sets the group by the flag now in the record.
void CKOVADlg::OnInformationClicked() {
    UpdateData(1);
    EnableInformationGroup(Settings.WriteInfo);
}
void CKOVADlg::OnWriteSnClicked() {
    UpdateData(1);
    EnableSerialGroup(Settings.WriteSN);
}
void CKOVADlg::OnLedClicked() {
    UpdateData(1);
    EnableLedGroup(Settings.WriteLed);
}
void CKOVADlg::OnVolumeClicked() {
    UpdateData(1);
    EnableVolumeGroup(Settings.WriteVolume);
}

// --- Settings --------------------------------------------------------------------------------

int CKOVADlg::LoadSettings() {
    const std::filesystem::path path(SettingsPath);
    // A save cut short by a kill leaves its temporary file behind; nothing else will.
    if (!SettingsPath.empty()) RemoveLeftoverTemporaryFiles(path);
    SettingsRecord loaded;
    LoadSettingsFile(ThePlatform, path, loaded);
    LoadStationSettings(ThePlatform, path, Station);
    if (!SettingsPath.empty()) {
        CheckSystemSettings(ThePlatform, path, loaded, Checked);
        CheckStationSettings(ThePlatform, path, Station, Checked);
    }
    if (ParallelAtStart) Station.Parallel = *ParallelAtStart ? 1 : 0;
    if (VerifyAtStart) Station.Verify = *VerifyAtStart ? 1 : 0;
    Desk.Start(SettingsPath, loaded, BeforeSerialWrite, LoadIssuedNumbers(ThePlatform, path));
    PutCount(loaded, {});
    {
        std::lock_guard lock(SettingsLock);
        Settings = std::move(loaded);
    }
    return UpdateData(0);
}

void CKOVADlg::SaveSettings() {
    UpdateData(1);  // not tested: a failed pull saves what the record holds
    SettingsRecord record = SettingsSnapshot();
    if (!SettingsPath.empty()) {
        // What was really issued: the file's record may run a block ahead of it.
        const IssuedNumbers issued = Desk.Issued();
        SaveSettingsFile(ThePlatform, std::filesystem::path(SettingsPath), record, &Station,
                         &Checked, &issued);
    } else {
        NormaliseSerialBounds(record);
    }
    Desk.SetBounds(record.StartSN, record.EndSN);  // the record keeps the normalised bounds
}

std::u16string CKOVADlg::SettingsProblemsText() {
    if (Checked.Empty()) return {};
    const auto text = [this](int id, std::u16string_view english) {
        std::u16string loaded = Window.LoadString(id);
        return loaded.empty() ? std::u16string(english) : loaded;
    };
    std::u16string message =
        FillIn(text(IDS_SETTINGS_PROBLEMS, u"Settings in %1 cannot be used as they stand:"),
               {SettingsPath});
    for (const RefusedSetting& refused : Checked.Refused) {
        const std::u16string shown = Shown(refused.Value);
        const std::u16string_view values[] = {refused.Section, refused.Key, shown};
        std::u16string line;
        const std::u16string length = Decimal(static_cast<int>(refused.Value.size()));
        if (refused.Line == LineLimit::Station || refused.Line == LineLimit::Pool) {
            const bool station = refused.Line == LineLimit::Station;
            line = FillIn(
                station ? text(IDS_SETTING_LINE_STATION,
                               u"[%1] %2=%3 is not allowed (%4 characters): a station name takes "
                               u"1 to 64 characters, no control characters. No serial number is "
                               u"written until it is fixed.")
                        : text(IDS_SETTING_LINE_POOL,
                               u"[%1] %2=%3 is not allowed (%4 characters): a pool name takes 1 "
                               u"to 64 characters. No serial number is written until it is "
                               u"fixed."),
                {values[0], values[1], values[2], length});
        } else if (refused.Line == LineLimit::Database) {
            // Never the string itself: it may hold a password.
            line = FillIn(text(IDS_SETTING_LINE_DATABASE,
                               u"[%1] %2 is not allowed (%3 characters): a connection string "
                               u"takes at most 1023 characters. No serial number is written "
                               u"until it is fixed."),
                          {values[0], values[1], length});
        } else if (refused.Line == LineLimit::DatabaseAttribute) {
            line = FillIn(text(IDS_SETTING_LINE_ATTRIBUTE,
                               u"[%1] %2 is not allowed: its attribute %3 could carry a password. "
                               u"No counting or Auto serial number is written until it is "
                               u"removed."),
                          {values[0], values[1], values[2]});
        } else if (refused.NoScheme) {
            line = FillIn(text(IDS_SETTING_NO_SCHEME,
                               u"[%1] %2=%3 is no scheme of the list: no "
                               u"serial number is written until one is chosen."),
                          {values[0], values[1], values[2]});
        } else if (refused.Used.empty()) {
            line = FillIn(
                text(IDS_SETTING_LEFT_EMPTY, u"[%1] %2=%3 is not allowed: it is left empty."),
                {values[0], values[1], values[2]});
        } else {
            line = FillIn(
                text(IDS_SETTING_USED_INSTEAD, u"[%1] %2=%3 is not allowed: %4 is used instead."),
                {values[0], values[1], values[2], refused.Used});
        }
        message += u"\n" + line;
    }
    // Enough lines to find the place in an editor; the rest are counted.
    constexpr size_t kLinesShown = 10;
    for (size_t i = 0; i < Checked.Lines.size() && i < kLinesShown; ++i) {
        const UnreadableLine& unreadable = Checked.Lines[i];
        message +=
            u"\n" + FillIn(text(IDS_SETTINGS_LINE_TEXT, u"Line %1 cannot be read: %2"),
                           {Decimal(static_cast<int>(unreadable.Number)), Shown(unreadable.Text)});
    }
    if (Checked.Lines.size() > kLinesShown) {
        message += u"\n" + FillIn(text(IDS_SETTINGS_MORE_LINES, u"%1 more lines cannot be read."),
                                  {Decimal(static_cast<int>(Checked.Lines.size() - kLinesShown))});
    }
    if (Checked.LineUnreadable) {
        message += u"\n" + text(IDS_SETTINGS_LINE_HELD,
                                u"The file names a [Line] section that cannot be read: no serial "
                                u"number is written until it is fixed.");
    }
    return message;
}

// --- Device list -------------------------------------------------------------------------------

void CKOVADlg::SetItemStatus(const DriveItemData* item, int stringId) {
    Window.SendToDialog([this, item, stringId]() -> intptr_t {
        for (size_t r = 0; r < DeviceList.size(); ++r) {
            if (DeviceList[r].Data.get() != item) continue;
            // Loaded at the moment of use, in the language of the window.
            DeviceList[r].Status = Window.LoadString(stringId);
            Window.ListSetStatus(static_cast<int>(r), DeviceList[r].Status);
            return 1;
        }
        return 0;  // the row has gone (Rescan, removal): nothing to show it on
    });
}

}  // namespace kova
