// The waitFile step: a scenario holds its next step until a file appears, so a test can
// place a Run or a close after an outside event; a file that never comes fails the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e_support.h"

namespace kova::simrun::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kOneDrive = R"({"controllers": [{"hub": {"ports": [
    {"port": 1, "drive": {"id": "a", "number": 1, "volumes": [{"letter": "E"}]}}]}}]})";

std::string ScenarioWaitingFor(const std::string& path, int64_t timeoutMs) {
    return R"({"bench": "bench.json", "steps": [{"do": "waitFile", "path": ")" + path +
           R"(", "timeoutMs": )" + std::to_string(timeoutMs) + R"(}, "close"]})";
}

struct WaitedFile {
    const char* what;
    bool absolute;  // the scenario names the file by its full path, else relative to itself
};

void PrintTo(const WaitedFile& c, std::ostream* os) {
    *os << c.what;
}

class WaitFile : public ::testing::TestWithParam<WaitedFile> {};

TEST_P(WaitFile, HoldsTheScenarioUntilAnotherThreadCreatesTheFile) {
    TempDir dir;
    dir.Write("bench.json", kOneDrive);
    const fs::path flag = fs::path(dir.Path()) / "sub" / "go.flag";
    fs::create_directories(flag.parent_path());
    const std::string scenario = dir.Write(
        "s.json", ScenarioWaitingFor(GetParam().absolute ? flag.string() : "sub/go.flag", 30000));

    Clock::time_point created;
    // The outside event: the file appears a moment after the run has started.
    std::thread outside([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        created = Clock::now();
        dir.Write("sub/go.flag", "");
    });
    const RunResult run = Play(scenario);
    const Clock::time_point ended = Clock::now();
    outside.join();
    ASSERT_EQ(run.exitCode, kExitOk) << run.error;
    EXPECT_GT(ended, created) << "the close came before the file";
    EXPECT_EQ(run.result.at("closedBy"), "scenario");
}

INSTANTIATE_TEST_SUITE_P(Runner, WaitFile,
                         ::testing::Values(WaitedFile{"relative to the scenario", false},
                                           WaitedFile{"absolute", true}));

TEST(Runner, WaitFileThatTimesOutFailsTheRunNamingTheFile) {
    TempDir dir;
    dir.Write("bench.json", kOneDrive);
    const std::string scenario = dir.Write("s.json", ScenarioWaitingFor("never.flag", 200));
    const Clock::time_point start = Clock::now();
    const RunResult run = Play(scenario);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(run.exitCode, kExitRunFailed);
    const std::string expected = scenario + ": /steps/0: no file \"" +
                                 (fs::path(dir.Path()) / "never.flag").string() + "\" after 200 ms";
    EXPECT_EQ(run.error, expected);
    EXPECT_TRUE(run.result.is_null());
}

}  // namespace
}  // namespace kova::simrun::test
