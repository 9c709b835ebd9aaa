#include "runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "app/control_ids.h"
#include "app/strings.h"
#include "common/utf.h"
#include "headless/headless_window.h"
#include "live_table.h"
#include "platform/folder_lock.h"
#include "platform/sim/bench.h"
#include "platform/sim/sim_line.h"
#include "scenario.h"
#include "settings/ini_file.h"
#include "settings/settings_file.h"

namespace kova::simrun {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The run started but could not finish (a wait that timed out, a folder that cannot be
// written); exit code 1.
class RunFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Another KOVA holds the settings folder; exit code 3, nothing touched.
class AlreadyRunning : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string U8(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

struct Colour {
    const char* name;
    int r, g, b;
};

// "window" stands for the system window colour; white is its value on a default desktop.
Colour RowColour(StatusBackground background) {
    switch (background) {
        case StatusBackground::LightGreen:
            return {"green", 144, 238, 144};
        case StatusBackground::Pink:
            return {"pink", 255, 192, 203};
        case StatusBackground::Highlight:
            return {"highlight", 0, 120, 215};
        case StatusBackground::Window:
            break;
    }
    return {"window", 255, 255, 255};
}

ordered_json RowsJson(const std::vector<HeadlessRow>& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) {
        const Colour c = RowColour(row.Background);
        out.push_back({{"letter", U8(row.Letter)},
                       {"status", U8(row.Status)},
                       {"colour", {{"name", c.name}, {"rgb", {c.r, c.g, c.b}}}},
                       {"key", row.HasRecord ? ordered_json(row.DeviceKey) : ordered_json()}});
    }
    return out;
}

std::vector<LiveRow> LiveRows(const std::vector<HeadlessRow>& rows) {
    std::vector<LiveRow> out;
    for (const auto& row : rows) {
        out.push_back({U8(row.Letter), U8(row.Status), RowColour(row.Background).name});
    }
    return out;
}

ordered_json FormJson(HeadlessApp& app) {
    // One snapshot of every control, so a push from a scan cannot land halfway through.
    const std::map<int, HeadlessWindow::Control> controls = app.FormSnapshot();
    ordered_json form = ordered_json::object();
    for (const ControlInfo& info : FormControls()) {
        const auto found = controls.find(info.id);
        const HeadlessWindow::Control c =
            found != controls.end() ? found->second : HeadlessWindow::Control{};
        ordered_json entry = {{"id", info.id}};
        switch (info.kind) {
            case ControlKind::Edit:
                entry["text"] = U8(c.Text);
                entry["limit"] = c.Limit;
                break;
            case ControlKind::Check:
                entry["checked"] = c.Checked;
                break;
            case ControlKind::List:
                entry["selection"] = c.Selection;
                entry["item"] = c.Selection >= 0 && c.Selection < static_cast<int>(c.Items.size())
                                    ? ordered_json(U8(c.Items[static_cast<size_t>(c.Selection)]))
                                    : ordered_json();
                break;
        }
        entry["enabled"] = c.Enabled;
        entry["visible"] = c.Visible;
        form[info.name] = std::move(entry);
    }
    return form;
}

ordered_json RecordJson(const SettingsRecord& r) {
    return {{"WriteInfo", r.WriteInfo},
            {"VID", U8(r.VID)},
            {"PID", U8(r.PID)},
            {"Manufacturer", U8(r.Manufacturer)},
            {"Product", U8(r.Product)},
            {"VerHi", U8(r.VerHi)},
            {"VerLow", U8(r.VerLow)},
            {"Ver", U8(r.Ver)},
            {"WriteSN", r.WriteSN},
            {"SerialType", r.SerialType},
            {"SerialNumber", U8(r.SerialNumber)},
            {"StartSN", U8(r.StartSN)},
            {"EndSN", U8(r.EndSN)},
            {"WriteLed", r.WriteLed},
            {"Idle", r.Idle},
            {"Blink", r.Blink},
            {"WriteVolume", r.WriteVolume},
            {"Volume", U8(r.Volume)},
            {"AutoEdit", r.AutoEdit},
            {"BlkPerChip", r.BlkPerChip},
            {"BlkAddrPage", r.BlkAddrPage}};
}

ordered_json DrivesJson(const sim::SimLine& line) {
    ordered_json out = ordered_json::array();
    const sim::LineSnapshot snapshot = line.Snapshot();
    for (const auto& drive : snapshot.drives) out.push_back(ordered_json(sim::ToJson(drive)));
    return out;
}

// The settings file as text, decoded as the dialog's reader decodes it (on the simulated
// line a file without a byte-order mark is UTF-8). Null when there is no file.
ordered_json SettingsFileText(const Platform& platform, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return U8(DecodeIniText(platform, bytes));
}

// A temporary folder that goes away with the run, unless the caller named one.
class WorkFolder {
  public:
    explicit WorkFolder(const std::string& given) {
        if (!given.empty()) {
            path_ = fs::absolute(given);
            std::error_code ec;
            fs::create_directories(path_, ec);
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
            if (fs::create_directory(candidate, ec)) {
                path_ = candidate;
                owned_ = true;
                return;
            }
        }
        throw RunFailure("cannot create a temporary folder under " + base.string());
    }
    ~WorkFolder() {
        if (owned_) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const fs::path& Path() const { return path_; }
    bool Temporary() const { return owned_; }

  private:
    fs::path path_;
    bool owned_ = false;
};

// Forwards the line's device-change broadcasts to the dialog. Broadcasts may come from
// any thread (a drive that vanishes in the middle of a command raises one on the thread
// that sent the command), so the dialog only gets them queued, never waited for.
struct Forwarder {
    std::mutex mutex;
    HeadlessApp* app = nullptr;
    std::thread::id silentThread;  // plug/unplug steps with "notify": false
    bool silent = false;

    void Deliver(uint32_t event) {
        std::lock_guard<std::mutex> lock(mutex);
        if (app == nullptr) return;
        if (silent && std::this_thread::get_id() == silentThread) return;
        app->DeviceChange(event, 0, /*wait=*/false);
    }
    void Detach() {
        std::lock_guard<std::mutex> lock(mutex);
        app = nullptr;
    }
};

class Session {
  public:
    Session(const RunOptions& options, const Scenario& scenario, const fs::path& scenarioPath,
            const std::string& benchPath)
        : options_(options),
          scenario_(scenario),
          scenarioFile_(scenarioPath.string()),
          benchPath_(benchPath),
          folder_(options.settingsDir) {}

    ~Session() {
        StopWatcher();
        if (line_) line_->SetDeviceChangeListener(nullptr);
        forwarder_->Detach();
        app_.reset();  // closes the dialog if the scenario did not
    }

    ordered_json Run() {
        // Before anything reads or writes the folder: the scenario's settings text would
        // overwrite the file the other station counts in.
        LockFolder();
        LoadLine();
        if (HasStorm(scenario_.steps)) KeepStormTemplates();
        TakeOffStartUnplugged();
        PrepareSettings();
        OpenTray();
        StartDialog();

        ordered_json result = Header();
        ordered_json snapshots = ordered_json::array();
        for (size_t i = 0; i < scenario_.steps.size(); ++i) {
            const Step& step = scenario_.steps[i];
            SetContext("step " + std::to_string(i) + " " + StepName(step.kind) + Describe(step));
            Play(step, i, snapshots);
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
        result["stepsPlayed"] = scenario_.steps.size();
        result["closedBy"] = closedBy;
        result["snapshots"] = std::move(snapshots);
        result["final"] = Snapshot("final");
        result["messageBoxes"] = messageBoxes_;
        result["settingsFile"] = SettingsFileText(*line_, settingsPath_);
        result["simulatedCommandTimeUs"] =
            std::chrono::duration_cast<std::chrono::microseconds>(line_->SimulatedCommandTime())
                .count();
        return result;
    }

  private:
    void LockFolder() {
        if (!options_.folderLock) return;
        lock_ = FolderLock::Acquire(folder_.Path());
        if (lock_.Result() != FolderLock::State::Taken) return;
        const kova::Language language =
            Language() == "zh" ? kova::Language::Chinese : kova::Language::English;
        std::u16string message(StringTableText(language, IDS_ALREADY_RUNNING));
        if (const size_t at = message.find(u"%1"); at != std::u16string::npos) {
            message.replace(at, 2, folder_.Path().u16string());
        }
        throw AlreadyRunning(U8(message));
    }

    void LoadLine() {
        sim::BenchLine bench = sim::LoadBenchFile(benchPath_);
        if (!bench.ok()) {
            // The loader names the place as "<path>: <json pointer>: <what>".
            std::string error = bench.error;
            const std::string prefix = benchPath_ + ": ";
            if (error.rfind(prefix, 0) == 0) error.erase(0, prefix.size());
            throw InputError(benchPath_, "", error);
        }
        line_ = std::move(bench.line);
    }

    void TakeOffStartUnplugged() {
        std::vector<std::string> ids = scenario_.startUnplugged;
        if (scenario_.startUnpluggedAll) {
            for (const auto& drive : line_->Snapshot().drives) {
                if (drive.present) ids.push_back(drive.id);
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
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

    void PrepareSettings() {
        const fs::path exe = folder_.Path() / scenario_.executableName;
        modulePath_ = exe.u16string();
        settingsPath_ = fs::path(SettingsPathFromModulePath(modulePath_));
        if (scenario_.settingsText) {
            std::ofstream out(settingsPath_, std::ios::binary | std::ios::trunc);
            out << *scenario_.settingsText;
            if (!out) throw RunFailure("cannot write the settings file " + settingsPath_.string());
        }
    }

    void StartDialog() {
        HeadlessApp::Options opts;
        opts.Lang = Language() == "zh" ? kova::Language::Chinese : kova::Language::English;
        opts.ModulePath = modulePath_;
        opts.ScanDelay = scenario_.scanDelayMs;
        opts.ParallelStation = options_.parallel ? options_.parallel : scenario_.parallel;
        opts.ArrivalPassEnded = [line = line_.get()] { line->ArrivalPassEnded(); };
        opts.VerifyAfterWrite = options_.verify ? options_.verify : scenario_.verify;
        app_ = std::make_unique<HeadlessApp>(*line_, opts);
        {
            std::lock_guard<std::mutex> lock(forwarder_->mutex);
            forwarder_->app = app_.get();
        }
        std::shared_ptr<Forwarder> forwarder = forwarder_;
        line_->SetDeviceChangeListener([forwarder](uint32_t event) { forwarder->Deliver(event); });
        if (options_.live) {
            live_ = std::make_unique<LiveView>(*options_.live);
            SetContext("start");
            ShowLive("start");
            StartWatcher();
        }
    }

    std::string Language() const {
        if (!options_.language.empty()) return options_.language;
        if (!scenario_.language.empty()) return scenario_.language;
        return "en";
    }

    ordered_json Header() const {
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

    static std::string Describe(const Step& step) {
        std::string out;
        if (!step.drive.empty()) out += " " + EscapeControlChars(step.drive);
        if (!step.port.empty()) out += " at " + PortPathText(step.port);
        if (step.control != nullptr) out += std::string(" ") + step.control->name;
        if (step.kind == StepKind::Snapshot) out += " " + Quoted(step.name);
        return out;
    }

    // --- Steps -------------------------------------------------------------------------

    void Play(const Step& step, size_t index, ordered_json& snapshots) {
        switch (step.kind) {
            case StepKind::Plug:
                Plug(step);
                break;
            case StepKind::Unplug:
                Unplug(step);
                break;
            case StepKind::DeviceChange:
                app_->DeviceChange(step.event, 0, /*wait=*/true);
                break;
            case StepKind::Type:
                app_->TypeText(step.control->id, step.text);
                break;
            case StepKind::Tick:
            case StepKind::Untick: {
                const int want = step.kind == StepKind::Tick ? 1 : 0;
                if (closed_ || app_->ControlState(step.control->id).Checked != want) {
                    app_->ClickCheck(step.control->id);
                }
                break;
            }
            case StepKind::Choose:
                app_->Choose(step.control->id, step.index);
                break;
            case StepKind::Run:
                app_->PressRun();
                break;
            case StepKind::Rescan:
                app_->PressRescan();
                break;
            case StepKind::Parallel:
                app_->OnDialogThread(
                    [on = step.on](CKOVADlg& dlg, HeadlessWindow&) { dlg.SetParallelStation(on); });
                break;
            case StepKind::WaitIdle:
                if (!app_->WaitIdle(std::chrono::milliseconds(step.ms))) {
                    throw RunFailure(scenarioFile_ + ": " + step.pointer + ": still busy after " +
                                     std::to_string(step.ms) + " ms");
                }
                break;
            case StepKind::WaitFile:
                WaitForFile(step);
                break;
            case StepKind::Sleep:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                break;
            case StepKind::Close:
                CloseDialog();
                break;
            case StepKind::Snapshot: {
                ordered_json snap = Snapshot(step.name);
                snap["step"] = index;
                snapshots.push_back(std::move(snap));
                break;
            }
            case StepKind::Fault: {
                sim::CommandFault fault;
                fault.opcode = step.opcode;
                fault.nth = step.nth;
                fault.action = step.ignored     ? sim::FaultAction::Ignore
                               : step.callFails ? sim::FaultAction::CallFails
                                                : sim::FaultAction::Sense;
                fault.sense = step.sense;
                if (!line_->AddFault(step.drive, fault)) NoSuchDrive(step);
                break;
            }
            case StepKind::ClearFaults:
                if (!line_->ClearFaults(step.drive)) NoSuchDrive(step);
                break;
            case StepKind::Vanish: {
                if (!line_->FindDrive(step.drive)) NoSuchDrive(step);
                const uint32_t at = line_->CommandCount(step.drive) + step.nth;
                if (!line_->SetVanishBeforeCommand(step.drive, at)) NoSuchDrive(step);
                break;
            }
            case StepKind::Latency:
                line_->SetDefaultLatency(std::chrono::microseconds(step.ms));
                break;
            case StepKind::Repeat:
                Repeat(step, index, snapshots);
                break;
            case StepKind::Storm:
                Storm(step);
                break;
        }
    }

    // An outside event (a database server stopped, a file another program drops) is a file
    // appearing; looked for every few milliseconds, as nothing here can be told of it.
    void WaitForFile(const Step& step) {
        fs::path path(step.path);
        if (path.is_relative()) path = fs::path(scenarioFile_).parent_path() / path;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
        for (;;) {
            std::error_code ec;
            if (fs::exists(path, ec)) return;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw RunFailure(scenarioFile_ + ": " + step.pointer + ": no file " +
                         Quoted(path.string()) + " after " + std::to_string(step.ms) + " ms");
    }

    void Repeat(const Step& step, size_t index, ordered_json& snapshots) {
        const auto start = std::chrono::steady_clock::now();
        for (int64_t pass = 0; step.times == 0 || pass < step.times; ++pass) {
            if (step.forMs > 0 &&
                std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(step.forMs)) {
                break;
            }
            for (const Step& inner : step.steps) {
                Play(inner, index, snapshots);
                NoteMessageBoxes(static_cast<int>(index));
                ShowLive(current_);
            }
        }
    }

    static bool HasStorm(const std::vector<Step>& steps) {
        return std::any_of(steps.begin(), steps.end(), [](const Step& s) {
            return s.kind == StepKind::Storm || (s.kind == StepKind::Repeat && HasStorm(s.steps));
        });
    }

    // Storms plug fresh drives made after the bench's: its drives are taken as they are
    // before anything runs, one per port, and put straight back (no one listens yet).
    void KeepStormTemplates() {
        for (const auto& drive : line_->Snapshot().drives) {
            if (!drive.present) continue;
            std::optional<sim::DeviceSpec> spec = line_->UnplugDrive(drive.id);
            if (!spec) continue;
            if (spec->id.empty()) spec->id = drive.id;
            if (!line_->Plug(drive.port, *spec)) {
                throw RunFailure("cannot plug drive " + drive.id + " back into its port");
            }
            stormTemplates_[drive.port] = std::move(*spec);
        }
    }

    // Each move draws a port: a drive there is pulled out (and leaves for good), an empty
    // port gets a fresh drive, so no drive id is ever plugged in twice.
    void Storm(const Step& step) {
        std::vector<sim::PortPath> ports = step.ports;
        if (ports.empty()) {
            for (const auto& [port, spec] : stormTemplates_) ports.push_back(port);
        }
        for (size_t i = 0; i < ports.size(); ++i) {
            if (!stormTemplates_.count(ports[i])) {
                throw InputError(scenarioFile_,
                                 step.ports.empty() ? step.pointer
                                                    : step.pointer + "/ports/" + std::to_string(i),
                                 "no bench drive sat at port " + PortPathText(ports[i]));
            }
        }
        // One generator per storm step, so a storm in a repeat goes on where it stopped.
        std::mt19937_64& random = stormRandom_.try_emplace(step.pointer, step.seed).first->second;
        for (uint32_t move = 0; move < step.nth; ++move) {
            const sim::PortPath& port = ports[random() % ports.size()];
            const std::vector<HeadlessRow> rows = tray_ ? app_->Rows() : std::vector<HeadlessRow>{};
            std::optional<std::variant<sim::DeviceSpec, sim::HubSpec>> removed =
                line_->Unplug(port);
            if (removed) {
                if (auto* hub = std::get_if<sim::HubSpec>(&*removed)) {
                    line_->Plug(port, std::move(*hub));
                    throw InputError(scenarioFile_, step.pointer,
                                     "a hub sits at port " + PortPathText(port));
                }
                const auto& device = std::get<sim::DeviceSpec>(*removed);
                TrayLine(device.id, port, device.controller.config,
                         StatusOf(rows, LetterOf(device.disks)), "unplug");
            } else {
                sim::DeviceSpec fresh = stormTemplates_.at(port);
                fresh.id += "." + std::to_string(++freshDrives_);
                // Another drive, not the template plugged in again: the line gives it disk
                // and volume paths and a driver key of its own, as Windows gives a drive of
                // another serial number. (A copy would carry the template's paths, and a
                // station could not tell it from the drive that sat there before.)
                fresh.driverKey.clear();
                for (sim::DiskSpec& disk : fresh.disks) {
                    disk.interfacePath.clear();
                    for (sim::VolumeSpec& volume : disk.volumes) volume.interfacePath.clear();
                }
                // Factory-fresh: no serial number until the station writes one.
                sim::Unit& config = fresh.controller.config;
                std::fill(config.begin() + 74, config.begin() + 90, uint8_t(0));
                sim::RefreshChecksum(config);
                if (!line_->Plug(port, std::move(fresh))) {
                    throw InputError(scenarioFile_, step.pointer,
                                     "port " + PortPathText(port) + " cannot take a drive");
                }
            }
            if (step.ms > 0) {
                std::uniform_int_distribution<int64_t> pause(0, step.ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            }
        }
    }

    // --- Output tray -------------------------------------------------------------------

    void OpenTray() {
        if (options_.trayPath.empty()) return;
        tray_ =
            std::make_unique<std::ofstream>(options_.trayPath, std::ios::binary | std::ios::app);
        if (!*tray_) throw RunFailure("cannot open the tray " + options_.trayPath);
        LineSettings line;
        LoadLineSettings(*line_, settingsPath_, line);
        if (!line.Station.empty()) trayStation_ = U8(line.Station);
        // Drive ids repeat from one run to the next; this tells the runs apart.
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        traySession_ =
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
            "-" + std::to_string(std::random_device{}() & 0xFFFFFF);
    }

    static char16_t LetterOf(const std::vector<sim::DiskSpec>& disks) {
        for (const auto& disk : disks) {
            for (const auto& volume : disk.volumes) {
                if (!volume.letters.empty()) return volume.letters[0];
            }
        }
        return 0;
    }

    // The status of the row showing the drive's first letter; null when there is none.
    template <typename Row>
    static ordered_json StatusOf(const std::vector<Row>& rows, char16_t letter) {
        ordered_json status;
        for (const auto& row : rows) {
            if (letter != 0 && !row.Letter.empty() && row.Letter[0] == letter) {
                status = U8(row.Status);
            }
        }
        return status;
    }

    // One line per drive, flushed at once: a station killed later has still handed it over.
    void TrayLine(const std::string& drive, const sim::PortPath& port, const sim::Unit& config,
                  const ordered_json& rowStatus, const char* left) {
        if (!tray_) return;
        const sim::DecodedConfig fields = sim::DecodeConfig(config);
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const ordered_json line = {
            {"timeMs", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
            {"station", trayStation_},
            {"session", traySession_},
            {"drive", drive},
            {"port", PortPathText(port)},
            {"serial", fields.serial},
            {"checksumOk", fields.checksumOk},
            {"rowStatus", rowStatus},
            {"left", left},
            // Commands the drive received, and arrival passes that found it in its port and
            // sent it none: a drive never attached though a pass saw it stay.
            {"commands", line_->CommandCount(drive)},
            {"passedOver", line_->PassedOverCount(drive)}};
        *tray_ << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n'
               << std::flush;
        if (!*tray_) throw RunFailure("cannot write the tray " + options_.trayPath);
    }

    void TrayDrivesStillPlugged() {
        if (!tray_) return;
        for (const auto& drive : line_->Snapshot().drives) {
            if (!drive.present) continue;
            char16_t letter = 0;
            for (const auto& volume : drive.volumes) {
                if (letter == 0 && !volume.letters.empty()) letter = volume.letters[0];
            }
            TrayLine(drive.id, drive.port, drive.config, StatusOf(closeRows_, letter), "end");
        }
    }

    [[noreturn]] void NoSuchDrive(const Step& step) const {
        throw InputError(scenarioFile_, step.pointer + "/drive",
                         "no drive " + Quoted(step.drive) + " plugged in at this point");
    }

    class Silence {
      public:
        Silence(Forwarder& f, bool on) : f_(f), on_(on) {
            if (!on_) return;
            std::lock_guard<std::mutex> lock(f_.mutex);
            f_.silent = true;
            f_.silentThread = std::this_thread::get_id();
        }
        ~Silence() {
            if (!on_) return;
            std::lock_guard<std::mutex> lock(f_.mutex);
            f_.silent = false;
        }
        Silence(const Silence&) = delete;
        Silence& operator=(const Silence&) = delete;

      private:
        Forwarder& f_;
        bool on_;
    };

    // A drive pulled out by a vanish is plugged back like an unplugged one, as it was then.
    void HoldVanished(const std::string& id) {
        if (held_.count(id)) return;
        if (auto vanished = line_->FindVanished(id)) {
            held_[id] = Held{std::move(vanished->device), std::move(vanished->port)};
        }
    }

    void Plug(const Step& step) {
        auto it = held_.end();
        if (!step.drive.empty()) {
            HoldVanished(step.drive);
            it = held_.find(step.drive);
            if (it == held_.end()) {
                const bool present = line_->FindDrive(step.drive).has_value();
                throw InputError(scenarioFile_, step.pointer + "/drive",
                                 present ? "drive " + Quoted(step.drive) + " is plugged in already"
                                         : "no unplugged drive " + Quoted(step.drive) +
                                               " (unplug it first, or list it in "
                                               "\"startUnplugged\")");
            }
        } else {
            for (const auto& drive : line_->Snapshot().drives) {
                if (!drive.present && drive.port == step.port) HoldVanished(drive.id);
            }
            for (it = held_.begin(); it != held_.end(); ++it) {
                if (it->second.port == step.port) break;
            }
            if (it == held_.end()) {
                throw InputError(
                    scenarioFile_, step.pointer + "/port",
                    "no unplugged drive or hub last sat at port " + PortPathText(step.port));
            }
        }
        const sim::PortPath at = step.port.empty() ? it->second.port : step.port;
        bool ok = false;
        {
            Silence silence(*forwarder_, !step.notify);
            ok = std::visit([&](auto& spec) { return line_->Plug(at, spec); }, it->second.spec);
        }
        if (!ok) {
            throw InputError(scenarioFile_, step.pointer,
                             "port " + PortPathText(at) + " is not an empty port of the bench");
        }
        held_.erase(it);
    }

    void Unplug(const Step& step) {
        const std::vector<HeadlessRow> rowsBefore =
            tray_ ? app_->Rows() : std::vector<HeadlessRow>{};
        if (!step.drive.empty()) {
            const std::optional<sim::PortPath> port = line_->FindDrive(step.drive);
            std::optional<sim::DeviceSpec> spec;
            if (port) {
                Silence silence(*forwarder_, !step.notify);
                spec = line_->UnplugDrive(step.drive);
            }
            if (!spec) NoSuchDrive(step);
            if (spec->id.empty()) spec->id = step.drive;
            TrayLine(spec->id, *port, spec->controller.config,
                     StatusOf(rowsBefore, LetterOf(spec->disks)), "unplug");
            held_[step.drive] = Held{std::move(*spec), *port};
            return;
        }
        // The id of whatever sits at the port, so that it can be plugged back by name.
        std::string id = "port " + PortPathText(step.port);
        for (const auto& drive : line_->Snapshot().drives) {
            if (drive.present && drive.port == step.port) id = drive.id;
        }
        std::optional<std::variant<sim::DeviceSpec, sim::HubSpec>> removed;
        {
            Silence silence(*forwarder_, !step.notify);
            removed = line_->Unplug(step.port);
        }
        if (!removed) {
            throw InputError(scenarioFile_, step.pointer + "/port",
                             "nothing is plugged in at port " + PortPathText(step.port));
        }
        Held held;
        held.port = step.port;
        if (auto* device = std::get_if<sim::DeviceSpec>(&*removed)) {
            if (device->id.empty()) device->id = id;
            if (!device->disks.empty()) {
                TrayLine(device->id, step.port, device->controller.config,
                         StatusOf(rowsBefore, LetterOf(device->disks)), "unplug");
            }
            held.spec = std::move(*device);
        } else {
            held.spec = std::move(std::get<sim::HubSpec>(*removed));
        }
        held_[id] = std::move(held);
    }

    void CloseDialog() {
        if (closed_) return;
        // The dialog's last state, kept for snapshots taken after it has gone.
        lastDialog_ = DialogState();
        StopWatcher();
        forwarder_->Detach();
        app_->Close();
        closed_ = true;
        // The list as the close left it, every write ended: the tray's drives still plugged.
        if (tray_) closeRows_ = app_->Window().ListRows();
    }

    // --- Observation -------------------------------------------------------------------

    ordered_json DialogState() {
        if (closed_) return lastDialog_;
        ordered_json state;
        state["rows"] = RowsJson(app_->Rows());
        state["form"] = FormJson(*app_);
        state["settingsRecord"] = RecordJson(app_->Settings());
        state["title"] = U8(app_->Title());
        return state;
    }

    ordered_json Snapshot(const std::string& name) {
        ordered_json snap;
        snap["name"] = name;
        snap["dialogOpen"] = !closed_;
        const ordered_json dialog = DialogState();
        for (const auto& [key, value] : dialog.items()) snap[key] = value;
        snap["drives"] = DrivesJson(*line_);
        snap["messageBoxes"] = messageBoxes_;
        return snap;
    }

    void NoteMessageBoxes(int step) {
        if (boxesFinal_) return;
        // Once the dialog has closed its window is still there (its thread has ended), so
        // the boxes shown while closing, such as a failed pull of the form, can be read.
        const std::vector<std::u16string> boxes =
            closed_ ? app_->Window().MessageBoxes() : app_->MessageBoxes();
        for (size_t i = messageBoxes_.size(); i < boxes.size(); ++i) {
            messageBoxes_.push_back({{"text", U8(boxes[i])},
                                     {"step", step >= 0 ? ordered_json(step) : ordered_json()}});
        }
        if (closed_) boxesFinal_ = true;
    }

    void SetContext(std::string context) {
        std::lock_guard<std::mutex> lock(contextMutex_);
        current_ = std::move(context);
    }

    void ShowLive(const std::string& context) {
        if (!live_ || closed_) return;
        live_->Update(LiveRows(app_->Rows()), context);
    }

    // Between steps the list changes on its own (scans, AutoRun); the watcher looks at it
    // every few milliseconds so that the live view shows those changes as they happen.
    void StartWatcher() {
        watcherStop_ = false;
        watcher_ = std::thread([this] {
            while (!watcherStop_.load()) {
                std::string context;
                {
                    std::lock_guard<std::mutex> lock(contextMutex_);
                    context = current_;
                }
                live_->Update(LiveRows(app_->Rows()), context);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    void StopWatcher() {
        if (!watcher_.joinable()) return;
        watcherStop_ = true;
        watcher_.join();
    }

    struct Held {
        std::variant<sim::DeviceSpec, sim::HubSpec> spec;
        sim::PortPath port;
    };

    const RunOptions& options_;
    const Scenario& scenario_;
    std::string scenarioFile_;
    std::string benchPath_;
    WorkFolder folder_;
    FolderLock lock_;  // held until the session ends (after the dialog has closed)
    std::u16string modulePath_;
    fs::path settingsPath_;
    std::unique_ptr<sim::SimLine> line_;
    std::shared_ptr<Forwarder> forwarder_ = std::make_shared<Forwarder>();
    std::unique_ptr<HeadlessApp> app_;
    std::map<std::string, Held> held_;
    bool closed_ = false;
    ordered_json lastDialog_;
    bool boxesFinal_ = false;
    ordered_json messageBoxes_ = ordered_json::array();
    std::unique_ptr<LiveView> live_;
    std::thread watcher_;
    std::atomic<bool> watcherStop_{false};
    std::mutex contextMutex_;
    std::string current_;
    std::map<sim::PortPath, sim::DeviceSpec> stormTemplates_;
    std::map<std::string, std::mt19937_64> stormRandom_;  // by the storm step's place
    uint64_t freshDrives_ = 0;
    std::unique_ptr<std::ofstream> tray_;
    ordered_json trayStation_;  // null: the settings file names no station
    std::string traySession_;
    std::vector<HeadlessWindow::Row> closeRows_;
};

fs::path ResolveBench(const RunOptions& options, const Scenario& scenario) {
    if (!options.benchPath.empty()) return options.benchPath;
    if (scenario.bench.empty()) {
        throw InputError(options.scenarioPath, "",
                         "no bench: give --bench or a \"bench\" in the scenario");
    }
    const fs::path bench(scenario.bench);
    if (bench.is_absolute()) return bench;
    return fs::path(options.scenarioPath).parent_path() / bench;
}

}  // namespace

RunResult RunScenarioFile(const RunOptions& options) {
    RunResult out;
    try {
        if (!options.language.empty() && options.language != "en" && options.language != "zh") {
            throw InputError("--language", "", "must be en or zh");
        }
        const Scenario scenario = LoadScenarioFile(options.scenarioPath);
        const fs::path bench = ResolveBench(options, scenario);
        Session session(options, scenario, options.scenarioPath, bench.string());
        out.result = session.Run();
    } catch (const InputError& e) {
        out.exitCode = kExitBadInput;
        out.error = e.what();
        out.result = nullptr;
    } catch (const RunFailure& e) {
        out.exitCode = kExitRunFailed;
        out.error = e.what();
    } catch (const AlreadyRunning& e) {
        out.exitCode = kExitAlreadyRunning;
        out.error = e.what();
    } catch (const std::exception& e) {
        out.exitCode = kExitRunFailed;
        out.error = std::string("internal error: ") + e.what();
    }
    return out;
}

}  // namespace kova::simrun
