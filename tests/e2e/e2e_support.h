// Helpers shared by the end-to-end tests: playing a scenario and reading its result.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "runner.h"

namespace kova::simrun::test {

using Json = nlohmann::ordered_json;

inline std::string SourcePath(const std::string& relative) {
    return std::string(KOVA_SOURCE_DIR) + "/" + relative;
}

// An empty string or nullopt goes into the options as it is, so what an omitted argument means is
// up to the runner.
inline RunResult Play(const std::string& scenario, const std::string& language = "",
                      const std::string& settingsDir = "",
                      std::optional<bool> parallel = std::nullopt,
                      std::optional<bool> verify = std::nullopt) {
    RunOptions options;
    options.parallel = parallel;
    options.verify = verify;
    options.scenarioPath = scenario;
    options.language = language;
    options.settingsDir = settingsDir;
    return RunScenarioFile(options);
}

// (letter, status) of every row of a state.
using RowList = std::vector<std::pair<std::string, std::string>>;
// Keeps the order of the state's rows, so a comparison also checks their order; a row lacking
// either key throws.
inline RowList Rows(const Json& state) {
    RowList out;
    for (const auto& row : state.at("rows")) {
        out.emplace_back(row.at("letter").get<std::string>(), row.at("status").get<std::string>());
    }
    return out;
}

// The reference points into `result`, which must outlive it, so don't pass a temporary. With no
// match the test is marked failed but runs on with an empty object, static so that the reference
// stays valid; `at` on that object then throws.
inline const Json& SnapshotNamed(const Json& result, const std::string& name) {
    for (const auto& snap : result.at("snapshots")) {
        if (snap.at("name") == name) return snap;
    }
    ADD_FAILURE() << "no snapshot " << name;
    static const Json kEmpty = Json::object();
    return kEmpty;
}

inline const Json& Drive(const Json& state, const std::string& id) {
    for (const auto& drive : state.at("drives")) {
        if (drive.at("id") == id) return drive;
    }
    ADD_FAILURE() << "no drive " << id;
    static const Json kEmpty = Json::object();
    return kEmpty;
}

// Only the start of the text counts, and case matters: "2a" matches "2a 00" but not "00 2a".
inline int CountOpcode(const Json& drive, const std::string& opcodeHex) {
    int n = 0;
    for (const auto& command : drive.at("trace")) {
        if (command.at("cdb").get<std::string>().rfind(opcodeHex, 0) == 0) ++n;
    }
    return n;
}

// A scratch folder for files a test writes; removed at the end.
class TempDir {
  public:
    TempDir() {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // There is a current test only while one runs, so a TempDir can't be a global.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized tests have names such as "StartedTogether/0"; the slash would make a
        // nested folder, and the destructor would remove just the inner one.
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() /
                ("kova-e2e-" + std::to_string(stamp) + "-" + name);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code, a failed removal doesn't throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy's destructor would delete the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string Write(const std::string& name, const std::string& text) const {
        const auto file = path_ / name;
        // The temporary stream closes at the end of this statement, so the text is flushed before
        // the path is returned. Binary mode keeps "\r\n" as given.
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
    std::string Path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace kova::simrun::test
