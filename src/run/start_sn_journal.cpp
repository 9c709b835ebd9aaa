#include "run/start_sn_journal.h"

#include <limits>
#include <utility>

#include "settings/hex_number.h"

namespace kova {

StartSNJournal::StartSNJournal(Writer writer, uint64_t reserve)
    : Write(std::move(writer)), Reserve(reserve < 2 ? 2 : reserve) {}

StartSNJournal::~StartSNJournal() {
    Stop();
}

void StartSNJournal::Reset(uint64_t fileStartSN) {
    Stop();
    std::lock_guard lock(Lock);
    Requested = Durable_ = fileStartSN;
    Pending = false;
    LastFailed = false;
    StopRequested = false;
    Running = true;
    WriterThread = std::thread(&StartSNJournal::ThreadMain, this);
}

void StartSNJournal::OnIssued(uint64_t issued, uint64_t next, int direction) {
    std::unique_lock lock(Lock);
    if (!Running) return;
    if (direction == 0) {
        // Nothing to reserve: the same number comes again by design. Keep the file in step.
        if (Requested != next) {
            Requested = next;
            Pending = true;
            Changed.notify_all();
        }
        return;
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t half = Reserve / 2;
    const bool fresh = direction > 0 ? (Requested > issued && Requested - next >= half)
                                     : (Requested < issued && next - Requested >= half);
    // A block that is running out asks for the next one; so does a number the file does not
    // protect while no write is on its way (the last one failed).
    if (!fresh || (!Pending && !Covers(Durable_, issued, direction))) {
        Requested = direction > 0 ? (next > kMax - Reserve ? kMax : next + Reserve)
                                  : (next < Reserve ? 0 : next - Reserve);
        Pending = true;
        Changed.notify_all();
    }
    if (Covers(Durable_, issued, direction)) return;
    const uint64_t attemptsBefore = Attempts;
    Changed.wait(lock, [&] {
        return Covers(Durable_, issued, direction) || (Attempts > attemptsBefore && LastFailed) ||
               !Running;
    });
}

void StartSNJournal::Stop() {
    {
        std::unique_lock lock(Lock);
        if (!Running) return;
        StopRequested = true;
        Changed.notify_all();
    }
    WriterThread.join();
    std::lock_guard lock(Lock);
    Running = false;
    Changed.notify_all();
}

uint64_t StartSNJournal::Durable() const {
    std::lock_guard lock(Lock);
    return Durable_;
}

uint64_t StartSNJournal::WriteCount() const {
    std::lock_guard lock(Lock);
    return Writes;
}

void StartSNJournal::ThreadMain() {
    std::unique_lock lock(Lock);
    for (;;) {
        Changed.wait(lock, [this] { return Pending || StopRequested; });
        if (!Pending) return;  // stopping with nothing left to write
        const uint64_t value = Requested;
        Pending = false;
        lock.unlock();
        const bool ok = Write(FormatHex64(value, 16));
        lock.lock();
        ++Attempts;
        LastFailed = !ok;
        if (ok) {
            Durable_ = value;
            ++Writes;
        }
        Changed.notify_all();
    }
}

}  // namespace kova
