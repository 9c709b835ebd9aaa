// Kills a station (a child process, SIGKILL) at random moments of sessions in which the
// operator changes scheme, prefix and bounds, restarts it on the same settings file, and
// checks across all restarts that no serial text is ever issued twice and that the file is
// always whole.
//
// The operator never asks for a number twice by himself: every change of count takes a
// region of numbers no earlier count used (a prefix is reused, a region never), bounded by
// First and Last. "Fixed" numbers repeat by design and are left out of the check.
//
// KOVA_KILL_ROUNDS sets the number of kills (a longer run as a tool); KOVA_KILL_SEED the
// seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "settings/hex_number.h"
#include "settings/ini_file.h"

namespace kova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRounds = 60;  // each start costs several times more under a sanitizer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kDefaultRounds = 60;
#else
constexpr int kDefaultRounds = 300;
#endif
#else
constexpr int kDefaultRounds = 300;
#endif

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

struct Child {
    pid_t Pid = -1;
    int In = -1;   // the child's stdin
    int Out = -1;  // the child's stdout

    explicit Child(const fs::path& folder) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[0]);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::close(fromChild[1]);
            ::execl(KOVA_SERIAL_KILL_CHILD, KOVA_SERIAL_KILL_CHILD, folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        In = toChild[1];
        Out = fromChild[0];
    }
    void Send(const std::string& commands) {
        [[maybe_unused]] const ssize_t n = ::write(In, commands.data(), commands.size());
    }
    // Everything the child printed until it ended.
    std::string Drain() {
        std::string all;
        char buffer[4096];
        for (ssize_t n; (n = ::read(Out, buffer, sizeof buffer)) > 0;) all.append(buffer, n);
        return all;
    }
    int Wait() {
        int status = 0;
        ::waitpid(Pid, &status, 0);
        ::close(In);
        ::close(Out);
        return status;
    }
};

std::string Hex(uint64_t value) {
    const std::u16string digits = FormatHex64(value, 1);
    return std::string(digits.begin(), digits.end());
}

// The operator's next change of count: a fresh region of 0x8000 numbers.
std::string ChangeOfCount(std::mt19937_64& random, int& region) {
    const uint64_t base = 0x10000ull * static_cast<uint64_t>(++region);
    const uint64_t top = base + 0x7FFF;
    const char* prefixes[] = {"-", "KV", "KV", "LN7"};
    const std::string prefix = prefixes[random() % 4];
    switch (random() % 10) {
        case 0:  // fixed: the same number every time, by design
            return "set 0 FX 0 0\n";
        case 1:  // random
            return "set 3 AU 0 0\n";
        case 2:
        case 3:
        case 4:  // counting down through the region
            return "set 2 " + prefix + " " + Hex(top) + " " + Hex(base) + "\n";
        default:  // counting up through the region
            return "set 1 " + prefix + " " + Hex(base) + " " + Hex(top) + "\n";
    }
}

size_t CountTemporaryFiles(const fs::path& folder) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        n += entry.path().extension() == ".tmp" ? 1 : 0;
    }
    return n;
}

const char* const kKeys[] = {"WriteInfo",    "VID",         "PID",    "Manufacturer", "Product",
                             "VerHi",        "VerLow",      "Ver",    "WriteSN",      "SerialType",
                             "SerialNumber", "StartSN",     "EndSN",  "WriteLed",     "Idle",
                             "Blink",        "WriteVolume", "Volume", "AutoEdit"};

TEST(SerialKill, NoSerialIsIssuedTwiceAcrossKillsAndTheFileIsAlwaysWhole) {
    const int rounds = EnvInt("KOVA_KILL_ROUNDS", kDefaultRounds);
    const auto seed = static_cast<uint64_t>(EnvInt("KOVA_KILL_SEED", 20261216));
    std::mt19937_64 random(seed);
    const fs::path folder = fs::temp_directory_path() / ("kova_kill_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        std::ofstream(folder / "KOVA.ini") << "[System]\nWriteSN=1\nSerialType=1\nSerialNumber=KV\n"
                                              "StartSN=0000000000010000\nEndSN=0000000000017FFF\n";
    }
    int region = 1;

    std::map<std::string, int> issued;  // text -> round first issued in
    size_t duplicates = 0, kills = 0, closes = 0, leftovers = 0, numbers = 0;
    const Platform platform;
    for (int round = 0; round < rounds; ++round) {
        leftovers += CountTemporaryFiles(folder);
        Child child(folder);
        ASSERT_GT(child.Pid, 0);

        // A session: a few changes of count among Runs, sent at once; the child works
        // through them as fast as it can until the kill.
        std::string session;
        const int steps = 2 + static_cast<int>(random() % 14);
        for (int s = 0; s < steps; ++s) {
            session += random() % 4 == 0 ? ChangeOfCount(random, region) : "run\n";
        }
        const bool close = random() % 10 == 0;
        if (close) session += "quit\n";
        child.Send(session);
        if (!close) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
            ::kill(child.Pid, SIGKILL);
            ++kills;
        } else {
            ++closes;
        }
        const std::string output = child.Drain();
        child.Wait();

        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("S ", 0) != 0) continue;
            const std::string text = line.substr(2);
            if (text.rfind("FX", 0) == 0) continue;
            ++numbers;
            const auto [at, fresh] = issued.emplace(text, round);
            if (!fresh) {
                ++duplicates;
                ADD_FAILURE() << text << " issued in round " << at->second << " and again in "
                              << round;
            }
        }

        // Whatever the moment of the kill, the file is the whole old one or the whole new.
        IniFile ini;
        ASSERT_EQ(IniFile::Load(platform, folder / "KOVA.ini", ini), IniFile::LoadResult::Loaded)
            << "round " << round;
        // The file the test wrote has five keys; every save of ours writes all nineteen.
        size_t present = 0;
        for (const char* key : kKeys) {
            const std::u16string name(key, key + std::char_traits<char>::length(key));
            present += ini.Find(u"System", name).has_value() ? 1 : 0;
        }
        ASSERT_TRUE(present == 5 || present == std::size(kKeys))
            << present << " keys in the file, round " << round;
    }
    // A last start cleans up what a kill in the middle of a save left.
    Child last(folder);
    last.Send("quit\n");
    last.Drain();
    last.Wait();
    EXPECT_EQ(CountTemporaryFiles(folder), 0u);
    fs::remove_all(folder);

    std::cout << "rounds " << rounds << ", kills " << kills << ", closes " << closes
              << ", serials issued " << numbers << ", duplicates " << duplicates
              << ", temporary files left by kills " << leftovers << "\n";
    EXPECT_EQ(duplicates, 0u);
    EXPECT_GT(numbers, static_cast<size_t>(rounds));  // the sessions did issue numbers
}

}  // namespace
}  // namespace kova
