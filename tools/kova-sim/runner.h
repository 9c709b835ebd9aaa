// Plays a scenario on a simulated line through the headless main dialog and collects the
// result (docs/scenario.md): rows, form, each drive's configuration and command trace,
// message boxes and the settings file. kova-sim is a thin command line over RunScenarioFile.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

namespace kova::simrun {

struct RunOptions {
    std::string scenarioPath;
    std::string benchPath;         // empty: the scenario's "bench", relative to the scenario file
    std::string settingsDir;       // the simulated executable's folder; empty: a fresh temporary
                                   // folder, removed afterwards
    std::string language;          // "en" or "zh"; empty: the scenario's, else "en"
    std::ostream* live = nullptr;  // when set, the rows are printed here as they change,
                                   // and a summary at the end
    bool liveTerminal = false;     // `live` is a terminal: the table is redrawn in place
    std::optional<bool> parallel;  // the parallel station on or off; unset: the scenario's
    std::optional<bool> verify;    // verify after write on or off; unset: the scenario's
    // When set, one JSON line per drive leaving the station is appended here (docs/scenario.md,
    // "Output tray").
    std::string trayPath;
    // Take the settings folder's lock (one KOVA per folder). Off only for the test that shows
    // what the lock prevents: two stations on one folder issuing the same serial numbers.
    bool folderLock = true;
};

// Exit codes of kova-sim.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRunFailed = 1;       // the run could not finish (a wait timed out...)
inline constexpr int kExitBadInput = 2;        // bad scenario, bench or option
inline constexpr int kExitAlreadyRunning = 3;  // another KOVA holds the settings folder

struct RunResult {
    int exitCode = kExitOk;
    std::string error;  // one line naming the file and the place; empty on success
    // The result document; null when the input was refused before anything ran.
    nlohmann::ordered_json result;
};

// Never throws.
RunResult RunScenarioFile(const RunOptions& options);

}  // namespace kova::simrun
