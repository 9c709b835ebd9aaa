#include "run/drive_workers.h"

namespace kova {

bool DriveWorkers::Batch::Done() {
    std::lock_guard lock(Lock);
    return Left == 0;
}

void DriveWorkers::Batch::Wait() {
    std::unique_lock lock(Lock);
    Ended.wait(lock, [this] { return Left == 0; });
}

DriveWorkers::~DriveWorkers() {
    {
        std::lock_guard lock(Lock);
        Stopping = true;
    }
    Posted.notify_all();
    for (std::thread& thread : Threads) thread.join();
}

std::shared_ptr<DriveWorkers::Batch> DriveWorkers::Start(size_t count,
                                                         std::function<void(size_t)> work,
                                                         std::function<void()> ended) {
    auto batch = std::make_shared<Batch>();
    batch->Work = std::move(work);
    batch->PieceEnded = std::move(ended);
    batch->Left = count;
    if (count == 0) return batch;
    {
        std::lock_guard lock(Lock);
        for (size_t i = 0; i < count; ++i) Queue.push_back({batch, i});
        // Every queued piece has a thread free for it: threads not running a piece are at
        // least as many as the pieces waiting.
        while (Threads.size() < Busy + Queue.size()) {
            Threads.emplace_back(&DriveWorkers::ThreadProc, this);
        }
    }
    Posted.notify_all();
    return batch;
}

size_t DriveWorkers::ThreadCount() {
    std::lock_guard lock(Lock);
    return Threads.size();
}

void DriveWorkers::ThreadProc() {
    std::unique_lock lock(Lock);
    for (;;) {
        Posted.wait(lock, [this] { return Stopping || !Queue.empty(); });
        if (Queue.empty()) return;  // stopping, nothing left
        Piece piece = std::move(Queue.front());
        Queue.pop_front();
        ++Busy;
        lock.unlock();

        piece.Owner->Work(piece.Index);
        // Free before the batch counts the piece done: whoever waited for the batch may
        // start the next one at once, and this thread is already there for it.
        lock.lock();
        --Busy;
        lock.unlock();
        {
            std::lock_guard batchLock(piece.Owner->Lock);
            --piece.Owner->Left;
        }
        piece.Owner->Ended.notify_all();
        if (piece.Owner->PieceEnded) piece.Owner->PieceEnded();
        piece.Owner.reset();
        lock.lock();
    }
}

}  // namespace kova
