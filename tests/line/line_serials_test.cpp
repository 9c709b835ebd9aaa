// A station's serial numbers from a shared pool (LineSerials) against the real server: what a
// clean close gives back is issued again, stations sharing a pool smaller than a block draw
// it to its end, and a pool deleted and made again under the same name is noticed.
#include "run/line_serials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "line_test_db.h"

namespace kova::line::test {
namespace {

using Clock = std::chrono::steady_clock;
using Status = LineSerials::Status;

struct SmallPool {
    std::u16string Name = U(UniqueName("share"));
    std::u16string Prefix = U(UniqueName("Q").substr(0, 9));  // 9 units: 7 digits behind
};

std::unique_ptr<LineSerials> StartStation(const std::u16string& connection,
                                          const std::u16string& pool, const std::u16string& station,
                                          size_t ahead = 64) {
    auto serials = std::make_unique<LineSerials>(
        [connection](DbError& error) { return LineDatabase::Open(connection, error); }, pool,
        station, nullptr, 64, ahead);
    serials->Start();
    return serials;
}

// The number behind the pool's prefix of an issued text.
uint64_t NumberOf(const std::u16string& text, const std::u16string& prefix) {
    return std::stoull(Utf16ToUtf8(text.substr(prefix.size())), nullptr, 16);
}

std::set<std::string> ClaimedBy(RawDb& raw, const std::u16string& station) {
    std::set<std::string> claimed;
    for (const auto& row :
         raw.Rows(u"SELECT serial FROM kova_serials WHERE station = ?", {station})) {
        claimed.insert(row[0]);
    }
    return claimed;
}

TEST(PoolGiveBack, AClosedStationsUnwrittenNumbersAreIssuedNext) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    RawDb raw(connection);
    struct Case {
        const char* What;
        bool SameStation;
        int Direction;
    };
    const Case cases[] = {
        {"the same station starts again", true, 1},
        {"another station starts", false, 1},
        {"another station, a pool counted down", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SmallPool pool;
        const uint64_t first = c.Direction > 0 ? 0x1000 : 0x1FFF;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, c.Direction, first,
                                   c.Direction > 0 ? 0x1FFF : 0x1000, error));
        const std::u16string a = U(UniqueName("GB-A"));
        const std::u16string b = c.SameStation ? a : U(UniqueName("GB-B"));
        std::set<std::string> written;
        {
            auto station = StartStation(connection, pool.Name, a);
            for (int drive = 0; drive < 16; ++drive) {
                const auto result = station->Wait(station->AskNumber());
                ASSERT_EQ(result.State, Status::Issued) << result.Error;
                written.insert(Utf16ToUtf8(result.Text));
            }
        }  // a clean close
        // The line holds only what reached a drive; the rest is left in the pool.
        EXPECT_EQ(ClaimedBy(raw, a), written);
        auto info = db->GetPool(pool.Name, error);
        ASSERT_TRUE(info) << error.Message;
        EXPECT_EQ(info->Next, c.Direction > 0 ? first + 16 : first - 16);
        EXPECT_EQ(
            info->Returned +
                (info->Direction > 0 ? info->Last - info->NextNew : info->NextNew - info->Last) + 1,
            0x1000u - 16u);

        auto station = StartStation(connection, pool.Name, b);
        for (uint64_t drive = 16; drive < 20; ++drive) {
            const auto result = station->Wait(station->AskNumber());
            ASSERT_EQ(result.State, Status::Issued) << result.Error;
            EXPECT_EQ(NumberOf(result.Text, pool.Prefix),
                      c.Direction > 0 ? first + drive : first - drive);
        }
        EXPECT_EQ(db->CountClaimedOutsideReservations(pool.Name, error), 0u);
    }
}

TEST(PoolGiveBack, TwoStationsSharingAPoolSmallerThanABlockWriteAllOfIt) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    RawDb raw(connection);
    constexpr int kDrives = 16;
    constexpr uint64_t kFirst = 0x100;
    constexpr uint64_t kSize = 20;
    for (const bool together : {true, false}) {
        SCOPED_TRACE(together ? "Runs together" : "one Run after the other");
        SmallPool pool;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, kFirst, kFirst + kSize - 1, error));
        const std::u16string names[2] = {U(UniqueName("SH-A")), U(UniqueName("SH-B"))};
        std::vector<std::u16string> issued;
        std::vector<std::string> failures;  // anything but a number or "used up"
        // Two sessions of both stations: each writes a Run of 16 drives, then closes.
        for (int session = 0; session < 2; ++session) {
            auto a = StartStation(connection, pool.Name, names[0]);
            auto b = StartStation(connection, pool.Name, names[1]);
            if (session == 0) {
                // Both stations take what they hold before the drives come: neither may
                // take the whole pool, which is smaller than a block.
                const auto both = [&] {
                    const auto use = db->PoolUse(pool.Name, error);
                    return use && use->size() == 2;
                };
                const auto deadline = Clock::now() + std::chrono::seconds(10);
                while (!both() && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(both()) << "a station holds nothing of the pool";
                // Their first blocks are short (10 and 5): the numbers claimed ahead stop
                // at their ends, and the rest stays in the pool for the drives that ask.
                const auto claimed = [&] {
                    uint64_t n = 0;
                    for (const auto& use :
                         db->PoolUse(pool.Name, error).value_or(std::vector<StationUse>{})) {
                        n += use.Claimed;
                    }
                    return n;
                };
                while (claimed() < 15 && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // Not a wait for anything: a window in which a top-up would have shown.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                EXPECT_EQ(claimed(), 15u);
                auto info = db->GetPool(pool.Name, error);
                ASSERT_TRUE(info) << error.Message;
                EXPECT_EQ(info->Last - info->NextNew + 1, 5u);
            }
            std::vector<std::u16string> got[2];
            std::vector<std::string> failed[2];
            const auto run = [&](int s) {
                LineSerials& station = s == 0 ? *a : *b;
                for (int drive = 0; drive < kDrives; ++drive) {
                    const auto result = station.Wait(station.AskNumber());
                    if (result.State == Status::Issued) {
                        got[s].push_back(result.Text);
                    } else if (result.State != Status::UsedUp) {
                        failed[s].push_back(result.Error);
                    }
                }
            };
            if (together) {
                std::thread other([&] { run(1); });
                run(0);
                other.join();
            } else {
                run(0);
                run(1);
            }
            for (int s = 0; s < 2; ++s) {
                issued.insert(issued.end(), got[s].begin(), got[s].end());
                failures.insert(failures.end(), failed[s].begin(), failed[s].end());
            }
            // Each station's drives draw the pool's numbers to its last: none is left
            // held by the other station while drives fail.
            if (session == 0) {
                EXPECT_EQ(issued.size(), kSize);
            }
        }
        EXPECT_EQ(failures, std::vector<std::string>{});
        std::set<uint64_t> numbers;
        for (const std::u16string& text : issued) numbers.insert(NumberOf(text, pool.Prefix));
        EXPECT_EQ(numbers.size(), issued.size()) << "a number was issued twice";
        EXPECT_EQ(numbers.size(), kSize) << "the pool was not written to its end";
        if (!numbers.empty()) {
            EXPECT_EQ(*numbers.begin(), kFirst);
            EXPECT_EQ(*numbers.rbegin(), kFirst + kSize - 1);
        }
        auto info = db->GetPool(pool.Name, error);
        ASSERT_TRUE(info) << error.Message;
        EXPECT_TRUE(info->UsedUp);
        EXPECT_EQ(info->Returned, 0u);
        EXPECT_EQ(ClaimedBy(raw, names[0]).size() + ClaimedBy(raw, names[1]).size(), kSize);
    }
}

// The pool is deleted and made again under the same name with another range, while the
// station holds a block and (with claims ahead on) numbers claimed ahead.
TEST(PoolIdentity, APoolMadeAgainIsNoticedWithinTwoSeconds) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    constexpr uint64_t kOldFirst = 0x1000, kNewFirst = 0x5000;
    const auto isNew = [](uint64_t n) { return n >= kNewFirst && n < kNewFirst + 0x1000; };
    struct Case {
        const char* What;
        size_t Ahead;
        bool Drawing;  // drives keep drawing across the change, or the station is idle
    };
    const Case cases[] = {
        {"claims ahead, idle", 64, false},
        {"claims ahead, drawing", 64, true},
        {"no claims ahead, idle", 0, false},
        {"no claims ahead, drawing", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SmallPool pool;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, kOldFirst, kOldFirst + 0xFFF, error));
        auto station = StartStation(connection, pool.Name, U(UniqueName("ID")), c.Ahead);
        for (int drive = 0; drive < 3; ++drive) {
            ASSERT_EQ(station->Wait(station->AskNumber()).State, Status::Issued);
        }
        // Let the claims ahead fill up: they are what must not be handed out.
        const auto claimed = [&] {
            const auto use = db->PoolUse(pool.Name, error);
            return use && !use->empty() ? use->front().Claimed : 0;
        };
        const auto settle = Clock::now() + std::chrono::seconds(10);
        while (c.Ahead > 0 && claimed() < 3 + c.Ahead && Clock::now() < settle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }

        ASSERT_TRUE(db->DeletePool(pool.Name, error)) << error.Message;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, kNewFirst, kNewFirst + 0xFFF, error));
        const auto made = Clock::now();

        std::vector<uint64_t> fresh;  // numbers of the new pool, in draw order
        int missing = 0;
        if (c.Drawing) {
            // A drive every 50 ms for three seconds: fewer than the numbers claimed ahead.
            while (Clock::now() < made + std::chrono::seconds(3)) {
                const auto result = station->Wait(station->AskNumber());
                const auto at = Clock::now();
                if (result.State == Status::PoolMissing) {
                    ++missing;
                } else {
                    ASSERT_EQ(result.State, Status::Issued) << result.Error;
                    const uint64_t n = NumberOf(result.Text, pool.Prefix);
                    if (isNew(n)) {
                        fresh.push_back(n);
                    } else {
                        EXPECT_LT(at - made, std::chrono::seconds(2))
                            << "a number of the deleted pool handed out late";
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else {
            // Idle: the form shows the new pool's next number, by itself.
            while (!isNew(station->View().Next) && Clock::now() < made + std::chrono::seconds(5)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_LT(Clock::now() - made, std::chrono::milliseconds(2500));
            for (int drive = 0; drive < 5; ++drive) {
                const auto result = station->Wait(station->AskNumber());
                ASSERT_EQ(result.State, Status::Issued) << result.Error;
                fresh.push_back(NumberOf(result.Text, pool.Prefix));
            }
        }
        EXPECT_LE(missing, 1);
        // The new pool from its first number on, nothing of it skipped.
        ASSERT_FALSE(fresh.empty());
        for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(fresh[i], kNewFirst + i) << i;
    }
}

// A block the server no longer holds as the station's (a reservation lost with a server's
// crash: committed and answered, never on its disk; here removed by hand) refuses the next
// claim. The station drops the block and reserves again at once: no draw fails for it while
// the pool has numbers, and nothing is issued outside a reservation or twice.
TEST(PoolReservation, ABlockNoLongerTheStationsIsDroppedAndAnotherReservedAtOnce) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    auto db = LineDatabase::Open(connection, error);
    ASSERT_TRUE(db) << error.Message;
    RawDb raw(connection);
    SmallPool pool;
    ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 0x100, 0xFFFF, error)) << error.Message;
    const std::u16string name = U(UniqueName("LOST"));
    auto station = StartStation(connection, pool.Name, name, /*ahead=*/0);
    std::set<std::u16string> issued;
    for (int drive = 0; drive < 3; ++drive) {
        const auto result = station->Wait(station->AskNumber());
        ASSERT_EQ(result.State, Status::Issued) << result.Error;
        EXPECT_TRUE(issued.insert(result.Text).second);
    }
    raw.Rows(u"DELETE FROM kova_reservations WHERE station = ? RETURNING id", {name});
    for (int drive = 0; drive < 5; ++drive) {
        const auto result = station->Wait(station->AskNumber());
        ASSERT_EQ(result.State, Status::Issued) << result.Error;
        EXPECT_TRUE(issued.insert(result.Text).second) << Utf16ToUtf8(result.Text);
        // From a block the server holds as this station's (the three before lie in none now).
        EXPECT_EQ(db->WithinReservation(pool.Name, NumberOf(result.Text, pool.Prefix), error), true)
            << Utf16ToUtf8(result.Text);
    }
}

}  // namespace
}  // namespace kova::line::test
