// Many stations on one server: a reservation and a give-back are one call each (the schema's
// functions) and must do exactly what the statements of an older schema did; the pool row is
// never held locked while the server waits for a station; an Open that finds the schema done
// does not queue for the schema lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "line/line_database.h"
#include "line_test_db.h"

namespace kova::line {
namespace {

using test::RawDb;
using test::ScratchSchema;
using test::U;
using test::UniqueName;

// One step on a pool: a reservation (Count numbers, with or without the fair share), a
// give-back of Count numbers from the pool's At-th number, or a claim of the At-th number.
struct Step {
    enum { Reserve, GiveBack, Claim } What;
    const char* Station;
    uint64_t At;
    uint64_t Count;
    bool Fair;
};

// What a step answered, as text: the block, or the kind of failure.
std::string Answer(LineDatabase& db, const std::u16string& pool, int direction, const Step& s) {
    const uint64_t first = direction > 0 ? 0x100 : 0x127;
    const uint64_t at = direction > 0 ? first + s.At : first - s.At;
    DbError error;
    bool ok = false;
    std::string text;
    switch (s.What) {
        case Step::Reserve:
            if (auto block = db.Reserve(pool, U(s.Station), s.Count, error, s.Fair)) {
                return std::to_string(block->First) + "+" + std::to_string(block->Count) +
                       (block->Capped ? " capped" : "");
            }
            break;
        case Step::GiveBack:
            ok = db.GiveBack(pool, U(s.Station), {at, s.Count}, error);
            break;
        case Step::Claim:
            ok = db.ClaimSerial(U("SN" + std::to_string(direction) + "_" + std::to_string(at)),
                                pool, U(s.Station), error, at);
            break;
    }
    return ok ? "ok" : "failed, kind " + std::to_string(static_cast<int>(error.Kind));
}

// The pool's reservations, given-back ranges and claimed numbers, without ids and times.
std::vector<std::vector<std::string>> PoolState(ScratchSchema& schema) {
    auto rows = schema.Raw.Rows(
        U("SELECT 'r', station, first_number, count FROM " + schema.Name +
          ".kova_reservations UNION ALL SELECT 'g', station, low_number, high_number FROM " +
          schema.Name + ".kova_returns UNION ALL SELECT 's', station, number, NULL FROM " +
          schema.Name + ".kova_serials UNION ALL SELECT 'p', name, next_number, NULL FROM " +
          schema.Name + ".kova_pools"));
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST(LineOneCall, ReserveAndGiveBackDoWhatTheStatementsDid) {
    KOVA_REQUIRE_LINE_DB(base);
    // A pool of 40 numbers shared by three stations: blocks cut and split by give-backs,
    // given-back ranges taken again in the pool's order (whole and in part), refusals that
    // change nothing, the fair share near the end, the pool used up and given back to.
    const Step steps[] = {
        {Step::Reserve, "A", 0, 8, false},   {Step::Reserve, "B", 0, 8, true},
        {Step::Claim, "A", 5, 0, false},     {Step::Claim, "A", 6, 0, false},
        {Step::GiveBack, "A", 2, 3, false},  {Step::GiveBack, "A", 0, 1, false},
        {Step::GiveBack, "A", 5, 2, false},  {Step::GiveBack, "A", 6, 4, false},
        {Step::GiveBack, "B", 1, 1, false},  {Step::GiveBack, "A", 20, 1, false},
        {Step::GiveBack, "A", 7, 0, false},  {Step::Reserve, "C", 0, 2, false},
        {Step::Reserve, "C", 0, 2, true},    {Step::Reserve, "A", 0, 30, true},
        {Step::Reserve, "B", 0, 30, true},   {Step::Reserve, "C", 0, 30, true},
        {Step::Reserve, "A", 0, 100, false}, {Step::Reserve, "B", 0, 1, false},
        {Step::GiveBack, "B", 8, 2, false},  {Step::Reserve, "C", 0, 1, true},
        {Step::Reserve, "C", 0, 5, false},   {Step::Reserve, "C", 0, 5, false},
        {Step::Reserve, "C", 0, 1, false},
    };
    for (int direction : {1, -1}) {
        SCOPED_TRACE(direction);
        ScratchSchema statements(base);
        ScratchSchema oneCall(base);
        DbError error;
        auto old = LineDatabase::Open(statements.Connection, error, 4);
        ASSERT_TRUE(old) << error.Message;
        auto now = LineDatabase::Open(oneCall.Connection, error);
        ASSERT_TRUE(now) << error.Message;
        const std::u16string pool = u"shared";
        for (LineDatabase* db : {old.get(), now.get()}) {
            ASSERT_TRUE(db->CreatePool(pool, u"S", direction, direction > 0 ? 0x100 : 0x127,
                                       direction > 0 ? 0x127 : 0x100, error))
                << error.Message;
        }
        for (size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(Answer(*now, pool, direction, steps[i]),
                      Answer(*old, pool, direction, steps[i]));
        }
        EXPECT_EQ(PoolState(oneCall), PoolState(statements));
        EXPECT_EQ(now->CountClaimedOutsideReservations(pool, error), 0u);
    }
}

// A station that stalls half-way through a reservation (descheduled on a busy machine, a slow
// network) must not hold the pool for every other station meanwhile: no session of a
// station is ever seen idle inside a transaction, waiting for its next statement.
TEST(LineOneCall, APoolIsNeverHeldWhileTheServerWaitsForTheStation) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string name = UniqueName("kova_probe");
    std::u16string probed = connection;
    if (!probed.empty() && probed.back() != u';') probed += u';';
    probed += U("ConnSettings={SET application_name TO '" + name + "'};");
    DbError error;
    auto db = LineDatabase::Open(probed, error);
    ASSERT_TRUE(db) << error.Message;
    const std::u16string pool = U(UniqueName("pool"));
    ASSERT_TRUE(db->CreatePool(pool, U(UniqueName("H").substr(0, 8)), 1, 0, 1u << 30, error));
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::string failure;
    std::thread station([&] {
        while (!stop) {
            DbError e;
            auto block = db->Reserve(pool, u"S", 4, e, true);
            if (!block || !db->GiveBack(pool, u"S", {block->First, block->Count}, e)) {
                failure = e.Message;
                return;
            }
            ++rounds;
        }
    });
    RawDb watcher(connection);
    int samples = 0;
    int idleInTransaction = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end || samples < 50) {
        const auto rows = watcher.Rows(
            u"SELECT count(*) FROM pg_stat_activity WHERE"
            u" application_name = ? AND state LIKE 'idle in%'",
            {U(name)});
        ++samples;
        if (!rows.empty() && rows[0][0] != "0") ++idleInTransaction;
    }
    stop = true;
    station.join();
    EXPECT_EQ(failure, "");
    EXPECT_GT(rounds.load(), 10);
    EXPECT_EQ(idleInTransaction, 0)
        << "of " << samples << " samples over " << rounds.load() << " reservations and give-backs";
}

// The schema lock held elsewhere (a station upgrading the schema): an Open that finds the
// schema at its version goes on; one that must upgrade waits for the lock, within its limit.
TEST(LineSchema, AnOpenWaitsForTheSchemaLockOnlyToUpgrade) {
    KOVA_REQUIRE_LINE_DB(base);
    struct Case {
        const char* What;
        int Before;  // the version the schema was opened at before the lock is taken
        bool Opens;
    };
    const Case cases[] = {
        {"the schema done", LineDatabase::kSchemaVersion, true},
        {"an upgrade due", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ScratchSchema schema(base);
        DbError error;
        ASSERT_TRUE(LineDatabase::Open(schema.Connection, error, c.Before)) << error.Message;
        RawDb holder(base);
        ASSERT_EQ(holder.Rows(u"SELECT pg_advisory_lock(1263489601, 1)").size(), 1u);
        // A short limit: the lock is the whole database's, other tests may be waiting.
        auto db = LineDatabase::Open(schema.Connection, error, LineDatabase::kSchemaVersion,
                                     std::chrono::milliseconds(1000));
        holder.Rows(u"SELECT pg_advisory_unlock(1263489601, 1)");
        EXPECT_EQ(db != nullptr, c.Opens) << error.Message;
        if (!c.Opens) {
            EXPECT_NE(error.Message.find("lock"), std::string::npos) << error.Message;
        }
    }
}

}  // namespace
}  // namespace kova::line
