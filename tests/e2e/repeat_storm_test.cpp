// The steps and the option a line soak plays stations with: `repeat`, `storm` and the output
// tray, where every drive leaving the station is handed over with what its block holds.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace kova::simrun::test {
namespace {

const std::string kFourDrives = R"({"controllers": [{"hub": {"ports": [
    {"port": 1, "drive": {"id": "a", "number": 1, "volumes": [{"letter": "E"}]}},
    {"port": 2, "drive": {"id": "b", "number": 2, "volumes": [{"letter": "F"}]}},
    {"port": 3, "drive": {"id": "c", "number": 3, "volumes": [{"letter": "G"}]}},
    {"port": 4, "drive": {"id": "d", "number": 4, "volumes": [{"letter": "H"}]}}]}}]})";

std::string Settings(bool autoRun) {
    return std::string(R"("settings": ["[System]", "WriteSN=1", "SerialType=1", "SerialNumber=TR",
                    "StartSN=0000000000000007", "AutoEdit=)") +
           (autoRun ? "1" : "0") + R"(", "[Line]", "Station=desk-7", "CsvRecords=0"], )";
}

std::string Scenario(const std::string& steps, const std::string& extra = "") {
    return R"({"bench": "bench.json", "scanDelayMs": 20, )" + extra + R"("steps": )" + steps + "}";
}

// Plays with a tray and returns its lines.
std::vector<Json> PlayWithTray(const TempDir& dir, const std::string& scenarioText,
                               const std::string& name = "s") {
    const std::string scenario = dir.Write(name + ".json", scenarioText);
    RunOptions options;
    options.scenarioPath = scenario;
    options.trayPath = dir.Path() + "/" + name + ".tray";
    const RunResult run = RunScenarioFile(options);
    EXPECT_EQ(run.exitCode, kExitOk) << run.error;
    std::vector<Json> lines;
    std::ifstream in(options.trayPath);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

std::vector<std::string> Left(const std::vector<Json>& tray, const std::string& how) {
    std::vector<std::string> out;
    for (const auto& line : tray) {
        if (line["left"] == how)
            out.push_back(line["drive"].get<std::string>() + "@" + line["port"].get<std::string>());
    }
    return out;
}

TEST(Repeat, PlaysItsStepsUntilTheFirstBoundIsReached) {
    struct Case {
        const char* bounds;
        size_t passes;
    };
    const Case cases[] = {
        {R"("times": 1)", 1},
        {R"("times": 3)", 3},
        {R"("times": 2, "forMs": 600000)", 2},
        // A pass that has begun is played to its end; the next does not begin.
        {R"("forMs": 1)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bounds);
        TempDir dir;
        dir.Write("bench.json", kFourDrives);
        const auto tray = PlayWithTray(
            dir, Scenario(std::string(R"([{"do": "repeat", )") + c.bounds + R"(, "steps": [
                {"do": "sleep", "ms": 5}, {"do": "unplug", "drive": "a"},
                {"do": "plug", "drive": "a"}]}])"));
        EXPECT_EQ(Left(tray, "unplug"), std::vector<std::string>(c.passes, "a@1-1"));
        EXPECT_EQ(Left(tray, "end"),
                  (std::vector<std::string>{"a@1-1", "b@1-2", "c@1-3", "d@1-4"}));
    }
}

TEST(Storm, TheSeedDecidesTheMovesAndNoDriveIdComesTwice) {
    TempDir dir;
    dir.Write("bench.json", kFourDrives);
    auto storm = [&](int seed, const std::string& name) {
        const auto tray = PlayWithTray(
            dir,
            Scenario(R"([{"do": "storm", "moves": 40, "seed": )" + std::to_string(seed) + "}]"),
            name);
        std::vector<std::string> moves = Left(tray, "unplug");
        std::set<std::string> ids;
        for (const auto& line : tray) {
            EXPECT_TRUE(ids.insert(line["drive"].get<std::string>()).second) << line.dump();
            // Nothing writes here: bench drives keep their serial, fresh ones have none.
            const bool fresh = line["drive"].get<std::string>().find('.') != std::string::npos;
            EXPECT_EQ(line["serial"] == "", fresh) << line.dump();
            EXPECT_EQ(line["checksumOk"], true) << line.dump();
        }
        EXPECT_EQ(ids.size(), tray.size());
        return moves;
    };
    const auto first = storm(7, "first");
    EXPECT_GE(first.size(), 4u) << "every bench drive is pulled out sooner or later";
    EXPECT_EQ(storm(7, "again"), first);
    EXPECT_NE(storm(8, "other"), first);
}

TEST(Storm, RefusesAPortWithoutABenchDrive) {
    TempDir dir;
    dir.Write("bench.json", R"({"controllers": [{"hub": {"ports": [
        {"port": 1, "drive": {"id": "a", "number": 1, "volumes": [{"letter": "E"}]}}]}}]})");
    const std::string scenario =
        dir.Write("s.json", Scenario(R"([{"do": "storm", "moves": 1, "ports": ["1-1", "1-2"]}])"));
    const RunResult run = Play(scenario);
    EXPECT_EQ(run.exitCode, kExitBadInput);
    EXPECT_NE(run.error.find("/steps/0/ports/1: no bench drive sat at port 1-2"), std::string::npos)
        << run.error;
}

// The tray is what the checks of a line rely on: the serial as the drive's block holds it,
// the row as the operator saw it when the drive left, and the station's name.
TEST(Tray, EachDriveLeavesWithItsBlocksSerialAndItsRow) {
    struct Case {
        const char* what;
        bool autoRun;
        std::string steps;
        std::map<std::string, std::vector<std::string>> expected;  // drive: left, status, serial
    };
    const Case cases[] = {
        {"written by AutoRun, one pulled and the rest there at the end",
         true,
         R"(["waitIdle", {"do": "unplug", "drive": "b"}])",
         {{"a", {"end", "OK", "TR00000000000007"}},
          {"b", {"unplug", "OK", "TR00000000000008"}},
          {"c", {"end", "OK", "TR00000000000009"}},
          {"d", {"end", "OK", "TR0000000000000A"}}}},
        {"listed, not written, pulled by port and by id",
         false,
         R"(["waitIdle", {"do": "unplug", "port": "1-3"}, {"do": "unplug", "drive": "a"},
             "close"])",
         {{"a", {"unplug", "Ready", "0000000000000001"}},
          {"b", {"end", "Ready", "0000000000000001"}},
          {"c", {"unplug", "Ready", "0000000000000001"}},
          {"d", {"end", "Ready", "0000000000000001"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.Write("bench.json", kFourDrives);
        const auto tray = PlayWithTray(dir, Scenario(c.steps, Settings(c.autoRun)));
        std::map<std::string, std::vector<std::string>> got;
        for (const auto& line : tray) {
            EXPECT_EQ(line["station"], "desk-7");
            EXPECT_FALSE(line["session"].get<std::string>().empty());
            EXPECT_GT(line["timeMs"].get<int64_t>(), 0);
            got[line["drive"]] = {
                line["left"], line["rowStatus"].is_null() ? "" : line["rowStatus"], line["serial"]};
        }
        EXPECT_EQ(got, c.expected);
    }
}

// AutoRun during a storm: fresh drives arrive blank, and whatever the station wrote is a
// serial of its range that no other drive carries. (A drive swapped in within the scan
// delay may leave blank under the "OK" row of the one before it.)
TEST(Tray, StormWithAutoRunNeverGivesASerialTwice) {
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel station" : "one drive at a time");
        TempDir dir;
        dir.Write("bench.json", kFourDrives);
        const auto tray =
            PlayWithTray(dir, Scenario(R"([{"do": "repeat", "times": 4, "steps": [
                {"do": "storm", "moves": 12, "seed": 3, "gapMs": 30}, "waitIdle"]}])",
                                       Settings(true) + R"("startUnplugged": "all", "parallel": )" +
                                           (parallel ? "true" : "false") + ", "));
        std::map<std::string, std::string> holder;
        size_t writtenOk = 0;
        for (const auto& line : tray) {
            // A fresh drive is a drive of its own, with its own disk path: a pass that finds
            // it in its port attaches it.
            EXPECT_EQ(line["passedOver"], 0) << line.dump();
            const std::string serial = line["serial"];
            if (serial.empty()) continue;
            EXPECT_EQ(serial.rfind("TR", 0), 0u) << line.dump();
            if (line["rowStatus"] == "OK") ++writtenOk;
            const auto [it, fresh] = holder.emplace(serial, line["drive"]);
            EXPECT_TRUE(fresh) << serial << " on " << it->second << " and " << line["drive"];
        }
        EXPECT_GT(writtenOk, 0u);
    }
}

// The tray tells a drive that came and went between two scans from one that sat in its port
// while an arrival pass looked and was left alone: a station cannot tell a drive swapped in
// within the scan delay from the one before it when both have the same disk path (Windows
// builds it from the USB serial number), and that drive is never attached.
TEST(Tray, CountsTheArrivalPassesThatSawADriveStayAndLeftItAlone) {
    struct Case {
        const char* what;
        const char* bPath;  // b's disk path; a's is "usbstor#same"
        bool passedOver;
    };
    const Case cases[] = {
        {"b has a disk path of its own: attached and written", "usbstor#other", false},
        {"b has a's disk path: listed already, never attached", "usbstor#same", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.Write("bench.json", std::string(R"({"controllers": [{"hub": {"ports": [
            {"port": 1, "drive": {"id": "a", "number": 1, "path": "usbstor#same",
                                  "volumes": [{"letter": "E"}]}},
            {"port": 2, "drive": {"id": "b", "number": 2, "path": ")") +
                                    c.bPath + R"(", "volumes": [{"letter": "F"}]}}]}}]})");
        const auto tray =
            PlayWithTray(dir, Scenario(R"(["waitIdle", {"do": "unplug", "drive": "a"},
                               {"do": "plug", "drive": "b", "port": "1-1"},
                               {"do": "sleep", "ms": 200}, "waitIdle",
                               {"do": "sleep", "ms": 200}, "waitIdle"])",
                                       Settings(true) + R"("startUnplugged": ["b"], )"));
        ASSERT_EQ(tray.size(), 2u);
        const Json& b = tray[1];
        ASSERT_EQ(b["drive"], "b");
        EXPECT_EQ(b["passedOver"].get<int>() > 0, c.passedOver) << b.dump();
        EXPECT_EQ(b["commands"].get<int>() == 0, c.passedOver) << b.dump();
    }
}

}  // namespace
}  // namespace kova::simrun::test
