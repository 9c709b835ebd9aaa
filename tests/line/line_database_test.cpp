// LineDatabase against the real server (PostgreSQL through unixODBC and psqlODBC): the
// schema, the pools and their reservations under concurrency, serial claims, records with
// awkward texts, refused and lost connections.
#include "line/line_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "line/serial_text.h"
#include "line_test_db.h"

namespace kova::line {
namespace {

using test::RawDb;
using test::ScratchSchema;
using test::TestConnection;
using test::U;
using test::UniqueName;
using Kind = enum DbError::Kind;

// Version 0 stands for the default target of Open, so the schema ends at kSchemaVersion; another
// value stops it at that version. A failure is recorded here without ending the test and null
// comes back, which is why callers still assert on the result before using it.
std::unique_ptr<LineDatabase> OpenOk(const std::u16string& connection, int version = 0) {
    DbError error;
    auto db = version == 0 ? LineDatabase::Open(connection, error)
                           : LineDatabase::Open(connection, error, version);
    EXPECT_TRUE(db) << error.Message;
    return db;
}

// The rows of kova_schema_version once every step is applied: 1 to kSchemaVersion.
std::vector<std::vector<std::string>> AllVersions() {
    // The versions are kept as text because RawDb hands back its columns as strings; callers
    // compare this with a query ordered by version, so a missing, repeated or extra row shows up.
    std::vector<std::vector<std::string>> rows;
    for (int v = 1; v <= LineDatabase::kSchemaVersion; ++v) rows.push_back({std::to_string(v)});
    return rows;
}

// A pool whose prefix no other test uses, so ranges never clash between tests.
struct TestPool {
    std::u16string Name = U(UniqueName("pool"));
    // Cut to at most 12 characters because prefix and hexadecimal number share 16 places: four
    // digits remain, so a pool with this prefix can reach 0xFFFF. Tests that need longer numbers
    // clear the prefix.
    std::u16string Prefix = U(UniqueName("P").substr(0, 12));
};

// ---- schema -------------------------------------------------------------------------

TEST(LineSchema, CreatedOnceThenUpgradedFromVersionOne) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    // This index belongs to a later schema step: the query finds nothing at version 1 and one row
    // after the upgrade, which shows that the step itself ran and not just that its version was
    // noted.
    const std::u16string indexQuery =
        U("SELECT indexname FROM pg_indexes WHERE schemaname = '" + schema.Name +
          "' AND indexname = 'kova_records_station_time'");

    {
        // The scope closes the version 1 session before the schema is opened again for the
        // upgrade.
        auto v1 = OpenOk(schema.Connection, 1);
        ASSERT_TRUE(v1);
        DbError error;
        EXPECT_EQ(v1->SchemaVersion(error), 1);
        EXPECT_TRUE(schema.Raw.Rows(indexQuery).empty());
        // Data written at version 1 must survive the upgrade.
        ASSERT_TRUE(v1->CreatePool(u"kept", u"K", 1, 1, 100, error)) << error.Message;
        // RecordId and Detail stay unset, so after the upgrade the row shows what the newer
        // columns hold for a record that never had them.
        DriveRecord r;
        r.TimeUtcMs = 1000;
        r.Station = u"S1";
        ASSERT_TRUE(v1->InsertRecord(r, error)) << error.Message;
    }
    // The first pass upgrades from version 1; the second finds the schema done and must leave it
    // as it is. A step applied again would either fail the open or disturb the version rows
    // compared below.
    for (int open = 0; open < 2; ++open) {
        auto db = OpenOk(schema.Connection);
        ASSERT_TRUE(db);
        DbError error;
        EXPECT_EQ(db->SchemaVersion(error), LineDatabase::kSchemaVersion);
        auto pool = db->GetPool(u"kept", error);
        ASSERT_TRUE(pool) << error.Message;
        EXPECT_EQ(pool->Last, 100u);
    }
    EXPECT_EQ(schema.Raw.Rows(indexQuery).size(), 1u);
    const auto versions = schema.Raw.Rows(
        U("SELECT version FROM " + schema.Name + ".kova_schema_version ORDER BY version"));
    EXPECT_EQ(versions, AllVersions());
    // The record of version 1 has no identity, an empty detail and no time it was stored
    // (not the upgrade's: that would show its station's clock off by the record's age).
    EXPECT_EQ(schema.Raw.Rows(U("SELECT detail, record_id, stored_utc FROM " + schema.Name +
                                ".kova_records WHERE station = 'S1'")),
              (std::vector<std::vector<std::string>>{{"", "NULL", "NULL"}}));
    // A record stored now has the server's time of storing it.
    {
        auto db = OpenOk(schema.Connection);
        ASSERT_TRUE(db);
        DbError error;
        DriveRecord r;
        r.TimeUtcMs = 2000;
        r.Station = u"S2";
        ASSERT_TRUE(db->InsertRecord(r, error)) << error.Message;
    }
    // Both sides of the comparison are the server's clock, so a test machine whose own clock is
    // off does not matter. The record's time of 2000 ms after the epoch could not pass for a
    // recent one either.
    EXPECT_EQ(schema.Raw.Rows(U("SELECT count(*) FROM " + schema.Name +
                                ".kova_records WHERE station = 'S2'"
                                " AND stored_utc > now() - interval '1 minute'")),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

// Stations that start together queue on the schema lock: the first creates, the others
// find it done, also on a server whose sessions default to a stricter isolation (a
// snapshot taken before the lock was granted would not see the first one's tables).
TEST(LineSchema, StationsStartingTogetherAllOpenOneSchema) {
    KOVA_REQUIRE_LINE_DB(base);
    // The empty entry leaves the session's isolation alone; the other two are set explicitly.
    for (const char* isolation : {"", "repeatable read", "serializable"}) {
        SCOPED_TRACE(*isolation ? isolation : "the server's default");
        ScratchSchema schema(base);
        std::u16string connection = schema.Connection;
        // The extra SET goes inside the braces of the connection string's last braced value, just
        // before the closing brace, and its leading semicolon parts it from the statement already
        // there. Without a closing brace in the string, rfind gives npos and insert throws.
        if (*isolation) {
            // The session's default as a server or role configured so would set it.
            connection.insert(
                connection.rfind(u'}'),
                U(std::string("; SET default_transaction_isolation TO '") + isolation + "'"));
        }
        constexpr int kStations = 6;
        std::vector<std::thread> threads;
        // Sized before the threads start and written by each thread at its own index, so it needs
        // no lock. It is read after the join.
        std::vector<std::string> failures(kStations);
        std::atomic<bool> go{false};
        for (int i = 0; i < kStations; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                DbError error;
                auto db = LineDatabase::Open(connection, error);
                if (!db) failures[static_cast<size_t>(i)] = error.Message;
            });
        }
        // Releases the waiting threads together; without it the first could finish creating the
        // schema before the last was even started.
        go = true;
        for (auto& t : threads) t.join();
        for (const auto& f : failures) EXPECT_EQ(f, "");
        // Six sessions raced, yet there must be exactly one row for each version: a step run by
        // two of them would leave a second row or a failure above.
        const auto versions = schema.Raw.Rows(
            U("SELECT version FROM " + schema.Name + ".kova_schema_version ORDER BY version"));
        EXPECT_EQ(versions, AllVersions());
    }
}

// A version row above the program's own makes Open fail as Refused, with the version it found in
// the message, instead of working on tables it does not know.
TEST(LineSchema, NewerSchemaThanTheProgramIsRefused) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    ASSERT_TRUE(OpenOk(schema.Connection));
    // The number has to stay above kSchemaVersion, or the row would no longer stand for a newer
    // schema.
    schema.Raw.Run(U("INSERT INTO " + schema.Name + ".kova_schema_version (version) VALUES (99)"));
    DbError error;
    EXPECT_FALSE(LineDatabase::Open(schema.Connection, error));
    EXPECT_EQ(error.Kind, Kind::Refused);
    EXPECT_NE(error.Message.find("99"), std::string::npos) << error.Message;
}

// ---- pools ----------------------------------------------------------------------------

TEST(LinePools, CreateGetListDelete) {
    KOVA_REQUIRE_LINE_DB(base);
    // The top of the 64-bit range takes all 16 digits, so no prefix: a schema of its own keeps
    // other tests' pools without one out of its way.
    ScratchSchema schema(base);
    auto db = OpenOk(schema.Connection);
    ASSERT_TRUE(db);
    TestPool up, down;
    down.Prefix.clear();
    DbError error;
    ASSERT_TRUE(db->CreatePool(up.Name, up.Prefix, 1, 0x1000, 0x1FFF, error)) << error.Message;
    // A descending pool is given with First above Last. This one holds ten numbers, from
    // UINT64_MAX down to UINT64_MAX - 9, both ends included, so the top bit has to survive the way
    // to the server and back.
    ASSERT_TRUE(db->CreatePool(down.Name, down.Prefix, -1, UINT64_MAX, UINT64_MAX - 9, error))
        << error.Message;

    auto pool = db->GetPool(down.Name, error);
    ASSERT_TRUE(pool) << error.Message;
    EXPECT_EQ(pool->Prefix, down.Prefix);
    EXPECT_EQ(pool->Direction, -1);
    EXPECT_EQ(pool->First, UINT64_MAX);
    // In a pool nobody has drawn from, Next is First, whichever way it counts.
    EXPECT_EQ(pool->Next, UINT64_MAX);
    EXPECT_EQ(pool->Last, UINT64_MAX - 9);
    EXPECT_FALSE(pool->UsedUp);

    auto pools = db->ListPools(error);
    ASSERT_TRUE(pools) << error.Message;
    std::set<std::u16string> names;
    for (const auto& p : *pools) names.insert(p.Name);
    EXPECT_TRUE(names.count(up.Name) && names.count(down.Name));

    ASSERT_TRUE(db->DeletePool(up.Name, error)) << error.Message;
    // GetPool returns nothing both for a missing pool and for a failed query; the error kind is
    // what tells them apart. Deleting a second time is likewise PoolMissing and not a quiet
    // success.
    EXPECT_FALSE(db->GetPool(up.Name, error));
    EXPECT_EQ(error.Kind, Kind::PoolMissing);
    EXPECT_FALSE(db->DeletePool(up.Name, error));
    EXPECT_EQ(error.Kind, Kind::PoolMissing);
}

// Two pools of one prefix may not share a single number, because the same serial could then be
// made from both. The ranges are compared with both ends included and without regard to the
// direction they are counted in.
TEST(LinePools, RangesOfOnePrefixNeverOverlap) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    TestPool existing;
    DbError error;
    ASSERT_TRUE(db->CreatePool(existing.Name, existing.Prefix, 1, 100, 200, error))
        << error.Message;

    struct Case {
        const char* What;
        int Direction;
        uint64_t First, Last;
        bool SamePrefix;
        enum DbError::Kind Expected;
    };
    // The existing pool is 100 to 200. "Over the low end" shares just the number 100 with it and
    // "over the high end" just 200, while 99 and 201 are the nearest ends that are accepted. The
    // order matters: the accepted ranges 0 to 99 and 201 to 300 stay in the database, so a refusal
    // case placed after them could meet those instead.
    const Case cases[] = {
        {"identical", 1, 100, 200, true, Kind::Duplicate},
        {"inside", 1, 120, 130, true, Kind::Duplicate},
        {"over the low end", 1, 50, 100, true, Kind::Duplicate},
        {"over the high end", 1, 200, 300, true, Kind::Duplicate},
        {"around it", 1, 0, 1000, true, Kind::Duplicate},
        {"descending through it", -1, 150, 20, true, Kind::Duplicate},
        {"just below", 1, 0, 99, true, Kind::None},
        {"just above, descending", -1, 300, 201, true, Kind::None},
        {"same range, another prefix", 1, 100, 200, false, Kind::None},
    };
    for (const Case& c : cases) {
        // A temporary TestPool serves as a source of fresh names: its prefix is new, so the
        // identical range can no longer clash.
        const std::u16string prefix = c.SamePrefix ? existing.Prefix : TestPool{}.Prefix;
        const bool created =
            db->CreatePool(TestPool{}.Name, prefix, c.Direction, c.First, c.Last, error);
        EXPECT_EQ(created, c.Expected == Kind::None) << c.What << ": " << error.Message;
        // The same error object runs through the loop, so a successful call must set the kind back
        // to None after the Duplicate that an earlier case left in it.
        EXPECT_EQ(error.Kind, c.Expected) << c.What;
    }
    // The pools just created are taken into account as well.
    EXPECT_FALSE(db->CreatePool(TestPool{}.Name, existing.Prefix, 1, 99, 99, error));
}

// Each case breaks one rule with the rest of its arguments valid, so the kind of failure can be
// put down to that rule. Two names or ranges that clash are Duplicate; a request that could not be
// met on an empty server is Invalid.
TEST(LinePools, BadRequestsAreRefused) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    TestPool taken;
    DbError error;
    ASSERT_TRUE(db->CreatePool(taken.Name, taken.Prefix, 1, 0, 9, error)) << error.Message;

    struct Case {
        const char* What;
        std::u16string Name, Prefix;
        int Direction;
        uint64_t First, Last;
        enum DbError::Kind Expected;
    };
    // Prefix and number together may take 16 places, the number counted in hexadecimal digits of
    // the larger end. A prefix of 15 leaves one digit: 0xF fits, 0x20 needs two and makes 17. With
    // a prefix of 12, 0x10000 needs five digits and also makes 17; that pool counts down, so its
    // longest number is First and not Last. The Chinese prefix has 15 characters and would fit, so
    // it is refused for its characters.
    const Case cases[] = {
        {"name taken", taken.Name, TestPool{}.Prefix, 1, 0, 9, Kind::Duplicate},
        {"empty name", u"", TestPool{}.Prefix, 1, 0, 9, Kind::Invalid},
        {"name of 65", std::u16string(65, u'n'), TestPool{}.Prefix, 1, 0, 9, Kind::Invalid},
        {"prefix of 16", TestPool{}.Name, std::u16string(16, u'p'), 1, 0, 9, Kind::Invalid},
        {"ascending backwards", TestPool{}.Name, TestPool{}.Prefix, 1, 9, 0, Kind::Invalid},
        {"descending forwards", TestPool{}.Name, TestPool{}.Prefix, -1, 0, 9, Kind::Invalid},
        {"no direction", TestPool{}.Name, TestPool{}.Prefix, 0, 0, 9, Kind::Invalid},
        {"prefix of 15 with Chinese", TestPool{}.Name,
         U(UniqueName("").substr(1, 7)) + std::u16string(8, u'号'), 1, 0, 9, Kind::Invalid},
        {"prefix of 15 leaving the one digit needed", TestPool{}.Name,
         U(UniqueName("").substr(1, 15)), 1, 0, 0xF, Kind::None},
        {"prefix of 15, range needing 2 digits", TestPool{}.Name, U(UniqueName("").substr(1, 15)),
         1, 0x10, 0x20, Kind::Invalid},
        {"descending from a number too long", TestPool{}.Name, TestPool{}.Prefix, -1, 0x10000, 0,
         Kind::Invalid},
    };
    for (const Case& c : cases) {
        const bool created = db->CreatePool(c.Name, c.Prefix, c.Direction, c.First, c.Last, error);
        EXPECT_EQ(created, c.Expected == Kind::None) << c.What << ": " << error.Message;
        EXPECT_EQ(error.Kind, c.Expected) << c.What << ": " << error.Message;
    }
}

// ---- reservations ---------------------------------------------------------------------

TEST(LineReserve, ConcurrentStationsTileTheRangeExactly) {
    // Eight sessions draw from one pool and give numbers back at the same time, each keeping its
    // own list of what it holds. At the end those lists, plus what a last station can still draw,
    // must cover the range without a gap or an overlap, and the reservations table must agree
    // block by block.
    KOVA_REQUIRE_LINE_DB(base);
    // Numbers at the top of 64 bits take all 16 digits: no prefix, in a schema of its own.
    ScratchSchema schema(base);
    const std::u16string& connection = schema.Connection;
    constexpr int kStations = 8;
    constexpr int kReservations = 200;
    // Less than the stations ask for (about 8 * 200 * 3), so they also meet at the end.
    constexpr uint64_t kFirst = 0xFFFFFFFFFFFFF000;
    // The last number is kFirst + 3999, and kFirst lies 4096 below 2^64, so kFirst + kSize still
    // fits in 64 bits and the sums below do not wrap.
    constexpr uint64_t kSize = 4000;
    TestPool pool;
    pool.Prefix.clear();
    {
        auto db = OpenOk(connection);
        ASSERT_TRUE(db);
        DbError error;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, kFirst, kFirst + kSize - 1, error))
            << error.Message;
    }
    // Station is the index of the thread; kStations, one past the last index, marks the extra
    // station that empties the pool at the end.
    struct Got {
        uint64_t First, Count;
        int Station;
    };
    // What each station holds: its blocks, less what it gave back.
    std::vector<std::vector<Got>> got(kStations);
    std::vector<std::string> failures(kStations);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int s = 0; s < kStations; ++s) {
        // Each thread opens a session of its own, so the stations compete in the server and not
        // for a shared connection.
        threads.emplace_back([&, s] {
            DbError error;
            auto db = LineDatabase::Open(connection, error);
            // A station that cannot open leaves before the start signal. Nobody counts the
            // stations that are ready, so the others are not held up by it.
            if (!db) {
                failures[static_cast<size_t>(s)] = error.Message;
                return;
            }
            const std::u16string station = U("station-" + std::to_string(s));
            auto& mine = got[static_cast<size_t>(s)];
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kReservations; ++i) {
                // The sizes run through 1 to 5. Station 1 asks for 1 + 1 % 5 = 2 in its first
                // round and for 1 + 8 % 5 = 4 in its second. Over five rounds a station asks for
                // 15, an average of 3.
                const uint64_t want = 1 + static_cast<uint64_t>((i * 7 + s) % 5);
                // Half the stations ask as a station does, for a fair share near the end.
                auto block = db->Reserve(pool.Name, station, want, error, s % 2 == 0);
                if (block) {
                    // A block may be smaller than asked, near the end of the pool or from a short
                    // range of returned numbers, but it is never empty and never larger.
                    if (block->Count == 0 || block->Count > want) {
                        failures[static_cast<size_t>(s)] = "bad count";
                    }
                    mine.push_back({block->First, block->Count, s});
                } else if (error.Kind != Kind::PoolFull) {
                    failures[static_cast<size_t>(s)] = error.Message;
                    return;
                }
                // Now and then a number goes back: the end of a block, or its middle (which
                // leaves the block in two pieces). Others must get it, once.
                if (i % 3 != 2 || mine.empty()) continue;
                // Moves through the held blocks as the rounds go on, so old blocks are cut as well
                // as new ones: round 5 gives 5 / 3 = 1, the second block, if there are that many.
                const size_t at = static_cast<size_t>(i / 3) % mine.size();
                // A copy, not a reference: the entry's count is overwritten below while the old
                // count is still needed, and push_back may move the vector's storage.
                const Got held = mine[at];
                if (held.Count < 2) continue;
                // The second number of the block goes back. A block of 5 from 100 gives up 101 and
                // leaves 100 alone and 102 to 104; a block of 2 keeps just its first number. A
                // block of 1 was skipped above, since it has no second number.
                const Block back{held.First + 1, 1};
                if (!db->GiveBack(pool.Name, station, back, error)) {
                    failures[static_cast<size_t>(s)] = "give back: " + error.Message;
                    return;
                }
                mine[at].Count = 1;
                if (held.Count > 2) mine.push_back({held.First + 2, held.Count - 2, s});
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Asserted before the tiling is checked: a station that stopped early may have left the range
    // in a state that would read as a gap or an overlap and hide the real cause.
    for (const auto& f : failures) ASSERT_EQ(f, "");

    // Numbers given back late are still there: one more station takes them.
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    DbError error;
    std::vector<Got> all;
    // A block is one unbroken run, so numbers returned from different places come in separate
    // calls, however many are asked for. The loop ends on any failure, and the kind checked after
    // it makes sure that the end was an empty pool.
    for (;;) {
        auto block = db->Reserve(pool.Name, u"station-last", 1000, error);
        if (!block) break;
        all.push_back({block->First, block->Count, kStations});
    }
    EXPECT_EQ(error.Kind, Kind::PoolFull) << error.Message;
    for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end(), [](const Got& a, const Got& b) { return a.First < b.First; });
    // Walks the sorted blocks with the number the next one must start at. After a block of 3 at
    // kFirst the next has to start at kFirst + 3: a higher start is a gap, a lower one a number
    // held twice.
    uint64_t expected = kFirst;
    for (const Got& g : all) {
        ASSERT_EQ(g.First, expected) << "gap or overlap";
        expected += g.Count;
    }
    // The walk above would also pass if the tail of the range were missing; this makes the sum of
    // the counts the full 4000.
    EXPECT_EQ(expected - kFirst, kSize);

    // The table holds the same blocks, each with the station that holds it.
    RawDb raw(connection);
    // The table names carry no schema, so they are found through the scratch schema's connection
    // string.
    const auto rows = raw.Rows(
        u"SELECT r.first_number, r.count, r.station FROM kova_reservations r"
        u" JOIN kova_pools p ON p.id = r.pool_id WHERE p.name = ? ORDER BY r.first_number",
        {pool.Name});
    // One row for each piece still held: a block split by a give-back is two rows, a piece of no
    // numbers leaves none, and neighbouring pieces are not merged, exactly as the stations kept
    // their lists.
    ASSERT_EQ(rows.size(), all.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Compared as unsigned decimal text. kFirst is 18446744073709547520, well above INT64_MAX,
        // so a number that went through a signed 64-bit type would come out different.
        EXPECT_EQ(rows[i][0], std::to_string(all[i].First));
        EXPECT_EQ(rows[i][1], std::to_string(all[i].Count));
        EXPECT_EQ(rows[i][2], all[i].Station == kStations
                                  ? "station-last"
                                  : "station-" + std::to_string(all[i].Station));
    }
    auto info = db->GetPool(pool.Name, error);
    ASSERT_TRUE(info);
    // UsedUp with nothing in Returned means that neither new nor given-back numbers are left.
    EXPECT_TRUE(info->UsedUp);
    EXPECT_EQ(info->Returned, 0u);
}

// Follows the same ten numbers through both directions: A draws eight and B two, A returns five of
// its eight, and B gets those in the pool's order. Since the pool is used up before the give-back,
// each number B gets afterwards must be one that A returned.
TEST(LineReserve, NumbersGivenBackAreReservedAgainFirstAndLeaveTheStation) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto a = OpenOk(connection);
    auto b = OpenOk(connection);
    ASSERT_TRUE(a && b);
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction);
        // Ten numbers: 0x10 to 0x19 counted up, 0x19 to 0x10 counted down.
        TestPool pool;
        DbError error;
        const uint64_t first = direction > 0 ? 0x10 : 0x19;
        ASSERT_TRUE(a->CreatePool(pool.Name, pool.Prefix, direction, first,
                                  direction > 0 ? 0x19 : 0x10, error));
        // The i-th number in the pool's order. at(3) is 0x13 when counting up and 0x16 when
        // counting down, so the steps below read the same for both directions.
        const auto at = [&](uint64_t i) { return direction > 0 ? first + i : first - i; };
        auto block = a->Reserve(pool.Name, u"A", 8, error);
        ASSERT_TRUE(block && block->Count == 8) << error.Message;
        ASSERT_TRUE(b->Reserve(pool.Name, u"B", 2, error));  // the pool's last two
        // A wrote the first three, and claimed the fourth ahead.
        std::vector<std::u16string> serials;
        // The texts are kept because what becomes of them differs later: the fourth is freed with
        // its number, the first three stay issued.
        for (uint64_t i = 0; i < 4; ++i) {
            serials.push_back(U(UniqueName("SN")));
            ASSERT_TRUE(a->ClaimSerial(serials.back(), pool.Name, u"A", error, at(i)))
                << error.Message;
        }

        // Refused whole, changing nothing: numbers not all A's, or past the 64 bits.
        struct Refusal {
            const char* What;
            std::u16string Station;
            Block Range;
        };
        // A range starts at First and runs in the pool's direction. The one from at(6) covers 6, 7
        // and 8 in the pool's order: the first two are A's and the last is B's, and the whole
        // request must fail rather than return the part that is A's. The last case runs beyond
        // UINT64_MAX counting up, or below 0 counting down, where unchecked arithmetic would wrap
        // round.
        const Refusal refusals[] = {
            {"running into B's block", u"A", {at(6), 3}},
            {"B's block, by A", u"A", {at(8), 1}},
            {"A's numbers, by B", u"B", {at(3), 1}},
            {"nothing", u"A", {at(3), 0}},
            {"past the last number", u"A", {direction > 0 ? UINT64_MAX : 0, 2}},
        };
        for (const Refusal& r : refusals) {
            EXPECT_FALSE(a->GiveBack(pool.Name, r.Station, r.Range, error)) << r.What;
            EXPECT_EQ(error.Kind, Kind::Invalid) << r.What << ": " << error.Message;
        }
        // An unknown pool is told apart from a range that the station does not hold.
        EXPECT_FALSE(a->GiveBack(TestPool{}.Name, u"A", {at(3), 1}, error));
        EXPECT_EQ(error.Kind, Kind::PoolMissing);

        // The pool is used up until A gives back the fourth to the eighth.
        EXPECT_FALSE(b->Reserve(pool.Name, u"B", 1, error));
        EXPECT_EQ(error.Kind, Kind::PoolFull);
        // Returns at(3) to at(7), the rest of A's block, and leaves it at(0) to at(2). It succeeds
        // in full, which also shows that none of the refused requests had taken a part away.
        ASSERT_TRUE(a->GiveBack(pool.Name, u"A", {at(3), 5}, error)) << error.Message;
        auto info = a->GetPool(pool.Name, error);
        ASSERT_TRUE(info) << error.Message;
        // Two different ends: NewUsedUp says that no never-issued number is left, UsedUp that
        // nothing at all can be drawn. After a give-back to a drained pool the first is true and
        // the second false, and Next points at the first returned number.
        EXPECT_FALSE(info->UsedUp);
        EXPECT_TRUE(info->NewUsedUp);
        EXPECT_EQ(info->Returned, 5u);
        EXPECT_EQ(info->Next, at(3));

        // A holds them no more: it cannot claim one, nor give it back twice.
        EXPECT_FALSE(a->ClaimSerial(U(UniqueName("SN")), pool.Name, u"A", error, at(4)));
        EXPECT_EQ(error.Kind, Kind::Invalid);
        EXPECT_FALSE(a->GiveBack(pool.Name, u"A", {at(4), 1}, error));
        EXPECT_EQ(error.Kind, Kind::Invalid);
        // The answer is optional, so comparing it with true or false also requires that the
        // question was answered; a plain truth test would take a failed query for a "no".
        EXPECT_EQ(a->WithinReservation(pool.Name, at(2), error), true);
        EXPECT_EQ(a->WithinReservation(pool.Name, at(5), error), false);

        // B takes them in the pool's order, from the first; the text A had claimed ahead
        // went with its number, so B can issue it.
        auto again = b->Reserve(pool.Name, u"B", 2, error);
        ASSERT_TRUE(again) << error.Message;
        EXPECT_EQ(again->First, at(3));
        EXPECT_EQ(again->Count, 2u);
        // Capped tells that fewer numbers came than were asked for; two were asked and two came.
        EXPECT_FALSE(again->Capped);
        EXPECT_TRUE(b->ClaimSerial(serials[3], pool.Name, u"B", error, at(3))) << error.Message;
        // The number at(4) is now B's to use, so it is the text that causes the refusal: it was
        // issued with at(2), which A kept.
        EXPECT_FALSE(b->ClaimSerial(serials[2], pool.Name, u"B", error, at(4)));
        EXPECT_EQ(error.Kind, Kind::Duplicate) << "a written serial stays A's";
        // Five came back and two are taken again, so a request for 10 gets the remaining three,
        // at(5) to at(7).
        auto rest = b->Reserve(pool.Name, u"B", 10, error);
        ASSERT_TRUE(rest) << error.Message;
        EXPECT_EQ(rest->First, at(5));
        EXPECT_EQ(rest->Count, 3u);
        EXPECT_FALSE(b->Reserve(pool.Name, u"B", 1, error));
        EXPECT_EQ(error.Kind, Kind::PoolFull);
        EXPECT_EQ(a->CountClaimedOutsideReservations(pool.Name, error), 0u);
    }
}

// With the fair share a station gets at most a part of what is left, so that one large request
// cannot drain the pool while others still need numbers. Each case runs its requests in order on
// one new pool, because a share depends on what is left and on who has drawn before.
TEST(LineReserve, AFairShareNearTheEndLeavesNumbersForTheOtherStations) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    struct Ask {
        const char* Station;
        uint64_t Count;
        bool Fair;
        uint64_t Gets;  // 0: PoolFull
        bool Capped;
    };
    struct Case {
        const char* What;
        std::vector<Ask> Asks;
    };
    // The shares follow what is left, divided by the stations that have drawn including the one
    // asking, but by at least two, and rounded up. From 20: A gets 20 / 2 = 10, B 10 / 2 = 5, C 5
    // / 3 = 2, then A 3 / 3 = 1, B 2 / 3 = 1 and C 1 / 3 = 1, and nothing is left. Rounding up is
    // what lets the last numbers go out at all. In the larger pool of 1001 a half is far above 64,
    // so the block stays whole.
    const Case cases[] = {
        {"a pool of 20 and blocks of 64",
         // Alone, a station takes half; the next one half of what is left; a third
         // a third; one that asked before counts.
         {{"A", 64, true, 10, true},
          {"B", 64, true, 5, true},
          {"C", 64, true, 2, true},
          {"A", 64, true, 1, true},
          {"B", 64, true, 1, true},
          {"C", 64, true, 1, true},
          {"A", 64, true, 0, false}}},
        {"far from the end a block is whole", {{"A", 64, true, 64, false}}},
        {"without the share, what is left", {{"A", 64, false, 20, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TestPool pool;
        DbError error;
        // The case of the whole block is recognised by its single request that gets 64, and has 0
        // to 1000 to draw from; the others get the 20 numbers 0 to 19.
        const uint64_t last = c.Asks.size() == 1 && c.Asks[0].Gets == 64 ? 1000 : 19;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 0, last, error));
        for (const Ask& ask : c.Asks) {
            auto block = db->Reserve(pool.Name, U(ask.Station), ask.Count, error, ask.Fair);
            if (ask.Gets == 0) {
                // Where Gets is 0 no block is expected, so the Capped value of that row is not
                // looked at.
                EXPECT_FALSE(block);
                EXPECT_EQ(error.Kind, Kind::PoolFull);
                continue;
            }
            ASSERT_TRUE(block) << error.Message;
            EXPECT_EQ(block->Count, ask.Gets) << ask.Station;
            EXPECT_EQ(block->Capped, ask.Capped) << ask.Station;
        }
    }
}

// A request larger than what is left is answered with the remainder, not refused; PoolFull comes
// once nothing remains. The cases put the end of the range at both limits of 64 bits, where the
// number after the last one cannot be represented.
TEST(LineReserve, EndOfRangeGivesWhatIsLeftThenPoolFull) {
    KOVA_REQUIRE_LINE_DB(base);
    // Numbers at the top of 64 bits take all 16 digits: no prefix, in a schema of its own.
    ScratchSchema schema(base);
    const std::u16string& connection = schema.Connection;
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    struct Case {
        const char* What;
        int Direction;
        uint64_t First, Last;
        std::vector<Block> Blocks;  // asking 3 each time
    };
    // From 0x10 to 0x14 there are five numbers, so asking for 3 gives 3 and then 2. Ending at
    // UINT64_MAX, one more step would wrap to 0; counting down to 0, one more step would wrap to
    // UINT64_MAX.
    const Case cases[] = {
        {"ascending", 1, 0x10, 0x14, {{0x10, 3}, {0x13, 2}}},
        {"descending", -1, 0x14, 0x10, {{0x14, 3}, {0x11, 2}}},
        {"ascending to 2^64-1",
         1,
         UINT64_MAX - 3,
         UINT64_MAX,
         {{UINT64_MAX - 3, 3}, {UINT64_MAX, 1}}},
        {"descending to 0", -1, 2, 0, {{2, 3}}},
        {"one number", 1, 7, 7, {{7, 1}}},
    };
    for (const Case& c : cases) {
        TestPool pool;
        // The test prefix leaves four digits, enough for 0x14 but not for the 16 digits of
        // UINT64_MAX. The larger end is measured because a descending pool has it in First.
        if (HexDigits(std::max(c.First, c.Last)) > 16 - pool.Prefix.size()) pool.Prefix.clear();
        DbError error;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, c.Direction, c.First, c.Last, error))
            << c.What << ": " << error.Message;
        for (const Block& want : c.Blocks) {
            auto block = db->Reserve(pool.Name, u"S", 3, error);
            ASSERT_TRUE(block) << c.What << ": " << error.Message;
            EXPECT_EQ(block->First, want.First) << c.What;
            EXPECT_EQ(block->Count, want.Count) << c.What;
        }
        // Asked twice, since a next number that had wrapped round or moved on during the first
        // refusal would show in the second call.
        for (int again = 0; again < 2; ++again) {
            EXPECT_FALSE(db->Reserve(pool.Name, u"S", 1, error)) << c.What;
            EXPECT_EQ(error.Kind, Kind::PoolFull) << c.What << ": " << error.Message;
        }
        auto info = db->GetPool(pool.Name, error);
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->UsedUp) << c.What;
    }
}

// Deleting a pool ends the station's right to draw and claim numbers from it, but the serials
// already issued outlive it.
TEST(LineReserve, DeletedPoolIsMissingForEveryCall) {
    KOVA_REQUIRE_LINE_DB(connection);
    // Two sessions, as on a line: the station is not told of the deletion and learns of it from
    // the answers to its own calls.
    auto station = OpenOk(connection);
    auto engineer = OpenOk(connection);
    ASSERT_TRUE(station && engineer);
    TestPool pool;
    DbError error;
    ASSERT_TRUE(engineer->CreatePool(pool.Name, pool.Prefix, 1, 0, 999, error));
    auto block = station->Reserve(pool.Name, u"S", 10, error);
    ASSERT_TRUE(block) << error.Message;
    const std::u16string serial = U(UniqueName("SN"));
    ASSERT_TRUE(station->ClaimSerial(serial, pool.Name, u"S", error, block->First))
        << error.Message;

    ASSERT_TRUE(engineer->DeletePool(pool.Name, error)) << error.Message;
    EXPECT_FALSE(station->Reserve(pool.Name, u"S", 10, error));
    EXPECT_EQ(error.Kind, Kind::PoolMissing);
    EXPECT_FALSE(
        station->ClaimSerial(U(UniqueName("SN")), pool.Name, u"S", error, block->First + 1));
    EXPECT_EQ(error.Kind, Kind::PoolMissing);
    // These questions return an optional; the kind checked after each shows that the pool was
    // missing, not that the answer was zero or false.
    EXPECT_FALSE(station->PoolUse(pool.Name, error));
    EXPECT_EQ(error.Kind, Kind::PoolMissing);
    EXPECT_FALSE(station->WithinReservation(pool.Name, block->First, error));
    EXPECT_EQ(error.Kind, Kind::PoolMissing);
    // What was issued stays issued, even for a new pool of the same name.
    ASSERT_TRUE(engineer->CreatePool(pool.Name, pool.Prefix, 1, 0, 999, error));
    // The new pool has the same name, prefix and range as the deleted one, but it knows nothing of
    // the old reservations.
    auto again = station->Reserve(pool.Name, u"S", 10, error);
    ASSERT_TRUE(again);
    // The number is in the station's own new block, so the claim can fail only on the text, which
    // is still taken from the time of the deleted pool.
    EXPECT_FALSE(station->ClaimSerial(serial, pool.Name, u"S", error, again->First));
    EXPECT_EQ(error.Kind, Kind::Duplicate);
}

// ---- serials --------------------------------------------------------------------------

TEST(LineSerials, OneTextOnceOnTheWholeLine) {
    // Uniqueness is by the serial's text alone, whatever pool, number or station a claim names.
    KOVA_REQUIRE_LINE_DB(connection);
    auto a = OpenOk(connection);
    auto b = OpenOk(connection);
    ASSERT_TRUE(a && b);
    TestPool pool;
    DbError error;
    ASSERT_TRUE(a->CreatePool(pool.Name, pool.Prefix, 1, 0, 99, error));
    auto blockA = a->Reserve(pool.Name, u"A", 5, error);
    auto blockB = b->Reserve(pool.Name, u"B", 5, error);
    ASSERT_TRUE(blockA && blockB);

    const std::u16string autoSerial = U(UniqueName("AUTO"));
    // An empty pool name claims a text that belongs to no pool, so no number is passed and no
    // reservation is needed.
    ASSERT_TRUE(a->ClaimSerial(autoSerial, u"", u"A", error)) << error.Message;
    // Another station, or the same one, or a pool draw that happens to give the same text.
    EXPECT_FALSE(b->ClaimSerial(autoSerial, u"", u"B", error));
    EXPECT_EQ(error.Kind, Kind::Duplicate);
    // The message names the station that holds the text, in quotes, so an operator can see where
    // it went.
    EXPECT_NE(error.Message.find("\"A\""), std::string::npos) << error.Message;
    EXPECT_FALSE(a->ClaimSerial(autoSerial, u"", u"A", error));
    EXPECT_EQ(error.Kind, Kind::Duplicate);
    // B holds this number, so the same claim with a new text would be accepted; the clash of texts
    // is the sole reason for the refusal.
    EXPECT_FALSE(b->ClaimSerial(autoSerial, pool.Name, u"B", error, blockB->First));
    EXPECT_EQ(error.Kind, Kind::Duplicate);
    // Serials differing only in case are different texts.
    std::u16string lower = autoSerial;
    // Lowers A to Z by the ASCII distance of 32, as in "A" 65 to "a" 97. The cast is needed
    // because the sum is an int.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char16_t c) {
        return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
    });
    EXPECT_TRUE(b->ClaimSerial(lower, u"", u"B", error)) << error.Message;
}

// Eight sessions claim one station name at the same moment. Each gets an answer saying who holds
// it, and exactly one is told that it is the holder itself. The steps after that go in order:
// claim again, a release by a stranger, a release by the holder, and a takeover after silence.
TEST(LineStations, OneNameOneSessionEvenWhenClaimedTogether) {
    KOVA_REQUIRE_LINE_DB(connection);
    constexpr int kStations = 8;
    std::vector<std::unique_ptr<LineDatabase>> dbs;
    for (int i = 0; i < kStations; ++i) {
        dbs.push_back(OpenOk(connection));
        ASSERT_TRUE(dbs.back());
    }
    const std::u16string name = U(UniqueName("ST-N"));
    // How long a holder may stay silent before the name counts as free. Half a minute is far more
    // than the race needs, so nobody loses the name by being slow.
    const auto bound = std::chrono::milliseconds(30000);
    std::vector<std::optional<StationHolder>> holders(kStations);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStations; ++i) {
        threads.emplace_back([&, i] {
            // The threads wait for each other here, so nothing may return before this count: a
            // single missing thread would leave the others spinning for ever.
            ++ready;
            while (ready < kStations) std::this_thread::yield();
            DbError error;
            const std::u16string tag = U(std::to_string(i));
            // Losing the name is not a failure: the call still returns the holder, with Ours
            // false. An empty result means that the claim itself could not be carried out. Each
            // thread writes its own element, so the vector needs no lock.
            holders[i] = dbs[i]->ClaimStation(name, u"PC-" + tag, u"s" + tag, bound, error);
            EXPECT_TRUE(holders[i]) << error.Message;
        });
    }
    for (std::thread& t : threads) t.join();
    int ours = -1;
    for (int i = 0; i < kStations; ++i) {
        ASSERT_TRUE(holders[i]);
        // Exactly one session may have Ours set: a second one fails the check in this loop, and
        // none at all fails the assertion after it.
        if (!holders[i]->Ours) continue;
        EXPECT_EQ(ours, -1) << "two sessions hold one name";
        ours = i;
    }
    ASSERT_NE(ours, -1);
    const std::u16string winner = u"PC-" + U(std::to_string(ours));
    for (int i = 0; i < kStations; ++i) {
        if (i != ours) {
            // The losers are told the computer of the session that won, not their own.
            EXPECT_EQ(holders[i]->Computer, winner);
        }
    }
    DbError error;
    const int other = (ours + 1) % kStations;
    const std::u16string otherSession = u"s" + U(std::to_string(other));
    // Claimed again it stays the holder's; another's release touches nothing; the holder's
    // frees it at once.
    auto again =
        dbs[ours]->ClaimStation(name, winner, u"s" + U(std::to_string(ours)), bound, error);
    ASSERT_TRUE(again) << error.Message;
    EXPECT_TRUE(again->Ours);
    // Releasing a name that another session holds succeeds and changes nothing, unlike
    // ReleaseSerial, which reports that case as Invalid. The claim after it shows that the holder
    // still has the name.
    ASSERT_TRUE(dbs[other]->ReleaseStation(name, otherSession, error)) << error.Message;
    auto still = dbs[other]->ClaimStation(name, u"PC-x", otherSession, bound, error);
    ASSERT_TRUE(still) << error.Message;
    EXPECT_FALSE(still->Ours);
    ASSERT_TRUE(dbs[ours]->ReleaseStation(name, u"s" + U(std::to_string(ours)), error));
    auto freed = dbs[other]->ClaimStation(name, u"PC-x", otherSession, bound, error);
    ASSERT_TRUE(freed) << error.Message;
    EXPECT_TRUE(freed->Ours);
    // Silent past a short bound, the name is anyone's.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The bound that counts is the one passed by the claimer: the present holder claimed with 30
    // seconds, but has been silent for at least 300 ms, longer than the 200 ms asked for here. The
    // session name "late" is new, so this is a takeover and not a renewal.
    auto taken =
        dbs[ours]->ClaimStation(name, winner, u"late", std::chrono::milliseconds(200), error);
    ASSERT_TRUE(taken) << error.Message;
    EXPECT_TRUE(taken->Ours);
    // Frees the name again so that no holder is left behind; nothing depends on the result.
    dbs[ours]->ReleaseStation(name, u"late", error);
}

// A number from a pool can be claimed only by the station whose reservation it lies in. The check
// must work in both directions, since a descending block runs from its First downwards.
TEST(LineSerials, PoolNumbersOnlyFromTheStationsOwnBlocks) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    DbError error;
    for (int direction : {1, -1}) {
        TestPool pool;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, direction, direction > 0 ? 0 : 99,
                                   direction > 0 ? 99 : 0, error));
        auto mine = db->Reserve(pool.Name, u"A", 4, error);
        auto theirs = db->Reserve(pool.Name, u"B", 4, error);
        ASSERT_TRUE(mine && theirs);
        // The i-th number of a block in the pool's direction. Signed arithmetic lets direction * i
        // be negative; the numbers here stay within 0 to 99, so the casts lose nothing.
        const auto at = [&](const Block& b, int64_t i) {
            return static_cast<uint64_t>(static_cast<int64_t>(b.First) + direction * i);
        };
        struct Case {
            const char* What;
            uint64_t Number;
            bool Accepted;
        };
        // Counting up, A holds 0 to 3 and B 4 to 7, so one past A's block is B's first number and
        // the unreserved one is 14. Counting down, A holds 99 to 96, B 95 to 92, and the
        // unreserved one is 85.
        const Case cases[] = {
            {"first of the block", at(*mine, 0), true},
            {"last of the block", at(*mine, 3), true},
            {"one past the block", at(*mine, 4), false},
            {"another station's block", at(*theirs, 1), false},
            {"never reserved", at(*theirs, 10), false},
        };
        for (const Case& c : cases) {
            const bool ok = db->ClaimSerial(U(UniqueName("SN")), pool.Name, u"A", error, c.Number);
            EXPECT_EQ(ok, c.Accepted) << direction << " " << c.What << ": " << error.Message;
            if (!c.Accepted) {
                EXPECT_EQ(error.Kind, Kind::Invalid) << c.What;
            }
        }
        // Unlike a claim, this question does not name a station: B's last number lies within a
        // reservation, the one after it in none.
        EXPECT_EQ(db->WithinReservation(pool.Name, at(*theirs, 3), error), true);
        EXPECT_EQ(db->WithinReservation(pool.Name, at(*theirs, 4), error), false);
        EXPECT_EQ(db->CountClaimedOutsideReservations(pool.Name, error), 0u);

        // A number claimed outside (as a broken station would) is what the check finds.
        RawDb raw(connection);
        // Written straight into the table, since ClaimSerial would refuse it. 77 lies in neither
        // direction's reserved numbers, which are 0 to 7 or 99 to 92, so the check that found none
        // just before must now count one.
        raw.Run(
            u"INSERT INTO kova_serials (serial, pool_id, pool, number, station)"
            u" SELECT ?, id, name, 77, 'X' FROM kova_pools WHERE name = ?",
            {U(UniqueName("SN")), pool.Name});
        EXPECT_EQ(db->CountClaimedOutsideReservations(pool.Name, error), 1u);
    }
}

// A release works for the station that claimed the text and works once. If nothing was released
// the call returns false with Invalid, so a caller cannot take a mistyped serial for a freed one.
// The cases depend on their order: the serial must still be claimed when another station tries.
TEST(LineSerials, ReleaseSaysWhetherItReleasedAnything) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    DbError error;
    const std::u16string serial = U(UniqueName("REL"));
    ASSERT_TRUE(db->ClaimSerial(serial, u"", u"A", error)) << error.Message;
    struct Case {
        const char* What;
        std::u16string Serial, Station;
        bool Released;
    };
    const Case cases[] = {
        {"another station's", serial, u"B", false},
        {"never claimed", U(UniqueName("REL")), u"A", false},
        {"its own", serial, u"A", true},
        {"its own again", serial, u"A", false},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the kind checked below comes from this call and not from
        // the refusal before it.
        error = {};
        EXPECT_EQ(db->ReleaseSerial(c.Serial, c.Station, error), c.Released) << c.What;
        EXPECT_EQ(error.Kind, c.Released ? Kind::None : Kind::Invalid) << c.What;
    }
}

// ---- records --------------------------------------------------------------------------

DriveRecord Sample(const std::u16string& station, int64_t timeMs) {
    // Fills a record with ordinary values for tests that then change what they are about. Detail,
    // RecordId and SerialHex stay unset, so a record made here has no identity until a test gives
    // it one.
    DriveRecord r;
    r.TimeUtcMs = timeMs;
    r.Station = station;
    r.Program = u"1.0.2.5";
    r.Port = u"1-2.4";
    // Needs more than 32 bits, so a narrower column or binding on the way would change it.
    r.DeviceKey = 0x123456789A;
    r.Letter = u"E:\\";
    r.Action = u"write";
    r.Vid = u"0x1234";
    r.Pid = u"0x5678";
    r.Manufacturer = u"KOVA";
    r.Product = u"Drive";
    r.Version = u"1.00";
    r.Serial = u"SN0001";
    r.SerialPool = u"line-a";
    r.Led = u"idle=ON blink=0.500s";
    r.Volume = u"KOVA";
    r.StatusText = u"Fail";
    r.StatusCode = u"FAIL";
    r.Step = u"serial-number";
    r.CommandOutcome = u"sense";
    r.Opcode = 0xFB;
    r.SenseKey = 5;
    r.Asc = 0x24;
    r.Ascq = 0;
    r.DurationMs = 1234;
    return r;
}

// Compares field by field, so a field added to DriveRecord goes unnoticed by the round-trip tests
// until it is added here too. SerialHex is not part of it; the batch test compares that one
// itself.
bool SameRecord(const DriveRecord& a, const DriveRecord& b) {
    return a.TimeUtcMs == b.TimeUtcMs && a.Station == b.Station && a.Program == b.Program &&
           a.Port == b.Port && a.DeviceKey == b.DeviceKey && a.Letter == b.Letter &&
           a.Action == b.Action && a.Vid == b.Vid && a.Pid == b.Pid &&
           a.Manufacturer == b.Manufacturer && a.Product == b.Product && a.Version == b.Version &&
           a.Serial == b.Serial && a.SerialPool == b.SerialPool && a.Led == b.Led &&
           a.Volume == b.Volume && a.StatusText == b.StatusText && a.StatusCode == b.StatusCode &&
           a.Step == b.Step && a.CommandOutcome == b.CommandOutcome && a.Opcode == b.Opcode &&
           a.SenseKey == b.SenseKey && a.Asc == b.Asc && a.Ascq == b.Ascq &&
           a.DurationMs == b.DurationMs && a.Detail == b.Detail && a.RecordId == b.RecordId;
}

// Collects a whole export in the order in which it is delivered. The total comes with each record,
// so if the window holds none, the caller's variable keeps its old value. A failed export is
// recorded as a test failure, and what had arrived until then is still returned.
std::vector<DriveRecord> Export(LineDatabase& db, const RecordWindow& window,
                                uint64_t* total = nullptr) {
    std::vector<DriveRecord> out;
    DbError error;
    auto n = db.ExportRecords(
        window,
        [&](const DriveRecord& r, uint64_t t) {
            out.push_back(r);
            if (total) *total = t;
            return true;
        },
        error);
    EXPECT_TRUE(n) << error.Message;
    // The returned count must match the number of times the callback ran.
    if (n) {
        EXPECT_EQ(*n, out.size());
    }
    return out;
}

// Texts that could upset quoting, parameter markers, CSV, line handling or character conversion
// are stored and read back, first as record fields and then as pool names, stations, prefixes and
// serials.
TEST(LineRecords, AwkwardTextsComeBackUnchanged) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    const std::u16string texts[] = {
        u"O'Brien \"quoted\"",
        u"a,b,,c",
        u"line one\r\nline two\nthree",
        u"优盘 序列号 中文",
        u"'); DROP TABLE kova_records; --",
        u"? ?? $1 :name {fn now()} \\N",
        u"\U0001F600 astral",
        std::u16string(3000, u'长'),  // read back in several pieces
        u"",
    };
    // The station is awkward too, with a comma, quotes and a Chinese character, and it is used
    // again as the export's filter.
    const std::u16string station = U(UniqueName("texts,'站\""));
    std::vector<DriveRecord> written;
    // Each record gets a millisecond of its own, so the export, which is sorted by time, returns
    // them in the order written and they can be compared by index.
    int64_t time = 1'800'000'000'000;
    for (const std::u16string& text : texts) {
        DriveRecord r = Sample(station, time++);
        r.Manufacturer = text;
        // One character longer than its neighbours, so that it is never empty and a mix-up with
        // the manufacturer's column would show.
        r.Product = text + u"!";
        r.Serial = text;
        r.StatusText = text;
        r.Step = text;
        r.Detail = text;
        written.push_back(r);
        DbError error;
        ASSERT_TRUE(db->InsertRecord(r, error)) << error.Message;
    }
    // Negative and extreme numbers too.
    DriveRecord extremes = Sample(station, time++);
    // The ends of the signed 64-bit range, together with a negative opcode, must come back with
    // sign and size intact.
    extremes.DeviceKey = INT64_MIN;
    extremes.Opcode = -1;
    extremes.DurationMs = INT64_MAX;
    written.push_back(extremes);
    DbError error;
    ASSERT_TRUE(db->InsertRecord(extremes, error)) << error.Message;

    const auto read = Export(*db, {0, INT64_MAX, station});
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_TRUE(SameRecord(read[i], written[i]))
            << "record " << i << ": " << Utf16ToUtf8(read[i].Manufacturer);
    }
    EXPECT_EQ(RawDb(connection).Rows(u"SELECT count(*) FROM kova_records")[0].size(), 1u)
        << "the records table is still there";

    // PostgreSQL text holds no NUL: the record is kept with U+FFFD in its place.
    DriveRecord nul = Sample(station, time++);
    // The length is given because the constructor would otherwise stop at the NUL and store just
    // "a".
    nul.Product = std::u16string(u"a\0b", 3);
    ASSERT_TRUE(db->InsertRecord(nul, error)) << error.Message;
    EXPECT_EQ(Export(*db, {nul.TimeUtcMs, nul.TimeUtcMs + 1, station}).at(0).Product, u"a\uFFFDb");

    // The same texts as pool names and serials; a prefix is printable ASCII, so only the
    // awkward ASCII ones.
    for (const std::u16string& text : texts) {
        // An empty name is not allowed and the 3000-character text is over the limit, so neither
        // can serve as a pool name.
        if (text.empty() || text.size() > LineDatabase::kMaxName) continue;
        const std::u16string name = text + U(UniqueName("").substr(0, 9));
        // Nine unique characters at most, plus up to six from the text, make a prefix of 15 or
        // less. That leaves the one digit that the range 0 to 9 needs.
        std::u16string prefix = U(UniqueName("").substr(1, 9));
        for (const char16_t c : text.substr(0, 6)) {
            // Characters that a line serial may not hold are dropped. Inserting at the front turns
            // the others round, which does no harm, as the pool is compared with this same string.
            if (IsLineSerialChar(c)) prefix.insert(prefix.begin(), c);
        }
        ASSERT_TRUE(db->CreatePool(name, prefix, 1, 0, 9, error)) << error.Message;
        auto pool = db->GetPool(name, error);
        ASSERT_TRUE(pool) << error.Message;
        EXPECT_EQ(pool->Name, name);
        EXPECT_EQ(pool->Prefix, prefix);
        ASSERT_TRUE(db->Reserve(name, text.substr(0, 20) + u"st", 2, error)) << error.Message;
        // The pool's name doubles as the serial's text. The reservation of two numbers covers 0
        // and 1, so claiming 1 is allowed.
        EXPECT_TRUE(db->ClaimSerial(name, name, text.substr(0, 20) + u"st", error, 1))
            << error.Message;
        // A duplicate is found by the awkward text alone, without a pool, so the comparison has to
        // work on it as well as the storing.
        EXPECT_FALSE(db->ClaimSerial(name, u"", u"other", error));
        EXPECT_EQ(error.Kind, Kind::Duplicate);
        ASSERT_TRUE(db->DeletePool(name, error));
    }
}

// The record's identity makes storing it repeatable: a second insert of the same RecordId succeeds
// and adds nothing. Records without an identity cannot be recognised, so each insert of one adds a
// row.
TEST(LineRecords, ARecordStoredTwiceByItsIdentityIsOneRow) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    const std::u16string station = U(UniqueName("twice"));
    DriveRecord r = Sample(station, 1'800'000'000'000);
    r.RecordId = NewRecordId();
    r.Detail = u"serial";
    // Equal to the first record in everything but its identity, so a comparison by content would
    // wrongly merge the two.
    DriveRecord other = r;
    other.RecordId = NewRecordId();
    // Records of older callers carry no identity: each is a row of its own.
    DriveRecord noId = Sample(station, 1'800'000'000'001);
    DbError error;
    // A retry after a lost reply, and a replay of the CSV: no failure, and no second row.
    for (const DriveRecord* each : {&r, &r, &other, &r, &noId, &noId}) {
        ASSERT_TRUE(db->InsertRecord(*each, error)) << error.Message;
    }
    const auto read = Export(*db, {0, INT64_MAX, station});
    // Six inserts make four rows: one for r, which was sent three times, one for other, and two
    // for the record without identity. The first two share a millisecond and come back in the
    // order in which they were stored.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_TRUE(SameRecord(read[0], r));
    EXPECT_TRUE(SameRecord(read[1], other));
    EXPECT_TRUE(read[2].RecordId.empty());
    EXPECT_TRUE(read[3].RecordId.empty());
}

// Records go to the table many a statement: a record twice in one statement, in two
// statements of one call or in two calls is still one row, and each comes back as sent.
TEST(LineRecords, RecordsStoredInBatchesAreEachOneRow) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    const std::u16string station = U(UniqueName("batch"));
    constexpr size_t kPer = LineDatabase::kRecordsPerInsert;
    int64_t time = 1'800'000'000'000;
    // Each call makes a record with a later time and a new identity, so the export returns them in
    // the order made, whatever order the batches send them in.
    const auto record = [&] {
        DriveRecord r = Sample(station, time++);
        r.RecordId = NewRecordId();
        r.Product = u"O'Brien, \"优盘\" ?";
        r.SerialHex = u"4B563030303030303030303030303031";
        return r;
    };
    std::vector<DriveRecord> distinct;
    // Fifty more than fit in one statement, so that a call with the whole set has to split it.
    for (size_t i = 0; i < kPer + 50; ++i) distinct.push_back(record());
    // Made last, so its two rows come after the others in the export.
    DriveRecord noId = Sample(station, time++);

    struct Call {
        const char* What;
        std::vector<DriveRecord> Records;
    };
    // The calls build on each other in one table: the second repeats records stored by the first
    // and adds one, and the third sends the whole set over both. The record without identity is
    // sent twice, in the first call, which accounts for the two extra rows at the end.
    const Call calls[] = {
        {"twice in one statement, and two records without identity",
         {distinct[0], distinct[1], distinct[0], noId, noId}},
        {"again in a later call", {distinct[1], distinct[2], distinct[0]}},
        {"twice in two statements of one call",
         [&] {
             // Starts from the whole set and adds one repeat each way across the boundary between
             // the statements: record 3 again at the very end, and record kPer + 20 early, at
             // position 10, before its regular place in the second statement.
             std::vector<DriveRecord> all(distinct.begin(), distinct.end());
             all.push_back(distinct[3]);  // in the second statement, first sent in the first
             all.insert(all.begin() + 10, distinct[kPer + 20]);  // the other way round
             return all;
         }()},
    };
    DbError error;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.What);
        // The count is of records taken care of, not of rows added: one already stored counts as
        // well, so a caller can tell how far a call came.
        EXPECT_EQ(db->InsertRecords(call.Records, error), call.Records.size()) << error.Message;
    }
    const auto read = Export(*db, {0, INT64_MAX, station});
    ASSERT_EQ(read.size(), distinct.size() + 2);
    for (size_t i = 0; i < distinct.size(); ++i) {
        EXPECT_TRUE(SameRecord(read[i], distinct[i])) << "record " << i;
        EXPECT_EQ(read[i].SerialHex, distinct[i].SerialHex);
    }
    EXPECT_TRUE(read[distinct.size()].RecordId.empty());
    EXPECT_TRUE(read[distinct.size() + 1].RecordId.empty());
}

// Covers what an export promises: a half-open time window, an optional station, time order, no
// loss or repetition between pages, a correct total, and an early stop that leaves the session
// usable.
TEST(LineRecords, ExportWindowStationAndPagesInTimeOrder) {
    KOVA_REQUIRE_LINE_DB(connection);
    auto db = OpenOk(connection);
    ASSERT_TRUE(db);
    const std::u16string a = U(UniqueName("export-a"));
    const std::u16string b = U(UniqueName("export-b"));
    // More than a page, with many records sharing one millisecond (the page boundary
    // must not lose or repeat any), written out of order.
    constexpr int kRecords = 1203;
    const int64_t t0 = 1'700'000'000'000;
    DbError error;
    for (int i = kRecords - 1; i >= 0; --i) {
        // Every third record is b's, and seven records share each millisecond. The first one holds
        // i from 0 to 6, of which 0, 3 and 6 are b's and the other four a's. The last is at t0 +
        // 1202 / 7 = t0 + 171, well inside the window read below.
        DriveRecord r = Sample(i % 3 == 0 ? b : a, t0 + i / 7);
        // The duration serves as the record's number, so that a lost or repeated record can be
        // noticed later.
        r.DurationMs = i;
        ASSERT_TRUE(db->InsertRecord(r, error)) << error.Message;
    }
    uint64_t total = 0;
    // An empty station means no filter. Other tests write to the same table, so their records may
    // fall into this window too and are sorted out before counting; the total is compared with the
    // unfiltered list.
    const auto all = Export(*db, {t0, t0 + kRecords, u""}, &total);
    std::vector<DriveRecord> mine;
    for (const auto& r : all) {
        if (r.Station == a || r.Station == b) mine.push_back(r);
    }
    ASSERT_EQ(mine.size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(total, all.size());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& x, const auto& y) {
        return x.TimeUtcMs < y.TimeUtcMs;
    }));
    // With 1203 records and 1203 different numbers among them, none can be missing and none can
    // have come twice.
    std::set<int64_t> durations;
    for (const auto& r : mine) durations.insert(r.DurationMs);
    EXPECT_EQ(durations.size(), static_cast<size_t>(kRecords));

    // [from, to): the first millisecond in, the last one out; one station only.
    const auto window = Export(*db, {t0 + 1, t0 + 3, b}, &total);
    for (const auto& r : window) {
        EXPECT_EQ(r.Station, b);
        EXPECT_TRUE(r.TimeUtcMs == t0 + 1 || r.TimeUtcMs == t0 + 2);
    }
    int expected = 0;
    // The same window worked out by hand: i / 7 is 1 or 2 for i from 7 to 20, and of those 9, 12,
    // 15 and 18 are b's, so four records are expected.
    for (int i = 0; i < kRecords; ++i) expected += (i % 3 == 0 && i / 7 >= 1 && i / 7 < 3);
    EXPECT_EQ(window.size(), static_cast<size_t>(expected));
    EXPECT_EQ(total, static_cast<uint64_t>(expected));

    // Stopping early.
    uint64_t seen = 0;
    // Returning false ends the export. The record for which it was returned still counts: the
    // tenth call makes seen 10 and says stop, and the result is 10.
    auto n = db->ExportRecords(
        {t0, t0 + kRecords, a}, [&](const DriveRecord&, uint64_t) { return ++seen < 10; }, error);
    EXPECT_EQ(n, 10u);
    // The connection is fine afterwards.
    EXPECT_EQ(Export(*db, {t0, t0 + 1, a}).size(), 7u - 3u);
}

// ---- connections ----------------------------------------------------------------------

std::string PgpassPassword() {
    // Gives the password in the first line of the pgpass file, whose fields are parted by colons
    // with the password last. It is taken from after the last colon, so it must not contain one
    // itself. Without the variable or a readable file the result is empty, and the caller stops
    // there.
    const char* file = std::getenv("PGPASSFILE");
    if (!file) return "";
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line.substr(line.rfind(':') + 1);
}

std::u16string WithAttribute(std::u16string connection, const std::u16string& attribute) {
    // Closes the last attribute if need be; without the semicolon the new one would become part of
    // its value.
    if (!connection.empty() && connection.back() != u';') connection += u';';
    return connection + attribute;
}

// Each case spoils one thing in a connection string that works and checks the kind of failure, a
// telling part of its message, and that the message is a single line without the password.
TEST(LineConnection, RefusedUnreachableAndPasswordBearingStrings) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string password = PgpassPassword();
    // An empty password would make the checks below meaningless, as an empty text is found in any
    // message.
    ASSERT_FALSE(password.empty()) << "PGPASSFILE names the pgpass file";

    std::u16string wrongUser = connection;
    const size_t uid = wrongUser.find(u"Uid=kova");
    ASSERT_NE(uid, std::u16string::npos);
    // Eight is the length of the text searched for, so just the user's name changes.
    wrongUser.replace(uid, 8, u"Uid=kova_nobody");
    std::u16string wrongDb = connection;
    wrongDb.replace(wrongDb.find(u"Database=kova_line"), 18, u"Database=kova_nothing");
    std::u16string noServer = connection;
    // Ten characters are "Port=" and a port of five digits; the test's connection string has to
    // have one, or the replacement would reach into the next attribute. It is enough for the case
    // that nothing listens on port 1.
    noServer.replace(noServer.find(u"Port="), 10, u"Port=1");

    struct Case {
        const char* What;
        std::u16string Connection;
        enum DbError::Kind Expected;
        const char* Mentions;
    };
    // An unreachable server is Lost; a server that answers with a refusal, a data source that does
    // not exist and a string that is not accepted are Refused. The password cases use the right
    // password, so a login with it would succeed and the refusal has to come from the string
    // itself. IM002 is the ODBC state for a data source name that was not found.
    const Case cases[] = {
        {"wrong user", wrongUser, Kind::Refused, "cannot connect"},
        {"wrong database", wrongDb, Kind::Refused, "kova_nothing"},
        {"no such data source", u"DSN=kova_no_such_source", Kind::Refused, "IM002"},
        {"no server on the port", noServer, Kind::Lost, "refused"},
        {"password in the string", WithAttribute(connection, U("PWD=" + password + ";")),
         Kind::Refused, "pgpass"},
        {"braced password", WithAttribute(connection, U("Password={" + password + "};")),
         Kind::Refused, "pgpass"},
        {"saving a file data source", WithAttribute(connection, u"SAVEFILE=line.dsn;"),
         Kind::Refused, "pgpass"},
    };
    for (const Case& c : cases) {
        DbError error;
        EXPECT_FALSE(LineDatabase::Open(c.Connection, error)) << c.What;
        EXPECT_EQ(error.Kind, c.Expected) << c.What << ": " << error.Message;
        EXPECT_NE(error.Message.find(c.Mentions), std::string::npos)
            << c.What << ": " << error.Message;
        // Checked in each case, since a driver's message or an echoed connection string could
        // carry the password into a log.
        EXPECT_EQ(error.Message.find(password), std::string::npos) << c.What;
        EXPECT_EQ(error.Message.find('\n'), std::string::npos) << c.What;
    }
}

// Ends the session from the server's side, checks that the object reports it as Lost and keeps
// doing so, and then that a newly opened one carries on with the same pool.
TEST(LineConnection, LostWhenTheServerEndsTheSessionThenOpensAgain) {
    KOVA_REQUIRE_LINE_DB(connection);
    // A name of its own marks the session in pg_stat_activity, so that this one is ended and not
    // those of tests running at the same time.
    const std::string app = UniqueName("kova_lost");
    const std::u16string tagged =
        WithAttribute(connection, U("ConnSettings={SET application_name TO '" + app + "'};"));
    auto db = OpenOk(tagged);
    ASSERT_TRUE(db);
    TestPool pool;
    DbError error;
    ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 0, 99, error)) << error.Message;

    // What an administrator's shutdown or a server restart does to the session (57P01).
    RawDb raw(connection);
    const auto killed = raw.Rows(
        u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ?",
        {U(app)});
    // Exactly one session carries the name; with none found, the calls below would succeed and
    // test nothing.
    ASSERT_EQ(killed.size(), 1u);

    EXPECT_FALSE(db->Reserve(pool.Name, u"S", 1, error));
    EXPECT_EQ(error.Kind, Kind::Lost) << error.Message;
    // A second call on the same object is Lost as well: it does not connect again by itself, and
    // the caller has to open a new one.
    EXPECT_FALSE(db->GetPool(pool.Name, error));
    EXPECT_EQ(error.Kind, Kind::Lost) << error.Message;

    db = OpenOk(tagged);
    ASSERT_TRUE(db);
    auto block = db->Reserve(pool.Name, u"S", 1, error);
    ASSERT_TRUE(block) << error.Message;
    // The reservation that failed took no number with it, so the first one of the pool is still
    // there to be drawn.
    EXPECT_EQ(block->First, 0u);
}

}  // namespace
}  // namespace kova::line
