#include "headless/headless_window.h"

#include <algorithm>
#include <utility>

#include "app/control_ids.h"

namespace kova {

// --- HeadlessWindow ---------------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(Language language, bool splitVersionForm) : Lang(language) {
    // Every control of the main dialog that the core or the operator touches.
    for (int id :
         {IDC_VID,        IDC_PID,         IDC_MANUFACTURER,  IDC_PRODUCT,   IDC_VER_HI,
          IDC_VER_LOW,    IDC_VER,         IDC_SERIAL_PREFIX, IDC_START_SN,  IDC_END_SN,
          IDC_VOLUME,     IDC_AUTORUN,     IDC_WRITE_SN,      IDC_WRITE_LED, IDC_WRITE_VOLUME,
          IDC_WRITE_INFO, IDC_SERIAL_TYPE, IDC_LED_IDLE,      IDC_LED_BLINK, IDC_DEVICE_LIST,
          IDC_RUN,        IDC_RESCAN}) {
        Controls[id] = Control{};
    }
    for (int id : {IDC_VID, IDC_PID, IDC_START_SN, IDC_END_SN}) Controls[id].UpperCase = true;
    for (int id : {IDC_SERIAL_TYPE, IDC_LED_IDLE, IDC_LED_BLINK}) {
        // The framework fills the lists from the dialog's initialisation data.
        Controls[id].Items = ComboItems(language, id);
    }
    // One version form is visible, the other hidden (same place on the form).
    Controls[IDC_VER_HI].Visible = splitVersionForm;
    Controls[IDC_VER_LOW].Visible = splitVersionForm;
    Controls[IDC_VER].Visible = !splitVersionForm;

    ServingThread = std::thread(&HeadlessWindow::ThreadMain, this);
    std::unique_lock lock(QueueLock);
    QueueChanged.wait(lock, [this] { return DialogThreadId != std::thread::id{}; });
}

HeadlessWindow::~HeadlessWindow() {
    Stop();
}

void HeadlessWindow::Stop() {
    {
        std::lock_guard lock(QueueLock);
        Stopping = true;
    }
    QueueChanged.notify_all();
    if (ServingThread.joinable()) {
        if (std::this_thread::get_id() == DialogThreadId) {
            ServingThread.detach();  // never: Stop is not called from the dialog thread
        } else {
            ServingThread.join();
        }
    }
}

void HeadlessWindow::ThreadMain() {
    {
        std::lock_guard lock(QueueLock);
        DialogThreadId = std::this_thread::get_id();
    }
    QueueChanged.notify_all();
    std::unique_lock lock(QueueLock);
    for (;;) {
        if (ServeOneSent(lock)) continue;
        if (!Posted.empty()) {
            std::function<void()> action = std::move(Posted.front());
            Posted.pop_front();
            Busy = true;
            lock.unlock();
            action();
            lock.lock();
            Busy = false;
            QueueChanged.notify_all();
            continue;
        }
        if (Stopping) break;
        QueueChanged.wait(lock);
    }
    // Calls that arrive from now on find no dialog thread; the ones queued fail with 0.
    Stopped = true;
    for (auto& call : Sent) call->Done = true;
    Sent.clear();
    QueueChanged.notify_all();
}

bool HeadlessWindow::ServeOneSent(std::unique_lock<std::mutex>& lock) {
    if (Sent.empty()) return false;
    std::shared_ptr<SentCall> call = Sent.front();
    Sent.pop_front();
    lock.unlock();
    const intptr_t result = call->Call();
    lock.lock();
    call->Result = result;
    call->Done = true;
    QueueChanged.notify_all();
    return true;
}

void HeadlessWindow::Post(std::function<void()> action) {
    {
        std::lock_guard lock(QueueLock);
        if (Stopping) return;
        Posted.push_back(std::move(action));
    }
    QueueChanged.notify_all();
}

void HeadlessWindow::Invoke(const std::function<void()>& action) {
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard lock(QueueLock);
        if (Stopping) return;
        Posted.push_back([this, action, done] {
            action();
            std::lock_guard inner(QueueLock);
            *done = true;
        });
    }
    QueueChanged.notify_all();
    std::unique_lock lock(QueueLock);
    QueueChanged.wait(lock, [&] { return *done || Stopped; });
}

bool HeadlessWindow::IsQueueEmpty() {
    std::lock_guard lock(QueueLock);
    return Posted.empty() && Sent.empty() && !Busy;
}

bool HeadlessWindow::IsDialogThread() const {
    return std::this_thread::get_id() == DialogThreadId;
}

intptr_t HeadlessWindow::SendToDialog(const std::function<intptr_t()>& call) {
    if (IsDialogThread()) return call();
    auto sent = std::make_shared<SentCall>();
    sent->Call = call;
    std::unique_lock lock(QueueLock);
    if (Stopped) return 0;
    Sent.push_back(sent);
    QueueChanged.notify_all();
    QueueChanged.wait(lock, [&] { return sent->Done; });
    return sent->Result;
}

void HeadlessWindow::ServeUntil(const std::function<bool()>& done) {
    std::unique_lock lock(QueueLock);
    for (;;) {
        // The wake count is read before done() so that a Wake between the test and the wait
        // is not lost.
        const uint64_t seen = WakeCount;
        lock.unlock();
        if (done()) return;
        lock.lock();
        if (ServeOneSent(lock)) continue;
        QueueChanged.wait(lock, [&] { return WakeCount != seen || !Sent.empty(); });
    }
}

void HeadlessWindow::Wake() {
    {
        std::lock_guard lock(QueueLock);
        ++WakeCount;
    }
    QueueChanged.notify_all();
}

// --- Form ---------------------------------------------------------------------------------------

HeadlessWindow::Control& HeadlessWindow::ControlState(int id) {
    return Controls[id];
}

std::u16string HeadlessWindow::GetControlText(int id) {
    return Controls[id].Text;
}
void HeadlessWindow::SetControlText(int id, std::u16string_view text) {
    Controls[id].Text = text;  // like WM_SETTEXT: the typing limit does not apply
}
void HeadlessWindow::SetTextLimit(int id, int limit) {
    Controls[id].Limit = limit;
}
int HeadlessWindow::GetCheck(int id) {
    return Controls[id].Checked;
}
void HeadlessWindow::SetCheck(int id, int state) {
    Controls[id].Checked = state;
}
int HeadlessWindow::GetCurSel(int id) {
    return Controls[id].Selection;
}
void HeadlessWindow::SetCurSel(int id, int index) {
    Control& c = Controls[id];
    c.Selection = (index >= 0 && static_cast<size_t>(index) < c.Items.size()) ? index : -1;
}
void HeadlessWindow::EnableControl(int id, bool enable) {
    Controls[id].Enabled = enable;
}
bool HeadlessWindow::IsControlEnabled(int id) {
    return Controls[id].Enabled;
}
bool HeadlessWindow::IsControlVisible(int id) {
    return Controls[id].Visible;
}
void HeadlessWindow::FocusAndSelectAll(int id) {
    Focus = id;
    FocusSelectAll = true;
}
void HeadlessWindow::ShowLimitMessage(std::u16string_view text) {
    Messages.emplace_back(text);
}
bool HeadlessWindow::AskYesNo(std::u16string_view text) {
    std::unique_lock lock(AnswerLock);
    AskedQuestions.emplace_back(text);
    if (Holding) {
        lock.unlock();
        ServeUntil([this] {
            std::lock_guard held(AnswerLock);
            return HeldAnswer.has_value();
        });
        lock.lock();
        const bool answer = *HeldAnswer;
        HeldAnswer.reset();
        return answer;
    }
    if (Answers.empty()) return OtherAnswers;
    const bool answer = Answers.front();
    Answers.pop_front();
    return answer;
}
void HeadlessWindow::ScriptAnswers(std::vector<bool> answers, bool otherwise) {
    std::lock_guard lock(AnswerLock);
    Answers.assign(answers.begin(), answers.end());
    OtherAnswers = otherwise;
}
std::vector<std::u16string> HeadlessWindow::Questions() const {
    std::lock_guard lock(AnswerLock);
    return AskedQuestions;
}
void HeadlessWindow::HoldQuestions(bool hold) {
    std::lock_guard lock(AnswerLock);
    Holding = hold;
}
void HeadlessWindow::AnswerHeld(bool yes) {
    {
        std::lock_guard lock(AnswerLock);
        HeldAnswer = yes;
    }
    Wake();
}
std::u16string HeadlessWindow::LoadString(int id) {
    return std::u16string(StringTableText(Lang, id));
}
std::u16string HeadlessWindow::LimitMessageTemplate() {
    return std::u16string(kova::LimitMessageTemplate(Lang));
}
void HeadlessWindow::ListSetUpColumns(std::u16string_view letterHeading,
                                      std::u16string_view statusHeading) {
    ColumnHeadings = {std::u16string(letterHeading), std::u16string(statusHeading)};
}

void HeadlessWindow::ListInsertRow(int row, std::u16string_view letter,
                                   std::u16string_view status) {
    const size_t at = std::min(static_cast<size_t>(std::max(row, 0)), ListRowsState.size());
    ListRowsState.insert(ListRowsState.begin() + static_cast<std::ptrdiff_t>(at),
                         Row{std::u16string(letter), std::u16string(status)});
}
void HeadlessWindow::ListSetStatus(int row, std::u16string_view status) {
    if (row >= 0 && static_cast<size_t>(row) < ListRowsState.size()) {
        ListRowsState[static_cast<size_t>(row)].Status = status;
    }
}
void HeadlessWindow::ListDeleteRow(int row) {
    if (row >= 0 && static_cast<size_t>(row) < ListRowsState.size()) {
        ListRowsState.erase(ListRowsState.begin() + row);
    }
}
void HeadlessWindow::ListDeleteAll() {
    ListRowsState.clear();
}

void HeadlessWindow::TypeText(int id, std::u16string_view text) {
    Control& c = Controls[id];
    if (!c.Enabled) return;
    c.Text.clear();
    for (char16_t ch : text) {
        if (!HexFilterAccepts(id, ch)) continue;  // swallowed before the edit sees it
        if (ch == 8) {
            if (!c.Text.empty()) c.Text.pop_back();
            continue;
        }
        if (ch < 0x20) continue;  // an edit does not insert other control characters
        if (c.UpperCase && ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
        if (c.Text.size() >= static_cast<size_t>(c.Limit)) break;  // the limit stops typing
        c.Text.push_back(ch);
    }
}

void HeadlessWindow::ClickCheck(int id) {
    Control& c = Controls[id];
    if (!c.Enabled) return;
    c.Checked = c.Checked ? 0 : 1;
}

// --- HeadlessApp ------------------------------------------------------------------------------

HeadlessApp::HeadlessApp(Platform& platform, Options options)
    : Win(std::make_unique<HeadlessWindow>(options.Lang, options.SplitVersionForm)) {
    Dlg = std::make_unique<CKOVADlg>(platform, *Win, options.ModulePath, options.FileVersion);
    Dlg->ScanDelay = options.ScanDelay;
    Dlg->BeforeSerialWrite = options.BeforeSerialWrite;
    Dlg->ArrivalPassEnded = options.ArrivalPassEnded;
    Dlg->BeforeRecordFlush = options.BeforeRecordFlush;
    Dlg->ParallelAtStart = options.ParallelStation;
    Dlg->VerifyAtStart = options.VerifyAfterWrite;
    Win->ScriptAnswers(options.Answers, options.OtherAnswers);
    if (options.StationNameFreeAfter) Dlg->StationNameFreeAfter = *options.StationNameFreeAfter;
    Win->Invoke([this] { Dlg->OnInitDialog(); });
    Win->Invoke([this] { Path = Dlg->GetSettingsPath(); });
    std::lock_guard lock(Sink->Lock);
    Sink->Target = Win.get();
    Sink->Dialog = Dlg.get();
}

HeadlessApp::~HeadlessApp() {
    Close();
}

void HeadlessApp::TypeText(int id, std::u16string_view text) {
    std::u16string copy(text);
    Win->Invoke([this, id, copy] { Win->TypeText(id, copy); });
}

void HeadlessApp::ClickCheck(int id) {
    Win->Invoke([this, id] {
        Win->ClickCheck(id);
        switch (id) {
            case IDC_WRITE_INFO:
                Dlg->OnInformationClicked();
                break;
            case IDC_WRITE_SN:
                Dlg->OnWriteSnClicked();
                break;
            case IDC_WRITE_LED:
                Dlg->OnLedClicked();
                break;
            case IDC_WRITE_VOLUME:
                Dlg->OnVolumeClicked();
                break;
            default:
                break;  // AutoRun has no handler of its own
        }
    });
}

void HeadlessApp::Choose(int id, int index) {
    Win->Invoke([this, id, index] {
        if (Win->IsControlEnabled(id)) Win->SetCurSel(id, index);
    });
}

void HeadlessApp::PressRun() {
    Win->Invoke([this] { Dlg->OnRun(); });
}

void HeadlessApp::PressRescan() {
    Win->Invoke([this] { Dlg->OnRescan(); });
}

void HeadlessApp::Close() {
    if (Closed) return;
    Closed = true;
    {
        std::lock_guard lock(Sink->Lock);
        Sink->Target = nullptr;
        Sink->Dialog = nullptr;
    }
    Win->Invoke([this] { Dlg->DestroyWindow(); });
    Win->Stop();
    Dlg.reset();
}

intptr_t HeadlessApp::DeviceChange(uint32_t event, uintptr_t data, bool wait) {
    if (Closed) return 0;
    if (!wait) {
        Win->Post([this, event, data] { Dlg->OnDeviceChange(event, data); });
        return 0;
    }
    intptr_t result = 0;
    Win->Invoke([&] { result = Dlg->OnDeviceChange(event, data); });
    return result;
}

std::function<void(uint32_t)> HeadlessApp::DeviceChangeSink() {
    std::weak_ptr<SinkState> weak = Sink;
    return [weak](uint32_t event) {
        std::shared_ptr<SinkState> sink = weak.lock();
        if (!sink) return;
        std::lock_guard lock(sink->Lock);
        if (!sink->Target) return;
        CKOVADlg* dialog = sink->Dialog;
        // Queued like a broadcast; the dialog handles it on its own thread.
        sink->Target->Post([dialog, event] { dialog->OnDeviceChange(event, 0); });
    };
}

void HeadlessApp::OnDialogThread(const std::function<void(CKOVADlg&, HeadlessWindow&)>& action) {
    if (Closed) return;
    Win->Invoke([&] { action(*Dlg, *Win); });
}

bool HeadlessApp::WaitIdle(std::chrono::milliseconds timeout) {
    if (Closed) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool idle = false;
        Win->Invoke([&] { idle = Dlg->ActiveScanCount() == 0; });
        if (idle && Win->IsQueueEmpty()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        Dlg->WaitScansIdle(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
}

std::vector<HeadlessRow> HeadlessApp::Rows() {
    std::vector<HeadlessRow> rows;
    if (Closed) return rows;
    Win->Invoke([&] {
        const std::u16string ready = Win->LoadString(IDS_STATUS_READY);
        const std::u16string ok = Win->LoadString(IDS_STATUS_OK);
        const auto shown = Win->ListRows();
        const auto& model = Dlg->Rows();
        for (size_t i = 0; i < shown.size(); ++i) {
            HeadlessRow row;
            row.Letter = shown[i].Letter;
            row.Status = shown[i].Status;
            row.Background = StatusCellBackground(row.Status, ready, ok, false);
            if (i < model.size() && model[i].Data) {
                row.HasRecord = true;
                row.DeviceKey = model[i].Data->DeviceKey;
                row.BlockAddress = model[i].Data->BlockAddress;
            }
            rows.push_back(row);
        }
    });
    return rows;
}

std::u16string HeadlessApp::ControlText(int id) {
    return ControlState(id).Text;
}

HeadlessWindow::Control HeadlessApp::ControlState(int id) {
    HeadlessWindow::Control state;
    if (!Closed) Win->Invoke([&] { state = Win->ControlState(id); });
    return state;
}

std::map<int, HeadlessWindow::Control> HeadlessApp::FormSnapshot() {
    std::map<int, HeadlessWindow::Control> form;
    if (!Closed) Win->Invoke([&] { form = Win->AllControls(); });
    return form;
}

std::vector<std::u16string> HeadlessApp::MessageBoxes() {
    // After the close the dialog thread has ended: what the close showed is read directly.
    if (Closed) return Win->MessageBoxes();
    std::vector<std::u16string> messages;
    Win->Invoke([&] { messages = Win->MessageBoxes(); });
    return messages;
}

std::u16string HeadlessApp::Title() {
    std::u16string title;
    if (!Closed) Win->Invoke([&] { title = Win->Title(); });
    return title;
}

SettingsRecord HeadlessApp::Settings() {
    if (Closed) return {};
    return Dlg->SettingsSnapshot();
}

}  // namespace kova
