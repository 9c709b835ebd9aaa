// CKOVADlg: the main dialog's core. It owns the settings record and its exchange with the
// form, the device list model, the status texts and the write run; the window it talks to
// is a DialogWindow supplied by the front end (Windows controls, or the headless form).
//
// The device hooks, attach and the write run are thin members here (dialog_hooks.cpp,
// dialog_run.cpp) over the run layer (src/run), which does the work on each drive, draws
// its serial number from the serial desk (src/run/serial_desk.h, the one owner of the
// count) and shows the form and a row's status through RunView.
//
// Threads. Everything here runs on the dialog thread except the hooks (and the attach and
// the AutoRun write they make), which run on a scan worker and reach the rows, the form
// and the window only through DialogWindow::SendToDialog.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialog_window.h"
#include "line/line_database.h"
#include "line/record_log.h"
#include "monitor/device_dlg.h"
#include "platform/platform.h"
#include "run/drive_item.h"
#include "run/drive_record_builder.h"
#include "run/drive_sequence.h"
#include "run/drive_workers.h"
#include "run/run_host.h"
#include "run/serial_desk.h"
#include "settings/settings_check.h"
#include "settings/settings_file.h"
#include "settings/settings_record.h"
#include "usb/enum_usb.h"

namespace kova {

// One row of the device list. The record is shared: a run or an attach that uses it holds
// its own reference, so deleting the row (Rescan, removal) never frees a record in use.
struct DeviceRow {
    uint64_t Id = 0;  // identity of the row while it lives (indexes move)
    std::u16string Letter;
    std::u16string Status;
    std::shared_ptr<DriveItemData> Data;  // null: attach failed, or released by removal
};

// Background of the Status cell. Ready: the window colour; OK: light green; anything else,
// the empty text included: pink. A highlighted row uses the highlight colours instead.
enum class StatusBackground { Window, LightGreen, Pink, Highlight };
inline constexpr uint32_t kColourLightGreen = 0x0090EE90;  // COLORREF 0x00BBGGRR
inline constexpr uint32_t kColourPink = 0x00CBC0FF;
// `readyText` and `okText` are strings 104 and 105 of the language in use; the comparison
// is exact, with case.
StatusBackground StatusCellBackground(std::u16string_view status, std::u16string_view readyText,
                                      std::u16string_view okText, bool highlighted);

// "a.b.c.d" from the two 32-bit halves of a file version, major first. Each part may be up
// to 65535, so the text can reach 23 characters; it is shown in full rather than cut.
std::u16string FormatFileVersion(uint32_t versionMS, uint32_t versionLS);

// The hexadecimal filter of the VID, PID, First and Last edits: true when a typed character
// reaches the edit. Digits, A-F, a-f and backspace pass; everything else, control
// characters (Ctrl+C, Ctrl+V...) included, is swallowed. Other controls pass everything.
bool HexFilterAccepts(int controlId, char16_t character);
bool IsHexFilteredControl(int controlId);

// The string table entry of a row status.
int StatusStringId(DriveStatus status);

class CKOVADlg : public CDeviceDlg, private RunView {
  public:
    // `modulePath`: the executable's full path (the settings file lies beside it).
    // `fileVersion`: the executable's file version as text, empty when it has none.
    CKOVADlg(Platform& platform, DialogWindow& window, std::u16string modulePath,
             std::u16string fileVersion);
    ~CKOVADlg() override;

    // --- Lifecycle (dialog thread) ------------------------------------------------------------
    // The front end fills the combo boxes first. Pushes the constructor values, adds the About
    // item, sets the title, sets up the list, loads the settings, sets the four groups and
    // starts the first arrival scan. Returns 1.
    int OnInitDialog();
    // Stops the scans (waiting for a pass in progress, serving the window meanwhile), then
    // saves the settings. Only the first call does anything; returns 1.
    int DestroyWindow();

    // --- Form (dialog thread) ------------------------------------------------------------------
    // FALSE pushes the record to the controls, TRUE pulls the controls into the record;
    // returns 0 when a length check fails (the message has been shown, the field selected).
    int UpdateData(int saveAndValidate);
    void EnableInformationGroup(int enable);
    void EnableSerialGroup(int enable);
    void EnableLedGroup(int enable);
    void EnableVolumeGroup(int enable);
    void OnInformationClicked();
    void OnWriteSnClicked();
    void OnLedClicked();
    void OnVolumeClicked();
    // UM_UPDATE_FROM_CONTROLS and UM_UPDATE_TO_CONTROLS.
    intptr_t OnUpdateFromControls(uintptr_t wParam, intptr_t lParam);
    intptr_t OnUpdateToControls(uintptr_t wParam, intptr_t lParam);

    // --- Settings (dialog thread) --------------------------------------------------------------
    int LoadSettings();
    void SaveSettings();

    // --- Buttons (dialog thread) ---------------------------------------------------------------
    void OnRescan();
    void OnRun();

    // --- Device list (dialog thread) -----------------------------------------------------------
    const std::vector<DeviceRow>& Rows() const { return DeviceList; }
    // Copy of the record, its serial group as the desk holds it (any thread).
    SettingsRecord SettingsSnapshot();
    const std::u16string& GetSettingsPath() const { return SettingsPath; }

    // --- Station (dialog thread) ---------------------------------------------------------------
    // A parallel station writes every drive of a run or pass at the same time; the outcomes
    // are those of one drive at a time. Kept in the settings file's "Station" section.
    void SetParallelStation(bool on);
    // The system-menu item IDM_PARALLEL_STATION: switches the mode and its check mark.
    void OnParallelStationCommand() { SetParallelStation(!IsParallelStation()); }
    bool IsParallelStation() const { return Station.Parallel != 0; }
    // Verify after write: each drive's block is read back after its writes and compared
    // with them; a drive holding something else shows "Verify failed!". Off by default.
    void SetVerifyAfterWrite(bool on) { Station.Verify = on ? 1 : 0; }
    bool IsVerifyAfterWrite() const { return Station.Verify != 0; }

    // Runs on the reservation's writer thread before each write of the serial state; empty
    // in the product. Tests hold it to stand for a stalled network folder. Set it before
    // OnInitDialog.
    std::function<void()> BeforeSerialWrite;
    // Runs on the scan worker at the end of every arrival pass, scan mutex held; empty in the
    // product. The headless runner tells the simulated line, which then knows which drives
    // a pass saw and left alone.
    std::function<void()> ArrivalPassEnded;
    // Runs on the CSV store's thread before each batch of records it writes; empty in the
    // product. Tests hold it to stand for a slow disk. Set it before OnInitDialog.
    std::function<void()> BeforeRecordFlush;
    // Blocks until every record submitted so far has been tried by its stores (tests and
    // benchmarks; never on the dialog thread, which the writer may need to mark a row).
    void WaitRecordsTried() {
        if (Records) Records->WaitTried();
    }

    // A crashed station's name is free again on the line this long after it was last seen
    // (tests shorten it). Set before OnInitDialog.
    std::chrono::milliseconds StationNameFreeAfter = line::LineDatabase::kNameFreeAfter;
    // Set before OnInitDialog: the parallel station on or off from the start, whatever the
    // settings file says (the headless runner's scenario key). Kept like a menu choice.
    std::optional<bool> ParallelAtStart;
    // The same for verify after write.
    std::optional<bool> VerifyAtStart;

  protected:
    // Hooks (worker thread, scan mutex held).
    int IsDeviceListed(const UsbDeviceInfo& device) override;
    int IsSupportedDevice(Handle handle) override;
    int AttachDevice(Handle handle, const UsbDeviceInfo& device) override;
    int BeginArrivalPass() override;
    void EndArrivalPass() override;
    int GetDeviceItemCount() override;
    int GetDeviceItemKey(int item) override;
    void ReleaseDeviceItem(int item) override;
    void EndRemovalPass() override;

    // What one write sequence works with: the record as pulled for this run or pass, and the
    // form's version layout at that moment (a worker cannot ask the window itself).
    using RunContext = RunSettings;
    RunContext MakeRunContext();  // dialog thread

    // The write sequence on one record; the outcome is the status of the row holding it.
    // Opens its own handle; the scan mutex must be held (it reads the enumerator's list).
    // Leaves a record of the sequence (also when the drive has gone).
    void RunDeviceItem(const std::shared_ptr<DriveItemData>& item, const RunContext& context,
                       DeskHost& host);
    // Run on a parallel station: every row's sequence at once, each drive on a thread of
    // Workers that opens it, the dialog thread serving the window until the last one ends.
    // Scan mutex held.
    void RunRowsTogether(const RunContext& context);

    // Attach, in pieces (worker). The row "Ready" for a device with a volume; its id, or 0
    // when the device has no volume (no row).
    uint64_t InsertDriveRow(const UsbDeviceInfo& device);
    // The Letter text of a device's row ("E:\\", or empty for a volume without a letter);
    // none when the device has no volume, hence gets no row.
    static std::optional<std::u16string> RowLetter(const UsbDeviceInfo& device);
    // Dialog thread: appends a "Ready" row, returns its id.
    uint64_t AddRowHere(const std::u16string& letter);
    // Dialog thread: whether a row stands for this device (IsDeviceListed's answer).
    bool IsListedHere(const UsbDeviceInfo& device);
    void RemoveDriveRow(uint64_t rowId);
    // Reads the block into a new record, hangs it on the row and, with AutoRun, writes the
    // drive. Non-zero: attached, the handle closed. Zero: the caller closes the handle.
    int AttachToRow(Handle handle, const UsbDeviceInfo& device, uint64_t rowId, DeskHost& host);
    bool AttachesTogether() override;
    void AttachDevices(const std::vector<UsbDeviceInfo>& devices) override;

    // RunView: what a drive's sequence shows through the dialog (any thread).
    void SerialNumberDrawn() override;
    void ShowStatus(const DriveItemData& item, DriveStatus status) override;
    // The line pool on the form: the prefix, the next number and the last in the three
    // serial edits (disabled: the pool decides), and its name in the title. Dialog thread.
    void ShowLinePool();
    bool OnLine() const { return Desk.OnLine(); }
    // On a line: whether the serial edits show the pool (what the counting schemes draw)
    // rather than the station's own prefix and range (what Fixed, Auto and Not set write).
    bool PoolShownFor(int32_t scheme) const;
    // After a pull: the serial edits switched to what the scheme now chosen writes, and the
    // title brought up to date. Dialog thread.
    void ShowSerialSource();
    // The title of a line station: the pool a counting scheme draws, and what stands in
    // the way (Fixed not allowed, the pool's direction, the name held, the line's reason).
    std::u16string LineTitle() const;

    // --- The record of every drive (dialog_records.cpp) -------------------------------------
    // Reads the [Line] section and starts the record writer with its stores (dialog thread,
    // after LoadSettings). At the close, lets it store what it can, serving the window, and
    // tells the operator how many records no store took.
    void StartRecords();
    void StopRecords();
    // Ends the line thread, serving the window while it finishes its request.
    void StopLine();
    static bool IsLinePoolControl(int id);
    // The text of a serial edit on a line: the pool's prefix, next number or last.
    std::u16string LinePoolText(int id) const;
    // Hands the record of one attach or write sequence to the stores (any thread); returns
    // its token (0: no records are kept). `markLost`: a record that no store holds marks the
    // drive's row when the stores find out (a write waits for its record instead).
    uint64_t SubmitRecord(const std::shared_ptr<DriveItemData>& item, RecordAction action,
                          const DriveOutcome& outcome, const RunSettings& run,
                          std::chrono::steady_clock::time_point started, bool markLost = true);
    // Once a run, when a record went back in time (the computer's clock was set back): says
    // so to the operator, on the dialog thread (any thread).
    void TellClockBack(int64_t recordTimeUtcMs);
    // Waits until the record is safe in a store, or no store took it (any thread; the
    // dialog thread serves the window meanwhile).
    line::RecordLog::Fate WaitForRecord(uint64_t token);
    // The record of a write sequence that could not open its drive (unplugged).
    void RecordGone(const std::shared_ptr<DriveItemData>& item, const RunContext& context);
    // The write sequence on an open drive, and its record: the row shows the sequence's
    // status only once the record is safe, "Record cannot be saved!" in place of "OK" when
    // no store took it.
    void WriteAndRecord(const std::shared_ptr<DriveItemData>& item, Handle handle,
                        const RunContext& context, DeskHost& host);

    // Sets the Status text (string `stringId`, loaded at the moment of use) of the row that
    // holds `item`; dropped when no row holds it any more. Any thread.
    void SetItemStatus(const DriveItemData* item, int stringId);

    // The start message: every value and line of the settings file that could not be used,
    // and what the station does instead; empty when there is nothing to say.
    std::u16string SettingsProblemsText();
    // Hands the pulled serial group to the desk (`shown`: the next number the form was given
    // before the exchange). A range that would issue numbers again is taken only on the
    // operator's yes; on no, First moves past them and the form shows it.
    void TakeSerialCount(const SerialCount& pulled, const std::u16string& shown);
    std::u16string RepeatQuestion(const SerialDesk::Repeat& repeat);

    // The whole form exchange, on `record`; stops at the first failing length check.
    int DoDataExchange(bool save, SettingsRecord& record);

    // --- Data --------------------------------------------------------------------------------
    // The form and the list. CDeviceDlg sees the same window only as the dialog thread.
    DialogWindow& Window;
    std::vector<DeviceRow> DeviceList;  // dialog thread only
    std::u16string ModulePath;
    std::u16string FileVersion;
    std::u16string SettingsPath;
    // The form values but the serial group, whose count the desk holds (the fields stay
    // empty here). Written on the dialog thread only; read elsewhere under SettingsLock.
    SettingsRecord Settings;
    std::mutex SettingsLock;
    // The serial count: its lock, Auto source, reservation and line pool. The form exchange
    // hands it what the operator typed and shows what it holds.
    SerialDesk Desk;
    // The run context of the arrival pass in progress; written on the dialog thread inside
    // BeginArrivalPass while the worker waits, read by that worker only.
    RunContext PassContext;
    StationSettings Station;  // dialog thread only
    LineSettings Line;        // as loaded; read-only afterwards
    // What the settings file held that could not be used, found at start; told once, and
    // its keys are kept in the file at the close unless the operator changed them.
    SettingsCheck Checked;
    std::u16string StationName;
    // The station's name, the program's version and the status texts of the language in
    // use, for records made on any thread: loaded at start, read-only afterwards.
    RecordOrigin RecordFrom;
    std::unique_ptr<line::RecordLog> Records;
    std::u16string BaseTitle;  // the title before the pool's name
    bool PoolOnForm = false;   // dialog thread: the serial edits show the line's pool
    uint64_t NextRowId = 1;    // dialog thread only
    bool ListBound = false;
    bool Asking = false;  // the question of a repeat is up (dialog thread only)
    bool Destroyed = false;
    // Threads for the drives of a parallel pass or Run. Last: its threads end first.
    DriveWorkers Workers;
};

}  // namespace kova
