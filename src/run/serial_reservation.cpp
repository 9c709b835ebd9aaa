#include "run/serial_reservation.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kova {

namespace {
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
}  // namespace

SerialReservation::SerialReservation(Writer writer, Notify attempted, uint64_t block)
    : Write(std::move(writer)), Attempted(std::move(attempted)), Block(block < 2 ? 2 : block) {}

SerialReservation::~SerialReservation() {
    Stop();
}

void SerialReservation::Start(const SerialState& file, const IssuedNumbers& issued) {
    Stop();
    std::lock_guard lock(Lock);
    Requested = OnFile = file;
    Issued = IssuedOnFile = issued;
    Pending = false;
    StopRequested = false;
    Running = true;
    WriterThread = std::thread(&SerialReservation::ThreadMain, this);
}

void SerialReservation::Stop() {
    {
        std::lock_guard lock(Lock);
        if (!Running) return;
        StopRequested = true;
        Changed.notify_all();
    }
    WriterThread.join();
    {
        std::lock_guard lock(Lock);
        Running = false;
        Changed.notify_all();
    }
    if (Attempted) Attempted();
}

uint64_t SerialReservation::Ask(const SerialState& wanted) {
    Requested = wanted;
    Pending = true;
    ++LastAsked;
    Changed.notify_all();
    return LastAsked;
}

SerialReservation::Decision SerialReservation::Admit(const SerialState& count, uint64_t issued,
                                                     uint64_t next, uint64_t& ticket) {
    std::lock_guard lock(Lock);
    if (!Running) return Decision::Refuse;

    const int step = next > issued ? 1 : next < issued ? -1 : 0;
    SerialState wanted = count;
    if (step == 0) {
        // Counting without a step hands out the same number again by design: nothing to
        // protect, only keep the file in step with what a restart would show.
        wanted.Next = next;
        if (!(Requested == wanted)) Ask(wanted);
        return Decision::Issue;
    }

    const auto beyond = [step](uint64_t value, uint64_t number) {
        return step > 0 ? value > number : value < number;
    };
    const auto furthest = [step](uint64_t a, uint64_t b) {
        return step > 0 ? std::max(a, b) : std::min(a, b);
    };
    // A block ahead, but not past the bound: no number beyond it is issued in this count,
    // so a StartSN just past it already says "used up" to a restart.
    uint64_t target = 0;
    if (step > 0) {
        const uint64_t limit = count.End == kTop ? kTop : count.End + 1;
        target = std::max(std::min(next > kTop - Block ? kTop : next + Block, limit), next);
    } else {
        const uint64_t limit = count.End == 0 ? 0 : count.End - 1;
        target = std::min(std::max(next < Block ? 0 : next - Block, limit), next);
    }
    // Never back within one count: a restart must not come back over numbers issued when
    // the operator moved StartSN back and forth.
    if (OnFile.SameCount(count)) target = furthest(target, OnFile.Next);
    if (Requested.SameCount(count)) target = furthest(target, Requested.Next);
    wanted.Next = target;
    // Every number up to the StartSN asked for may be issued before the next write: the
    // file's record of what was issued says so in the same write.
    const auto reserve = [&] {
        if (step > 0) {
            Issued.Add(count.Prefix, issued, target - 1);
        } else {
            Issued.Add(count.Prefix, target + 1, issued);
        }
    };

    // The record must hold the number too: after the operator moved First back within
    // one count, the StartSN on file lies beyond numbers it never reserved.
    if (OnFile.SameCount(count) && beyond(OnFile.Next, issued) &&
        IssuedOnFile.Contains(count.Prefix, issued)) {
        // Covered. Ask for the next block ahead of need once half of this one is used,
        // unless a further one is already on its way.
        const uint64_t left = step > 0 ? OnFile.Next - next : next - OnFile.Next;
        const bool onItsWay = Requested.SameCount(count) && beyond(Requested.Next, OnFile.Next);
        if (left < Block / 2 && !onItsWay && beyond(target, OnFile.Next)) {
            reserve();
            Ask(wanted);
        }
        return Decision::Issue;
    }
    reserve();
    ticket = Ask(wanted);
    return Decision::Wait;
}

SerialReservation::Outcome SerialReservation::ResultLocked(uint64_t ticket) const {
    if (LastWritten >= ticket) return Outcome::Written;
    if (LastFailed >= ticket || !Running) return Outcome::Failed;
    return Outcome::Pending;
}

SerialReservation::Outcome SerialReservation::Result(uint64_t ticket) const {
    std::lock_guard lock(Lock);
    return ResultLocked(ticket);
}

SerialReservation::Outcome SerialReservation::Wait(uint64_t ticket) {
    std::unique_lock lock(Lock);
    Changed.wait(lock, [&] { return ResultLocked(ticket) != Outcome::Pending; });
    return ResultLocked(ticket);
}

SerialState SerialReservation::Durable() const {
    std::lock_guard lock(Lock);
    return OnFile;
}

IssuedNumbers SerialReservation::DurableIssued() const {
    std::lock_guard lock(Lock);
    return IssuedOnFile;
}

uint64_t SerialReservation::WriteCount() const {
    std::lock_guard lock(Lock);
    return Writes;
}

void SerialReservation::ThreadMain() {
    std::unique_lock lock(Lock);
    for (;;) {
        Changed.wait(lock, [this] { return Pending || StopRequested; });
        if (!Pending) return;  // stopping with nothing left to write
        const SerialState value = Requested;
        const IssuedNumbers issued = Issued;
        const uint64_t ticket = LastAsked;
        Pending = false;
        lock.unlock();
        const bool ok = Write(value, issued);
        lock.lock();
        if (ok) {
            OnFile = value;
            IssuedOnFile = issued;
            LastWritten = ticket;
            ++Writes;
        } else {
            LastFailed = ticket;
        }
        Changed.notify_all();
        if (Attempted) {
            lock.unlock();
            Attempted();
            lock.lock();
        }
    }
}

}  // namespace kova
