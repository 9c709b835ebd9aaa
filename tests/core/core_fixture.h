// Shared pieces of the dialog-core tests: a scratch folder for the settings file, INI text
// helpers and the small lines the tests stand on.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/utf.h"
#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"
#include "settings/ini_file.h"

namespace kova::test {

inline std::u16string U(std::string_view text) {
    return Utf8ToUtf16(text);
}
inline std::string N(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

// A folder of its own per test, removed afterwards. The executable path lies inside it, so
// the settings file is <dir>/KOVA.ini.
class ScratchDir {
  public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("kova_core_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::u16string ModulePath() const { return U((dir_ / "KOVA.exe").string()); }
    std::filesystem::path IniPath() const { return dir_ / "KOVA.ini"; }
    void WriteIni(const std::string& systemKeys) const {
        std::ofstream(IniPath()) << "[System]\n" << systemKeys;
    }
    std::string ReadIni() const {
        std::ifstream in(IniPath());
        std::stringstream text;
        text << in.rdbuf();
        // Decoded as the program reads it (a file it creates is UTF-16LE with a byte-order mark).
        return N(DecodeIniText(Platform(), text.str()));
    }
    // Value of one key in the file, "" when missing.
    std::string IniValue(const std::string& key) const {
        std::istringstream in(ReadIni());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        return {};
    }

  private:
    std::filesystem::path dir_;
};

inline HeadlessApp::Options AppOptions(const ScratchDir& dir, int scanDelay = 5,
                                       Language language = Language::English) {
    HeadlessApp::Options options;
    options.ModulePath = dir.ModulePath();
    options.ScanDelay = scanDelay;
    options.Lang = language;
    return options;
}

// Settings that write every group, counting serial numbers from 1.
inline const char* kAllGroupsOn =
    "WriteInfo=1\nVID=ABCD\nPID=12EF\nManufacturer=ACME\nProduct=Stick\nVer=2.10\n"
    "WriteSN=1\nSerialType=1\nSerialNumber=SN\nStartSN=0000000000000001\n"
    "EndSN=00000000000000FF\nWriteLed=1\nIdle=1\nBlink=3\nWriteVolume=1\nVolume=KOVA\n";

// One host controller with a root hub of four ports and `hubs` external hubs of four
// ports on the first root ports.
inline sim::LineBuilder Station(int hubs = 0) {
    sim::LineBuilder builder;
    builder.HostController();
    for (int h = 1; h <= hubs; ++h) builder.Hub({1, static_cast<uint32_t>(h)}, 4);
    return builder;
}

inline size_t CountOpcode(const std::vector<sim::CommandRecord>& trace, uint8_t opcode) {
    size_t n = 0;
    for (const auto& record : trace) n += record.opcode() == opcode ? 1 : 0;
    return n;
}

}  // namespace kova::test
