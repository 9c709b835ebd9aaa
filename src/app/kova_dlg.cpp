// CKOVADlg: lifecycle, the form exchange, group rules, settings and the list model.
#include "app/kova_dlg.h"

#include <filesystem>
#include <utility>

#include "app/control_ids.h"
#include "app/strings.h"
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

std::u16string LimitMessage(std::u16string message, int limit) {
    const std::u16string number = Decimal(limit);
    for (size_t at = message.find(u"%1"); at != std::u16string::npos;
         at = message.find(u"%1", at + number.size())) {
        message.replace(at, 2, number);
    }
    return message;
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
    PutCount(pulled, Desk.FormBase());
    const int result = DoDataExchange(true, pulled);
    Desk.FromForm(CountOf(pulled));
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
    if (ParallelAtStart) Station.Parallel = *ParallelAtStart ? 1 : 0;
    if (VerifyAtStart) Station.Verify = *VerifyAtStart ? 1 : 0;
    Desk.Start(SettingsPath, loaded, BeforeSerialWrite);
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
        SaveSettingsFile(ThePlatform, std::filesystem::path(SettingsPath), record, &Station);
    } else {
        NormaliseSerialBounds(record);
    }
    Desk.SetBounds(record.StartSN, record.EndSN);  // the record keeps the normalised bounds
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
