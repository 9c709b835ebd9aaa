// One KOVA per settings folder: kova-sim processes started together on one folder, a holder
// killed with SIGKILL, and the same two stations without the lock, which shows what it
// prevents (one serial number on two drives).
#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/control_ids.h"
#include "app/strings.h"
#include "common/utf.h"
#include "e2e_support.h"

extern char** environ;

namespace kova::simrun::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A kova-sim process; its standard output and error are read by a thread of their own, so a
// chatty child never blocks on a full pipe.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        std::vector<std::string> all = {KOVA_SIM_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KOVA_SIM_EXE, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        reader_ = std::thread([this, o = out[0], e = err[0]] { Read(o, e); });
    }
    ~SimProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            Wait(60s);
        }
        if (reader_.joinable()) reader_.join();
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    bool Spawned() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // True once the child printed on standard output (--live prints the list as soon as the
    // dialog has started) or ended; false when `limit` passed first.
    bool WaitStartedOrEnded(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return !out_.empty() || eof_; });
    }

    // The exit code (128 + signal for a killed child); -1 when it was still running after
    // `limit`, and it is killed then.
    int Wait(std::chrono::milliseconds limit) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit, [this] { return eof_; })) {
                ::kill(pid_, SIGKILL);
                changed_.wait(lock, [this] { return eof_; });
                Reap();
                return -1;
            }
        }
        return Reap();
    }

    std::string Err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

  private:
    void Read(int out, int err) {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        std::string* sinks[2] = {&out_, &err_};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mutex_);
                sinks[i]->append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        eof_ = true;
        changed_.notify_all();
    }

    int Reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool eof_ = false;
};

// Ascending serial numbers under AutoRun: every drive plugged in is written at once.
const std::string kCountingSettings =
    "[System]\r\nWriteSN=1\r\nSerialType=1\r\nSerialNumber=KV\r\n"
    "StartSN=0000000000000001\r\nEndSN=00000000000FFFFF\r\nAutoEdit=1\r\n";

// Waits for "go" beside the scenario, then plugs three drives one after another.
std::string StationScenario() {
    return R"({"bench": ")" + SourcePath("benches/station16.json") + R"(",
      "scanDelayMs": 20, "startUnplugged": "all",
      "steps": [{"do": "waitFile", "path": "go", "timeoutMs": 30000},
                {"do": "plug", "drive": "S01"}, "waitIdle",
                {"do": "plug", "drive": "S02"}, "waitIdle",
                {"do": "plug", "drive": "S03"}, "waitIdle", "close"]})";
}

// The serial numbers this station wrote (the bench's own drives carry digits only).
std::vector<std::string> WrittenSerials(const std::string& resultFile) {
    std::ifstream in(resultFile);
    const Json result = Json::parse(in);
    std::vector<std::string> serials;
    for (const auto& drive : result.at("final").at("drives")) {
        const std::string serial = drive.at("fields").at("serial");
        if (serial.rfind("KV", 0) == 0) serials.push_back(serial);
    }
    return serials;
}

uint64_t SerialValue(const std::string& serial) {
    return std::stoull(serial.substr(2), nullptr, 16);
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t StartSnInFile(const fs::path& ini) {
    const std::string text = FileText(ini);
    const size_t at = text.find("StartSN=");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + 8, 16), nullptr, 16);
}

struct TwoStations {
    const char* what;
    bool folderLock;
};

void PrintTo(const TwoStations& c, std::ostream* os) {
    *os << c.what;
}

class TwoStationsOnOneFolder : public ::testing::TestWithParam<TwoStations> {};

TEST_P(TwoStationsOnOneFolder, StartedTogether) {
    const bool locked = GetParam().folderLock;
    TempDir dir;
    const fs::path folder = fs::path(dir.Path()) / "station";
    fs::create_directories(folder);
    // Written by the test, not by the scenario: two unguarded stations would otherwise both
    // rewrite it while the other one reads it.
    std::ofstream(folder / "KOVA.ini", std::ios::binary) << kCountingSettings;
    const std::string scenario = dir.Write("scenario.json", StationScenario());

    std::vector<std::unique_ptr<SimProcess>> stations;
    for (const char* name : {"a.json", "b.json"}) {
        std::vector<std::string> args = {"--scenario",           scenario, "--settings",
                                         folder.string(),        "--live", "--out",
                                         dir.Path() + "/" + name};
        if (!locked) args.push_back("--no-folder-lock");
        stations.push_back(std::make_unique<SimProcess>(args));
        ASSERT_TRUE(stations.back()->Spawned());
    }
    // Both dialogs have read the settings (or refused to start) before either writes a drive.
    for (auto& station : stations) ASSERT_TRUE(station->WaitStartedOrEnded(30s));
    dir.Write("go", "");
    const int codeA = stations[0]->Wait(60s);
    const int codeB = stations[1]->Wait(60s);

    if (!locked) {
        ASSERT_EQ(codeA, kExitOk) << stations[0]->Err();
        ASSERT_EQ(codeB, kExitOk) << stations[1]->Err();
        std::vector<std::string> a = WrittenSerials(dir.Path() + "/a.json");
        std::vector<std::string> b = WrittenSerials(dir.Path() + "/b.json");
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a.size(), 3u);
        EXPECT_EQ(b.size(), 3u);
        std::vector<std::string> both;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
        EXPECT_FALSE(both.empty()) << "without the lock the two stations issue the same numbers";
        return;
    }

    // Exactly one refuses, with one line naming the folder; the other plays to its end.
    ASSERT_EQ(std::multiset<int>({codeA, codeB}),
              std::multiset<int>({kExitOk, kExitAlreadyRunning}))
        << stations[0]->Err() << stations[1]->Err();
    const size_t refused = codeA == kExitAlreadyRunning ? 0 : 1;
    const char* outputs[] = {"a.json", "b.json"};
    EXPECT_EQ(
        stations[refused]->Err(),
        "kova-sim: KOVA is already running on the settings folder " + folder.string() + ".\n");
    EXPECT_FALSE(fs::exists(dir.Path() + "/" + outputs[refused])) << "no result when refused";

    const std::vector<std::string> serials =
        WrittenSerials(dir.Path() + "/" + outputs[1 - refused]);
    ASSERT_EQ(serials.size(), 3u);
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 3u);
    // The file left behind counts on from above every number issued.
    uint64_t highest = 0;
    for (const auto& serial : serials) highest = std::max(highest, SerialValue(serial));
    EXPECT_GT(StartSnInFile(folder / "KOVA.ini"), highest);
}

INSTANTIATE_TEST_SUITE_P(Guard, TwoStationsOnOneFolder,
                         ::testing::Values(TwoStations{"locked", true},
                                           TwoStations{"without the lock", false}));

TEST(Guard, FolderOfAStationKilledWithSigkillIsFreeAtOnce) {
    TempDir dir;
    const fs::path folder = fs::path(dir.Path()) / "station";
    fs::create_directories(folder);
    const std::string scenario =
        dir.Write("scenario.json",
                  R"({"bench": ")" + SourcePath("benches/desk.json") +
                      R"(", "steps": [{"do": "waitFile", "path": "never", "timeoutMs": 60000}]})");
    SimProcess station({"--scenario", scenario, "--settings", folder.string(), "--live"});
    ASSERT_TRUE(station.Spawned());
    ASSERT_TRUE(station.WaitStartedOrEnded(30s));
    EXPECT_EQ(FolderLock::Acquire(folder).Result(), FolderLock::State::Taken);

    ::kill(station.Pid(), SIGKILL);
    EXPECT_EQ(station.Wait(30s), 128 + SIGKILL);
    EXPECT_EQ(FolderLock::Acquire(folder).Result(), FolderLock::State::Held);
}

// The runner in this process against a folder this process holds: refused before anything
// touches the settings, in the scenario's language.
struct Refusal {
    const char* language;
    std::u16string_view text;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.language;
}

class HeldFolder : public ::testing::TestWithParam<Refusal> {};

TEST_P(HeldFolder, RunIsRefusedWithExitCode3AndTheSettingsUntouched) {
    TempDir dir;
    const fs::path folder = fs::path(dir.Path()) / "station";
    fs::create_directories(folder);
    std::ofstream(folder / "KOVA.ini", std::ios::binary) << kCountingSettings;
    const std::string scenario =
        dir.Write("scenario.json", R"({"bench": ")" + SourcePath("benches/desk.json") +
                                       R"(", "settings": "[System]\r\nStartSN=0\r\n",
                                       "steps": ["close"]})");
    const FolderLock held = FolderLock::Acquire(folder);
    ASSERT_EQ(held.Result(), FolderLock::State::Held);

    const RunResult run = Play(scenario, GetParam().language, folder.string());
    EXPECT_EQ(run.exitCode, kExitAlreadyRunning);
    std::u16string expected(GetParam().text);
    expected.replace(expected.find(u"%1"), 2, folder.u16string());
    EXPECT_EQ(run.error, Utf16ToUtf8(expected));
    EXPECT_TRUE(run.result.is_null());
    EXPECT_EQ(FileText(folder / "KOVA.ini"), kCountingSettings);
}

INSTANTIATE_TEST_SUITE_P(
    Guard, HeldFolder,
    ::testing::Values(Refusal{"en", u"KOVA is already running on the settings folder %1."},
                      Refusal{"zh", u"KOVA 已在设置文件夹 %1 中运行。"}));

// KOVA.exe takes its texts from the resource script, the other front ends from the string
// tables in code: both must say the same, the refusal included.
TEST(Guard, ResourceScriptAndStringTablesAgree) {
    std::map<std::string, int> ids;
    {
        std::ifstream in(SourcePath("src/app/control_ids.h"));
        const std::regex define(R"(#define (IDS_\w+) (\d+))");
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
            if (std::regex_search(line, m, define)) ids[m[1]] = std::stoi(m[2]);
        }
    }
    ASSERT_EQ(ids.count("IDS_ALREADY_RUNNING"), 1u);
    std::ifstream in(SourcePath("ui/win32/kova.rc"));
    const std::regex entry(R"re(^\s+(IDS_\w+)\s+"(.*)"\s*$)re");
    const Language sets[] = {Language::English, Language::Chinese};
    int table = -1;
    bool inside = false;
    std::set<std::string> seen[2];
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("STRINGTABLE", 0) == 0) ++table;
        if (line == "BEGIN" && table >= 0) inside = true;
        if (line == "END") inside = false;
        std::smatch m;
        if (!inside || !std::regex_search(line, m, entry)) continue;
        ASSERT_LT(table, 2);
        ASSERT_EQ(ids.count(m[1]), 1u) << m[1];
        EXPECT_EQ(m[2].str(), Utf16ToUtf8(StringTableText(sets[table], ids[m[1]])))
            << m[1] << " in set " << table;
        seen[table].insert(m[1]);
    }
    for (const std::set<std::string>& set : seen) EXPECT_EQ(set.size(), ids.size());
}

TEST(FolderLock, OneHolderAtATimeUntilReleased) {
    TempDir dir;
    const fs::path folder = dir.Path();
    FolderLock first = FolderLock::Acquire(folder);
    ASSERT_EQ(first.Result(), FolderLock::State::Held);
    // A lock file left by an earlier start is no obstacle; a second lock, even in this
    // process, is.
    EXPECT_TRUE(fs::exists(folder / "KOVA.lock"));
    EXPECT_EQ(FolderLock::Acquire(folder).Result(), FolderLock::State::Taken);
    FolderLock moved = std::move(first);
    EXPECT_EQ(FolderLock::Acquire(folder).Result(), FolderLock::State::Taken);
    moved.Release();
    FolderLock again = FolderLock::Acquire(folder);
    EXPECT_EQ(again.Result(), FolderLock::State::Held);
}

TEST(FolderLock, ALockFileThatCannotBeOpenedLeavesTheFolderUnguarded) {
    TempDir dir;
    // A link into nowhere can be neither created through nor opened.
    fs::create_symlink(fs::path(dir.Path()) / "gone" / "KOVA.lock",
                       fs::path(dir.Path()) / "KOVA.lock");
    EXPECT_EQ(FolderLock::Acquire(dir.Path()).Result(), FolderLock::State::Unguarded);
    EXPECT_EQ(FolderLock::Acquire(fs::path(dir.Path()) / "missing").Result(),
              FolderLock::State::Unguarded);
}

}  // namespace
}  // namespace kova::simrun::test
