// The headless front end: an in-memory main dialog with its own dialog thread, for tests
// and the command-line runner.
//
// HeadlessWindow is the window: every control of the main dialog (text, typing limit,
// enabled, visible, checked, combo items and selection, the upper-case style of VID, PID,
// First and Last), the list rows, recorded message boxes, the language. Its dialog thread
// executes the calls that workers send (one at a time) and the operator actions posted
// to it, in order.
//
// HeadlessApp puts a CKOVADlg on such a window, initialises it on the dialog thread and
// offers the operator's actions as blocking calls from any other thread: each returns
// once the dialog thread has handled it (scans it starts run on; see WaitIdle).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dialog_window.h"
#include "app/kova_dlg.h"
#include "app/strings.h"
#include "platform/platform.h"

namespace kova {

class HeadlessWindow : public DialogWindow {
  public:
    struct Control {
        std::u16string Text;
        int Limit = 30000;  // an edit's typing limit before anything sets one
        bool Enabled = true;
        bool Visible = true;
        int Checked = 0;
        std::vector<std::u16string> Items;
        int Selection = -1;
        bool UpperCase = false;
    };
    struct Row {
        std::u16string Letter;
        std::u16string Status;
    };

    // `splitVersionForm`: show the two-edit version form (1027 "." 1017) instead of the
    // single edit 1019. Exactly one of the two is visible.
    explicit HeadlessWindow(Language language = Language::English, bool splitVersionForm = false);
    ~HeadlessWindow() override;

    // Stops the dialog thread after the queued actions; sends that arrive later fail (0).
    void Stop();

    // --- Reaching the dialog thread from another thread ---------------------------------------
    // Queues `action`; returns at once.
    void Post(std::function<void()> action);
    // Queues `action` and waits until the dialog thread has run it. Not on the dialog thread.
    void Invoke(const std::function<void()>& action);
    // True when nothing is queued or running on the dialog thread (checked on it).
    bool IsQueueEmpty();

    // --- Operator input, dialog thread only (HeadlessApp wraps these) --------------------------
    // Replaces the text of an edit by typing `text` key by key, as the edit would take it:
    // the hex filter of VID, PID, First and Last swallows what it refuses, the upper-case
    // style raises a-z, typing stops at the limit, a backspace deletes the last character.
    void TypeText(int id, std::u16string_view text);
    // Toggles a check box.
    void ClickCheck(int id);
    // The operator's answers to the yes/no questions to come, in order; once they are used
    // up, `otherwise`. Any thread. Without a script every question is answered no.
    void ScriptAnswers(std::vector<bool> answers, bool otherwise = false);
    // Every yes/no question asked so far, in order. Any thread.
    std::vector<std::u16string> Questions() const;
    // Held: a question stays up, the dialog thread serving the calls sent to it meanwhile
    // (as a message box's loop does), until AnswerHeld gives the answer. Any thread.
    void HoldQuestions(bool hold);
    void AnswerHeld(bool yes);

    // --- State, dialog thread only ---------------------------------------------------------------
    Control& ControlState(int id);
    const std::map<int, Control>& AllControls() const { return Controls; }
    std::u16string Title() const { return WindowTitle; }
    std::vector<Row> ListRows() const { return ListRowsState; }
    std::vector<std::u16string> MessageBoxes() const { return Messages; }
    int FocusedControl() const { return Focus; }
    bool FocusSelectsAll() const { return FocusSelectAll; }
    std::u16string AboutMenuItem() const { return AboutItem; }
    // The parallel-station item below About, and its check mark.
    std::u16string StationMenuItem() const { return StationItem; }
    bool StationMenuChecked() const { return StationChecked; }
    std::vector<std::u16string> Headings() const { return ColumnHeadings; }
    Language GetLanguage() const { return Lang; }

    // --- DialogWindow ----------------------------------------------------------------------------
    bool IsDialogThread() const override;
    intptr_t SendToDialog(const std::function<intptr_t()>& call) override;
    void ServeUntil(const std::function<bool()>& done) override;
    void Wake() override;
    std::u16string GetControlText(int id) override;
    void SetControlText(int id, std::u16string_view text) override;
    void SetTextLimit(int id, int limit) override;
    int GetCheck(int id) override;
    void SetCheck(int id, int state) override;
    int GetCurSel(int id) override;
    void SetCurSel(int id, int index) override;
    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) override;
    bool IsControlVisible(int id) override;
    void FocusAndSelectAll(int id) override;
    void ShowLimitMessage(std::u16string_view text) override;
    bool AskYesNo(std::u16string_view text) override;
    std::u16string LoadString(int id) override;
    void ListInsertRow(int row, std::u16string_view letter, std::u16string_view status) override;
    void ListSetStatus(int row, std::u16string_view status) override;
    void ListDeleteRow(int row) override;
    void ListDeleteAll() override;
    std::u16string GetWindowTitle() override { return WindowTitle; }
    void SetWindowTitle(std::u16string_view title) override { WindowTitle = title; }
    void AppendAboutMenuItem(std::u16string_view text) override { AboutItem = text; }
    void AppendStationMenuItem(std::u16string_view text, bool checked) override {
        StationItem = text;
        StationChecked = checked;
    }
    void CheckStationMenuItem(bool checked) override { StationChecked = checked; }
    void ListSetUpColumns(std::u16string_view letterHeading,
                          std::u16string_view statusHeading) override;
    std::u16string LimitMessageTemplate() override;

  private:
    struct SentCall {
        std::function<intptr_t()> Call;
        intptr_t Result = 0;
        bool Done = false;
    };

    void ThreadMain();
    // Runs one sent call if there is one; `lock` is held on entry and on return.
    bool ServeOneSent(std::unique_lock<std::mutex>& lock);

    Language Lang;
    std::map<int, Control> Controls;
    std::vector<Row> ListRowsState;
    std::vector<std::u16string> Messages;
    mutable std::mutex AnswerLock;
    std::deque<bool> Answers;
    bool OtherAnswers = false;
    std::vector<std::u16string> AskedQuestions;
    bool Holding = false;
    std::optional<bool> HeldAnswer;
    std::vector<std::u16string> ColumnHeadings;
    std::u16string WindowTitle{u"KOVA"};
    std::u16string AboutItem;
    std::u16string StationItem;
    bool StationChecked = false;
    int Focus = 0;
    bool FocusSelectAll = false;

    std::mutex QueueLock;
    std::condition_variable QueueChanged;
    std::deque<std::shared_ptr<SentCall>> Sent;
    std::deque<std::function<void()>> Posted;
    bool Busy = false;  // the dialog thread is running a posted action
    bool Stopping = false;
    bool Stopped = false;
    uint64_t WakeCount = 0;
    std::thread::id DialogThreadId;
    std::thread ServingThread;  // the dialog thread itself
};

// One row as the operator sees it.
struct HeadlessRow {
    std::u16string Letter;
    std::u16string Status;
    StatusBackground Background = StatusBackground::Window;
    bool HasRecord = false;
    uint32_t DeviceKey = 0;     // 0 when the row has no record
    uint32_t BlockAddress = 0;  // page address of the drive's block; 0 when not searched
};

class HeadlessApp {
  public:
    struct Options {
        Language Lang = Language::English;
        bool SplitVersionForm = false;
        // The executable's path; the settings file is this with ".exe" made ".ini".
        std::u16string ModulePath = u"/tmp/KOVA.exe";
        std::u16string FileVersion = u"1.0.2.5";
        // Milliseconds a scan worker sleeps first; the main dialog's own value is 200.
        int ScanDelay = 200;
        // See CKOVADlg::BeforeSerialWrite.
        std::function<void()> BeforeSerialWrite;
        // See CKOVADlg::ArrivalPassEnded.
        std::function<void()> ArrivalPassEnded;
        // See CKOVADlg::BeforeRecordFlush.
        std::function<void()> BeforeRecordFlush;
        // See CKOVADlg::ParallelAtStart.
        std::optional<bool> ParallelStation;
        // See CKOVADlg::VerifyAtStart.
        std::optional<bool> VerifyAfterWrite;
        // The operator's answers to yes/no questions, from the start (HeadlessWindow::
        // ScriptAnswers); every later question gets `OtherAnswers`.
        std::vector<bool> Answers;
        bool OtherAnswers = false;
        // See CKOVADlg::StationNameFreeAfter.
        std::optional<std::chrono::milliseconds> StationNameFreeAfter;
    };

    // Creates the window and the dialog and runs OnInitDialog on the dialog thread (which
    // starts the first arrival scan).
    HeadlessApp(Platform& platform, Options options);
    HeadlessApp(Platform& platform) : HeadlessApp(platform, Options{}) {}
    // Closes the dialog if Close has not.
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    // --- Operator actions; each returns once the dialog thread has handled it
    // ---------------------
    void TypeText(int id, std::u16string_view text);
    // Ticks or unticks a check box and runs its click handler (groups, AutoRun).
    void ClickCheck(int id);
    // Chooses item `index` of a drop-down list.
    void Choose(int id, int index);
    void PressRun();
    void PressRescan();
    // Close button / Esc / system menu Close: ends the dialog (scans stopped, settings saved
    // once) and stops the dialog thread. Later actions do nothing.
    void Close();
    bool IsClosed() const { return Closed; }
    // Delivers a WM_DEVICECHANGE to the dialog. `wait` false only queues it (as a broadcast
    // arriving while the dialog is busy); returns the handler's result, 0 when only queued.
    intptr_t DeviceChange(uint32_t event, uintptr_t data = 0, bool wait = true);
    // A listener for the line's device-change broadcasts: it queues DeviceChange without
    // waiting, from any thread, and does nothing once the dialog has closed (it may outlive
    // this object).
    std::function<void(uint32_t event)> DeviceChangeSink();
    // Operator input of any other kind, run on the dialog thread with the dialog.
    void OnDialogThread(const std::function<void(CKOVADlg&, HeadlessWindow&)>& action);

    // Waits until the dialog thread has nothing queued and no scan is running; false when the
    // time ran out first.
    bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // --- What the operator sees
    // ---------------------------------------------------------------------
    std::vector<HeadlessRow> Rows();
    std::u16string ControlText(int id);
    HeadlessWindow::Control ControlState(int id);
    // Every control of the form at one moment, by control id.
    std::map<int, HeadlessWindow::Control> FormSnapshot();
    std::vector<std::u16string> MessageBoxes();
    std::vector<std::u16string> Questions() { return Win->Questions(); }
    std::u16string Title();
    // The dialog's record (copied under its serial lock).
    SettingsRecord Settings();
    std::u16string SettingsPath() const { return Path; }

    HeadlessWindow& Window() { return *Win; }
    CKOVADlg& Dialog() { return *Dlg; }

  private:
    std::unique_ptr<HeadlessWindow> Win;
    std::unique_ptr<CKOVADlg> Dlg;
    std::u16string Path;
    bool Closed = false;
    struct SinkState {
        std::mutex Lock;
        HeadlessWindow* Target = nullptr;
        CKOVADlg* Dialog = nullptr;
    };
    std::shared_ptr<SinkState> Sink = std::make_shared<SinkState>();
};

}  // namespace kova
