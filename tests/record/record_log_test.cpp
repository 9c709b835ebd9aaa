// The record writer: a store that fails keeps its records and is told about once per
// record; a working store is not held up by a failing one; stopping tries once more and
// counts what is left.
#include "line/record_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kova::line {
namespace {

// A store that takes records while it is up, and at most `Room` of a batch.
class FakeStore : public RecordSink {
  public:
    struct State {
        std::mutex Lock;
        bool Up = true;
        size_t Room = SIZE_MAX;
        std::vector<int64_t> Stored;  // DeviceKey of each record taken, in order
        int Attempts = 0;
    };
    explicit FakeStore(std::shared_ptr<State> state) : S(std::move(state)) {}
    size_t Store(std::span<const DriveRecord> records, std::string& error) override {
        std::lock_guard lock(S->Lock);
        ++S->Attempts;
        if (!S->Up) {
            error = "store is down";
            return 0;
        }
        const size_t n = std::min(records.size(), S->Room);
        for (size_t i = 0; i < n; ++i) S->Stored.push_back(records[i].DeviceKey);
        if (n < records.size()) error = "store is full";
        return n;
    }

  private:
    std::shared_ptr<State> S;
};

DriveRecord Numbered(int64_t key) {
    DriveRecord r;
    r.DeviceKey = key;
    return r;
}

struct Reports {
    std::mutex Lock;
    std::multiset<uint64_t> Tokens;
    std::string LastError;
    RecordLog::Failed Callback(uint64_t token) {
        return [this, token](const std::string& error) {
            std::lock_guard lock(Lock);
            Tokens.insert(token);
            LastError = error;
        };
    }
};

TEST(RecordLog, AFailingStoreKeepsItsRecordsAndOnlyARecordNoStoreHoldsIsReported) {
    auto csv = std::make_shared<FakeStore::State>();
    auto database = std::make_shared<FakeStore::State>();
    database->Up = false;
    Reports reports;
    RecordLog log(std::chrono::milliseconds(5));
    log.SetFileStore(std::make_unique<FakeStore>(csv));
    log.SetTableStore(std::make_unique<FakeStore>(database), /*followsFile=*/false);
    log.Start();
    auto attemptsReach = [](FakeStore::State& state, int n) {
        for (;;) {
            {
                std::lock_guard lock(state.Lock);
                if (state.Attempts >= n) return;
            }
            std::this_thread::yield();
        }
    };

    // The CSV holds them: nothing to tell, the database keeps trying quietly.
    for (uint64_t key = 1; key <= 3; ++key) {
        log.Submit(Numbered(int64_t(key)), reports.Callback(key));
    }
    log.WaitTried();
    attemptsReach(*database, 5);
    {
        std::lock_guard lock(reports.Lock);
        EXPECT_TRUE(reports.Tokens.empty());
    }
    EXPECT_EQ(log.Unstored(), 0u);  // the CSV holds them: nothing to count at the close
    EXPECT_EQ(log.Queued(), 3u);    // the database still lacks them
    {
        std::lock_guard lock(csv->Lock);
        EXPECT_EQ(csv->Stored, (std::vector<int64_t>{1, 2, 3}));  // not held up
    }

    // Both stores down: the new record is held by none, and is told once, retries or not.
    {
        std::lock_guard lock(csv->Lock);
        csv->Up = false;
    }
    log.Submit(Numbered(4), reports.Callback(4));
    log.WaitTried();
    int attempts = 0;
    {
        std::lock_guard lock(database->Lock);
        attempts = database->Attempts;
    }
    attemptsReach(*database, attempts + 5);
    {
        std::lock_guard lock(reports.Lock);
        EXPECT_EQ(reports.Tokens, (std::multiset<uint64_t>{4}));
        EXPECT_EQ(reports.LastError, "store is down");
    }

    // Both back: every store gets everything, in order, exactly once.
    for (auto* state : {csv.get(), database.get()}) {
        std::lock_guard lock(state->Lock);
        state->Up = true;
    }
    log.Submit(Numbered(5));
    log.WaitTried();
    while (log.Queued() != 0) std::this_thread::yield();
    log.RequestStop();
    while (!log.Stopped()) std::this_thread::yield();
    EXPECT_EQ(log.Join(), 0u);
    EXPECT_EQ(database->Stored, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(csv->Stored, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(reports.Tokens.size(), 1u);
}

TEST(RecordLog, APartlyTakenBatchResumesAfterTheLastStoredRecord) {
    auto store = std::make_shared<FakeStore::State>();
    store->Room = 2;
    RecordLog log(std::chrono::milliseconds(5));
    log.SetFileStore(std::make_unique<FakeStore>(store));
    {
        std::lock_guard lock(store->Lock);
        store->Up = false;  // the five queue up before the first attempt
    }
    log.Start();
    for (int64_t key = 1; key <= 5; ++key) log.Submit(Numbered(key));
    log.WaitTried();
    {
        std::lock_guard lock(store->Lock);
        store->Up = true;
    }
    while (log.Queued() != 0) std::this_thread::yield();
    log.RequestStop();
    log.Join();
    EXPECT_EQ(store->Stored, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

TEST(RecordLog, StopTriesOnceMoreAndCountsWhatIsLeft) {
    auto store = std::make_shared<FakeStore::State>();
    store->Up = false;
    // A retry period longer than the test: only new records and the stop make attempts.
    RecordLog log(std::chrono::hours(1));
    log.SetFileStore(std::make_unique<FakeStore>(store));
    log.Start();
    log.Submit(Numbered(1));
    log.Submit(Numbered(2));
    log.WaitTried();
    log.RequestStop();
    std::string error;
    EXPECT_EQ(log.Join(&error), 2u);
    EXPECT_EQ(error, "store is down");

    // The same, with the store back just before the stop: nothing is left.
    auto back = std::make_shared<FakeStore::State>();
    back->Up = false;
    RecordLog second(std::chrono::hours(1));
    second.SetFileStore(std::make_unique<FakeStore>(back));
    second.Start();
    second.Submit(Numbered(1));
    second.WaitTried();
    {
        std::lock_guard lock(back->Lock);
        back->Up = true;
    }
    second.RequestStop();
    EXPECT_EQ(second.Join(), 0u);
    EXPECT_EQ(back->Stored, (std::vector<int64_t>{1}));
}

TEST(RecordLog, RecordsFromManyThreadsAreAllStoredOnce) {
    auto store = std::make_shared<FakeStore::State>();
    RecordLog log(std::chrono::milliseconds(5));
    log.SetFileStore(std::make_unique<FakeStore>(store));
    log.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) log.Submit(Numbered(t * 1000 + i));
        });
    }
    for (auto& thread : threads) thread.join();
    log.RequestStop();
    EXPECT_EQ(log.Join(), 0u);
    std::set<int64_t> unique(store->Stored.begin(), store->Stored.end());
    EXPECT_EQ(store->Stored.size(), 1600u);
    EXPECT_EQ(unique.size(), 1600u);
}

// A database that hangs in every call until it is released (a server gone silent).
class StuckStore : public RecordSink {
  public:
    struct State {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Released = false;
        int Entered = 0;
        size_t Stored = 0;
    };
    explicit StuckStore(std::shared_ptr<State> state) : S(std::move(state)) {}
    size_t Store(std::span<const DriveRecord> records, std::string&) override {
        Hang();
        std::lock_guard lock(S->Lock);
        S->Stored += records.size();
        return records.size();
    }
    bool CatchUp(const std::function<bool()>&, std::string&) override {
        Hang();
        return true;
    }

  private:
    void Hang() {
        std::unique_lock lock(S->Lock);
        ++S->Entered;
        S->Changed.notify_all();
        S->Changed.wait(lock, [&] { return S->Released; });
    }
    std::shared_ptr<State> S;
};

TEST(RecordLog, TheCsvKeepsTakingRecordsWhileTheDatabaseHangs) {
    for (const bool follows : {false, true}) {
        SCOPED_TRACE(follows ? "the table follows the CSV" : "the table stores from memory");
        auto csv = std::make_shared<FakeStore::State>();
        auto database = std::make_shared<StuckStore::State>();
        RecordLog log(std::chrono::hours(1));
        log.SetFileStore(std::make_unique<FakeStore>(csv));
        log.SetTableStore(std::make_unique<StuckStore>(database), follows);
        log.Start();
        std::vector<uint64_t> tokens{log.Submit(Numbered(0))};
        {
            std::unique_lock lock(database->Lock);
            database->Changed.wait(lock, [&] { return database->Entered > 0; });
        }
        // The database hangs; every record still reaches the CSV, one after another (the
        // bound only catches a hang).
        auto durableSoon = [&](uint64_t token) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (log.FateOf(token) == RecordLog::Fate::Pending &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return log.FateOf(token) == RecordLog::Fate::Durable;
        };
        for (int64_t key = 1; key <= 12; ++key) {
            tokens.push_back(log.Submit(Numbered(key)));
            ASSERT_TRUE(durableSoon(tokens.back())) << key;
        }
        EXPECT_TRUE(durableSoon(tokens.front()));
        {
            std::lock_guard lock(csv->Lock);
            EXPECT_EQ(csv->Stored.size(), 13u);
        }
        {
            std::lock_guard lock(database->Lock);
            database->Released = true;
            database->Changed.notify_all();
        }
        log.RequestStop();
        EXPECT_EQ(log.Join(), 0u);
    }
}

// A table that reads the file store's records back, one at a time. Its first record waits
// for `Gate` (a server slow to answer the first insert of a run), with `Endless` there is
// always one more to read (a backlog far larger than the close allows), and with `Down` every
// read-back fails (a server that did not answer).
class FollowingStore : public RecordSink {
  public:
    struct State {
        std::mutex Lock;
        std::condition_variable Changed;
        std::shared_ptr<FakeStore::State> File;
        bool Gate = true;
        bool InFirst = false;
        bool Endless = false;
        bool Down = false;
        int Calls = 0;
        size_t Taken = 0;
    };
    explicit FollowingStore(std::shared_ptr<State> state) : S(std::move(state)) {}
    size_t Store(std::span<const DriveRecord> records, std::string&) override {
        return records.size();
    }
    bool CatchUp(const std::function<bool()>& stop, std::string& error) override {
        {
            std::lock_guard lock(S->Lock);
            ++S->Calls;
            S->Changed.notify_all();
            if (S->Down) {
                error = "no answer";
                return false;
            }
        }
        for (;;) {
            {
                std::unique_lock lock(S->Lock);
                S->InFirst = S->Taken == 0;
                S->Changed.notify_all();
                S->Changed.wait(lock, [&] { return S->Gate || S->Taken > 0; });
            }
            std::lock_guard file(S->File->Lock);
            std::lock_guard lock(S->Lock);
            if (!S->Endless && S->Taken >= S->File->Stored.size()) return true;
            ++S->Taken;
            if (stop()) return true;
        }
    }

  private:
    std::shared_ptr<State> S;
};

// A log whose table store follows its file store (a station with the CSV on), with the
// close's time for reading back given.
struct FollowingLog {
    std::shared_ptr<FakeStore::State> File = std::make_shared<FakeStore::State>();
    std::shared_ptr<FollowingStore::State> Table = std::make_shared<FollowingStore::State>();
    RecordLog Log;
    explicit FollowingLog(std::chrono::milliseconds closeCatchUp)
        : Log(std::chrono::hours(1), closeCatchUp) {
        Table->File = File;
    }
    void Start() {
        Log.SetFileStore(std::make_unique<FakeStore>(File));
        Log.SetTableStore(std::make_unique<FollowingStore>(Table), true);
        Log.Start();
    }
    void WaitTable(const std::function<bool(const FollowingStore::State&)>& until) {
        std::unique_lock lock(Table->Lock);
        Table->Changed.wait(lock, [&] { return until(*Table); });
    }
};

TEST(RecordLog, TheCloseBringsAFollowingTableLevelWithTheFileForABoundedTime) {
    // The stop comes while the table is still on the first record of the run: the close
    // reads the rest back before it ends.
    FollowingLog slow(std::chrono::seconds(30));
    slow.Table->Gate = false;
    slow.Start();
    for (int64_t key = 1; key <= 5; ++key) {
        EXPECT_EQ(slow.Log.WaitFate(slow.Log.Submit(Numbered(key))), RecordLog::Fate::Durable);
    }
    slow.WaitTable([](const FollowingStore::State& t) { return t.InFirst; });
    slow.Log.RequestStop();
    {
        std::lock_guard lock(slow.Table->Lock);
        slow.Table->Gate = true;
        slow.Table->Changed.notify_all();
    }
    EXPECT_EQ(slow.Log.Join(), 0u);
    EXPECT_EQ(slow.Table->Taken, 5u);

    // A backlog the close cannot finish: it ends once its time is up (the rest is read back
    // at the next start).
    FollowingLog behind(std::chrono::milliseconds(50));
    behind.Table->Endless = true;
    behind.Start();
    behind.Log.Submit(Numbered(1));
    behind.Log.RequestStop();
    EXPECT_EQ(behind.Log.Join(), 0u);
    EXPECT_GT(behind.Table->Taken, 0u);

    // A server that did not answer the last read-back is not waited for again at the close:
    // the file holds the record, and the next start reads it back.
    FollowingLog away(std::chrono::seconds(30));
    away.Table->Down = true;
    away.Start();
    EXPECT_EQ(away.Log.WaitFate(away.Log.Submit(Numbered(1))), RecordLog::Fate::Durable);
    away.WaitTable([](const FollowingStore::State& t) { return t.Calls > 0; });
    away.Log.RequestStop();
    EXPECT_EQ(away.Log.Join(), 0u);
    EXPECT_EQ(away.Table->Calls, 1);
}

TEST(RecordLog, ARecordIsDurableOnceOneStoreHoldsItAndLostOnlyWhenNoneDoes) {
    struct Case {
        const char* Name;
        std::optional<bool> CsvUp;       // none: no CSV store
        std::optional<bool> DatabaseUp;  // none: no database
        bool Follows;
        RecordLog::Fate Expect;
    } cases[] = {
        {"CSV up, database down", true, false, true, RecordLog::Fate::Durable},
        {"CSV refuses, database takes it from memory", false, true, true, RecordLog::Fate::Durable},
        {"CSV refuses, database down", false, false, true, RecordLog::Fate::Lost},
        {"CSV refuses, no database", false, std::nullopt, false, RecordLog::Fate::Lost},
        {"CSV off, database takes it", std::nullopt, true, false, RecordLog::Fate::Durable},
        {"CSV off, database down", std::nullopt, false, false, RecordLog::Fate::Lost},
        {"no store at all: nothing promised", std::nullopt, std::nullopt, false,
         RecordLog::Fate::Durable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto csv = std::make_shared<FakeStore::State>();
        auto database = std::make_shared<FakeStore::State>();
        csv->Up = c.CsvUp.value_or(false);
        database->Up = c.DatabaseUp.value_or(false);
        Reports reports;
        RecordLog log(std::chrono::hours(1));
        if (c.CsvUp) log.SetFileStore(std::make_unique<FakeStore>(csv));
        if (c.DatabaseUp) log.SetTableStore(std::make_unique<FakeStore>(database), c.Follows);
        log.Start();
        const uint64_t token = log.Submit(Numbered(1), reports.Callback(1));
        EXPECT_EQ(log.WaitFate(token), c.Expect);
        log.RequestStop();
        // The close counts what no store holds, and only that was reported.
        const size_t lost = c.Expect == RecordLog::Fate::Lost ? 1u : 0u;
        EXPECT_EQ(log.Join(), lost);
        EXPECT_EQ(reports.Tokens.size(), lost);
    }
}

TEST(RecordLog, EveryRecordGetsItsOwnIdentity) {
    std::set<std::u16string> ids;
    for (int i = 0; i < 1000; ++i) {
        const std::u16string id = NewRecordId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of(u"0123456789abcdef"), std::u16string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 1000u);
}

// A clock set back: a record dated more than the slack before the newest one (of this run or
// the last) says so in its detail; a few seconds between drives finishing together do not.
TEST(RecordLog, ARecordDatedBeforeTheNewestSaysClockBack) {
    struct Details : RecordSink {
        std::shared_ptr<std::vector<std::u16string>> Seen =
            std::make_shared<std::vector<std::u16string>>();
        size_t Store(std::span<const DriveRecord> records, std::string&) override {
            for (const DriveRecord& r : records) Seen->push_back(r.Detail);
            return records.size();
        }
    };
    constexpr int64_t kLast = 1797413462123;  // what the CSV held at start
    struct Step {
        int64_t Time;
        const char16_t* Detail;
        const char16_t* Expect;
    } steps[] = {
        {kLast + 1000, u"", u""},
        {kLast + 1000 - RecordLog::kClockSlackMs, u"", u""},
        {kLast - RecordLog::kClockSlackMs, u"", u"clock-back"},
        {kLast - 24 * 3600 * 1000, u"vid", u"vid clock-back"},
        {kLast + 2000, u"", u""},
    };
    auto sink = std::make_unique<Details>();
    const auto seen = sink->Seen;
    RecordLog log;
    log.SetFileStore(std::move(sink));
    log.SeenUpTo(kLast);
    log.Start();
    int64_t from = 0;
    for (const Step& step : steps) {
        DriveRecord r;
        r.TimeUtcMs = step.Time;
        r.Detail = step.Detail;
        log.Submit(r);
        if (step.Time == kLast - RecordLog::kClockSlackMs) {
            EXPECT_TRUE(log.ClockWentBack(&from));
            EXPECT_EQ(from, kLast + 1000);
        }
    }
    EXPECT_FALSE(log.ClockWentBack());  // told once
    log.WaitTried();
    log.RequestStop();
    log.Join();
    std::vector<std::u16string> expected;
    for (const Step& step : steps) expected.push_back(step.Expect);
    EXPECT_EQ(*seen, expected);
}

}  // namespace
}  // namespace kova::line
