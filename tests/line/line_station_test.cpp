// Stations on a line, against the real server: counting serial numbers come from one pool
// and never twice, whatever each station's own settings say; the pool shows on the form;
// a pool that runs out, a missing pool and an unreachable database refuse the serial with
// their own status and never fall back to the station's range; records land in the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "app/control_ids.h"
#include "controller/config_block.h"
#include "controller/vendor_commands.h"
#include "headless/headless_window.h"
#include "line/line_database.h"
#include "line/record_csv.h"
#include "line_test_db.h"
#include "platform/sim/sim_line.h"
#include "run/line_serials.h"
#include "settings/ini_file.h"

namespace kova::line::test {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path Path;
    Folder() {
        Path = fs::temp_directory_path() / UniqueName("kova_line_station");
        fs::create_directories(Path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
};

sim::LineSpec Drives(int count, const std::string& tag) {
    sim::LineBuilder builder;
    builder.HostController().Hub({1, 1}, 4).Hub({1, 2}, 4);
    for (int i = 0; i < count; ++i) {
        builder.Device({1, uint32_t(i / 4 + 1), uint32_t(i % 4 + 1)},
                       sim::MakeDrive(tag + std::to_string(i), uint32_t(i + 1),
                                      std::u16string(1, char16_t(u'E' + i))));
    }
    return builder.Build();
}

// One station: its own simulated line and folder, started with `ini`.
struct Station {
    Folder Dir;
    sim::SimLine Line;
    std::unique_ptr<HeadlessApp> App;

    Station(sim::LineSpec spec, const std::string& ini, Language language = Language::English,
            bool parallel = false, std::optional<std::chrono::milliseconds> nameFreeAfter = {})
        : Line(spec) {
        std::ofstream(Dir.Path / "KOVA.ini") << ini;
        HeadlessApp::Options options;
        options.ModulePath = (Dir.Path / "KOVA.exe").u16string();
        options.ScanDelay = 5;
        options.Lang = language;
        options.ParallelStation = parallel;
        options.StationNameFreeAfter = nameFreeAfter;
        Options = options;
        App = std::make_unique<HeadlessApp>(Line, options);
        Line.SetDeviceChangeListener(App->DeviceChangeSink());
        EXPECT_TRUE(App->WaitIdle());
    }
    // The program closed and started again on the same folder; `between` runs in between.
    void Restart(const std::function<void()>& between = {}) {
        Line.SetDeviceChangeListener(nullptr);
        App->Close();
        App.reset();
        if (between) between();
        App = std::make_unique<HeadlessApp>(Line, Options);
        Line.SetDeviceChangeListener(App->DeviceChangeSink());
        EXPECT_TRUE(App->WaitIdle());
    }
    HeadlessApp::Options Options;
    ~Station() {
        Line.SetDeviceChangeListener(nullptr);
        App->Close();
    }
    void Run() {
        App->PressRun();
        EXPECT_TRUE(App->WaitIdle());
    }
    std::vector<std::u16string> Statuses() {
        std::vector<std::u16string> out;
        for (const auto& row : App->Rows()) out.push_back(row.Status);
        return out;
    }
    // The serial each drive's controller holds now.
    std::vector<std::string> DriveSerials() const {
        std::vector<std::string> out;
        for (const auto& drive : Line.Snapshot().drives) out.push_back(drive.fields.serial);
        return out;
    }
    // The station's write records so far (the daily CSV).
    std::vector<DriveRecord> Writes() const {
        std::vector<DriveRecord> out;
        for (DriveRecord& r : CsvRecordFile(Dir.Path / "KOVA.ini").ReadAll()) {
            if (r.Action == u"write") out.push_back(std::move(r));
        }
        return out;
    }
    // Waits until the title holds `part` (the line thread shows what it finds in its time).
    bool TitleShows(const std::u16string& part) {
        for (int i = 0; i < 500; ++i) {
            if (App->Title().find(part) != std::u16string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The same for an edit's text.
    std::u16string WaitForText(int id, const std::u16string& text) {
        for (int i = 0; i < 500 && App->ControlText(id) != text; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return App->ControlText(id);
    }
};

// Where every case ends: each serial a drive was given is one a record of it states, and
// none is on two drives nor issued twice (unless the scheme writes one text on every drive
// by design).
void ExpectDrivesHoldWhatRecordsState(const std::vector<Station*>& stations,
                                      const std::vector<std::vector<std::string>>& before,
                                      bool oneTextForAll = false) {
    std::multiset<std::string> given;
    std::multiset<std::string> stated;
    for (size_t i = 0; i < stations.size(); ++i) {
        const std::vector<std::string> now = stations[i]->DriveSerials();
        for (size_t d = 0; d < now.size(); ++d) {
            if (now[d] != before[i][d]) given.insert(now[d]);
        }
        for (const DriveRecord& r : stations[i]->Writes()) {
            if (r.StatusCode == u"OK") stated.insert(Utf16ToUtf8(r.Serial));
        }
    }
    for (const std::string& serial : given) {
        EXPECT_EQ(stated.count(serial) != 0, true) << serial << " is stated by no record";
    }
    if (!oneTextForAll) {
        EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).size(), given.size())
            << "a serial is on two drives";
        EXPECT_EQ(std::set<std::string>(stated.begin(), stated.end()).size(), stated.size())
            << "a serial was issued twice";
    }
}

std::string LineIni(const std::u16string& connection, const std::string& pool,
                    const std::string& station, const std::string& system) {
    return "[System]\nWriteSN=1\n" + system + "[Line]\nStation=" + station +
           "\nDatabase=" + Utf16ToUtf8(connection) + "\nPool=" + pool + "\n";
}

TEST(LineStation, TwoStationsShareOnePoolAndNeverIssueTheSameSerial) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("pool");
    const std::u16string prefix = U("T" + pool.substr(pool.size() - 6));  // 7 units
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 0x100, 0x1FF, error)) << error.Message;

    // Both stations' own ranges overlap, and one runs backwards: the pool decides.
    const std::string nameA = UniqueName("ST-A");
    const std::string nameB = UniqueName("ST-B");
    Station a(Drives(8, "a"), LineIni(connection, pool, nameA,
                                      "SerialType=1\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n"));
    Station b(Drives(8, "b"), LineIni(connection, pool, nameB,
                                      "SerialType=1\nSerialNumber=KV\nStartSN=FF\nEndSN=1\n"));
    // The form shows the pool, read-only, and the title names it.
    for (int i = 0; i < 500 && a.App->ControlText(IDC_SERIAL_PREFIX).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(a.App->ControlText(IDC_SERIAL_PREFIX), prefix);
    EXPECT_EQ(a.App->ControlText(IDC_END_SN), u"00000000000001FF");
    EXPECT_FALSE(a.App->ControlState(IDC_START_SN).Enabled);
    EXPECT_NE(a.App->Title().find(U(pool)), std::u16string::npos);
    // Typing on the form cannot move the station out of the pool.
    a.App->TypeText(IDC_START_SN, u"0000000000000001");

    std::thread runA([&] { a.Run(); });
    std::thread runB([&] { b.Run(); });
    runA.join();
    runB.join();
    EXPECT_EQ(a.Statuses(), std::vector<std::u16string>(8, u"OK"));
    EXPECT_EQ(b.Statuses(), std::vector<std::u16string>(8, u"OK"));

    std::set<std::string> serials;
    for (Station* s : {&a, &b}) {
        for (const std::string& serial : s->DriveSerials()) {
            EXPECT_EQ(serial.substr(0, 7), Utf16ToUtf8(prefix));
            const uint64_t number = std::stoull(serial.substr(7), nullptr, 16);
            EXPECT_GE(number, 0x100u);
            EXPECT_LE(number, 0x1FFu);
            serials.insert(serial);
        }
    }
    EXPECT_EQ(serials.size(), 16u) << "a serial was issued twice";
    // Each station counts on through its block: the next number shows on its form.
    EXPECT_EQ(a.App->ControlText(IDC_SERIAL_PREFIX), prefix);
    const auto outside = db->CountClaimedOutsideReservations(U(pool), error);
    ASSERT_TRUE(outside) << error.Message;
    EXPECT_EQ(*outside, 0u);

    // The stations' own ranges are untouched in their files, and the numbers a station had
    // claimed ahead and never wrote go back at its close: the line holds what the drives do.
    a.App->Close();
    b.App->Close();
    RawDb raw(connection);
    for (const auto& [name, station] : {std::pair{nameA, &a}, std::pair{nameB, &b}}) {
        std::set<std::string> claimed;
        for (const auto& row :
             raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {U(name)})) {
            claimed.insert(row[0]);
        }
        const auto onDrives = station->DriveSerials();
        EXPECT_EQ(claimed, std::set<std::string>(onDrives.begin(), onDrives.end())) << name;
    }
    std::ifstream in(a.Dir.Path / "KOVA.ini", std::ios::binary);
    const std::string ini((std::istreambuf_iterator<char>(in)), {});
    const std::u16string text = DecodeIniText(Platform(), ini);
    EXPECT_NE(text.find(u"StartSN=0000000000000001"), std::u16string::npos);
}

TEST(LineStation, RefusalsHaveTheirOwnStatusAndNeverFallBackToTheStationsRange) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string small = UniqueName("small");
    // Pools and serials stay in the database between runs: a prefix of this run's own.
    const std::u16string prefix = U("S" + small.substr(small.size() - 8));
    ASSERT_TRUE(db->CreatePool(U(small), prefix, -1, 0x12, 0x10, error)) << error.Message;
    // Nothing listens on this port.
    std::u16string unreachable = connection;
    const size_t port = unreachable.find(u"Port=");
    ASSERT_NE(port, std::u16string::npos);
    unreachable.replace(port, unreachable.find(u';', port) - port, u"Port=1");
    // Over the key's 1023 characters: cut short it would still reach the server.
    std::u16string tooLong = connection;
    if (tooLong.back() != u';') tooLong += u';';
    while (tooLong.size() <= 1023) tooLong += u"Uid=kova;";

    struct Case {
        const char* Name;
        std::u16string Connection;
        std::string Pool;
        Language Lang;
        std::vector<std::u16string> Expect;
    } cases[] = {
        {"a pool of three counted down, five drives",
         connection,
         small,
         Language::English,
         {u"OK", u"OK", u"OK", u"Serial number has been used up!",
          u"Serial number has been used up!"}},
        {"no such pool", connection, "no_such_pool", Language::English,
         std::vector<std::u16string>(5, u"Serial pool not found!")},
        {"no such pool, Chinese", connection, "no_such_pool", Language::Chinese,
         std::vector<std::u16string>(5, u"找不到序列号池！")},
        {"database unreachable", unreachable, small, Language::English,
         std::vector<std::u16string>(5, u"Line database cannot be reached!")},
        {"database unreachable, Chinese", unreachable, small, Language::Chinese,
         std::vector<std::u16string>(5, u"无法连接生产线数据库！")},
        {"database setting over its limit", tooLong, small, Language::English,
         std::vector<std::u16string>(5, u"Line database setting is too long!")},
        {"database setting over its limit, Chinese", tooLong, small, Language::Chinese,
         std::vector<std::u16string>(5, u"生产线数据库设置过长！")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Station station(Drives(5, "r"),
                        LineIni(c.Connection, c.Pool, "ST-R",
                                "SerialType=2\nSerialNumber=KV\nStartSN=FF\nEndSN=1\n"),
                        c.Lang);
        station.Run();
        EXPECT_EQ(station.Statuses(), c.Expect);
        for (const std::string& serial : station.DriveSerials()) {
            EXPECT_NE(serial.substr(0, 2), "KV") << "the station counted on its own";
        }
    }

    // Fixed, where allowed, needs no database: it still writes while the database is away.
    Station fixed(
        Drives(2, "f"),
        LineIni(unreachable, small, "ST-F", "SerialType=0\nSerialNumber=FIX\n") + "AllowFixed=1\n");
    fixed.Run();
    EXPECT_EQ(fixed.Statuses(), std::vector<std::u16string>(2, u"OK"));
}

TEST(LineStation, ARunOnAFrozenServerEndsAndTheCloseToo) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("frozen");
    const std::u16string prefix = U("F" + pool.substr(pool.size() - 8));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 1, 0xFFFF, error)) << error.Message;
    db.reset();

    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* What;
        std::string System;
        bool FrozenBeforeStart;
    } cases[] = {
        // Auto claims each draw on the line: nothing is ready ahead.
        {"Auto, frozen after the start", "SerialType=3\nSerialNumber=AU\n", false},
        {"Ascending, frozen before the start", "SerialType=1\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::optional<test::FrozenServer> frozen;
        if (c.FrozenBeforeStart) frozen.emplace();
        auto station = std::make_unique<Station>(
            Drives(4, "z"), LineIni(connection, pool, UniqueName("ST-Z"), c.System));
        if (!c.FrozenBeforeStart) frozen.emplace();
        const auto start = Clock::now();
        station->Run();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(station->Statuses(),
                  std::vector<std::u16string>(4, u"Line database cannot be reached!"));
        const auto close = Clock::now();
        station.reset();
        EXPECT_LT(Clock::now() - close, std::chrono::seconds(15));
    }
}

TEST(LineStation, ASettingThatCouldCarryAPasswordIsRefusedBeforeAnyDrive) {
    KOVA_REQUIRE_LINE_DB(connection);
    std::u16string withPassword = connection;
    if (withPassword.back() != u';') withPassword += u';';
    withPassword += u"pqopt={password=hunter2};";
    struct Case {
        Language Lang;
        std::string System;
        std::u16string Expect;
        std::string LineKeys = {};
        std::u16string Prefix = {};  // the prefix edit: what the scheme writes, if anything
    } cases[] = {
        {Language::English, "SerialType=1\n",
         u"Database setting refused: keep the password in the ODBC data source or pgpass file!"},
        {Language::Chinese, "SerialType=3\n",
         u"数据库连接串被拒绝：密码应放在 ODBC 数据源或 pgpass 文件中！"},
        // Fixed, where allowed, needs no database: it still writes, and the form shows the
        // text it writes.
        {Language::English, "SerialType=0\nSerialNumber=FIX\n", u"OK", "AllowFixed=1\n", u"FIX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.Expect));
        Station station(Drives(3, "p"),
                        LineIni(withPassword, "any", UniqueName("ST-P"), c.System) + c.LineKeys,
                        c.Lang);
        // Shown at the start, before any drive is written: in the title, and the pool's
        // edits empty and closed where the scheme would draw from the line.
        const std::u16string refusal =
            c.Lang == Language::Chinese ? cases[1].Expect : cases[0].Expect;
        EXPECT_NE(station.App->Title().find(refusal), std::u16string::npos);
        EXPECT_EQ(station.App->ControlText(IDC_SERIAL_PREFIX), c.Prefix);
        EXPECT_EQ(station.App->ControlState(IDC_START_SN).Enabled, !c.Prefix.empty());
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, c.Expect));
    }
}

TEST(LineStation, APoolDeletedUnderARunningStationStopsItsDrawsUntilMadeAgain) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("gone");
    const std::u16string prefix = U("G" + pool.substr(pool.size() - 8));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 1, 0xFFFF, error)) << error.Message;
    const std::string name = UniqueName("ST-G");
    Station station(Drives(4, "g"), LineIni(connection, pool, name, "SerialType=1\n"));
    station.Run();
    ASSERT_EQ(station.Statuses(), std::vector<std::u16string>(4, u"OK"));

    ASSERT_TRUE(db->DeletePool(U(pool), error)) << error.Message;
    // The station finds out at its next top-up of numbers claimed ahead, and the form says
    // so: the pool's prefix goes from the edit.
    for (int i = 0; i < 500 && !station.App->ControlText(IDC_SERIAL_PREFIX).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(station.App->ControlText(IDC_SERIAL_PREFIX).empty());
    station.Run();
    EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(4, u"Serial pool not found!"));
    // What it had claimed ahead went back: the line holds only the four written serials.
    RawDb raw(connection);
    EXPECT_EQ(raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {U(name)}).size(), 4u);

    // Made again under the name: within a couple of seconds the form shows it by itself,
    // and the next Run writes its numbers from the first. The second time the pool goes
    // and comes back at once, while the station holds numbers claimed ahead of the first.
    for (const uint64_t first : {0x20000, 0x30000}) {
        SCOPED_TRACE(first);
        if (first == 0x30000) {
            ASSERT_TRUE(db->DeletePool(U(pool), error)) << error.Message;
        }
        ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, first, first + 0xFFFF, error))
            << error.Message;
        const auto made = std::chrono::steady_clock::now();
        const std::u16string shown = ComposeSerial(u"", first);
        for (int i = 0; i < 500 && station.App->ControlText(IDC_START_SN) != shown; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(station.App->ControlText(IDC_START_SN), shown);
        EXPECT_LT(std::chrono::steady_clock::now() - made, std::chrono::milliseconds(2500));
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(4, u"OK"));
        std::vector<std::string> expected;
        for (uint64_t i = 0; i < 4; ++i)
            expected.push_back(Utf16ToUtf8(ComposeSerial(prefix, first + i)));
        std::vector<std::string> written = station.DriveSerials();
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, expected);
    }
}

TEST(LineStation, AutoSerialsAreClaimedAndRecordsReachTheTable) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string station = UniqueName("ST-AUTO");
    {
        Station s(Drives(4, "x"),
                  LineIni(connection, "", station, "SerialType=3\nSerialNumber=AU\n"),
                  Language::English,
                  /*parallel=*/true);
        s.Run();
        EXPECT_EQ(s.Statuses(), std::vector<std::u16string>(4, u"OK"));
        RawDb raw(connection);
        const auto claimed =
            raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {U(station)});
        std::set<std::string> onLine;
        for (const auto& row : claimed) onLine.insert(row[0]);
        for (const std::string& serial : s.DriveSerials()) {
            EXPECT_EQ(onLine.count(serial), 1u) << serial << " was not claimed";
        }
    }
    // The close stored every record: four attaches and four writes.
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    std::vector<DriveRecord> records;
    RecordWindow window;
    window.FromMs = 0;
    window.ToMs = INT64_MAX;
    window.Station = U(station);
    ASSERT_TRUE(db->ExportRecords(
        window,
        [&](const DriveRecord& r, uint64_t) {
            records.push_back(r);
            return true;
        },
        error))
        << error.Message;
    ASSERT_EQ(records.size(), 8u);
    size_t writes = 0;
    for (const DriveRecord& r : records) {
        if (r.Action != u"write") continue;
        ++writes;
        EXPECT_EQ(r.StatusCode, u"OK");
        EXPECT_EQ(r.Serial.substr(0, 2), u"AU");
    }
    EXPECT_EQ(writes, 4u);
}

TEST(LineStation, EachSchemeWritesOnlyWhatTheLinePromisesAndTheFormShowsIt) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string up = UniqueName("up");
    const std::string down = UniqueName("down");
    const std::u16string upPrefix = U("U" + up.substr(up.size() - 6));
    const std::u16string downPrefix = U("D" + down.substr(down.size() - 6));
    ASSERT_TRUE(db->CreatePool(U(up), upPrefix, 1, 0x10, 0xFFFF, error)) << error.Message;
    ASSERT_TRUE(db->CreatePool(U(down), downPrefix, -1, 0xFFFF, 0x10, error)) << error.Message;

    const std::u16string fixedRefused = u"Fixed serial number not allowed on the line!";
    const std::u16string invalid = u"A setting cannot be used!";
    struct Case {
        const char* What;
        int Scheme;
        std::string Pool;
        std::string LineKeys;       // beyond Database and Pool
        std::u16string Row;         // every row's status
        std::u16string Code;        // every write record's status code
        std::u16string Written;     // what every drive holds from (a prefix); empty: nothing
        std::u16string FormPrefix;  // the prefix edit
        bool FormEnabled;           // the serial edits open (the station's own values)
        std::u16string Title;       // the title holds this
    } cases[] = {
        {"Fixed on the line", 0, up, "", fixedRefused, u"SN_FIXED_REFUSED", u"", u"KV", true,
         fixedRefused},
        // Only 1 allows it: a value the key does not take is no permission.
        {"Fixed, AllowFixed=2", 0, up, "AllowFixed=2\n", fixedRefused, u"SN_FIXED_REFUSED", u"",
         u"KV", true, fixedRefused},
        {"Fixed allowed", 0, up, "AllowFixed=1\n", u"OK", u"OK", u"KV00000000000000", u"KV", true,
         u""},
        {"Ascending, ascending pool", 1, up, "", u"OK", u"OK", upPrefix, upPrefix, false,
         u"Serial pool: " + U(up)},
        {"Reduced, ascending pool", 2, up, "", invalid, u"SETTING_INVALID", u"", upPrefix, false,
         u"Pool " + U(up) + u" counts up: choose Ascending"},
        {"Ascending, descending pool", 1, down, "", invalid, u"SETTING_INVALID", u"", downPrefix,
         false, u"Pool " + U(down) + u" counts down: choose Reduced"},
        {"Reduced, descending pool", 2, down, "", u"OK", u"OK", downPrefix, downPrefix, false,
         u"Serial pool: " + U(down)},
        // Auto is claimed on the line; its text comes from the station's own prefix.
        {"Auto", 3, up, "", u"OK", u"OK", u"KV", u"KV", true, u""},
        {"Not set", 4, up, "", u"OK", u"OK", u"                ", u"KV", true, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string name = UniqueName("ST-S");
        Station station(Drives(3, "s"), LineIni(connection, c.Pool, name,
                                                "SerialType=" + std::to_string(c.Scheme) +
                                                    "\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n") +
                                            c.LineKeys);
        const std::vector<std::string> before = station.DriveSerials();
        EXPECT_TRUE(station.TitleShows(c.Title)) << Utf16ToUtf8(station.App->Title());
        if (c.FormEnabled) {
            // Not the pool's values greyed while another text is written.
            EXPECT_EQ(station.App->Title().find(u"Serial pool"), std::u16string::npos);
        }
        EXPECT_EQ(station.WaitForText(IDC_SERIAL_PREFIX, c.FormPrefix), c.FormPrefix);
        EXPECT_EQ(station.App->ControlState(IDC_SERIAL_PREFIX).Enabled, c.FormEnabled);
        EXPECT_EQ(station.App->ControlState(IDC_START_SN).Enabled, c.FormEnabled);
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, c.Row));
        const std::vector<DriveRecord> writes = station.Writes();
        ASSERT_EQ(writes.size(), 3u);
        for (const DriveRecord& r : writes) EXPECT_EQ(r.StatusCode, c.Code);
        const std::vector<std::string> after = station.DriveSerials();
        for (size_t d = 0; d < after.size(); ++d) {
            if (c.Written.empty()) {
                EXPECT_EQ(after[d], before[d]) << "a refused draw wrote the drive";
            } else {
                EXPECT_EQ(after[d].rfind(Utf16ToUtf8(c.Written), 0), 0u) << after[d];
            }
        }
        if (c.Scheme == 3) {
            RawDb raw(connection);
            EXPECT_EQ(
                raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ? AND pool_id IS NULL",
                         {U(name)})
                    .size(),
                3u);
        }
        ExpectDrivesHoldWhatRecordsState({&station}, {before}, c.Scheme == 0 || c.Scheme == 4);
    }
}

TEST(LineStation, ChoosingAnotherSchemeShowsItsOwnSourceAndNeverTakesThePoolsValues) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("switch");
    const std::u16string prefix = U("W" + pool.substr(pool.size() - 6));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 1, 0xFFFF, error)) << error.Message;
    std::vector<std::string> before;
    {
        Station station(Drives(2, "w"),
                        LineIni(connection, pool, UniqueName("ST-W"),
                                "SerialType=1\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n"));
        before = station.DriveSerials();
        ASSERT_EQ(station.WaitForText(IDC_SERIAL_PREFIX, prefix), prefix);
        // Auto chosen: the pull must not take the pool's values shown in the edits for the
        // station's own; the edits show the station's prefix, open, and Auto writes from it.
        station.App->Choose(IDC_SERIAL_TYPE, 3);
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(2, u"OK"));
        EXPECT_EQ(station.App->ControlText(IDC_SERIAL_PREFIX), u"KV");
        EXPECT_TRUE(station.App->ControlState(IDC_SERIAL_PREFIX).Enabled);
        EXPECT_EQ(station.App->Title().find(u"Serial pool"), std::u16string::npos);
        for (const std::string& serial : station.DriveSerials()) {
            EXPECT_EQ(serial.substr(0, 2), "KV") << serial;
        }
        ExpectDrivesHoldWhatRecordsState({&station}, {before});
        // And back: the pool again, closed.
        station.App->Choose(IDC_SERIAL_TYPE, 1);
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(2, u"OK"));
        EXPECT_EQ(station.App->ControlText(IDC_SERIAL_PREFIX), prefix);
        EXPECT_FALSE(station.App->ControlState(IDC_SERIAL_PREFIX).Enabled);
        for (const std::string& serial : station.DriveSerials()) {
            EXPECT_EQ(serial.substr(0, prefix.size()), Utf16ToUtf8(prefix)) << serial;
        }
        ExpectDrivesHoldWhatRecordsState({&station}, {before});
        station.App->Close();
        // The station's own keys are as they were: the pool's prefix never went into them.
        std::ifstream in(station.Dir.Path / "KOVA.ini", std::ios::binary);
        const std::string ini((std::istreambuf_iterator<char>(in)), {});
        const std::u16string text = DecodeIniText(Platform(), ini);
        const size_t at = text.find(u"SerialNumber=");
        ASSERT_NE(at, std::u16string::npos);
        EXPECT_EQ(text.substr(at, text.find_first_of(u"\r\n", at) - at), u"SerialNumber=KV");
    }
}

TEST(LineStation, OneNameIsOneRunningStation) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("names");
    const std::u16string prefix = U("N" + pool.substr(pool.size() - 8));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 1, 0xFFFF, error)) << error.Message;
    const std::u16string computer = Platform().ComputerName();
    const std::string name = UniqueName("LINE-A");
    const std::string ascending = "SerialType=1\n";

    auto first =
        std::make_unique<Station>(Drives(2, "a"), LineIni(connection, pool, name, ascending));
    ASSERT_TRUE(first->TitleShows(u"Serial pool: " + U(pool)));
    std::vector<Station*> all{first.get()};
    std::vector<std::vector<std::string>> before{first->DriveSerials()};
    first->Run();
    EXPECT_EQ(first->Statuses(), std::vector<std::u16string>(2, u"OK"));

    // A second station under the name is refused whatever it writes, and says who has it.
    const std::u16string held = u"Station name " + U(name) + u" is in use by computer " +
                                (computer.empty() ? u"-" : computer);
    struct Case {
        const char* What;
        std::string System;
    } cases[] = {
        {"Ascending", ascending},
        {"Fixed allowed", "SerialType=0\nSerialNumber=FX\n"},
    };
    std::vector<std::unique_ptr<Station>> refused;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        refused.push_back(std::make_unique<Station>(
            Drives(2, "b"), LineIni(connection, pool, name, c.System) + "AllowFixed=1\n"));
        Station& second = *refused.back();
        all.push_back(&second);
        before.push_back(second.DriveSerials());
        EXPECT_TRUE(second.TitleShows(held)) << Utf16ToUtf8(second.App->Title());
        second.Run();
        EXPECT_EQ(second.Statuses(),
                  std::vector<std::u16string>(2, u"Station name in use on the line!"));
        for (const DriveRecord& r : second.Writes()) EXPECT_EQ(r.StatusCode, u"STATION_NAME_TAKEN");
        EXPECT_EQ(second.DriveSerials(), before.back()) << "a refused station wrote a drive";
    }
    ExpectDrivesHoldWhatRecordsState(all, before);
    refused.clear();  // their closes free nothing of the first station's

    // A clean close frees the name at once.
    first.reset();
    all.clear();
    before.clear();
    {
        Station next(Drives(2, "c"), LineIni(connection, pool, name, ascending));
        const std::vector<std::string> was = next.DriveSerials();
        next.Run();
        EXPECT_EQ(next.Statuses(), std::vector<std::u16string>(2, u"OK"));
        ExpectDrivesHoldWhatRecordsState({&next}, {was});
    }

    // A station killed and started again on its own folder takes its name back at once: the
    // folder lock lets one KOVA use the folder, so the row its crash left (last seen just
    // now, 30 s from being free) is its own. The row stands for the crash here: the close
    // removed it, and it is put back as the kill would have left it.
    RawDb raw(connection);
    {
        Station again(Drives(2, "k"), LineIni(connection, pool, name, ascending));
        const std::u16string holder = u"SELECT computer, session FROM kova_stations WHERE name = ?";
        auto rows = raw.Rows(holder, {U(name)});
        for (int i = 0; i < 500 && rows.empty(); ++i) {  // the line thread claims in its time
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rows = raw.Rows(holder, {U(name)});
        }
        ASSERT_EQ(rows.size(), 1u);
        const std::string session = rows[0][1];
        again.Restart([&] {
            ASSERT_EQ(raw.Rows(u"INSERT INTO kova_stations (name, computer, session)"
                               u" VALUES (?, ?, ?) RETURNING name",
                               {U(name), U(rows[0][0]), U(session)})
                          .size(),
                      1u);
        });
        const std::vector<std::string> was = again.DriveSerials();
        again.Run();
        EXPECT_EQ(again.Statuses(), std::vector<std::u16string>(2, u"OK"));
        EXPECT_EQ(raw.Rows(u"SELECT session FROM kova_stations WHERE name = ?", {U(name)}).at(0)[0],
                  session);
        ExpectDrivesHoldWhatRecordsState({&again}, {was});
    }

    // A station that died holds its name until it has not been seen for the bound: its row
    // stands for it here, last seen just now, by another computer.
    const std::string dead = UniqueName("LINE-B");
    ASSERT_EQ(raw.Rows(u"INSERT INTO kova_stations (name, computer, session)"
                       u" VALUES (?, 'PC-7', 'crashed') RETURNING name",
                       {U(dead)})
                  .size(),
              1u);
    const auto bound = std::chrono::milliseconds(1500);
    Station late(Drives(2, "d"), LineIni(connection, pool, dead, ascending), Language::Chinese,
                 false, bound);
    const std::vector<std::string> was = late.DriveSerials();
    EXPECT_TRUE(late.TitleShows(u"站名 " + U(dead) + u" 已被计算机 PC-7 使用"))
        << Utf16ToUtf8(late.App->Title());
    late.Run();
    EXPECT_EQ(late.Statuses(),
              std::vector<std::u16string>(2, u"站名已被生产线上另一台计算机使用！"));
    // Under a name not its own it reserves nothing of the pool.
    EXPECT_TRUE(raw.Rows(u"SELECT id FROM kova_reservations WHERE station = ?", {U(dead)}).empty());
    // Past the bound the station's own claim takes the name over, and it draws.
    std::this_thread::sleep_for(bound);
    for (int i = 0; i < 300 && late.App->Title().find(u"PC-7") != std::u16string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(late.App->Title().find(u"PC-7"), std::u16string::npos);
    late.Run();
    EXPECT_EQ(late.Statuses(), std::vector<std::u16string>(2, u"成功"));
    EXPECT_EQ(
        raw.Rows(u"SELECT computer FROM kova_stations WHERE name = ? AND session <> 'crashed'",
                 {U(dead)})
            .size(),
        1u);

    // The name taken while the station was away (its row another's now, seen later than the
    // bound allows): the next claim finds out, and the station stops drawing.
    ASSERT_EQ(raw.Rows(u"UPDATE kova_stations SET computer = 'PC-9', session = 'other',"
                       u" seen_utc = now() + interval '1 hour' WHERE name = ? RETURNING name",
                       {U(dead)})
                  .size(),
              1u);
    EXPECT_TRUE(late.TitleShows(u"PC-9")) << Utf16ToUtf8(late.App->Title());
    late.Run();
    EXPECT_EQ(late.Statuses(),
              std::vector<std::u16string>(2, u"站名已被生产线上另一台计算机使用！"));
    ExpectDrivesHoldWhatRecordsState({&late}, {was});
}

TEST(LineStation, TheLinesReasonReachesTheRecordAndTheWindow) {
    KOVA_REQUIRE_LINE_DB(connection);
    std::u16string down = connection;
    const size_t port = down.find(u"Port=");
    ASSERT_NE(port, std::u16string::npos);
    down.replace(port, down.find(u';', port) - port, u"Port=1");
    struct Case {
        const char* What;
        std::u16string Connection;
        Language Lang;
        std::u16string NotReached;  // the pool's prefix edit
        std::string Reason;         // in the records' detail and the title
    } cases[] = {
        {"a data source that does not exist", u"DSN=lien", Language::English,
         u"line database not reached", "[IM002]"},
        {"the server down at start", down, Language::Chinese, u"未连接生产线数据库", "["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Station station(Drives(2, "l"),
                        LineIni(c.Connection, "any", UniqueName("ST-L"), "SerialType=1\n"), c.Lang);
        const std::vector<std::string> before = station.DriveSerials();
        EXPECT_TRUE(station.TitleShows(U(c.Reason))) << Utf16ToUtf8(station.App->Title());
        EXPECT_EQ(station.App->ControlText(IDC_SERIAL_PREFIX), c.NotReached);
        station.Run();
        const std::vector<DriveRecord> writes = station.Writes();
        ASSERT_EQ(writes.size(), 2u);
        for (const DriveRecord& r : writes) {
            EXPECT_EQ(r.StatusCode, u"SN_NO_LINE");
            EXPECT_NE(Utf16ToUtf8(r.Detail).find(c.Reason), std::string::npos)
                << Utf16ToUtf8(r.Detail);
        }
        ExpectDrivesHoldWhatRecordsState({&station}, {before});
    }
}

// ---- serial texts a drive cannot hold --------------------------------------------------------

// Drives that each hold a serial of their own before the run, "OLD<tag><n>".
sim::LineSpec DistinctDrives(int count, const std::string& tag) {
    sim::LineBuilder builder;
    builder.HostController().Hub({1, 1}, 4).Hub({1, 2}, 4);
    for (int i = 0; i < count; ++i) {
        sim::ConfigFields fields;
        fields.serial = "OLD" + tag + std::to_string(i);
        builder.Device({1, uint32_t(i / 4 + 1), uint32_t(i % 4 + 1)},
                       sim::MakeDrive(tag + std::to_string(i), uint32_t(i + 1),
                                      std::u16string(1, char16_t(u'E' + i)), fields));
    }
    return builder.Build();
}

std::string HexOfBytes(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// The station's write records, from its CSV.
std::vector<DriveRecord> CsvWrites(const Station& station) {
    std::vector<DriveRecord> writes;
    for (DriveRecord& r : CsvRecordFile(station.Dir.Path / "KOVA.ini").ReadAll()) {
        if (r.Action == u"write") writes.push_back(std::move(r));
    }
    return writes;
}

// Every drive holds either the serial it had or one that an OK record states, as text and
// as bytes; a record's serial_hex is the block's bytes; and no two drives hold one serial.
void ExpectDrivesHoldWhatTheirRecordsSay(const Station& station,
                                         const std::vector<DriveRecord>& writes) {
    std::map<std::string, const DriveRecord*> stated;  // serial_hex -> its OK record
    for (const DriveRecord& r : writes) {
        if (r.StatusCode == u"OK" && !r.SerialHex.empty()) stated[Utf16ToUtf8(r.SerialHex)] = &r;
    }
    std::set<std::string> held;
    for (const auto& drive : station.Line.Snapshot().drives) {
        const std::string hex =
            HexOfBytes(drive.config.data() + kSerialTextOffset, kSerialTextLength);
        EXPECT_TRUE(held.insert(hex).second) << drive.id << " holds another drive's serial";
        if (drive.fields.serial == "OLD" + drive.id) continue;  // not written
        const auto it = stated.find(hex);
        ASSERT_NE(it, stated.end()) << drive.id << " holds " << hex << ", no record says so";
        EXPECT_EQ(U(drive.fields.serial), it->second->Serial) << drive.id;
    }
}

// A pool no drive can hold the texts of, made by hand in SQL as create now refuses it (or by
// an older version), is refused before any drive is touched and before a number is claimed,
// with verify on and off.
TEST(LineStation, APoolADriveCannotHoldIsRefusedBeforeANumberIsClaimed) {
    KOVA_REQUIRE_LINE_DB(connection);
    RawDb raw(connection);
    struct Case {
        const char* What;
        std::u16string Prefix;
        std::string First, Last;
        bool Verify;
        Language Lang;
        std::u16string Expect;
    };
    const std::u16string tag = U(UniqueName("").substr(1, 6));
    const std::u16string kInvalid = u"Serial number cannot be written as set!";
    const Case cases[] = {
        {"Han prefix", u"序列" + tag, "16", "32", false, Language::English, kInvalid},
        {"Han prefix, verify on", u"序列" + tag, "48", "64", true, Language::English, kInvalid},
        {"Cyrillic prefix, Chinese", u"Серия" + tag, "16", "32", false, Language::Chinese,
         u"序列号无法按设置写入！"},
        {"a space", u"K V" + tag, "16", "32", true, Language::English, kInvalid},
        {"15 characters, range of 2 digits", u"ABCDEFGHI" + tag, "16", "32", false,
         Language::English, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::u16string pool = U(UniqueName("hand"));
        ASSERT_TRUE(
            raw.Run(u"INSERT INTO kova_pools (name, prefix, direction, first_number,"
                    u" last_number, next_number) VALUES (?, ?, 1, CAST(? AS numeric),"
                    u" CAST(? AS numeric), CAST(? AS numeric))",
                    {pool, c.Prefix, U(c.First), U(c.Last), U(c.First)}));
        const std::string name = UniqueName("ST-H");
        std::string ini = LineIni(connection, Utf16ToUtf8(pool), name, "SerialType=1\n");
        if (c.Verify) ini += "[Station]\nVerify=1\n";
        Station station(DistinctDrives(3, "h"), ini, c.Lang);
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, c.Expect));
        for (const auto& drive : station.Line.Snapshot().drives) {
            EXPECT_EQ(drive.fields.serial, "OLD" + drive.id) << "the drive was written";
        }
        // Looked at before the close, which would give back a block reserved.
        EXPECT_TRUE(raw.Rows(u"SELECT r.count FROM kova_reservations r JOIN kova_pools p ON"
                             u" p.id = r.pool_id WHERE p.name = ?",
                             {pool})
                        .empty())
            << "a number was reserved";
        station.App->Close();
        EXPECT_TRUE(
            raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {U(name)}).empty())
            << "a number was claimed";
        const std::vector<DriveRecord> writes = CsvWrites(station);
        ASSERT_EQ(writes.size(), 3u);
        for (const DriveRecord& r : writes) {
            EXPECT_EQ(r.StatusCode, u"SN_TEXT_INVALID");
            EXPECT_TRUE(r.Serial.empty());
            EXPECT_TRUE(r.SerialHex.empty());
        }
        ExpectDrivesHoldWhatTheirRecordsSay(station, writes);
    }
}

// A list pool holding a text no drive can hold (put there by hand): refused when its number
// comes up, and nothing is written.
TEST(LineStation, AListTextADriveCannotHoldIsRefused) {
    KOVA_REQUIRE_LINE_DB(connection);
    RawDb raw(connection);
    const std::u16string pool = U(UniqueName("handlist"));
    const std::u16string text = u"序列" + U(UniqueName("").substr(1, 8));
    ASSERT_TRUE(
        raw.Run(u"INSERT INTO kova_pools (name, prefix, direction, first_number,"
                u" last_number, next_number, kind) VALUES (?, '', 1, 0, 0, 0, 'list')",
                {pool}));
    ASSERT_TRUE(
        raw.Run(u"INSERT INTO kova_pool_texts (pool_id, position, serial) SELECT id, 0, ?"
                u" FROM kova_pools WHERE name = ?",
                {text, pool}));
    Station station(DistinctDrives(2, "l"),
                    LineIni(connection, Utf16ToUtf8(pool), UniqueName("ST-L"), "SerialType=1\n"));
    station.Run();
    EXPECT_EQ(station.Statuses(),
              std::vector<std::u16string>(2, u"Serial number cannot be written as set!"));
    station.App->Close();
    ExpectDrivesHoldWhatTheirRecordsSay(station, CsvWrites(station));
}

// What a drive holds is what its record says, in the CSV and in the table, byte for byte:
// a line pool's texts, and Auto behind a multi-byte prefix of the station's own (the
// simulated code page is UTF-8: "序列" is six bytes, and the digits fill the other ten).
TEST(LineStation, TheRecordKeepsTheBytesTheDriveHolds) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("bytes");
    const std::u16string prefix = U("B" + pool.substr(pool.size() - 6));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 0x10, 0xFF, error)) << error.Message;
    struct Case {
        const char* What;
        std::string Pool, System;
        std::u16string Lead;  // what every serial starts with
    };
    const Case cases[] = {
        {"a line pool", pool, "SerialType=1\n", prefix},
        {"Auto behind a multi-byte prefix", "", "SerialType=3\nSerialNumber=序列\n", u"序列"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string name = UniqueName("ST-Y");
        Station station(DistinctDrives(4, "y"),
                        LineIni(connection, c.Pool, name, c.System) + "[Station]\nVerify=1\n");
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(4, u"OK"));
        station.App->Close();
        const std::vector<DriveRecord> writes = CsvWrites(station);
        ASSERT_EQ(writes.size(), 4u);
        for (const DriveRecord& r : writes) {
            EXPECT_EQ(r.Serial.substr(0, c.Lead.size()), c.Lead);
            EXPECT_EQ(Utf16ToUtf8(r.Serial).size(), 16u) << "the digits fill the 16 bytes";
        }
        ExpectDrivesHoldWhatTheirRecordsSay(station, writes);

        // The table has the same bytes, from the CSV outbox.
        std::map<std::u16string, std::u16string> inTable;
        RecordWindow window;
        window.FromMs = 0;
        window.ToMs = INT64_MAX;
        window.Station = U(name);
        ASSERT_TRUE(db->ExportRecords(
            window,
            [&](const DriveRecord& r, uint64_t) {
                if (r.Action == u"write") inTable[r.RecordId] = r.SerialHex;
                return true;
            },
            error))
            << error.Message;
        ASSERT_EQ(inTable.size(), 4u);
        for (const DriveRecord& r : writes) {
            EXPECT_EQ(r.SerialHex.size(), 32u);
            EXPECT_EQ(inTable[r.RecordId], r.SerialHex);
        }
    }

    // A drive that takes the serial's write and keeps its old bytes: verify compares it with
    // the record and fails it; no OK record claims what it does not hold.
    Station station(
        DistinctDrives(2, "v"),
        LineIni(connection, pool, UniqueName("ST-V"), "SerialType=1\n") + "[Station]\nVerify=1\n");
    ASSERT_TRUE(station.Line.AddFault("v1", {kOpWritePages, 0, sim::FaultAction::Ignore, 0}));
    station.Run();
    EXPECT_EQ(station.Statuses(), (std::vector<std::u16string>{u"OK", u"Verify failed!"}));
    station.App->Close();
    const std::vector<DriveRecord> writes = CsvWrites(station);
    ASSERT_EQ(writes.size(), 2u);
    size_t failed = 0;
    for (const DriveRecord& r : writes) {
        if (r.StatusCode != u"VERIFY_FAILED") continue;
        ++failed;
        EXPECT_EQ(r.Detail, u"serial-number");
    }
    EXPECT_EQ(failed, 1u);
    ExpectDrivesHoldWhatTheirRecordsSay(station, writes);
}

// A station name over the line's limit is refused at start, not at every draw as if the
// server were away: the drives show why, and the records name the station whole.
TEST(LineStation, AStationNameOverTheLimitIsSaidAndDrawsNothing) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("long");
    const std::u16string prefix = U("L" + pool.substr(pool.size() - 6));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 1, 0xFFFF, error)) << error.Message;
    const std::string name = UniqueName(std::string(300, 'S'));
    Station station(Drives(2, "l"), LineIni(connection, pool, name, "SerialType=1\n"));
    station.Run();
    EXPECT_EQ(station.Statuses(),
              std::vector<std::u16string>(2, u"Station name cannot be used on the line!"));
    for (const std::string& serial : station.DriveSerials()) {
        EXPECT_NE(serial.substr(0, prefix.size()), Utf16ToUtf8(prefix));
    }
    station.App->Close();
    RawDb raw(connection);
    EXPECT_EQ(raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {U(name)}).size(), 0u);
    const auto written = raw.Rows(
        u"SELECT status_code FROM kova_records WHERE station = ? AND action = 'write'", {U(name)});
    ASSERT_EQ(written.size(), 2u) << "the records reach the table under the whole name";
    EXPECT_EQ(written[0][0], "STATION_NAME_INVALID");
}

// The close of a line station waits for the line thread to give back what it claimed ahead;
// it ends as soon as that is done, not on the window's next periodic look (every 5 s). The
// give-back here takes about 1 s: the server is frozen at the close and resumed 1 s later.
TEST(LineStation, TheCloseEndsWhenTheLineThreadHasEnded) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::string pool = UniqueName("close");
    const std::u16string prefix = U("C" + pool.substr(pool.size() - 6));
    ASSERT_TRUE(db->CreatePool(U(pool), prefix, 1, 1, 0xFFFF, error)) << error.Message;
    db.reset();
    const std::string name = UniqueName("ST-C");
    Station station(Drives(2, "c"), LineIni(connection, pool, name, "SerialType=1\n"));
    station.Run();
    ASSERT_EQ(station.Statuses(), std::vector<std::u16string>(2, u"OK"));

    // The record writer looks again on its own every 5 s too, and wakes the window then: the
    // close starts just after its last round, so that only the line thread's end can end it
    // in time.
    RawDb raw(connection);
    const std::u16string written =
        u"SELECT id FROM kova_records WHERE station = ? AND action = 'write'";
    for (int i = 0; i < 500 && raw.Rows(written, {U(name)}).size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(raw.Rows(written, {U(name)}).size(), 2u);

    using Clock = std::chrono::steady_clock;
    test::FrozenServer frozen;
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        frozen.Resume();
    });
    const auto start = Clock::now();
    station.App->Close();
    const auto took = Clock::now() - start;
    resume.join();
    EXPECT_GE(took, std::chrono::milliseconds(900)) << "the close did not wait for its work";
    EXPECT_LT(took, std::chrono::seconds(3));
    // The work was done: what was claimed ahead went back, the drives' numbers stay.
    EXPECT_EQ(raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {U(name)}).size(), 2u);
}
}  // namespace
}  // namespace kova::line::test
