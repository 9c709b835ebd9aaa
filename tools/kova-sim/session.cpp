/*
 * Plays one scenario against a simulated line and gathers what was seen into a JSON result. Run
 * sets the order: lock the folder, load the bench, take off drives that start unplugged, write the
 * settings, open the tray, start the dialog, play the steps, close, collect. With a live view, a
 * watcher thread polls the dialog's rows beside the playing thread and takes its caption from
 * current_, which contextMutex_ guards. Device changes reach the dialog through the forwarder, so
 * both the watcher and the forwarder are cut off before the dialog goes.
 */
#include "session.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/control_ids.h"
#include "app/strings.h"
#include "common/utf.h"
#include "line/odbc.h"
#include "line/record_csv.h"
#include "platform/sim/bench.h"
#include "report.h"
#include "settings/settings_file.h"

namespace kova::simrun {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

WorkFolder::WorkFolder(const std::string& given) {
    if (!given.empty()) {
        path_ = fs::absolute(given);
        std::error_code ec;
        fs::create_directories(path_, ec);
        // The error code above is not looked at: this test alone decides, so a folder that already
        // exists passes. owned_ stays false here, and the destructor leaves a folder the caller
        // named in place.
        if (!fs::is_directory(path_)) {
            throw InputError(given, "", "is not a folder that can be created or used");
        }
        return;
    }
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        fs::path candidate =
            base / ("kova-sim-" + std::to_string(stamp) + "-" + std::to_string(attempt));
        std::error_code ec;
        // create_directory gives false when the name already exists, so owned_ is set only for a
        // folder this call made. Otherwise the destructor could delete someone else's files.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            owned_ = true;
            return;
        }
    }
    throw RunFailure("cannot create a temporary folder under " + base.string());
}
WorkFolder::~WorkFolder() {
    if (owned_) {
        std::error_code ec;
        // The error code form keeps remove_all from throwing file system errors out of a
        // destructor; a folder that cannot be removed stays behind.
        fs::remove_all(path_, ec);
    }
}

// Volumes without letters are passed over: with letters "" and then "F" the result is F. StatusOf
// matches no row for 0 and gives null.
char16_t LetterOf(const std::vector<sim::DiskSpec>& disks) {
    for (const auto& disk : disks) {
        for (const auto& volume : disk.volumes) {
            if (!volume.letters.empty()) return volume.letters[0];
        }
    }
    return 0;
}

// options and scenario are held by reference and must outlive the session. The work folder is made
// here, so a bad folder throws before Run is called.
Session::Session(const RunOptions& options, const Scenario& scenario, const fs::path& scenarioPath,
                 const std::string& benchPath)
    : options_(options),
      scenario_(scenario),
      scenarioFile_(scenarioPath.string()),
      benchPath_(benchPath),
      folder_(options.settingsDir) {}

// The watcher is joined first because it reads app_ and live_, and a std::thread still joinable
// when destroyed ends the process. line_ is null if Run threw before the bench was loaded. Detach
// takes the mutex that Deliver holds, so no broadcast is inside the dialog when app_ is reset.
Session::~Session() {
    StopWatcher();
    if (line_) line_->SetDeviceChangeListener(nullptr);
    forwarder_->Detach();
    app_.reset();  // closes the dialog if the scenario did not
}

ordered_json Session::Run() {
    started_ = std::chrono::steady_clock::now();
    // Wall-clock time, unlike started_, because Summary compares it with the UTC times in the CSV
    // records.
    startedUtcMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Before anything reads or writes the folder: the scenario's settings text would
    // overwrite the file the other station counts in.
    LockFolder();
    LoadLine();
    if (HasStorm(scenario_.steps)) KeepStormTemplates();
    TakeOffStartUnplugged();
    PrepareSettings();
    // Comes after PrepareSettings because the tray takes the station's name from the settings
    // file.
    OpenTray();
    StartDialog();

    ordered_json result = Header();
    ordered_json snapshots = ordered_json::array();
    for (size_t i = 0; i < scenario_.steps.size(); ++i) {
        const Step& step = scenario_.steps[i];
        SetContext("step " + std::to_string(i) + " " + StepName(step.kind) + Describe(step));
        Play(step, i, snapshots);
        // Noted after each step, so a box is put down to the step during or before whose end it
        // was first seen.
        NoteMessageBoxes(static_cast<int>(i));
        ShowLive(current_);
    }
    std::string closedBy = "scenario";
    if (!closed_) {
        closedBy = "runner";
        SetContext("end: close");
        CloseDialog();
        NoteMessageBoxes(-1);
    }
    TrayDrivesStillPlugged();
    ShowLive("end");
    if (live_) live_->Finish(Summary());
    result["stepsPlayed"] = scenario_.steps.size();
    result["closedBy"] = closedBy;
    result["snapshots"] = std::move(snapshots);
    // Taken after the close: the rows and form come from lastDialog_, while the drives are read
    // from the line as it is now.
    result["final"] = Snapshot("final");
    result["messageBoxes"] = messageBoxes_;
    result["questions"] = questions_;
    result["settingsFile"] = SettingsFileText(*line_, settingsPath_);
    result["simulatedCommandTimeUs"] =
        std::chrono::duration_cast<std::chrono::microseconds>(line_->SimulatedCommandTime())
            .count();
    return result;
}

void Session::LockFolder() {
    if (!options_.folderLock) return;
    lock_ = FolderLock::Acquire(folder_.Path());
    // Only Taken stops the run; with any other result it goes on.
    if (lock_.Result() != FolderLock::State::Taken) return;
    const kova::Language language =
        Language() == "zh" ? kova::Language::Chinese : kova::Language::English;
    std::u16string message(StringTableText(language, IDS_ALREADY_RUNNING));
    if (const size_t at = message.find(u"%1"); at != std::u16string::npos) {
        message.replace(at, 2, folder_.Path().u16string());
    }
    throw AlreadyRunning(U8(message));
}

void Session::LoadLine() {
    sim::BenchLine bench = sim::LoadBenchFile(benchPath_);
    if (!bench.ok()) {
        // The loader names the place as "<path>: <json pointer>: <what>".
        std::string error = bench.error;
        const std::string prefix = benchPath_ + ": ";
        // InputError gets the path on its own, so it is cut from the front of the text: with
        // benchPath_ "b.json", "b.json: /x/0: bad" becomes "/x/0: bad".
        if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
        throw InputError(benchPath_, "", error);
    }
    line_ = std::move(bench.line);
}

void Session::TakeOffStartUnplugged() {
    // The named drives come first, so i in the error below matches their place in the scenario's
    // list.
    std::vector<std::string> ids = scenario_.startUnplugged;
    if (scenario_.startUnpluggedAll) {
        for (const auto& drive : line_->Snapshot().drives) {
            if (drive.present) ids.push_back(drive.id);
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // The port is looked up before the drive is taken off, so that held_ keeps both the spec
        // and where the drive sat.
        const std::optional<sim::PortPath> port = line_->FindDrive(ids[i]);
        std::optional<sim::DeviceSpec> spec;
        if (port) spec = line_->UnplugDrive(ids[i]);
        if (!spec) {
            throw InputError(scenarioFile_, "/startUnplugged/" + std::to_string(i),
                             "no drive " + Quoted(ids[i]) + " on the bench");
        }
        held_[ids[i]] = Held{std::move(*spec), *port};
    }
}

void Session::PrepareSettings() {
    // Nothing is created at this path; it serves to derive the settings path, and the result
    // reports it.
    const fs::path exe = folder_.Path() / scenario_.executableName;
    modulePath_ = exe.u16string();
    settingsPath_ = fs::path(SettingsPathFromModulePath(modulePath_));
    // Without settings text, a file already in a named folder is used as it stands; with it, the
    // file is replaced whole.
    if (scenario_.settingsText) {
        std::ofstream out(settingsPath_, std::ios::binary | std::ios::trunc);
        out << *scenario_.settingsText;
        if (!out) throw RunFailure("cannot write the settings file " + settingsPath_.string());
    }
}

void Session::StartDialog() {
    HeadlessApp::Options opts;
    opts.Lang = Language() == "zh" ? kova::Language::Chinese : kova::Language::English;
    opts.ModulePath = modulePath_;
    opts.ScanDelay = scenario_.scanDelayMs;
    opts.ParallelStation = options_.parallel ? options_.parallel : scenario_.parallel;
    // The callback keeps a raw pointer, so line_ must outlive app_.
    opts.ArrivalPassEnded = [line = line_.get()] { line->ArrivalPassEnded(); };
    opts.VerifyAfterWrite = options_.verify ? options_.verify : scenario_.verify;
    opts.Answers = scenario_.answers;
    app_ = std::make_unique<HeadlessApp>(*line_, opts);
    {
        // Filled in before the listener is registered, since Deliver drops a broadcast while app
        // is null. Deliver may run on another thread, hence the lock.
        std::lock_guard<std::mutex> lock(forwarder_->mutex);
        forwarder_->app = app_.get();
    }
    // The listener holds its own share, so the forwarder lives as long as the callback does.
    std::shared_ptr<Forwarder> forwarder = forwarder_;
    line_->SetDeviceChangeListener([forwarder](uint32_t event) { forwarder->Deliver(event); });
    if (options_.live) {
        live_ = std::make_unique<LiveView>(*options_.live, options_.liveTerminal);
        SetContext("start");
        ShowLive("start");
        StartWatcher();
    }
}

// The run's option goes before the scenario's, and "en" is the fallback. Callers that need a
// kova::Language take anything but "zh" as English.
std::string Session::Language() const {
    if (!options_.language.empty()) return options_.language;
    if (!scenario_.language.empty()) return scenario_.language;
    return "en";
}

ordered_json Session::Header() const {
    ordered_json h;
    h["scenario"] = scenarioFile_;
    h["description"] = scenario_.description;
    h["bench"] = benchPath_;
    h["language"] = Language();
    h["executable"] = U8(modulePath_);
    h["settingsPath"] = settingsPath_.string();
    h["settingsFolderTemporary"] = folder_.Temporary();
    return h;
}

std::string Session::Describe(const Step& step) {
    std::string out;
    if (!step.drive.empty()) out += " " + EscapeControlChars(step.drive);
    if (!step.port.empty()) out += " at " + PortPathText(step.port);
    if (step.control != nullptr) out += std::string(" ") + step.control->name;
    if (step.kind == StepKind::Snapshot) out += " " + Quoted(step.name);
    return out;
}

void Session::CloseDialog() {
    if (closed_) return;
    // The dialog's last state, kept for snapshots taken after it has gone.
    lastDialog_ = DialogState();
    // The watcher does not look at closed_, so it has to be joined before Close.
    StopWatcher();
    forwarder_->Detach();
    app_->Close();
    closed_ = true;
    // The list as the close left it, every write ended: the tray's drives still plugged.
    if (tray_) closeRows_ = app_->Window().ListRows();
}

ordered_json Session::DialogState() {
    if (closed_) return lastDialog_;
    ordered_json state;
    state["rows"] = RowsJson(app_->Rows());
    state["form"] = FormJson(*app_);
    state["settingsRecord"] = RecordJson(app_->Settings());
    state["title"] = U8(app_->Title());
    return state;
}

ordered_json Session::Snapshot(const std::string& name) {
    ordered_json snap;
    snap["name"] = name;
    snap["dialogOpen"] = !closed_;
    // Kept in a named variable because items() refers to the json it is called on; a temporary in
    // the loop header could be gone before the loop runs.
    const ordered_json dialog = DialogState();
    for (const auto& [key, value] : dialog.items()) snap[key] = value;
    snap["drives"] = DrivesJson(*line_);
    snap["messageBoxes"] = messageBoxes_;
    return snap;
}

void Session::NoteMessageBoxes(int step) {
    if (boxesFinal_) return;
    // Once the dialog has closed its window is still there (its thread has ended), so
    // the boxes shown while closing, such as a failed pull of the form, can be read.
    const std::vector<std::u16string> boxes =
        closed_ ? app_->Window().MessageBoxes() : app_->MessageBoxes();
    // The count already stored is the starting index: with 2 stored and 3 reported, only index 2
    // is added. This relies on the dialog's list growing at its end. A negative step is written as
    // null.
    for (size_t i = messageBoxes_.size(); i < boxes.size(); ++i) {
        messageBoxes_.push_back(
            {{"text", U8(boxes[i])}, {"step", step >= 0 ? ordered_json(step) : ordered_json()}});
    }
    const std::vector<std::u16string> questions = app_->Questions();
    for (size_t i = questions_.size(); i < questions.size(); ++i) {
        // Answers pair with questions by position; a question beyond the end of the list is
        // recorded as answered false.
        const bool answer = i < scenario_.answers.size() && scenario_.answers[i];
        questions_.push_back({{"text", U8(questions[i])},
                              {"answer", answer},
                              {"step", step >= 0 ? ordered_json(step) : ordered_json()}});
    }
    // The first call after the close still reads the boxes shown while closing; later calls return
    // at once.
    if (closed_) boxesFinal_ = true;
}

void Session::SetContext(std::string context) {
    std::lock_guard<std::mutex> lock(contextMutex_);
    current_ = std::move(context);
}

void Session::ShowLive(const std::string& context) {
    if (!live_ || closed_) return;
    live_->Update(LiveRows(app_->Rows()), context);
}

// Between steps the list changes on its own (scans, AutoRun); the watcher looks at it
// every few milliseconds so that the live view shows those changes as they happen.
void Session::StartWatcher() {
    watcherStop_ = false;
    watcher_ = std::thread([this] {
        while (!watcherStop_.load()) {
            std::string context;
            {
                // The lock covers only the copy, so SetContext never waits for a redraw or the
                // sleep.
                std::lock_guard<std::mutex> lock(contextMutex_);
                context = current_;
            }
            live_->Update(LiveRows(app_->Rows()), context);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

void Session::StopWatcher() {
    // Not joinable means never started or already joined, so CloseDialog and the destructor can
    // both call this.
    if (!watcher_.joinable()) return;
    watcherStop_ = true;
    watcher_.join();
}

// The run's write records, read back from the CSV (the dialog has closed, so every record
// has been stored): what was written, the serials issued, and where the records are.
RunSummary Session::Summary() {
    RunSummary summary;
    summary.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    summary.temporaryFolder = folder_.Temporary();
    LineSettings lineSettings;
    LoadLineSettings(*line_, settingsPath_, lineSettings);
    summary.csvOff = lineSettings.CsvRecords == 0;
    summary.database = line::odbc::ScrubPasswords(U8(lineSettings.Database));
    // With CSV records off there is nothing to read back, so the counts and lists keep their
    // initial values.
    if (summary.csvOff) return summary;
    for (const fs::path& file : line::CsvRecordFile(settingsPath_).DayFiles()) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        size_t consumed = 0;
        bool ours = false;
        for (const line::DriveRecord& r : line::ReadCsvRecords(bytes, consumed)) {
            // A named folder can hold records of earlier runs: with a start of 1000, a record at
            // 999 is skipped and one at 1000 counts.
            if (r.TimeUtcMs < startedUtcMs_) continue;
            // Set before the action is checked, so a file with this run's records is listed even
            // if none of them is a write.
            ours = true;
            if (r.Action != u"write") continue;
            ++(r.StatusCode == u"OK" ? summary.writtenOk : summary.writeFailed);
            // A failed write's serial is listed too, as long as its record holds one.
            if (!r.Serial.empty()) summary.serials.push_back(U8(r.Serial));
        }
        if (ours) summary.recordFiles.push_back(file.string());
    }
    return summary;
}

}  // namespace kova::simrun
