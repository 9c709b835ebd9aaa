// Waits on the line database are bounded, against the real server: a frozen server (its
// processes stopped), a row lock held by another session and a statement the server takes
// too long over all end a call, a draw and a stop within their limits, and the same station
// issues again once the server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "line/line_database.h"
#include "line_test_db.h"
#include "run/line_serials.h"

namespace kova::line {
namespace {

using test::FrozenServer;
using test::RawDb;
using test::ScratchSchema;
using test::U;
using test::UniqueName;
using Clock = std::chrono::steady_clock;
using Kind = enum DbError::Kind;
using std::chrono::seconds;

// Generous against the 5 s answer limit, far below the minutes a wait without one takes.
constexpr auto kDrawBound = seconds(10);

struct TestPool {
    std::u16string Name = U(UniqueName("wait"));
    std::u16string Prefix = U(UniqueName("W").substr(0, 12));
};

std::unique_ptr<LineSerials> MakeSerials(const std::u16string& connection, const TestPool& pool,
                                         size_t ahead) {
    auto serials = std::make_unique<LineSerials>(
        [connection](DbError& error) { return LineDatabase::Open(connection, error); }, pool.Name,
        U(UniqueName("ST-W")), nullptr, 64, ahead);
    serials->Start();
    return serials;
}

// Asks for a number (or claims `text`) and waits for the answer, with how long it took.
std::pair<LineSerials::Result, Clock::duration> Draw(LineSerials& serials,
                                                     const std::u16string& text = {}) {
    const auto start = Clock::now();
    const uint64_t ticket = text.empty() ? serials.AskNumber() : serials.AskClaim(text);
    LineSerials::Result result = serials.Wait(ticket);
    return {result, Clock::now() - start};
}

TEST(LineWait, DrawsOnAFrozenServerEndUnreachableAndTheStationIssuesOnceItIsBack) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    TestPool pool;
    {
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 1, 0xFFFF, error)) << error.Message;
    }
    // Nothing claimed ahead: every draw is a round trip.
    auto serials = MakeSerials(connection, pool, 0);
    auto [first, took] = Draw(*serials);
    ASSERT_EQ(first.State, LineSerials::Status::Issued) << first.Error;

    {
        FrozenServer frozen;
        struct Case {
            const char* What;
            std::u16string Claim;  // empty: a pool number
        } cases[] = {{"a pool number", u""}, {"an Auto claim", U(UniqueName("AUTO"))}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.What);
            const auto [result, waited] = Draw(*serials, c.Claim);
            EXPECT_EQ(result.State, LineSerials::Status::Unreachable);
            EXPECT_LT(waited, kDrawBound);
            EXPECT_NE(result.Error.find("no answer"), std::string::npos) << result.Error;
        }
        EXPECT_FALSE(serials->View().Connected);
    }

    // The server is back: the same station connects again by itself and issues.
    LineSerials::Result again;
    const auto deadline = Clock::now() + seconds(30);
    do {
        again = Draw(*serials).first;
    } while (again.State != LineSerials::Status::Issued && Clock::now() < deadline);
    EXPECT_EQ(again.State, LineSerials::Status::Issued) << again.Error;
    EXPECT_NE(again.Text, first.Text);
}

TEST(LineWait, AStopEndsAFrozenCallWithinItsGrace) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    TestPool pool;
    {
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 1, 0xFFFF, error)) << error.Message;
    }
    auto serials = MakeSerials(connection, pool, 0);
    ASSERT_EQ(Draw(*serials).first.State, LineSerials::Status::Issued);

    FrozenServer frozen;
    const uint64_t ticket = serials->AskNumber();
    // Let the line thread take the request into the frozen call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    serials->RequestStop();
    serials->Join();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, LineSerials::kStopGrace + seconds(2));
    EXPECT_TRUE(serials->Stopped());
    EXPECT_EQ(serials->Take(ticket).State, LineSerials::Status::Unreachable);
    // Destroyed with its connection's call still unanswered: nothing waits for it.
    const auto destroyStart = Clock::now();
    serials.reset();
    EXPECT_LT(Clock::now() - destroyStart, seconds(1));
}

TEST(LineWait, ARowLockHeldElsewhereFailsTheDrawButKeepsTheConnection) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    TestPool pool;
    {
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 1, 0xFFFF, error)) << error.Message;
    }
    // A block of one number: the next draw must reserve, which needs the pool's row.
    auto serials = std::make_unique<LineSerials>(
        [connection](DbError& error) { return LineDatabase::Open(connection, error); }, pool.Name,
        U(UniqueName("ST-L")), nullptr, 1, 0);
    serials->Start();
    ASSERT_EQ(Draw(*serials).first.State, LineSerials::Status::Issued);

    RawDb holder(connection);
    odbc::Diagnostic diag;
    ASSERT_TRUE(holder.Conn.SetAutoCommit(false, diag)) << diag.Message;
    ASSERT_EQ(
        holder.Rows(u"SELECT id FROM kova_pools WHERE name = ? FOR UPDATE", {pool.Name}).size(),
        1u);
    const auto [held, waited] = Draw(*serials);
    EXPECT_EQ(held.State, LineSerials::Status::Unreachable);
    EXPECT_LT(waited, kDrawBound);
    EXPECT_NE(held.Error.find("lock"), std::string::npos) << held.Error;
    // The server gave up the wait, not the station: the connection is still there.
    EXPECT_TRUE(serials->View().Connected);
    ASSERT_TRUE(holder.Conn.Rollback(diag)) << diag.Message;
    EXPECT_EQ(Draw(*serials).first.State, LineSerials::Status::Issued);
}

TEST(LineWait, ACallEndsAtItsLimitAtCancelOrWhenTheServerEndsAStatement) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    TestPool pool;
    // A statement the server takes too long over: a check on the pool's row that sleeps, in
    // a schema of this test's own.
    ScratchSchema scratch(connection);
    {
        DbError error;
        auto db = LineDatabase::Open(scratch.Connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->CreatePool(pool.Name, pool.Prefix, 1, 1, 0xFFFF, error)) << error.Message;
        RawDb raw(scratch.Connection);
        ASSERT_TRUE(
            raw.Run(u"CREATE FUNCTION slow(numeric) RETURNS boolean LANGUAGE sql AS"
                    u" 'SELECT true FROM pg_sleep(30)'"));
        ASSERT_TRUE(
            raw.Run(u"ALTER TABLE kova_pools ADD CONSTRAINT slow"
                    u" CHECK (slow(next_number)) NOT VALID"));
        const auto start = Clock::now();
        EXPECT_FALSE(db->Reserve(pool.Name, u"S", 1, error));
        EXPECT_LT(Clock::now() - start, LineDatabase::kAnswerWithin);
        EXPECT_EQ(error.Kind, Kind::Other) << error.Message;
        EXPECT_FALSE(error.NoAnswer);
        // The connection survives the server's own limit.
        EXPECT_TRUE(db->GetPool(pool.Name, error)) << error.Message;
    }

    struct Case {
        const char* What;
        bool Cancel;
        Clock::duration Bound;
    } cases[] = {
        {"no answer within the limit", false, kDrawBound},
        {"cancelled from another thread", true, seconds(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        FrozenServer frozen;
        std::thread canceller;
        if (c.Cancel) {
            canceller = std::thread([&db] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                db->Cancel();
            });
        }
        const auto start = Clock::now();
        EXPECT_FALSE(db->ListPools(error));
        const auto took = Clock::now() - start;
        if (canceller.joinable()) canceller.join();
        EXPECT_LT(took, c.Bound);
        EXPECT_EQ(error.Kind, Kind::Lost) << error.Message;
        EXPECT_TRUE(error.NoAnswer);
        // Spent: the next call fails at once.
        const auto next = Clock::now();
        EXPECT_FALSE(db->GetPool(pool.Name, error));
        EXPECT_EQ(error.Kind, Kind::Lost);
        EXPECT_LT(Clock::now() - next, seconds(1));
        // And a connection attempt to the frozen server ends within the limit too.
        const auto open = Clock::now();
        EXPECT_FALSE(LineDatabase::Open(connection, error));
        EXPECT_LT(Clock::now() - open, kDrawBound);
        EXPECT_EQ(error.Kind, Kind::Lost) << error.Message;
        EXPECT_TRUE(error.NoAnswer);
        // The spent database goes without waiting for its frozen call.
        const auto destroy = Clock::now();
        db.reset();
        EXPECT_LT(Clock::now() - destroy, seconds(1));
    }
}

}  // namespace
}  // namespace kova::line
