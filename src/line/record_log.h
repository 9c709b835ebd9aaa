// Hands drive records to their stores (the daily CSV, the line database) on a writer thread
// of its own, so that no drive and no window ever waits for a disk or a network.
//
// Nothing is dropped: a record that a store cannot take stays queued for that store and is
// tried again with the next records and every few seconds; the first failure of each record
// is reported (the dialog shows it on the drive's row), and Stop tries once more and says
// how many records are left unstored, so the operator can be told.
#pragma once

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
#include <vector>

#include "line/drive_record.h"

namespace kova::line {

class RecordSink {
  public:
    virtual ~RecordSink() = default;
    // Stores records from the front; returns how many were stored. On a shortfall `error`
    // says why, in one line.
    virtual size_t Store(std::span<const DriveRecord> records, std::string& error) = 0;
};

class RecordLog {
  public:
    // Called on the writer thread, with no lock held, once, when a round of attempts ends
    // with the record it was given with taken by no store at all, with the last reason. (A
    // record that one store holds is not lost: the others keep trying it quietly.)
    using Failed = std::function<void(const std::string& error)>;

    explicit RecordLog(std::chrono::milliseconds retryEvery = std::chrono::seconds(5));
    ~RecordLog();
    RecordLog(const RecordLog&) = delete;
    RecordLog& operator=(const RecordLog&) = delete;

    // Before Start.
    void AddSink(std::unique_ptr<RecordSink> sink);
    // Called on the writer thread after each round of attempts and when it ends, with no lock
    // held (a thread that serves a window while it waits for Stopped() looks again).
    void SetWake(std::function<void()> wake);
    void Start();

    // Queues a record for every store; never waits for them. `failed`: see Failed. Returns
    // its token (never 0).
    uint64_t Submit(DriveRecord record, Failed failed = {});

    // Asks the writer to make its last attempt and end; the caller then waits for Stopped()
    // (serving its window, since Failed may call into it) and calls Join.
    void RequestStop();
    bool Stopped() const;
    // Ends the thread; returns how many records some store still lacks, and the last reason.
    size_t Join(std::string* lastError = nullptr);

    // Records some store has not taken yet (queued or failed).
    size_t Unstored() const;
    // Blocks until every queued record has been tried at least once (tests).
    void WaitTried();

  private:
    // One submitted record, shared by its entries in every store's queue.
    struct Tracker {
        Failed OnFailed;
        size_t StoredBy = 0;  // stores that have taken it
        bool Tried = false;   // some store has tried it
        bool Reported = false;
    };
    struct Entry {
        DriveRecord Record;
        std::shared_ptr<Tracker> State;
    };
    struct Store {
        std::unique_ptr<RecordSink> Sink;
        std::deque<Entry> Queue;
    };
    void ThreadMain();
    bool WorkLocked() const;

    const std::chrono::milliseconds RetryEvery;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::vector<Store> Stores;
    std::function<void()> Wake;
    std::thread Writer;
    uint64_t NextToken = 1;
    uint64_t Submitted = 0;  // tokens handed out
    uint64_t Tried = 0;      // every record up to this token has been tried
    bool Fresh = false;      // records came in since the last attempt
    bool StopAsked = false;
    bool Ended = false;
    std::string LastError;
};

}  // namespace kova::line
