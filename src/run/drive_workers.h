// Threads for drives worked side by side. A parallel pass or Run hands each drive to a
// thread of this pool instead of starting one a drive: starting 64 threads costs
// milliseconds, as much as a whole attach at a typical page, and the last drive would start
// that much after the first. The pool grows to the largest batch it has seen and keeps its
// threads, idle, until it goes.
//
// Every piece of work of a batch runs on a thread of its own, all at the same time, never
// queued behind another piece: drives of a batch wait for each other (serial numbers in row
// order), so running them in turn on fewer threads could wait forever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kova {

class DriveWorkers {
  public:
    class Batch {
      public:
        // True once every piece of work has returned.
        bool Done();
        void Wait();

      private:
        friend class DriveWorkers;
        std::function<void(size_t)> Work;
        std::function<void()> PieceEnded;
        std::mutex Lock;
        std::condition_variable Ended;
        size_t Left = 0;
    };

    DriveWorkers() = default;
    // Waits for the work still running, then ends the threads.
    ~DriveWorkers();
    DriveWorkers(const DriveWorkers&) = delete;
    DriveWorkers& operator=(const DriveWorkers&) = delete;

    // Starts work(0) .. work(count - 1), each on a thread of its own, and returns at once.
    // `ended`, when given, is called after each piece has returned and counts as done (a
    // waiter woken by it sees Done()). Neither may throw. Safe from any thread, also while
    // other batches run.
    std::shared_ptr<Batch> Start(size_t count, std::function<void(size_t)> work,
                                 std::function<void()> ended = {});

    // Threads the pool holds (running or idle).
    size_t ThreadCount();

  private:
    struct Piece {
        std::shared_ptr<Batch> Owner;
        size_t Index;
    };
    void ThreadProc();

    std::mutex Lock;
    std::condition_variable Posted;
    std::deque<Piece> Queue;
    std::vector<std::thread> Threads;
    size_t Busy = 0;  // pieces taken and not yet returned
    bool Stopping = false;
};

}  // namespace kova
