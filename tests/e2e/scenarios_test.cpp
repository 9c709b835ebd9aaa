// Every bundled scenario, played through the runner: the rows it ends with and the values
// that show it did what its description says.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace kova::simrun::test {
namespace {

// Plays bundled scenario files through the runner and compares the JSON result with a table of
// expected end rows plus one check function per scenario. Two parameterised tests share that
// table: one plays the scenario with its own settings, the other plays it on a sequential and on a
// parallel station and compares the two. The check functions look up snapshots and drives by the
// names used in the scenario and bench files, so renaming one there means changing it here. The
// last tests replay two of the files with another language or with verify switched off.
const std::string kUsedUp = "Serial number has been used up!";

// `finalRows` is compared as a whole, so the order and the number of rows count as well as their
// texts. Each pair is the letters shown and the status; a row without a letter has an empty first
// part.
struct ScenarioCase {
    const char* file;
    RowList finalRows;
    // Called for the plain run and again for the parallel one, so it may check only what holds on
    // both kinds of station.
    std::function<void(const Json& result)> check;
};

// Makes GoogleTest report the file name; otherwise it would dump the bytes of the struct, function
// object included.
void PrintTo(const ScenarioCase& c, std::ostream* os) {
    *os << c.file;
}

// Joins two lists: `more` is added once behind `rows`. The first list is taken by value, so the
// caller's own is left alone.
RowList Repeat(RowList rows, const RowList& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

const ScenarioCase kCases[] = {
    {"attach-ready.json",
     {{"E:\\", "Ready"}},
     [](const Json& r) {
         const Json& start = SnapshotNamed(r, "at start");
         EXPECT_EQ(Rows(start), (RowList{{"E:\\", "Ready"}}));
         EXPECT_EQ(start["rows"][0]["colour"]["name"], "window");
         // The key is what ties a row to a drive's record, so a listed drive that was read
         // properly must have one.
         EXPECT_FALSE(start["rows"][0]["key"].is_null());
         EXPECT_TRUE(Rows(SnapshotNamed(r, "unplugged")).empty());
     }},
    {"flash-search.json",
     {{"E:\\", "Ready"}, {"", "Ready"}, {"L:\\", "Ready"}, {"M:\\", "Ready"}},
     [](const Json& r) {
         // The foreign controller and the keyboard get no row; the block found only at
         // page 0 (J:) and nowhere (K:) leave rows without a record.
         const Json& attached = SnapshotNamed(r, "attached");
         // Two rows more than at the end: J: and K: are listed here but are missing from the
         // expected final rows.
         EXPECT_EQ(Rows(attached), (RowList{{"E:\\", "Ready"},
                                            {"", "Ready"},
                                            {"J:\\", "Ready"},
                                            {"K:\\", "Ready"},
                                            {"L:\\", "Ready"},
                                            {"M:\\", "Ready"}}));
         // Rows 2 and 3 are J: and K:. L: at index 4 is checked next to them to show that the
         // missing keys are not simply the rule for later rows.
         EXPECT_TRUE(attached["rows"][2]["key"].is_null());
         EXPECT_TRUE(attached["rows"][3]["key"].is_null());
         EXPECT_FALSE(attached["rows"][4]["key"].is_null());
         const Json& final = r["final"];
         // The F9 counts show how far each search went: not begun for field-mode, 4096 commands
         // before giving up on nowhere, and a single one for only-zero.
         EXPECT_EQ(CountOpcode(Drive(final, "field-mode"), "F9"), 0);
         EXPECT_EQ(CountOpcode(Drive(final, "nowhere"), "F9"), 4096);
         EXPECT_EQ(CountOpcode(Drive(final, "only-zero"), "F9"), 1);
         // One A1 and no row: the foreign controller is asked once and then left out of the list.
         EXPECT_EQ(CountOpcode(Drive(final, "foreign"), "A1"), 1);
     }},
    {"run-ok.json",
     {{"E:\\", "OK"}},
     [](const Json& r) {
         const Json& final = r["final"];
         EXPECT_EQ(final["rows"][0]["colour"]["rgb"], Json::parse("[144, 238, 144]"));
         const Json& fields = Drive(final, "desk")["fields"];
         EXPECT_EQ(fields["vid"], 0xABCD);
         EXPECT_EQ(fields["pid"], 0x1234);  // "12x34": the filter drops the x
         // Padded with spaces to the full 8 characters of the field. The product below fills its
         // 16 exactly, so a trimmed or longer text would fail.
         EXPECT_EQ(fields["vendor"], "ACME    ");
         EXPECT_EQ(fields["product"], "Line Disk 2000 P");
         EXPECT_EQ(fields["revision"], "2.05");
         // The prefix takes the place of leading zeros, so the serial stays 16 characters long: SN
         // and 14 digits.
         EXPECT_EQ(fields["serial"], "SN0000000000000A");
         EXPECT_EQ(fields["ledIdle"], 1);
         EXPECT_EQ(fields["ledCycle"], 3);
         EXPECT_EQ(fields["checksumOk"], true);
         EXPECT_EQ(Drive(final, "desk")["volumes"][0]["label"], "LINE 1");
         // A was used, so the form already shows B, the number for the next drive. The prefix is
         // not part of it.
         EXPECT_EQ(final["form"]["StartSN"]["text"], "000000000000000B");
     }},
    {"fail-command.json",
     {{"E:\\", "OK"}},
     [](const Json& r) {
         const Json& refused = SnapshotNamed(r, "refused");
         EXPECT_EQ(Rows(refused), (RowList{{"E:\\", "Fail"}}));
         EXPECT_EQ(refused["rows"][0]["colour"]["name"], "pink");
         // No number was drawn for the failed row.
         EXPECT_EQ(refused["settingsRecord"]["StartSN"], "0000000000000005");
         EXPECT_EQ(Drive(refused, "desk")["fields"]["serial"], "0000000000000001");
         // The retry gets 5, the very number the refused row left untouched, and the stored start
         // then moves to 6.
         EXPECT_EQ(Drive(r["final"], "desk")["fields"]["serial"], "0000000000000005");
         EXPECT_EQ(r["final"]["settingsRecord"]["StartSN"], "0000000000000006");
     }},
    {"used-up-serials.json",
     {{"E:\\", "OK"}, {"F:\\", "OK"}, {"G:\\", kUsedUp}},
     [](const Json& r) {
         const Json& final = r["final"];
         EXPECT_EQ(Drive(final, "S01")["fields"]["serial"], "KV000000000000FE");
         EXPECT_EQ(Drive(final, "S02")["fields"]["serial"], "KV000000000000FF");
         // The used-up row keeps its serial, and its LED group is not written.
         EXPECT_EQ(Drive(final, "S03")["fields"]["serial"], "0000000000000003");
         // The contrast with the used-up drive: S02 got the new cycle of 3, while S03 still has
         // its 2.
         EXPECT_EQ(Drive(final, "S02")["fields"]["ledCycle"], 3);
         EXPECT_EQ(Drive(final, "S03")["fields"]["ledCycle"], 2);
         // 0xFF was the last number given out, and the stored start moves on to 0x100. That is
         // past the range, so the third row gets the used-up text instead of a serial.
         EXPECT_EQ(final["settingsRecord"]["StartSN"], "0000000000000100");
         // The value must reach the saved file too, not just the record in memory, or the next
         // session would give out the same numbers again.
         EXPECT_NE(r["settingsFile"].get<std::string>().find("StartSN=0000000000000100"),
                   std::string::npos);
     }},
    {"volume-fail.json",
     {{"E:\\", "OK"}},
     [](const Json& r) {
         // Status texts are compared letter for letter, so the text here has to be the one the
         // program shows.
         EXPECT_EQ(Rows(SnapshotNamed(r, "refused")), (RowList{{"E:\\", "Faild to set Volume!"}}));
         EXPECT_EQ(Drive(SnapshotNamed(r, "refused"), "desk")["volumes"][0]["label"], "KOVA");
         EXPECT_EQ(Drive(r["final"], "desk")["volumes"][0]["label"], "LINE 7");
     }},
    {"removal-rescan.json",
     {{"E:\\", "Ready"}, {"G:\\", "Ready"}, {"H:\\", "Ready"}},
     [](const Json& r) {
         EXPECT_EQ(Rows(SnapshotNamed(r, "after removal")),
                   (RowList{{"E:\\", "OK"}, {"G:\\", "OK"}}));
         // Same rows as before: a drive plugged in without a notice stays unlisted. H: appears in
         // the final rows, where the earlier OK rows are back to Ready as well.
         EXPECT_EQ(Rows(SnapshotNamed(r, "plugged silently")),
                   (RowList{{"E:\\", "OK"}, {"G:\\", "OK"}}));
     }},
    {"autorun.json",
     {{"E:\\", "OK"}, {"F:\\", "OK"}, {"G:\\", "OK"}, {"H:\\", kUsedUp}},
     [](const Json& r) {
         EXPECT_EQ(Rows(SnapshotNamed(r, "two plugged")),
                   (RowList{{"E:\\", "OK"}, {"F:\\", "OK"}}));
         const Json& final = r["final"];
         // The serials run downwards in drive order: 3, 2, 1. The prefix DOWN leaves 12 digits for
         // the number.
         EXPECT_EQ(Drive(final, "S01")["fields"]["serial"], "DOWN000000000003");
         EXPECT_EQ(Drive(final, "S02")["fields"]["serial"], "DOWN000000000002");
         EXPECT_EQ(Drive(final, "S03")["fields"]["serial"], "DOWN000000000001");
         // After 1 the start stands at 0, and the fourth drive gets the used-up text rather than a
         // serial of zero.
         EXPECT_EQ(final["form"]["StartSN"]["text"], "0000000000000000");
     }},
    {"invalid-form.json",
     {{"E:\\", "Ready"}},
     [](const Json& r) {
         // The scan pulls the form before it lists drives, so a VID that is too long leaves the
         // list empty although a drive is attached.
         EXPECT_TRUE(Rows(SnapshotNamed(r, "start")).empty());
         EXPECT_TRUE(Rows(SnapshotNamed(r, "still invalid")).empty());
         // The refused text stays in the edit box as loaded, five characters against a limit of
         // four, so the operator can see what to correct.
         EXPECT_EQ(SnapshotNamed(r, "start")["form"]["VID"]["text"], "12345");
         // Start-up scan, Run and the Rescan scan each show the limit message once.
         ASSERT_EQ(r["messageBoxes"].size(), 3u);
         for (const auto& box : r["messageBoxes"]) {
             EXPECT_EQ(box["text"], "Enter no more than 4 characters.");
         }
         EXPECT_EQ(r["messageBoxes"][1]["step"], 2);  // the Run step
         // The pull stopped at VID, so nothing was drawn or written.
         EXPECT_EQ(CountOpcode(Drive(r["final"], "desk"), "F2"), 0);
         // The line end in the search text keeps a longer value such as VID=12345 from matching.
         EXPECT_NE(r["settingsFile"].get<std::string>().find("VID=1234\r\n"), std::string::npos);
     }},
    {"settings-saved.json",
     {{"E:\\", "Ready"}},
     [](const Json& r) {
         const std::string file = r["settingsFile"];
         // The search texts end with the line break, so they pin the whole value: a start number
         // without its zeros or a manufacturer longer than 8 characters would not match. The
         // hand-written comment and the [Other] section must survive the save.
         for (const char* line :
              {"; written by hand\r\n", "BlkPerChip=2048\r\n", "WriteInfo=1\r\n", "VID=1ABC\r\n",
               "PID=FFFF\r\n", "Manufacturer=A much t\r\n", "SerialType=2\r\n",
               "StartSN=0000000000001A2B\r\n", "EndSN=0000000000007FFF\r\n", "AutoEdit=1\r\n",
               "[Other]\r\nKeep=1\r\n"}) {
             EXPECT_NE(file.find(line), std::string::npos) << line;
         }
         // Keys are added to [System], before the other section.
         EXPECT_LT(file.find("AutoEdit=1"), file.find("[Other]"));
         // Told apart from "runner", which the result names when the scenario ends with the dialog
         // still open.
         EXPECT_EQ(r["closedBy"], "scenario");
     }},
    {"settings-outside-lists.json",
     {{"E:\\", "OK"}, {"F:\\", "OK"}},
     [](const Json& r) {
         // Told once, at start, of all three.
         ASSERT_EQ(r["messageBoxes"].size(), 1u);
         EXPECT_EQ(r["messageBoxes"][0]["step"], 0);  // before the first step ended
         const std::string told = r["messageBoxes"][0]["text"];
         for (const char* text : {"[System] SerialType=7 is no scheme of the list",
                                  "[System] Idle=5 is not allowed: 0 is used instead.",
                                  "[System] Blink=9 is not allowed: 0 is used instead."}) {
             EXPECT_NE(told.find(text), std::string::npos) << told;
         }
         const Json& none = SnapshotNamed(r, "no scheme");
         const std::string noScheme = "Choose a serial number scheme!";
         EXPECT_EQ(Rows(none), (RowList{{"E:\\", noScheme}, {"F:\\", noScheme}}));
         EXPECT_EQ(none["form"]["SerialType"]["selection"], -1);
         EXPECT_EQ(Drive(none, "S01")["fields"]["serial"], "0000000000000001");
         EXPECT_EQ(Drive(none, "S02")["fields"]["serial"], "0000000000000002");
         const Json& final = r["final"];
         EXPECT_EQ(Drive(final, "S01")["fields"]["serial"], "KV00000000000001");
         EXPECT_EQ(Drive(final, "S02")["fields"]["serial"], "KV00000000000002");
         EXPECT_EQ(Drive(final, "S02")["fields"]["ledIdle"], 0);
         EXPECT_EQ(Drive(final, "S02")["fields"]["ledCycle"], 0);
         const std::string file = r["settingsFile"];
         for (const char* line : {"SerialType=1\r\n", "Idle=5\r\n", "Blink=9\r\n"}) {
             EXPECT_NE(file.find(line), std::string::npos) << line;
         }
         EXPECT_EQ(file.find("=-1"), std::string::npos) << file;
     }},
    {"pulled-during-run.json",
     {{"E:\\", "Ready"}, {"G:\\", "Ready"}, {"H:\\", "Ready"}},
     [](const Json& r) {
         // The pulled drive keeps its row, marked Fail, until the removal scan; the next snapshot
         // shows that row gone and the other three unchanged.
         EXPECT_EQ(Rows(SnapshotNamed(r, "right after run")),
                   (RowList{{"E:\\", "OK"}, {"F:\\", "Fail"}, {"G:\\", "OK"}, {"H:\\", "OK"}}));
         EXPECT_EQ(Rows(SnapshotNamed(r, "after removal scan")),
                   (RowList{{"E:\\", "OK"}, {"G:\\", "OK"}, {"H:\\", "OK"}}));
         // All the drives still listed hang on that hub, so pulling it empties the list in one go.
         EXPECT_TRUE(Rows(SnapshotNamed(r, "hub pulled")).empty());
         const Json& pulled = Drive(r["final"], "S02");
         EXPECT_EQ(pulled["present"], false);
         // The lost command is the last in the trace, so nothing more was sent to the drive once
         // it had gone.
         EXPECT_EQ(pulled["trace"].back()["outcome"], "vanished");
         // The drive after the pulled one was still written.
         EXPECT_EQ(Drive(r["final"], "S03")["fields"]["ledCycle"], 1);
     }},
    {"verify-fail.json",
     {{"E:\\", "OK"}},
     [](const Json& r) {
         const Json& kept = SnapshotNamed(r, "kept old block");
         EXPECT_EQ(Rows(kept), (RowList{{"E:\\", "Verify failed!"}}));
         EXPECT_EQ(kept["rows"][0]["colour"]["name"], "pink");
         const Json& drive = Drive(kept, "desk");
         // The fields are read from the block that is still on the drive, so the old serial and
         // VID prove that the new block never took hold, whatever the write commands reported.
         EXPECT_EQ(drive["fields"]["serial"], "0000000000000001");
         EXPECT_EQ(drive["fields"]["vid"], 0x1234);
         // Every write ended GOOD; the last command is the read-back at the block's page.
         EXPECT_EQ(drive["trace"].back()["cdb"], "F9 01 00 00 02 80 00 01 01 00 00 00 00 01 00 00");
         EXPECT_EQ(drive["trace"].back()["outcome"], "ok");
         EXPECT_EQ(kept["settingsRecord"]["StartSN"], "0000000000000006");  // 5 is spent
         const Json& written = Drive(r["final"], "desk")["fields"];
         // Number 5 went to the failed attempt and is not given out twice, so the good run writes
         // 6.
         EXPECT_EQ(written["serial"], "VF00000000000006");
         EXPECT_EQ(written["vid"], 0x0D7D);
         EXPECT_EQ(written["ledCycle"], 3);
         EXPECT_NE(r["settingsFile"].get<std::string>().find("Verify=1"), std::string::npos);
     }},
    {"retyped-range.json",
     {{"E:\\", kUsedUp}, {"F:\\", kUsedUp}, {"G:\\", kUsedUp}},
     [](const Json& r) {
         const auto serials = [](const Json& state) {
             std::vector<std::string> held;
             for (const char* id : {"S01", "S02", "S03"}) {
                 held.push_back(Drive(state, id)["fields"]["serial"].get<std::string>());
             }
             return held;
         };
         const std::vector<std::string> issued = {"KV00000000000003", "KV00000000000002",
                                                  "KV00000000000001"};
         EXPECT_EQ(serials(SnapshotNamed(r, "first run")), issued);
         // Answered no: nothing issued goes out again, whatever Run is pressed after.
         EXPECT_EQ(serials(r["final"]), issued);
         EXPECT_EQ(SnapshotNamed(r, "retyped")["form"]["StartSN"]["text"], "0000000000000000");
         ASSERT_EQ(r["questions"].size(), 1u);
         EXPECT_EQ(r["questions"][0]["text"],
                   "First and Last include 2 serial numbers this station has issued already "
                   "(KV00000000000001 to KV00000000000002). Issue them again?");
         EXPECT_EQ(r["questions"][0]["answer"], false);
         EXPECT_EQ(r["questions"][0]["step"], 5);
         EXPECT_NE(r["settingsFile"].get<std::string>().find(
                       "[Issued]\r\n1=KV00000000000001-KV00000000000003"),
                   std::string::npos);
     }},
    {"demo.json",
     Repeat(RowList{{"E:\\", "Ready"}, {"F:\\", "Ready"}}, RowList{{"H:\\", "Ready"},
                                                                   {"I:\\", "Ready"},
                                                                   {"J:\\", "Ready"},
                                                                   {"K:\\", "Ready"},
                                                                   {"L:\\", "Ready"},
                                                                   {"M:\\", "Ready"},
                                                                   {"N:\\", "Ready"},
                                                                   {"O:\\", "Ready"},
                                                                   {"P:\\", "Ready"},
                                                                   {"Q:\\", "Ready"},
                                                                   {"S:\\", "Ready"},
                                                                   {"T:\\", "Ready"}}),
     [](const Json& r) {
         // The sixteen drives sit at E: to T:. Twelve get a number, and the last four, Q: to T:,
         // find the range used up.
         const RowList afterRun = Rows(SnapshotNamed(r, "after run"));
         ASSERT_EQ(afterRun.size(), 16u);
         for (size_t i = 0; i < 16; ++i) {
             EXPECT_EQ(afterRun[i].second, i < 12 ? "OK" : kUsedUp) << "row " << i;
         }
         const RowList afterUnplug = Rows(SnapshotNamed(r, "after unplug"));
         // Two drives are gone, G: and R:. That moves H: up from index 3 to 2 and leaves T: as the
         // last row, at 13; both keep the status from the run.
         ASSERT_EQ(afterUnplug.size(), 14u);
         EXPECT_EQ(afterUnplug[2], (std::pair<std::string, std::string>{"H:\\", "OK"}));
         EXPECT_EQ(afterUnplug[13], (std::pair<std::string, std::string>{"T:\\", kUsedUp}));
         const Json& final = r["final"];
         // 0xC is 12, so the twelfth drive took the twelfth number, and the stored start is 0xD.
         EXPECT_EQ(Drive(final, "S12")["fields"]["serial"], "KV0000000000000C");
         EXPECT_EQ(Drive(final, "S12")["volumes"][0]["label"], "KOVA LINE");
         // The used-up row did not get a volume label either: S13 is blank where S12 has the new
         // one.
         EXPECT_EQ(Drive(final, "S13")["volumes"][0]["label"], "");
         EXPECT_EQ(final["settingsRecord"]["StartSN"], "000000000000000D");
         EXPECT_GT(r["simulatedCommandTimeUs"].get<int64_t>(), 0);
     }},
};

class BundledScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(BundledScenario, EndsWithTheExpectedRowsAndValues) {
    const ScenarioCase& c = GetParam();
    const RunResult run = Play(SourcePath(std::string("scenarios/") + c.file));
    // ASSERT, because a run that failed may have no result for the lines below to read.
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    EXPECT_EQ(Rows(run.result["final"]), c.finalRows);
    c.check(run.result);
}

// The same scenario on a parallel station: the same rows and values, and every drive ends
// as it does one drive at a time (configuration, flash, labels, command trace).
TEST_P(BundledScenario, EndsTheSameOnAParallelStation) {
    const ScenarioCase& c = GetParam();
    const std::string file = SourcePath(std::string("scenarios/") + c.file);
    // The fourth argument sets the kind of station outright, so the comparison does not depend on
    // what the scenario file asks for.
    const RunResult sequential = Play(file, "", "", false);
    const RunResult parallel = Play(file, "", "", true);
    ASSERT_EQ(parallel.exitCode, kExitOk) << parallel.error;
    EXPECT_EQ(Rows(parallel.result["final"]), c.finalRows);
    c.check(parallel.result);
    // Compares the whole drive records, command traces included, so a changed order of commands
    // within one drive fails even when the end values agree. The rows below are compared in full
    // as well, beyond the letter and status that Rows looks at.
    EXPECT_EQ(parallel.result["final"]["drives"], sequential.result["final"]["drives"]);
    EXPECT_EQ(parallel.result["final"]["rows"], sequential.result["final"]["rows"]);
}

// GoogleTest allows only letters, digits and underscores in these names, so "attach-ready.json"
// becomes "attach_ready". The names must also be unique, so two files may not differ only in "-"
// against "_" or in the ending.
INSTANTIATE_TEST_SUITE_P(Scenarios, BundledScenario, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ScenarioCase>& param) {
                             std::string name = param.param.file;
                             name = name.substr(0, name.find('.'));
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name;
                         });

// The same drive keeping its old block: --verify off hides the fault as a station without
// verify always did; the Chinese tables name it in Chinese.
TEST(BundledScenarioVerify, TheSwitchAndTheLanguageOfVerifyFail) {
    // An empty `verify` leaves the choice to the scenario file, while false overrules it; a plain
    // bool could not tell the two apart. An empty `language` likewise asks for no particular one.
    struct Case {
        const char* name;
        std::string language;
        std::optional<bool> verify;
        std::string status;
    };
    const Case cases[] = {
        {"the scenario's verify", "", std::nullopt, "Verify failed!"},
        {"--verify off", "", false, "OK"},
        {"Chinese", "zh", std::nullopt, "校验失败！"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run =
            Play(SourcePath("scenarios/verify-fail.json"), c.language, "", std::nullopt, c.verify);
        ASSERT_EQ(run.exitCode, kExitOk) << run.error;
        const Json& kept = SnapshotNamed(run.result, "kept old block");
        EXPECT_EQ(Rows(kept), (RowList{{"E:\\", c.status}}));
        // The same old serial in all three cases: the switch and the language change what the row
        // says, not what is on the drive.
        EXPECT_EQ(Drive(kept, "desk")["fields"]["serial"], "0000000000000001");
    }
}

TEST(BundledScenarioLanguages, ChineseStatusTextsAndColours) {
    const RunResult run = Play(SourcePath("scenarios/used-up-serials.json"), "zh");
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    EXPECT_EQ(Rows(run.result["final"]),
              (RowList{{"E:\\", "成功"}, {"F:\\", "成功"}, {"G:\\", "序列号已用完！"}}));
    // Colour names stay in English in every language, since they identify the colour in the result
    // and are not texts of the dialog.
    EXPECT_EQ(run.result["final"]["rows"][0]["colour"]["name"], "green");
    EXPECT_EQ(run.result["final"]["rows"][2]["colour"]["name"], "pink");
    // The items of the list box come from the language tables too, not just the status texts.
    EXPECT_EQ(run.result["final"]["form"]["SerialType"]["item"], "递增");
}

// A [Line] section appended in ASCII to a UTF-16 settings file: the station is not quietly
// off the line. It says so at start and writes no serial until the file is fixed.
TEST(SettingsFile, UnreadableLineSectionHoldsEverySerial) {
    TempDir dir;
    TempDir settings;
    std::string bytes = "\xFF\xFE";
    for (const char c :
         std::string("[System]\r\nWriteSN=1\r\nSerialType=1\r\nSerialNumber=KV\r\n")) {
        bytes += {c, '\0'};
    }
    bytes += "[Line]\r\nDatabase=DSN=kova_line\r\nPool=order-1\r\n";
    settings.Write("KOVA.ini", bytes);
    const std::string scenario = dir.Write(
        "s.json", R"({"bench": ")" + SourcePath("benches/station16.json") +
                      R"(", "startUnplugged": ["S03", "S04", "S05", "S06", "S07", "S08", "S09",
                      "S10", "S11", "S12", "S13", "S14", "S15", "S16"],
                      "steps": ["waitIdle", "run", "close"]})");
    const RunResult run = Play(scenario, "", settings.Path());
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    const std::string held = "Line settings cannot be read!";
    EXPECT_EQ(Rows(run.result["final"]), (RowList{{"E:\\", held}, {"F:\\", held}}));
    EXPECT_EQ(Drive(run.result["final"], "S01")["fields"]["serial"], "0000000000000001");
    EXPECT_EQ(Drive(run.result["final"], "S02")["fields"]["serial"], "0000000000000002");
    ASSERT_EQ(run.result["messageBoxes"].size(), 1u);
    const std::string told = run.result["messageBoxes"][0]["text"];
    EXPECT_NE(told.find("Line 5 cannot be read: "), std::string::npos) << told;
    EXPECT_NE(told.find("The file names a [Line] section that cannot be read"), std::string::npos);
    EXPECT_EQ(run.result["final"]["title"].get<std::string>().find("pool"), std::string::npos);
}

}  // namespace
}  // namespace kova::simrun::test
