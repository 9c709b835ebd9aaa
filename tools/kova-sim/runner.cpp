/*
 * Runs one scenario file from options to result: it loads the scenario, finds the bench, plays
 * both through a Session and turns exceptions into an exit code and a message.
 */
#include "runner.h"

#include <exception>
#include <filesystem>

#include "scenario.h"
#include "session.h"

namespace kova::simrun {

namespace fs = std::filesystem;

namespace {

// A path from the options wins and is used as given. One from the scenario is taken from the
// scenario's folder: "bench.json" in "runs/a.json" gives "runs/bench.json".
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
        // Assigned only when Run returns, so a throw on the way leaves the document null.
        out.result = session.Run();
    } catch (const InputError& e) {
        // InputError is itself a std::exception, so its handler must stay ahead of the general
        // one, or bad input would be reported as an internal error.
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
