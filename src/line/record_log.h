// Hands drive records to their stores: the file store (the daily CSV) and the table store
// (the line database), each on a thread of its own, so that neither waits for the other and
// no window waits for either.
//
// The file store takes every record as it comes (a burst shares one flush: records that
// arrive during a flush go in the next). A caller that must not show a drive's result before
// its record is safe waits for the record's Fate. The table store may gather bursts; when it
// follows the file store it reads the records back from the file (CatchUp) and takes from
// memory only the records the file store could not take, so a kill loses nothing the file
// holds.
//
// Nothing is dropped: a record that a store cannot take stays queued for that store and is
// tried again with the next records and every few seconds; a record that no store holds is
// reported once (the dialog shows it on the drive's row), and Stop tries once more and says
// how many records no store holds, so the operator can be told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "line/drive_record.h"

namespace kova::line {

class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // Stores records from the front; returns how many were stored. On a shortfall `error`
    // says why, in one line.
    virtual size_t Store(std::span<const DriveRecord> records, std::string& error) = 0;
    // A table store that follows the file store: takes what the file holds beyond what the
    // table has, until caught up or `stop` says to end. False with `error` on a failure.
    virtual bool CatchUp(const std::function<bool()>& stop, std::string& error) {
        (void)stop;
        (void)error;
        return true;
    }
};

class RecordLog {
  public:
    // Called on a store's thread, with no lock held, once, when the record it was given
    // with has been tried by every store and is held by none, with the last reason.
    using Failed = std::function<void(const std::string& error)>;

    // Where a record stands. Durable: the file store holds it, or the table store does (the
    // file store refused it or there is none), or there is no store at all. Lost: every
    // store has tried it and none holds it (a retry may still store it later).
    enum class Fate { Pending, Durable, Lost };

    // `closeCatchUp`: how long the close may spend bringing a following table level with the
    // file (a backlog beyond that waits for the next start).
    explicit RecordLog(std::chrono::milliseconds retryEvery = std::chrono::seconds(5),
                       std::chrono::milliseconds closeCatchUp = std::chrono::seconds(3));
    ~RecordLog();
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // Before Start.
    void SetFileStore(std::unique_ptr<RecordSink> sink);
    // `followsFile`: with a file store, the table store takes the file's records through
    // CatchUp and only those the file refused through Store.
    void SetTableStore(std::unique_ptr<RecordSink> sink, bool followsFile);
    // Called on a store's thread after each round of attempts and when it ends, with no
    // lock held (a thread that serves a window while it waits looks again).
    void SetWake(std::function<void()> wake);
    void Start();

    // Queues a record for every store; never waits for them. Gives it a RecordId when it has
    // none. `failed`: see Failed. Returns its token (never 0). A record dated more than
    // kClockSlack before the newest one seen (this run's, or SeenUpTo's) says "clock-back" in
    // its detail: the station's clock went back, and the records' order by time is wrong.
    uint64_t Submit(DriveRecord record, Failed failed = {});

    static constexpr int64_t kClockSlackMs = 5000;
    // The newest record an earlier run left (the CSV's), so that a clock set back between
    // two starts is seen too.
    void SeenUpTo(int64_t timeUtcMs);
    // True once a run, for the first record that went back (the operator is told once);
    // `newest` is then the time it went back from.
    bool ClockWentBack(int64_t* newest = nullptr);
    Fate FateOf(uint64_t token) const;
    // Blocks until the record is no longer Pending (or the stores have ended).
    Fate WaitFate(uint64_t token);

    // Asks the stores to make their last attempt and end (the table store after the file
    // store, catching up for closeCatchUp at most); the caller then waits for Stopped()
    // (serving its window, since Failed may call into it) and calls Join.
    void RequestStop();
    bool Stopped() const;
    // Ends the threads; returns how many records no store holds, and the last reason.
    size_t Join(std::string* lastError = nullptr);

    // Records no store holds yet (pending or refused by every store).
    size_t Unstored() const;
    // Records some store has queued and not taken (tests).
    size_t Queued() const;
    // Blocks until every record submitted so far is no longer Pending (tests and benchmarks).
    void WaitTried();

  private:
    enum class Hold : uint8_t { None, Pending, Taken, Refused };
    // One submitted record, shared by its entries in every store's queue.
    struct Tracker {
        uint64_t Token = 0;
        Failed OnFailed;
        Hold File = Hold::None;
        Hold Table = Hold::None;
        bool Reported = false;
    };
    struct Entry {
        DriveRecord Record;
        std::shared_ptr<Tracker> State;
    };
    struct Lane {
        std::unique_ptr<RecordSink> Sink;
        std::deque<Entry> Queue;
        std::thread Thread;
        bool IsFile = false;
        bool Follows = false;   // table lane reading the file back
        bool Answering = true;  // its last read-back did not fail
        bool Fresh = false;     // something to do since its last round
        uint64_t Arrivals = 0;
        bool Ended = false;
    };
    void LaneMain(Lane& lane);
    // Takes what the lane can (lock held on entry and exit); returns the trackers it touched.
    void StoreQueued(Lane& lane, std::unique_lock<std::mutex>& lock, bool last,
                     std::vector<std::shared_ptr<Tracker>>& touched);
    static Hold& HoldOf(Tracker& state, const Lane& lane);
    Fate FateLocked(uint64_t token) const;
    static bool Held(const Tracker& t);
    static bool LostNow(const Tracker& t);

    const std::chrono::milliseconds RetryEvery;
    const std::chrono::milliseconds CloseCatchUp;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::unique_ptr<Lane> FileLane;
    std::unique_ptr<Lane> TableLane;
    // Records no store holds yet, by token.
    std::unordered_map<uint64_t, std::shared_ptr<Tracker>> Open;
    std::function<void()> Wake;
    uint64_t NextToken = 1;
    int64_t Newest = INT64_MIN;
    int64_t BackFrom = INT64_MIN;  // the newest time when the clock first went back
    bool BackTold = false;
    bool Started = false;
    bool StopAsked = false;
    std::atomic<bool> Stopping{false};
    std::string LastError;
};

}  // namespace kova::line
