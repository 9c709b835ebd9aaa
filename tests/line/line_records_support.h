// What the record tests of a line station share: a station started in a folder of its own,
// the record ids its CSV and the table hold.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "headless/headless_window.h"
#include "line/line_database.h"
#include "line/record_csv.h"
#include "line_test_db.h"
#include "platform/sim/sim_line.h"

namespace kova::line::test {

namespace fs = std::filesystem;

inline constexpr auto kCatchUp = std::chrono::seconds(30);

struct Folder {
    fs::path Path;
    Folder() {
        Path = fs::temp_directory_path() / UniqueName("kova_line_records");
        fs::create_directories(Path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
};

inline sim::LineSpec Drives(int count) {
    sim::LineBuilder builder;
    builder.HostController().Hub({1, 1}, 4);
    for (int i = 0; i < count; ++i) {
        builder.Device({1, 1, uint32_t(i + 1)},
                       sim::MakeDrive("r" + std::to_string(i), uint32_t(i + 1),
                                      std::u16string(1, char16_t(u'E' + i))));
    }
    return builder.Build();
}

// The same connection, to a port nothing listens on.
inline std::u16string Unreachable(std::u16string connection) {
    const size_t port = connection.find(u"Port=");
    if (port == std::u16string::npos) return u"";
    connection.replace(port, connection.find(u';', port) - port, u"Port=1");
    return connection;
}

// Fixed serials (allowed on this line): the drives are written whether the database
// answers or not.
inline std::string Ini(const std::u16string& connection, const std::string& station) {
    return "[System]\nWriteSN=1\nSerialType=0\nSerialNumber=FIX\n[Line]\nStation=" + station +
           "\nDatabase=" + Utf16ToUtf8(connection) + "\nAllowFixed=1\n";
}

// One start of a station in `folder`: plugs its drives in, runs once when asked, closes;
// returns the close's messages.
inline std::vector<std::u16string> Session(const fs::path& folder, const std::string& ini,
                                           int drives, bool run,
                                           const std::function<void()>& whileOpen = {}) {
    std::ofstream(folder / "KOVA.ini") << ini;
    sim::SimLine line(Drives(drives));
    HeadlessApp::Options options;
    options.ModulePath = (folder / "KOVA.exe").u16string();
    options.ScanDelay = 5;
    HeadlessApp app(line, options);
    line.SetDeviceChangeListener(app.DeviceChangeSink());
    EXPECT_TRUE(app.WaitIdle());
    if (run) {
        app.PressRun();
        EXPECT_TRUE(app.WaitIdle());
    }
    if (whileOpen) whileOpen();
    line.SetDeviceChangeListener(nullptr);
    app.Close();
    return app.MessageBoxes();
}

// The record ids the folder's CSV files hold.
inline std::multiset<std::string> CsvIds(const fs::path& folder) {
    std::multiset<std::string> ids;
    for (const DriveRecord& r : CsvRecordFile(folder / "KOVA.ini").ReadAll()) {
        ids.insert(Utf16ToUtf8(r.RecordId));
    }
    return ids;
}

inline std::multiset<std::string> TableIds(RawDb& raw, const std::string& station) {
    std::multiset<std::string> ids;
    for (const auto& row :
         raw.Rows(u"SELECT record_id FROM kova_records WHERE station = ?", {U(station)})) {
        ids.insert(row[0]);
    }
    return ids;
}

// Waits (generously) until the table holds what the CSV holds.
inline bool TableCatchesUp(RawDb& raw, const fs::path& folder, const std::string& station) {
    const auto deadline = std::chrono::steady_clock::now() + kCatchUp;
    while (std::chrono::steady_clock::now() < deadline) {
        if (TableIds(raw, station) == CsvIds(folder)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace kova::line::test
