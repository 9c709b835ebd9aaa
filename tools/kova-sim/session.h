// The play of one scenario: the simulated line, the headless dialog on it, the steps played
// one after another, and what is seen on the way (snapshots, message boxes, the live view,
// the output tray). The result document's pieces come from report.h.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/utf.h"
#include "headless/headless_window.h"
#include "live_table.h"
#include "platform/folder_lock.h"
#include "platform/sim/sim_line.h"
#include "runner.h"
#include "scenario.h"

namespace kova::simrun {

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

// A temporary folder that goes away with the run, unless the caller named one.
class WorkFolder {
  public:
    explicit WorkFolder(const std::string& given);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    bool Temporary() const { return owned_; }

  private:
    std::filesystem::path path_;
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

// The first letter of a drive's volumes; 0 when none has one.
char16_t LetterOf(const std::vector<sim::DiskSpec>& disks);

// The status of the row showing the drive's first letter; null when there is none.
template <typename Row>
nlohmann::ordered_json StatusOf(const std::vector<Row>& rows, char16_t letter) {
    nlohmann::ordered_json status;
    for (const auto& row : rows) {
        if (letter != 0 && !row.Letter.empty() && row.Letter[0] == letter) {
            status = Utf16ToUtf8(row.Status);
        }
    }
    return status;
}

class Session {
  public:
    Session(const RunOptions& options, const Scenario& scenario,
            const std::filesystem::path& scenarioPath, const std::string& benchPath);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    nlohmann::ordered_json Run();

  private:
    using ordered_json = nlohmann::ordered_json;

    // Setting up (session.cpp).
    void LockFolder();
    void LoadLine();
    void TakeOffStartUnplugged();
    void PrepareSettings();
    void StartDialog();
    std::string Language() const;
    ordered_json Header() const;
    static std::string Describe(const Step& step);
    void CloseDialog();

    // Steps (session_steps.cpp).
    void Play(const Step& step, size_t index, ordered_json& snapshots);
    void PlayLineStep(const Step& step);
    void WaitForFile(const Step& step);
    void Repeat(const Step& step, size_t index, ordered_json& snapshots);
    static bool HasStorm(const std::vector<Step>& steps);
    void KeepStormTemplates();
    void Storm(const Step& step);
    sim::DeviceSpec FreshDrive(const sim::PortPath& port);
    [[noreturn]] void NoSuchDrive(const Step& step) const;
    void HoldVanished(const std::string& id);
    void Plug(const Step& step);
    void Unplug(const Step& step);

    // Output tray (session_tray.cpp).
    void OpenTray();
    void TrayLine(const std::string& drive, const sim::PortPath& port, const sim::Unit& config,
                  const ordered_json& rowStatus, const char* left);
    void TrayDrivesStillPlugged();

    // Observation (session.cpp).
    ordered_json DialogState();
    ordered_json Snapshot(const std::string& name);
    void NoteMessageBoxes(int step);
    void SetContext(std::string context);
    void ShowLive(const std::string& context);
    void StartWatcher();
    void StopWatcher();
    RunSummary Summary();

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
    std::filesystem::path settingsPath_;
    std::unique_ptr<sim::SimLine> line_;
    std::shared_ptr<Forwarder> forwarder_ = std::make_shared<Forwarder>();
    std::unique_ptr<HeadlessApp> app_;
    std::map<std::string, Held> held_;
    bool closed_ = false;
    ordered_json lastDialog_;
    bool boxesFinal_ = false;
    ordered_json messageBoxes_ = ordered_json::array();
    ordered_json questions_ = ordered_json::array();  // yes/no questions, with their answers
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
    std::chrono::steady_clock::time_point started_;
    int64_t startedUtcMs_ = 0;
};

}  // namespace kova::simrun
