// How the runner treats bad input and what it keeps between runs: every refused file or
// step is one message naming the place, with exit code 2 and no result.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>

#include "e2e_support.h"
#include "live_table.h"

namespace kova::simrun::test {
namespace {

// Writes a scenario and its bench as JSON into a temporary folder, plays them through the runner,
// and judges the exit code, the message and the result document. The table of refused inputs feeds
// one parameterised test, so a new kind of bad input needs a new row and no new code. The tests
// after it play good scenarios and look at what a run leaves behind: serial numbers in the
// settings folder, a drive that comes back, the form pulled on closing. The last two watch the
// live table through a string stream.
const std::string kTwoDrives = R"({"controllers": [{"hub": {"ports": [
    {"port": 1, "drive": {"id": "a", "number": 1, "volumes": [{"letter": "E"}]}},
    {"port": 2, "drive": {"id": "b", "number": 2, "volumes": [{"letter": "F"}]}}]}}]})";

// One row of the table below. It is filled by position, so the order of the fields is part of
// every row, and a new field belongs at the end with a default.
struct BadInput {
    const char* what;
    std::string scenario;  // "bench.json" beside it is kTwoDrives unless `bench` is given
    std::string expected;  // part of the message: the place and the reason
    // Last and defaulted, so a row that is only about the scenario can leave it out. The default
    // copies kTwoDrives, which therefore has to be defined above the table in this same file.
    std::string bench = kTwoDrives;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadInput. Without it a failing row would be reported as raw bytes instead of its short
// description.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.what;
}

// Both arguments are pasted in as raw JSON. `extra` needs its own trailing comma: WithSteps("[]",
// "\"verify\": 1, ") gives {"bench": "bench.json", "verify": 1, "steps": []}. An `extra` without
// the comma would turn the row into a syntax error and hide the refusal it is about.
std::string WithSteps(const std::string& steps, const std::string& extra = "") {
    return R"({"bench": "bench.json", )" + extra + R"("steps": )" + steps + "}";
}

// Zero times gives an empty string, so ChainedHubs(0) would put the drive straight on the root
// port.
std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A bench with drive "a" behind `tiers` external hubs chained from root port 1.
std::string ChainedHubs(size_t tiers) {
    // Each tier opens an object, a list and a port object, and the same count of "}]}" closes them
    // again. The two repeats must use the same `tiers`, or the text stops being JSON and the
    // nesting checks are not reached.
    return R"({"controllers": [{"hub": {"ports": [{"port": 1, )" +
           Repeat(R"("hub": {"ports": [{"port": 1, )", tiers) +
           R"("drive": {"id": "a", "number": 1})" + Repeat("}]}", tiers) + "}]}}]}";
}

// Places are written as JSON Pointers counted from 0, with "/" inside a key shown as ~1 and "~" as
// ~0, so key a/b~ appears as a~1b~0. `expected` is searched for as a part of the message, so a row
// may stop early where the rest does not matter. For the nested comment, its outermost list is
// level 4, and 61 further "/0" steps lead to level 65, the first one over the limit of 64.
// ChainedHubs(6) is refused at its sixth external hub, one more than the 5 tiers allowed.
const BadInput kBadInputs[] = {
    {"syntax error", "{\"steps\": [\n  \"run\",\n  }", "line 3, column 3: not valid JSON"},
    {"not a list", R"({"bench": "bench.json", "steps": {"do": "run"}})", "/steps: must be a list"},
    {"unknown step", WithSteps(R"(["run", {"do": "dance"}])"),
     "/steps/1/do: unknown step \"dance\""},
    {"unknown bare step", WithSteps(R"(["runn"])"), "/steps/0: unknown step \"runn\""},
    {"misspelt argument", WithSteps(R"([{"do": "sleep", "ms": 5, "msec": 5}])"),
     "/steps/0/msec: unexpected key"},
    {"unknown top-level key", WithSteps("[]", R"("bnech": 1, )"), "/bnech: unexpected key"},
    {"verify that is not a switch", WithSteps("[]", R"("verify": 1, )"),
     "/verify: must be true or false"},
    {"unknown fault action", WithSteps(R"([{"do": "fault", "drive": "a", "action": "keep"}])"),
     "/steps/0/action: must be \"sense\", \"fail\" or \"ignore\""},
    {"unknown control", WithSteps(R"([{"do": "type", "control": "VIDD", "text": "1"}])"),
     "/steps/0/control: unknown control \"VIDD\""},
    {"control of the wrong kind", WithSteps(R"([{"do": "tick", "control": "VID"}])"),
     "/steps/0/control: \"VID\" is not a check box"},
    {"list item that does not exist",
     WithSteps(R"([{"do": "choose", "control": "Idle", "item": "Blink"}])"),
     "/steps/0/item: no item \"Blink\""},
    {"list index out of range", WithSteps(R"([{"do": "choose", "control": 1016, "item": 4}])"),
     "/steps/0/item: index out of the list"},
    {"negative sleep", WithSteps(R"([{"do": "sleep", "ms": -1}])"),
     "/steps/0/ms: must be a whole number"},
    {"bad port path", WithSteps(R"([{"do": "unplug", "port": "1-0"}])"),
     "/steps/0/port: must be a port path"},
    {"bad event", WithSteps(R"([{"do": "deviceChange", "event": "soon"}])"),
     "/steps/0/event: must be"},
    {"bad sense", WithSteps(R"([{"do": "fault", "drive": "a", "sense": "00/00/00"}])"),
     "/steps/0/sense: must be sense data"},
    {"bad language", WithSteps("[]", R"("language": "fr", )"),
     "/language: must be \"en\" or \"zh\""},
    {"no bench at all", R"({"steps": []})", "no bench: give --bench"},
    {"missing bench file", R"({"bench": "nowhere.json", "steps": []})",
     "nowhere.json: cannot read"},
    {"bad bench", WithSteps("[]"), "/controllers/0/hub/ports/0/port",
     R"({"controllers": [{"hub": {"ports": [{"port": 9}]}}]})"},
    {"unknown drive to start unplugged", WithSteps("[]", R"("startUnplugged": ["a", "zz"], )"),
     "/startUnplugged/1: no drive \"zz\""},
    {"repeat without a bound", WithSteps(R"([{"do": "repeat", "steps": ["rescan"]}])"),
     "/steps/0: give \"times\" or \"forMs\""},
    {"repeat of nothing", WithSteps(R"([{"do": "repeat", "times": 2, "steps": []}])"),
     "/steps/0/steps: must be a non-empty list"},
    {"bad step inside a repeat",
     WithSteps(R"([{"do": "repeat", "times": 1, "steps": ["run", {"do": "dance"}]}])"),
     "/steps/0/steps/1/do: unknown step \"dance\""},
    {"storm without moves", WithSteps(R"([{"do": "storm", "seed": 1}])"),
     "/steps/0: missing \"moves\""},
    {"storm with a negative seed", WithSteps(R"([{"do": "storm", "moves": 1, "seed": -1}])"),
     "/steps/0/seed: must be a whole number"},
    {"storm with a bad port", WithSteps(R"([{"do": "storm", "moves": 1, "ports": ["1-x"]}])"),
     "/steps/0/ports/0: must be a port path"},
    {"waitFile without a path", WithSteps(R"([{"do": "waitFile", "timeoutMs": 5}])"),
     "/steps/0: missing \"path\""},
    {"waitFile with an empty path", WithSteps(R"([{"do": "waitFile", "path": ""}])"),
     "/steps/0/path: must be a non-empty string"},
    {"waitFile with U+0000 in the path", WithSteps(R"([{"do": "waitFile", "path": "a\u0000b"}])"),
     "/steps/0/path: must name a file"},
    {"waitFile with a negative time-out",
     WithSteps(R"([{"do": "waitFile", "path": "go", "timeoutMs": -1}])"),
     "/steps/0/timeoutMs: must be a whole number"},
    // Well-formed steps that the line cannot carry out at that moment.
    {"plug a drive that is plugged in", WithSteps(R"([{"do": "plug", "drive": "a"}])"),
     "/steps/0/drive: drive \"a\" is plugged in already"},
    {"unplug a drive twice",
     WithSteps(R"([{"do": "unplug", "drive": "a"}, {"do": "unplug", "drive": "a"}])"),
     "/steps/1/drive: no drive \"a\" plugged in"},
    {"unplug an empty port", WithSteps(R"([{"do": "unplug", "port": "1-4"}])"),
     "/steps/0/port: nothing is plugged in at port 1-4"},
    {"plug into an occupied port",
     WithSteps(R"([{"do": "plug", "drive": "a", "port": "1-2"}])", R"("startUnplugged": ["a"], )"),
     "/steps/0: port 1-2 is not an empty port"},
    {"fault on an absent drive", WithSteps(R"([{"do": "fault", "drive": "zz"}])"),
     "/steps/0/drive: no drive \"zz\""},
    // Values the parser cannot hold, and nesting deep enough to exhaust the stack of code
    // that copies or walks a document.
    {"number too large", WithSteps("[]", R"("scanDelayMs": 1e400, )"),
     "/scanDelayMs: number out of range (1e400)"},
    {"number too large in a step", WithSteps(R"([{"do": "sleep", "ms": -1e999}])"),
     "/steps/0/ms: number out of range"},
    {"number too large in the bench", WithSteps("[]"),
     "/controllers/0/latencyUs: number out of range", R"({"controllers": [{"latencyUs": 1e400}]})"},
    // The document, the list of steps and the step are the first three levels.
    {"comment nested 200000 deep",
     WithSteps(R"([{"do": "run", "comment": )" + Repeat("[", 200000) + Repeat("]", 200000) + "}]"),
     "/steps/0/comment" + Repeat("/0", 61) + ": nested deeper than 64 levels"},
    {"hubs nested 30000 deep", WithSteps("[]"), "/hub/ports: nested deeper than 64 levels",
     ChainedHubs(30000)},
    {"hubs nested beyond the tiers USB allows", WithSteps("[]"),
     "/controllers/0/hub/ports/0/hub/ports/0/hub/ports/0/hub/ports/0/hub/ports/0/hub/ports/0/hub: "
     "hub nested deeper than 5 tiers",
     ChainedHubs(6)},
    // Keys and ids holding control characters are shown escaped, on one line.
    {"key holding a line break", WithSteps(R"([{"do": "run", "a\nb": 1}])"),
     R"(/steps/0/a\nb: unexpected key "a\nb" in a "run" step)"},
    {"key holding U+0000", WithSteps(R"([{"do": "run", "a\u0000b": 1}])"),
     R"(/steps/0/a\u0000b: unexpected key "a\u0000b" in a "run" step)"},
    {"key holding a slash", WithSteps(R"([{"do": "run", "a/b~": 1}])"), R"(/steps/0/a~1b~0: )"},
    {"drive id holding a line break", WithSteps(R"([{"do": "fault", "drive": "a\r\nb"}])"),
     R"(/steps/0/drive: no drive "a\r\nb" plugged in)"},
    {"drive id holding U+0000", WithSteps("[]", R"("startUnplugged": ["a\u0000b"], )"),
     R"(/startUnplugged/0: no drive "a\u0000b" on the bench)"},
    {"bench key holding a line break", WithSteps("[]"),
     R"(/controllers/0/hub/ports/0/dr\nive: unknown key)",
     R"({"controllers": [{"hub": {"ports": [{"port": 1, "dr\nive": {}}]}}]})"},
    {"bench id holding U+2028", WithSteps("[]"), R"(id "x\u2028y" is used twice)",
     R"({"controllers": [{"hub": {"ports": [{"port": 1, "keyboard": {"id": "x\u2028y"}},
         {"port": 2, "keyboard": {"id": "x\u2028y"}}]}}]})"},
};

// Holds no state; it exists to carry the parameter, and each row builds its own folder inside the
// test body.
class RefusedInput : public ::testing::TestWithParam<BadInput> {};

// The checks are EXPECT, not ASSERT, so one failing row shows everything that is wrong with it in
// a single run.
TEST_P(RefusedInput, OneMessageNamingThePlaceAndExitCode2) {
    const BadInput& c = GetParam();
    TempDir dir;
    // Written for every row, even those that name another bench or none. The missing bench row
    // thus fails because of the name nowhere.json, not because the folder is empty.
    dir.Write("bench.json", c.bench);
    const std::string scenario = dir.Write("scenario.json", c.scenario);
    const RunResult run = Play(scenario);
    EXPECT_EQ(run.exitCode, kExitBadInput);
    EXPECT_NE(run.error.find(c.expected), std::string::npos) << run.error;
    // rfind from position 0 can match only at index 0, so this is a "starts with" test. The folder
    // is compared rather than a file name because the fault may lie in the scenario or in the
    // bench.
    EXPECT_EQ(run.error.rfind(dir.Path(), 0), 0u) << "names the file: " << run.error;
    // One whole line: no control character (a NUL would cut it short), no line separator.
    for (char ch : run.error) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << run.error;
    // U+2028 is three bytes in UTF-8, each above 0x20, so the loop over single bytes cannot notice
    // it and it needs its own search.
    EXPECT_EQ(run.error.find("\u2028"), std::string::npos) << run.error;
    EXPECT_TRUE(run.result.is_null());
}

// Without a name generator the rows are numbered by position, so inserting one in the middle
// renumbers the tests after it. The text from PrintTo is the steadier way to find a row.
INSTANTIATE_TEST_SUITE_P(Runner, RefusedInput, ::testing::ValuesIn(kBadInputs));

// The scenario is one that other tests play to a good end, so the language argument is the one
// thing left to refuse. The message names the option, since no place in a file is at fault.
TEST(Runner, BadLanguageOptionIsRefusedBeforeAnythingRuns) {
    const RunResult run = Play(SourcePath("scenarios/attach-ready.json"), "de");
    EXPECT_EQ(run.exitCode, kExitBadInput);
    EXPECT_NE(run.error.find("--language"), std::string::npos);
}

TEST(Runner, WaitIdleThatTimesOutEndsTheRunWithExitCode1) {
    TempDir dir;
    dir.Write("bench.json", kTwoDrives);
    // The arrival scan sleeps 200 ms before it starts, so a wait of 0 ms cannot see it end.
    const std::string scenario = dir.Write(
        "s.json", WithSteps(R"([{"do": "unplug", "drive": "a"}, {"do": "plug", "drive": "a"},
                               {"do": "waitIdle", "timeoutMs": 0}])"));
    const RunResult run = Play(scenario);
    // The input was well formed and the steps were carried out up to the wait, so this is a failed
    // run and not bad input, which has a different exit code.
    EXPECT_EQ(run.exitCode, kExitRunFailed);
    EXPECT_NE(run.error.find("/steps/2: still busy"), std::string::npos) << run.error;
}

// Two runs over two drives use up four numbers in a row: 7 and 8 in the first run, 9 and A in the
// second. The digits are hexadecimal, which is why A follows 9.
TEST(Runner, SettingsFolderKeepsTheFileAndTheNextRunContinuesTheSerialNumbers) {
    TempDir dir;
    TempDir settings;
    dir.Write("bench.json", kTwoDrives);
    const std::string first = dir.Write(
        "first.json",
        WithSteps(R"(["waitIdle", "run"])",
                  R"("settings": ["[System]", "WriteSN=1", "SerialType=1", "StartSN=7"], )"));
    // Has no "settings" on purpose: its start number can come only from the file that the first
    // run left in the shared folder. Lines given here would defeat the test.
    const std::string second = dir.Write("second.json", WithSteps(R"(["waitIdle", "run"])"));

    const RunResult one = Play(first, "", settings.Path());
    // ASSERT, because the lines below read the result, and a run that failed may have none to
    // read.
    ASSERT_EQ(one.exitCode, kExitOk) << one.error;
    EXPECT_EQ(one.result["settingsFolderTemporary"], false);
    const RunResult two = Play(second, "", settings.Path());
    ASSERT_EQ(two.exitCode, kExitOk) << two.error;
    // Drive a took 7, the configured start, so b shows 8 and the number saved for the next run is
    // 9.
    EXPECT_EQ(Drive(one.result["final"], "b")["fields"]["serial"], "0000000000000008");
    EXPECT_EQ(Drive(two.result["final"], "a")["fields"]["serial"], "0000000000000009");
    EXPECT_EQ(Drive(two.result["final"], "b")["fields"]["serial"], "000000000000000A");
    EXPECT_TRUE(std::filesystem::exists(settings.Path() + "/KOVA.ini"));
}

// The operator puts a drive back after it was pulled in the middle of a command: it comes
// back with what was written to it before, wherever the plug step puts it.
TEST(Runner, DrivePulledDuringACommandIsPluggedBackAsItWas) {
    // `plug` is the raw JSON of the step, pasted into the scenario; `port` and `letter` are what
    // the drive must show afterwards.
    struct Case {
        const char* plug;
        const char* port;
        const char* letter;
    };
    // Three ways to put the drive back: by id alone, which returns it to the port it left; by port
    // alone, which picks the drive that was there; and by id into a different port. The letter
    // stays E: in all three.
    const Case cases[] = {
        {R"({"do": "plug", "drive": "a"})", "1-1", "E:\\"},
        {R"({"do": "plug", "port": "1-1"})", "1-1", "E:\\"},
        {R"({"do": "plug", "drive": "a", "port": "1-3"})", "1-3", "E:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plug);
        // A new folder for each case, so the cases share no files. A failed ASSERT below leaves
        // the whole test, and the cases after it are then not played.
        TempDir dir;
        dir.Write("bench.json", kTwoDrives);
        // The first run writes the LED cycle (the bench's is 2); the second loses drive a
        // at its first command.
        const std::string scenario = dir.Write(
            "s.json", WithSteps(std::string(R"(["waitIdle", "run",
                {"do": "vanish", "drive": "a", "atCommand": 1}, "run", "waitIdle",
                {"do": "snapshot", "name": "pulled"}, )") +
                                    c.plug + R"(, "waitIdle", {"do": "snapshot", "name": "back"}])",
                                R"("settings": ["[System]", "WriteLed=1", "Blink=1"], )"));
        const RunResult run = Play(scenario);
        ASSERT_EQ(run.exitCode, kExitOk) << run.error;
        const Json& pulled = SnapshotNamed(run.result, "pulled");
        // Losing a does not stop the run: b is still written and keeps its OK, while the row of a
        // is gone once the line is idle.
        EXPECT_EQ(Rows(pulled), (RowList{{"F:\\", "OK"}}));
        EXPECT_EQ(Drive(pulled, "a")["present"], false);

        const Json& back = SnapshotNamed(run.result, "back");
        // The returned drive is added at the end as Ready, although port 1-1 comes before 1-2. The
        // row of b stays in place with the OK from the earlier run.
        EXPECT_EQ(Rows(back), (RowList{{"F:\\", "OK"}, {c.letter, "Ready"}}));
        const Json& a = Drive(back, "a");
        EXPECT_EQ(a["present"], true);
        EXPECT_EQ(a["port"], c.port);
        // 1 is what the first run wrote. A drive rebuilt from the bench description would show 2
        // here.
        EXPECT_EQ(a["fields"]["ledCycle"], 1);
        EXPECT_EQ(a["volumes"][0]["letters"], "E");
        // One trace across the pull: the lost command, then the arrival scan's reads.
        const Json& trace = a["trace"];
        const auto lost = std::find_if(trace.begin(), trace.end(), [](const Json& command) {
            return command["outcome"] == "vanished";
        });
        // Has to stop the test here: std::next on the end iterator in the following check would be
        // undefined behaviour.
        ASSERT_NE(lost, trace.end());
        EXPECT_NE(std::next(lost), trace.end());
        EXPECT_EQ(trace.back()["outcome"], "ok");
    }
}

TEST(Runner, TemporarySettingsFolderIsRemovedAfterTheRun) {
    const RunResult run = Play(SourcePath("scenarios/attach-ready.json"));
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    EXPECT_EQ(run.result["settingsFolderTemporary"], true);
    // The result still carries the path after the folder is gone, which is what lets the test look
    // for it.
    EXPECT_FALSE(std::filesystem::exists(run.result["settingsPath"].get<std::string>()));
}

TEST(Runner, RunnerClosesTheDialogWhenTheScenarioDoesNot) {
    TempDir dir;
    dir.Write("bench.json", kTwoDrives);
    const std::string scenario = dir.Write(
        "s.json", WithSteps(R"(["waitIdle", {"do": "type", "control": "VID", "text": "12345"}])",
                            R"("settings": ["[System]", "WriteInfo=1", "VID=123456"], )"));
    const RunResult run = Play(scenario);
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    EXPECT_EQ(run.result["closedBy"], "runner");
    EXPECT_EQ(run.result["final"]["dialogOpen"], false);
    // The start-up scan refused the loaded VID; closing pulls the typed one, which fits.
    ASSERT_EQ(run.result["messageBoxes"].size(), 1u);
    // Step 0 is the waitIdle, during which the start-up scan pulled the form. A second box from
    // closing would have broken the count above.
    EXPECT_EQ(run.result["messageBoxes"][0]["step"], 0);
    // The typed 12345 is saved as its first four characters. The line end belongs to the search
    // text: without it, VID=12345 or VID=123456 would match as well.
    EXPECT_NE(run.result["settingsFile"].get<std::string>().find("VID=1234\r\n"),
              std::string::npos);
}

TEST(Runner, LimitMessageShownWhileClosingIsRecorded) {
    TempDir dir;
    dir.Write("bench.json", kTwoDrives);
    const std::string scenario = dir.Write(
        "s.json", WithSteps(R"(["close"])", R"("settings": ["[System]", "PID=ABCDE"], )"));
    const RunResult run = Play(scenario);
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    // Closed before the start-up scan woke up: only the close pulled the form.
    ASSERT_EQ(run.result["messageBoxes"].size(), 1u);
    // Step 0 is the close itself, so a box raised while the dialog shuts is still credited to the
    // step that caused it.
    EXPECT_EQ(run.result["messageBoxes"][0]["step"], 0);
    // The five characters are saved unchanged, so a value over the limit brings up the message but
    // is neither cut nor dropped on closing.
    EXPECT_NE(run.result["settingsFile"].get<std::string>().find("PID=ABCDE\r\n"),
              std::string::npos);
}

TEST(LiveView, ShowsEachStateOfTheListWhileTheScenarioPlays) {
    std::ostringstream out;
    RunOptions options;
    options.scenarioPath = SourcePath("scenarios/attach-ready.json");
    // The options keep just the address, so the stream must outlive the run.
    options.live = &out;
    const RunResult run = RunScenarioFile(options);
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    const std::string text = out.str();
    // Empty at start, the drive listed, gone after the unplug, listed again.
    const size_t empty = text.find("(no rows)");
    // Each search starts at the previous match, so the four texts must appear in this order. If
    // one is missing, its position is npos and the later searches from there give npos too, which
    // is why checking the last one is enough.
    const size_t ready = text.find("E:\\     Ready", empty);
    const size_t gone = text.find("(no rows)", ready);
    const size_t back = text.find("E:\\     Ready", gone);
    EXPECT_NE(back, std::string::npos) << text;
}

// The titles act as markers: a title shows up in the text only if its table was printed. Five
// updates with three different contents give three tables.
TEST(LiveView, PrintsATableOnlyWhenTheRowsChange) {
    std::ostringstream out;
    LiveView view(out);
    // The first update prints even though it has no rows; the second has the same empty list and a
    // new title, and a new title alone prints nothing.
    view.Update({}, "start");
    view.Update({}, "step 0");
    view.Update({{"E:\\", "Ready", "window"}}, "step 1");
    view.Update({{"E:\\", "Ready", "window"}}, "step 2");
    // The letter is unchanged here, so it is the new status and colour that count as a change.
    view.Update({{"E:\\", "OK", "green"}}, "step 3");
    const std::string text = out.str();
    EXPECT_NE(text.find("start"), std::string::npos);
    EXPECT_EQ(text.find("step 0"), std::string::npos);
    EXPECT_NE(text.find("step 1"), std::string::npos);
    EXPECT_EQ(text.find("step 2"), std::string::npos);
    EXPECT_NE(text.find("   0 E:\\     OK      green"), std::string::npos) << text;
}

}  // namespace
}  // namespace kova::simrun::test
