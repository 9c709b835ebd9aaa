// Stations drawing a list pool, against the real server: the list's texts in list order,
// each once on the whole line, to its end; a whole station writes them to its drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/control_ids.h"
#include "headless/headless_window.h"
#include "line/line_database.h"
#include "line_test_db.h"
#include "platform/sim/sim_line.h"
#include "run/line_serials.h"

namespace kova::line::test {
namespace {

namespace fs = std::filesystem;
using Status = LineSerials::Status;

// A list of texts no other test uses, imported as the pool `name`.
std::vector<std::string> ImportList(LineDatabase& db, const std::u16string& name, size_t count) {
    const std::string stem = UniqueName("W").substr(2, 8);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(stem + "." + std::to_string(100 + i));
    DbError error;
    EXPECT_TRUE(db.CreateListPool(name, texts, error)) << error.Message;
    return texts;
}

std::unique_ptr<LineSerials> StartListStation(const std::u16string& connection,
                                              const std::u16string& pool,
                                              const std::u16string& station, size_t ahead = 64) {
    auto serials = std::make_unique<LineSerials>(
        [connection](DbError& error) { return LineDatabase::Open(connection, error); }, pool,
        station, nullptr, 64, ahead);
    serials->Start();
    return serials;
}

// Stations draw sessions of drives and close cleanly (giving back what they held) until
// every session ends used up: each text of the list once, nothing else, each station's
// draws in list order within each block it reserved.
TEST(ListStations, StationsDrawTheListOnceInOrderToItsEnd) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    RawDb raw(connection);
    struct Case {
        const char* What;
        int Stations;
        size_t Texts;
        int Drives;  // per station and session
    };
    const Case cases[] = {
        {"one station, closed and started again", 1, 50, 20},
        {"three stations drawing together", 3, 200, 40},
        {"four stations on a list shorter than a block", 4, 30, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::u16string pool = U(UniqueName("list"));
        const std::vector<std::string> texts = ImportList(*db, pool, c.Texts);
        std::map<std::string, size_t> position;
        for (size_t i = 0; i < texts.size(); ++i) position[texts[i]] = i;
        std::vector<std::u16string> names;
        for (int s = 0; s < c.Stations; ++s) names.push_back(U(UniqueName("LS")));
        // Per station, its draws' positions, one list per session.
        std::vector<std::vector<std::vector<size_t>>> drawn(names.size());
        std::vector<std::string> failures;
        std::mutex failuresLock;
        for (int session = 0; session < 20; ++session) {
            std::vector<int> usedUp(names.size(), 0);
            std::vector<std::thread> threads;
            for (size_t s = 0; s < names.size(); ++s) {
                threads.emplace_back([&, s] {
                    auto station = StartListStation(connection, pool, names[s]);
                    std::vector<size_t> got;
                    for (int drive = 0; drive < c.Drives; ++drive) {
                        const auto result = station->Wait(station->AskNumber());
                        if (result.State == Status::Issued) {
                            const auto at = position.find(Utf16ToUtf8(result.Text));
                            if (at != position.end()) {
                                got.push_back(at->second);
                                continue;
                            }
                        } else if (result.State == Status::UsedUp) {
                            ++usedUp[s];
                            continue;
                        }
                        std::lock_guard lock(failuresLock);
                        failures.push_back(Utf16ToUtf8(result.Text) + " " + result.Error);
                    }
                    drawn[s].push_back(std::move(got));
                });
            }
            for (auto& t : threads) t.join();
            bool allUsedUp = true;
            for (int n : usedUp) allUsedUp = allUsedUp && n > 0;
            if (allUsedUp) break;
        }
        EXPECT_EQ(failures, std::vector<std::string>{});
        std::multiset<size_t> all;
        for (size_t s = 0; s < names.size(); ++s) {
            // A station's draw follows its last one in the list, or starts a block it reserved.
            std::set<size_t> blockStarts;
            for (const auto& row : raw.Rows(u"SELECT r.first_number FROM kova_reservations r"
                                            u" JOIN kova_pools p ON p.id = r.pool_id"
                                            u" WHERE p.name = ? AND r.station = ?",
                                            {pool, names[s]})) {
                blockStarts.insert(std::stoull(row[0]));
            }
            for (const auto& session : drawn[s]) {
                for (size_t i = 0; i < session.size(); ++i) {
                    all.insert(session[i]);
                    if (i > 0 && session[i] == session[i - 1] + 1) continue;
                    EXPECT_EQ(blockStarts.count(session[i]), 1u)
                        << "station " << s << " jumped to " << session[i];
                }
            }
        }
        std::multiset<size_t> whole;
        for (size_t i = 0; i < c.Texts; ++i) whole.insert(i);
        EXPECT_EQ(all, whole) << "not every text of the list issued once";
        if (c.Stations == 1) {
            std::vector<size_t> inOrder;
            for (const auto& session : drawn[0])
                inOrder.insert(inOrder.end(), session.begin(), session.end());
            EXPECT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end()));
        }
        const auto info = db->GetPool(pool, error);
        ASSERT_TRUE(info) << error.Message;
        EXPECT_TRUE(info->UsedUp);
        EXPECT_EQ(raw.Rows(u"SELECT count(*) FROM kova_serials s JOIN kova_pools p"
                           u" ON p.id = s.pool_id WHERE p.name = ?",
                           {pool}),
                  (std::vector<std::vector<std::string>>{{std::to_string(c.Texts)}}));
        EXPECT_EQ(db->CountClaimedOutsideReservations(pool, error), 0u);
    }
}

// What the form shows of a list pool: the next text and the count left, whether draws come
// from texts claimed ahead or are claimed at the draw.
TEST(ListStations, TheViewShowsTheNextTextAndWhatIsLeft) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    for (const size_t ahead : {size_t{64}, size_t{0}}) {
        SCOPED_TRACE(ahead);
        const std::u16string pool = U(UniqueName("view"));
        const std::vector<std::string> texts = ImportList(*db, pool, 5);
        auto station = StartListStation(connection, pool, U(UniqueName("LV")), ahead);
        const auto settled = [&](const std::string& next, uint64_t left) {
            for (int i = 0; i < 500; ++i) {
                const LinePoolView view = station->View();
                if (view.Known && view.NextText == U(next) && view.Left == left) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const LinePoolView view = station->View();
            ADD_FAILURE() << "next " << Utf16ToUtf8(view.NextText) << ", " << view.Left
                          << " left; expected " << next << ", " << left;
            return false;
        };
        EXPECT_TRUE(settled(texts[0], 5));
        EXPECT_TRUE(station->View().List);
        station->Wait(station->AskNumber());
        station->Wait(station->AskNumber());
        EXPECT_TRUE(settled(texts[2], 3));
        // The third draw ends the station's block (a fair share of five: three).
        station->Wait(station->AskNumber());
        EXPECT_TRUE(settled(texts[3], 2));
        // Another station's draws count once this one reads the pool again.
        auto other = StartListStation(connection, pool, U(UniqueName("LV")));
        EXPECT_EQ(other->Wait(other->AskNumber()).State, Status::Issued);
        other.reset();  // gives back what it held
        EXPECT_TRUE(settled(texts[4], 1));
    }
}

// A text of the list the line claimed some other way since the import (an Auto draw that
// spelled it) is skipped, as a counting number another pool's text spells is.
TEST(ListStations, ATextClaimedSinceTheImportIsSkipped) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    const std::u16string pool = U(UniqueName("skip"));
    const std::vector<std::string> texts = ImportList(*db, pool, 4);
    ASSERT_TRUE(db->ClaimSerial(U(texts[1]), u"", u"AUTO", error)) << error.Message;
    auto station = StartListStation(connection, pool, U(UniqueName("LK")));
    std::vector<std::u16string> got;
    for (int drive = 0; drive < 4; ++drive) {
        const auto result = station->Wait(station->AskNumber());
        got.push_back(result.State == Status::Issued ? result.Text : u"-");
    }
    EXPECT_EQ(got, (std::vector<std::u16string>{U(texts[0]), U(texts[2]), U(texts[3]), u"-"}));
}

// The list deleted and imported again under its name with other texts, while the station
// holds texts of the old one claimed ahead: the draws go on from the new list's first text,
// none of the old list's handed out once the change is seen.
TEST(ListStations, AListImportedAgainIsDrawnFromItsFirstText) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    for (const size_t ahead : {size_t{64}, size_t{0}}) {
        SCOPED_TRACE(ahead);
        const std::u16string pool = U(UniqueName("again"));
        const std::vector<std::string> old = ImportList(*db, pool, 100);
        auto station = StartListStation(connection, pool, U(UniqueName("LA")), ahead);
        for (int drive = 0; drive < 2; ++drive) {
            EXPECT_EQ(station->Wait(station->AskNumber()).Text, U(old[drive]));
        }
        ASSERT_TRUE(db->DeletePool(pool, error)) << error.Message;
        const std::vector<std::string> fresh = ImportList(*db, pool, 100);
        // Not a wait for anything: the second in which the station sees the change.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        for (int drive = 0; drive < 3; ++drive) {
            const auto result = station->Wait(station->AskNumber());
            ASSERT_EQ(result.State, Status::Issued) << result.Error;
            EXPECT_EQ(result.Text, U(fresh[drive]));
        }
    }
}

struct ListFolder {
    fs::path Path;
    ListFolder() {
        Path = fs::temp_directory_path() / UniqueName("kova_list_station");
        fs::create_directories(Path);
    }
    ~ListFolder() {
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
};

// A whole station on the simulated line: its Run writes the list's texts to its drives in
// row order, Ascending and Reduced alike, then says the serials are used up.
TEST(ListStations, AStationWritesTheListsTextsToItsDrivesInOrder) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    for (const char* scheme : {"1", "2"}) {
        SCOPED_TRACE(std::string("SerialType=") + scheme);
        const std::string pool = UniqueName("drives");
        const std::vector<std::string> texts = ImportList(*db, U(pool), 6);
        sim::LineBuilder builder;
        builder.HostController().Hub({1, 1}, 4).Hub({1, 2}, 4);
        for (int i = 0; i < 8; ++i) {
            builder.Device({1, uint32_t(i / 4 + 1), uint32_t(i % 4 + 1)},
                           sim::MakeDrive("l" + std::to_string(i), uint32_t(i + 1),
                                          std::u16string(1, char16_t(u'E' + i))));
        }
        ListFolder dir;
        sim::SimLine line(builder.Build());
        std::ofstream(dir.Path / "KOVA.ini")
            << "[System]\nWriteSN=1\nSerialType=" << scheme
            << "\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n[Line]\nStation=" << UniqueName("LW")
            << "\nDatabase=" << Utf16ToUtf8(connection) << "\nPool=" << pool << "\n";
        HeadlessApp::Options options;
        options.ModulePath = (dir.Path / "KOVA.exe").u16string();
        options.ScanDelay = 5;
        HeadlessApp app(line, options);
        line.SetDeviceChangeListener(app.DeviceChangeSink());
        ASSERT_TRUE(app.WaitIdle());
        // The form: no prefix, the next text, the count left.
        for (int i = 0; i < 500 && app.ControlText(IDC_START_SN).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(app.ControlText(IDC_SERIAL_PREFIX), u"");
        EXPECT_EQ(app.ControlText(IDC_START_SN), U(texts[0]));
        EXPECT_EQ(app.ControlText(IDC_END_SN), u"6");
        EXPECT_NE(app.Title().find(U(pool)), std::u16string::npos);

        app.PressRun();
        ASSERT_TRUE(app.WaitIdle());
        std::vector<std::u16string> statuses;
        for (const auto& row : app.Rows()) statuses.push_back(row.Status);
        std::vector<std::u16string> expected(6, u"OK");
        expected.resize(8, u"Serial number has been used up!");
        EXPECT_EQ(statuses, expected);
        std::vector<std::string> serials;
        for (const auto& drive : line.Snapshot().drives) serials.push_back(drive.fields.serial);
        ASSERT_EQ(serials.size(), 8u);
        EXPECT_EQ(std::vector<std::string>(serials.begin(), serials.begin() + 6), texts);
        for (int i = 0; i < 500 && app.ControlText(IDC_END_SN) != u"0"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(app.ControlText(IDC_END_SN), u"0");
        EXPECT_EQ(app.ControlText(IDC_START_SN), u"");
        line.SetDeviceChangeListener(nullptr);
        app.Close();
    }
}

}  // namespace
}  // namespace kova::line::test
