#include "run/drive_workers.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kova {
namespace {

using namespace std::chrono_literals;

// Every piece waits until all `count` pieces are in: finishes only when they all run at the
// same time, which drives waiting for each other's serial turn rely on.
class Gate {
  public:
    explicit Gate(size_t count) : Count(count) {}
    // False when the others did not all arrive within the timeout.
    bool Arrive() {
        std::unique_lock lock(Lock);
        ++Arrived;
        Changed.notify_all();
        return Changed.wait_for(lock, 10s, [this] { return Arrived >= Count; });
    }

  private:
    std::mutex Lock;
    std::condition_variable Changed;
    size_t Arrived = 0;
    const size_t Count;
};

TEST(DriveWorkers, EveryPieceOfABatchRunsAtOnceAndThreadsAreKept) {
    DriveWorkers workers;
    for (const size_t count : {16u, 16u, 24u, 3u}) {
        Gate gate(count);
        std::atomic<size_t> met{0};
        workers.Start(count, [&](size_t) { met += gate.Arrive(); })->Wait();
        EXPECT_EQ(met.load(), count) << count << " pieces";
    }
    // Grown to the largest batch, not to the sum of all.
    EXPECT_EQ(workers.ThreadCount(), 24u);
}

TEST(DriveWorkers, BatchesStartedTogetherFromTwoThreadsEachRunWhole) {
    DriveWorkers workers;
    std::atomic<size_t> met{0};
    auto batchOf = [&](size_t count) {
        Gate gate(count);
        workers.Start(count, [&](size_t) { met += gate.Arrive(); })->Wait();
    };
    std::thread other([&] { batchOf(12); });
    batchOf(9);
    other.join();
    EXPECT_EQ(met.load(), 21u);
}

TEST(DriveWorkers, EachIndexRunsOnceAndEndedSeesTheBatchDone) {
    DriveWorkers workers;
    constexpr size_t kCount = 32;
    std::array<std::atomic<int>, kCount> runs{};
    std::mutex lock;
    std::condition_variable changed;
    size_t ended = 0;
    const auto batch = workers.Start(
        kCount, [&](size_t i) { ++runs[i]; },
        [&] {
            std::lock_guard guard(lock);
            ++ended;
            changed.notify_all();
        });
    {
        // A waiter woken by the last `ended` must find the batch done: a dialog serving
        // the window until Done() would otherwise sleep on.
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return ended == kCount; }));
        EXPECT_TRUE(batch->Done());
    }
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i;
    EXPECT_TRUE(workers.Start(0, [](size_t) { ADD_FAILURE(); })->Done());
}

TEST(DriveWorkers, GoingAwayWaitsForWorkStillRunning) {
    std::atomic<int> finished{0};
    {
        DriveWorkers workers;
        workers.Start(8, [&](size_t) {
            std::this_thread::sleep_for(50ms);
            ++finished;
        });
    }
    EXPECT_EQ(finished.load(), 8);
}

}  // namespace
}  // namespace kova
