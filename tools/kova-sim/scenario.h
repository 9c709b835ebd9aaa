// Scenarios for the headless runner: a list of operator and line actions read from JSON.
// The format is described in docs/scenario.md. Parsing checks everything that can be
// checked without the line (step names, argument types, control names, list items), so
// a bad file is refused before anything runs; each error names its place as a JSON
// pointer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kova::simrun {

// A refused scenario, bench or option. `where` is a JSON pointer into the document ("" for
// the whole document), or a "line L, column C" position for a syntax error.
class InputError : public std::runtime_error {
  public:
    InputError(std::string file, std::string where, const std::string& what);
    const std::string& File() const { return file_; }
    const std::string& Where() const { return where_; }

  private:
    std::string file_;
    std::string where_;
};

// `text` as a JSON string literal, for naming keys, ids and items in messages.
std::string Quoted(std::string_view text);

enum class ControlKind { Edit, Check, List };

struct ControlInfo {
    const char* name;     // the SettingsRecord field shown by the control
    const char* caption;  // the English caption or label, an alias of the name ("" for none)
    int id;
    ControlKind kind;
};

// The form's controls, in exchange order.
const std::vector<ControlInfo>& FormControls();
// By field name, caption (either case) or decimal id; null when unknown.
const ControlInfo* FindControl(std::string_view nameOrId);
// The items of a drop-down list in index order: English, then Chinese texts.
const std::vector<std::string>& ListItems(int controlId, bool chinese);

enum class StepKind {
    Plug,
    Unplug,
    DeviceChange,
    Type,
    Tick,
    Untick,
    Choose,
    Run,
    Rescan,
    WaitIdle,
    WaitFile,
    Sleep,
    Close,
    Snapshot,
    Fault,
    ClearFaults,
    Vanish,
    Latency,
    Parallel,
    Repeat,
    Storm,
};

const char* StepName(StepKind kind);

// "1-3-2" -> {1, 3, 2}; false unless every part is a number from 1 up.
bool ParsePortPath(std::string_view text, std::vector<uint32_t>& path);
std::string PortPathText(const std::vector<uint32_t>& path);

struct Step {
    StepKind kind = StepKind::Run;
    std::string pointer;  // where the step lies in the scenario, for messages
    // Plug / Unplug / Fault / ClearFaults / Vanish: a bench drive id; Plug and Unplug may
    // name a port instead (Plug may give both: that drive into that port).
    std::string drive;
    std::vector<uint32_t> port;  // empty when not given
    bool notify = true;          // Plug / Unplug: raise the device-change notification
    // DeviceChange: the event code (WPARAM).
    uint32_t event = 0;
    // Type / Tick / Untick / Choose.
    const ControlInfo* control = nullptr;
    std::u16string text;  // Type
    bool clear = true;    // Type: empty the field first
    bool on = false;      // Parallel: the parallel station on or off
    int index = -1;       // Choose
    // Sleep: milliseconds; WaitIdle, WaitFile: time-out in milliseconds; Latency: microseconds.
    int64_t ms = 0;
    std::string name;  // Snapshot
    // WaitFile: the file waited for, as written (relative to the scenario's folder, or
    // absolute); `ms` is the time-out.
    std::string path;
    // Fault: opcode (-1 any), nth command (0 every one), whether the call itself fails,
    // sense key << 16 | ASC << 8 | ASCQ. Vanish: the drive goes when the `nth` command
    // from now arrives.
    int opcode = -1;
    uint32_t nth = 0;
    bool callFails = false;
    bool ignored = false;  // Fault: the command ends GOOD and is not carried out
    uint32_t sense = 0x030C00;
    // Repeat: the steps played over and over, `times` passes (0: no limit) and no new pass
    // once `forMs` has gone by since the step began (0: no limit); at least one is given.
    std::vector<Step> steps;
    int64_t times = 0;
    int64_t forMs = 0;
    // Storm: `nth` moves, each at a port drawn from `ports` (empty: every port a bench
    // drive sat in) with a generator seeded by `seed`, and a pause of 0 to `ms`
    // milliseconds after each.
    uint64_t seed = 1;
    std::vector<std::vector<uint32_t>> ports;
};

struct Scenario {
    std::string description;
    std::string bench;  // path as written in the file, relative to the scenario's folder
    std::optional<std::string> settingsText;  // initial settings file, UTF-8
    std::string language;                     // "", "en" or "zh"
    std::string executableName = "KOVA.exe";
    int scanDelayMs = 200;  // the main dialog's ScanDelay
    // The parallel station from the start, whatever the settings file says; unset: the file.
    std::optional<bool> parallel;
    // Verify after write from the start, whatever the settings file says; unset: the file.
    std::optional<bool> verify;
    // The operator's answers to the dialog's yes/no questions, in order; later ones: no.
    std::vector<bool> answers;
    // Bench drives taken off the line before the dialog starts, for plug steps to bring in;
    // "all" in the file gives every drive of the bench (startUnpluggedAll).
    std::vector<std::string> startUnplugged;
    std::string startUnpluggedPointer;
    bool startUnpluggedAll = false;
    std::vector<Step> steps;
};

inline constexpr int64_t kDefaultWaitIdleMs = 60000;

// `file` names the document in error messages.
Scenario ParseScenario(const nlohmann::json& doc, const std::string& file);
// Reads and parses; syntax errors name the line and column.
nlohmann::json ReadJsonFile(const std::string& path);
Scenario LoadScenarioFile(const std::string& path);

}  // namespace kova::simrun
