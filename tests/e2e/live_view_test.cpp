// The --live view: the table redrawn in place on a terminal, only the changed rows in a log,
// and the summary that ends a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e_support.h"
#include "live_table.h"

namespace kova::simrun::test {
namespace {

// The elapsed time in headings differs from run to run.
std::string WithoutTimes(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\[ *[0-9]+\.[0-9]{3} s\])"), "[t]");
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const LiveRow kReadyE{"E:\\", "Ready", "window"};
const LiveRow kReadyF{"F:\\", "Ready", "window"};
const LiveRow kOkE{"E:\\", "OK", "green"};
const LiveRow kFailF{"F:\\", "Fail", "pink"};

TEST(LiveViewInALog, PrintsTheFirstTableWholeThenOnlyTheRowsThatChanged) {
    std::ostringstream out;
    LiveView view(out);
    view.Update({}, "start");
    view.Update({kReadyE, kReadyF}, "step 1 waitIdle");
    view.Update({kReadyE, kReadyF}, "step 2 tick");  // nothing changed: nothing printed
    view.Update({kOkE, kReadyF}, "step 3 run");
    view.Update({kOkE, kFailF}, "step 3 run");
    view.Update({kOkE}, "step 4 unplug");
    view.Update({}, "step 5 unplug");
    EXPECT_EQ(WithoutTimes(out.str()),
              "[t] start\n"
              "   # Letter  Status  Colour\n"
              "     (no rows)\n"
              "[t] step 1 waitIdle\n"
              "   0 E:\\     Ready   window\n"
              "   1 F:\\     Ready   window\n"
              "[t] step 3 run\n"
              "   0 E:\\     OK      green\n"
              "[t] step 3 run\n"
              "   1 F:\\     Fail    pink\n"
              "[t] step 4 unplug\n"
              "   1 (gone)\n"
              "[t] step 5 unplug\n"
              "     (no rows)\n");
}

TEST(LiveViewInALog, ARowThatMovesUpIsPrintedAtItsNewPlace) {
    // The first drive pulled: the second row is now row 0, and the old row 1 is gone.
    EXPECT_EQ(FormatRowChanges("t", {kReadyE, kReadyF}, {kReadyF}),
              "t\n"
              "   0 F:\\     Ready   window\n"
              "   1 (gone)\n");
    EXPECT_EQ(FormatRowChanges("t", {kReadyE}, {kReadyE}), "");
}

TEST(LiveViewOnATerminal, RedrawsTheTableOverTheLastOne) {
    std::ostringstream out;
    LiveView view(out, /*terminal=*/true);
    view.Update({kReadyE, kReadyF}, "step 1");
    const std::string first = out.str();
    // Nothing on screen yet: no cursor movement, every line cleared as it is drawn.
    EXPECT_EQ(first.find("\x1b[", 0), first.find("\x1b[2K"));
    EXPECT_EQ(Count(first, "\x1b[2K"), 4u);
    out.str("");
    view.Update({kOkE}, "step 2");
    const std::string second = out.str();
    // Back up over the four lines of the first table, then the shorter table, then the rest
    // of the old one wiped.
    ASSERT_EQ(second.rfind("\x1b[4A\r", 0), 0u) << second;
    EXPECT_EQ(Count(second, "\x1b[2K"), 3u);
    EXPECT_EQ(second.substr(second.size() - 3), "\x1b[J");
    EXPECT_NE(second.find("\x1b[2K   0 E:\\     OK      green\n"), std::string::npos);
    out.str("");
    view.Update({kOkE}, "step 3");
    EXPECT_EQ(out.str(), "") << "unchanged rows are not drawn again";
}

TEST(LiveViewOnATerminal, RedrawSequence) {
    EXPECT_EQ(RedrawInPlace(0, "a\nb\n"), "\x1b[2Ka\n\x1b[2Kb\n\x1b[J");
    EXPECT_EQ(RedrawInPlace(5, "a\n"), "\x1b[5A\r\x1b[2Ka\n\x1b[J");
}

struct SummaryCase {
    const char* name;
    RunSummary summary;
    std::vector<std::string> lines;  // each must appear
    std::vector<std::string> absent;
};

void PrintTo(const SummaryCase& c, std::ostream* os) {
    *os << c.name;
}

class Summary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, SaysWhatTheRunDid) {
    const std::string text = FormatSummary(GetParam().summary);
    for (const auto& line : GetParam().lines) {
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    }
    for (const auto& part : GetParam().absent) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

RunSummary Written(std::vector<std::string> serials) {
    RunSummary s;
    s.writtenOk = 3;
    s.writeFailed = 1;
    s.serials = std::move(serials);
    s.seconds = 2.34;
    s.recordFiles = {"/station/KOVA-records-2026-12-16.csv"};
    return s;
}

RunSummary With(RunSummary s, void (*change)(RunSummary&)) {
    change(s);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    LiveView, Summary,
    ::testing::Values(
        // Serials come in the order the records were written, not in number order.
        SummaryCase{
            "range",
            Written({"SN0C", "SN0A", "SN0B"}),
            {"  drives written:  3 OK, 1 failed", "  serial numbers:  SN0A to SN0C (3 issued)",
             "  time taken:      2.3 s", "  drive records:   /station/KOVA-records-2026-12-16.csv"},
            {"line database", "temporary"}},
        // A serial written twice (a drive written again) counts once.
        SummaryCase{"repeated",
                    Written({"SN01", "SN01"}),
                    {"  serial numbers:  SN01 to SN01 (1 issued)"},
                    {}},
        SummaryCase{"none issued", Written({}), {"  serial numbers:  none issued"}, {}},
        SummaryCase{"database",
                    With(Written({"A"}), [](RunSummary& s) { s.database = "DSN=line"; }),
                    {"  line database:   DSN=line"},
                    {}},
        SummaryCase{"temporary folder",
                    With(Written({"A"}), [](RunSummary& s) { s.temporaryFolder = true; }),
                    {"  drive records:   /station/KOVA-records-2026-12-16.csv (removed with "
                     "the temporary folder: give --settings to keep it)"},
                    {}},
        SummaryCase{"csv off",
                    With(Written({}),
                         [](RunSummary& s) {
                             s.csvOff = true;
                             s.recordFiles.clear();
                         }),
                    {"  drive records:   no CSV (CsvRecords=0 in the settings file)"},
                    {".csv"}},
        SummaryCase{"nothing written",
                    With(RunSummary{}, [](RunSummary& s) { s.recordFiles.clear(); }),
                    {"  drives written:  0 OK, 0 failed", "  drive records:   none written"},
                    {}}),
    [](const ::testing::TestParamInfo<SummaryCase>& param) {
        std::string name = param.param.name;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

// A whole run in a log: a refused write, then a good one. The table is printed once, the
// summary counts this run's records only, and names the CSV they are in.
TEST(LiveViewInALog, EndsTheRunWithItsSummary) {
    TempDir dir;
    const std::string folder = dir.Path() + "/station";
    // An earlier run on the same folder: its record must not be counted.
    for (int run = 0; run < 2; ++run) {
        std::ostringstream out;
        RunOptions options;
        options.scenarioPath = SourcePath("scenarios/fail-command.json");
        options.settingsDir = folder;
        options.live = &out;
        const RunResult result = RunScenarioFile(options);
        ASSERT_EQ(result.exitCode, kExitOk) << result.error;
        const std::string text = out.str();
        EXPECT_EQ(Count(text, "   # Letter"), 1u) << text;
        EXPECT_EQ(Count(text, "\x1b["), 0u) << "no terminal sequences in a log";
        const size_t summary = text.find("\nSummary\n");
        ASSERT_NE(summary, std::string::npos) << text;
        const std::string tail = text.substr(summary);
        EXPECT_NE(tail.find("  drives written:  1 OK, 1 failed\n"), std::string::npos) << tail;
        EXPECT_NE(tail.find("  serial numbers:  0000000000000005 to 0000000000000005 (1 issued)\n"),
                  std::string::npos)
            << tail;
        const std::string records = "  drive records:   " + folder + "/KOVA-records-";
        ASSERT_NE(tail.find(records), std::string::npos) << tail;
        const size_t from = tail.find(records) + std::string("  drive records:   ").size();
        const std::string path = tail.substr(from, tail.find('\n', from) - from);
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(tail.find("line database"), std::string::npos) << tail;
    }
}

}  // namespace
}  // namespace kova::simrun::test
