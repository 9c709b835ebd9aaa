// kova-sim: plays a scenario on a simulated line through the headless KOVA dialog.
//   kova-sim --bench benches/desk.json --scenario scenarios/demo.json [--out result.json]
//            [--settings DIR] [--language en|zh] [--parallel on|off] [--verify on|off]
//            [--live] [--tray FILE] [--no-folder-lock]
// Exit codes: 0 done, 1 the run could not finish, 2 bad scenario, bench or option, 3 another
// KOVA holds the settings folder.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/utf.h"
#include "runner.h"

namespace {

// Goes to standard output for --help and to standard error after a bad option. The text is written
// by hand, so an option added to the loop in main needs its line here too.
constexpr std::string_view kUsage =
    "usage: kova-sim --scenario FILE [--bench FILE] [--out FILE] [--settings DIR]\n"
    "                [--language en|zh] [--parallel on|off] [--verify on|off] [--live]\n"
    "                [--tray FILE]\n"
    "  --scenario FILE  the steps to play (docs/scenario.md)\n"
    "  --bench FILE     the simulated line (docs/bench.md); default: the scenario's \"bench\"\n"
    "  --out FILE       write the result JSON here instead of standard output\n"
    "  --settings DIR   folder of the simulated KOVA.exe and its KOVA.ini (kept afterwards);\n"
    "                   default: a temporary folder\n"
    "  --language L     en (default) or zh: the string tables the dialog uses\n"
    "  --parallel X     on or off: the parallel station from the start (wins over the\n"
    "                   scenario's \"parallel\"); default: the scenario's, else the settings\n"
    "  --verify X       on or off: verify after write from the start (wins over the\n"
    "                   scenario's \"verify\"); default: the scenario's, else the settings\n"
    "  --live           print the device list each time it changes\n"
    "  --tray FILE      append one JSON line per drive leaving the station (unplugged,\n"
    "                   or still plugged at the end)\n"
    "  --no-folder-lock do not lock the settings folder against a second KOVA; exists only\n"
    "                   for the test that shows what the lock prevents\n"
    "exit codes: 0 played, 1 the run could not finish, 2 bad scenario, bench or option,\n"
    "            3 another KOVA is running on the settings folder\n";

// The message can carry an argument as typed, so control characters are escaped before they reach
// the terminal.
int BadOption(const std::string& what) {
    std::cerr << "kova-sim: " << kova::EscapeControlChars(what) << "\n" << kUsage;
    return kova::simrun::kExitBadInput;
}

}  // namespace

int main(int argc, char** argv) {
    kova::simrun::RunOptions options;
    std::string outPath;
    bool live = false;
    // Held as text until the loop is done: empty then means the option was not given, and
    // options.parallel or options.verify stays untouched so that the scenario or the settings
    // decide.
    std::string parallel;
    std::string verify;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Acts as soon as it is reached: later arguments are not looked at, but a bad one before
        // it has already ended the program.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return kova::simrun::kExitOk;
        }
        // The switches without a value must `continue` here, before the code below that takes the
        // next argument as a value.
        if (arg == "--live") {
            live = true;
            continue;
        }
        if (arg == "--no-folder-lock") {
            options.folderLock = false;
            continue;
        }
        // Points at the string that will receive the next argument. Still null after the
        // comparisons, it means that no option has this name.
        std::string* target = nullptr;
        if (arg == "--bench") target = &options.benchPath;
        if (arg == "--scenario") target = &options.scenarioPath;
        if (arg == "--out") target = &outPath;
        if (arg == "--settings") target = &options.settingsDir;
        if (arg == "--language") target = &options.language;
        if (arg == "--parallel") target = &parallel;
        if (arg == "--verify") target = &verify;
        if (arg == "--tray") target = &options.trayPath;
        if (target == nullptr) return BadOption("unknown option " + std::string(arg));
        // An empty value is refused like a missing one, which lets the checks after the loop read
        // an empty string as "not given".
        if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
            return BadOption(std::string(arg) + " needs a value");
        }
        *target = argv[++i];
    }
    // Checked only after the loop, as the options may come in any order.
    if (options.scenarioPath.empty()) return BadOption("--scenario is required");
    if (parallel == "on" || parallel == "off") {
        options.parallel = parallel == "on";
    } else if (!parallel.empty()) {
        return BadOption("--parallel takes on or off");
    }
    if (verify == "on" || verify == "off") {
        options.verify = verify == "on";
    } else if (!verify.empty()) {
        return BadOption("--verify takes on or off");
    }
    if (live) {
        options.live = &std::cout;
        // The live view writes to standard output, so that is the stream tested: redirected to a
        // file or a pipe, it prints changes line by line instead of moving the cursor.
        options.liveTerminal = isatty(STDOUT_FILENO) != 0;
    }

    const kova::simrun::RunResult run = kova::simrun::RunScenarioFile(options);
    // The result is tested rather than the exit code, so a run that failed but still has a result
    // gets it written before its error is reported below.
    if (!run.result.is_null()) {
        // Invalid UTF-8 in a string would make dump throw; with `replace` it is written as U+FFFD
        // and the rest of the result survives.
        const std::string text =
            run.result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        // Without --out the JSON shares standard output with the live view and follows it.
        if (outPath.empty()) {
            std::cout << text << std::flush;
        } else {
            std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
            out << text;
            // Closed before the check because the text may still sit in the stream's buffer: a
            // full disk may show only when close writes it out.
            out.close();
            if (!out) {
                std::cerr << "kova-sim: " << outPath << ": cannot be written\n";
                return kova::simrun::kExitRunFailed;
            }
        }
    }
    // The error goes to standard error, which keeps the JSON on standard output parsable.
    if (run.exitCode != kova::simrun::kExitOk) {
        std::cerr << "kova-sim: " << kova::EscapeControlChars(run.error) << "\n";
    }
    return run.exitCode;
}
