// Time on the line: each command costs its latency on its own drive and its bytes on its
// host controller's bus, which carries one transfer at a time. A command is booked whole
// when it arrives (the lock held), and its thread then waits until the booked end.
#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>

#include <ctime>
#endif

#include "platform/sim/sim_model.h"

namespace kova::sim {

using std::chrono::nanoseconds;

nanoseconds TransferTime(uint64_t bytes, uint64_t bytesPerSecond) {
    const uint64_t packets = (bytes + kBulkPacketBytes - 1) / kBulkPacketBytes;
    // At most 2^32 bytes in one request: the product stays below 2^63.
    const uint64_t scaled = packets * kBulkPacketBytes * 1'000'000'000ull;
    return nanoseconds((scaled + bytesPerSecond - 1) / bytesPerSecond);
}

TimePoint Bus::Transfer(TimePoint ready, uint64_t bytes, uint64_t bytesPerSecond,
                        nanoseconds* own) {
    const nanoseconds length = TransferTime(bytes, bytesPerSecond);
    TimePoint begin = ready;
    auto next = booked.upper_bound(begin);
    if (next != booked.begin()) begin = std::max(begin, std::prev(next)->second);
    while (next != booked.end() && next->first < begin + length) {
        begin = std::max(begin, next->second);
        ++next;
    }
    const TimePoint end = begin + length;
    // Touching bookings are merged, so a busy bus keeps a short list.
    auto it = booked.emplace_hint(next, begin, end);
    if (next != booked.end() && next->first == end) {
        it->second = next->second;
        booked.erase(next);
    }
    if (it != booked.begin() && std::prev(it)->second == begin) {
        std::prev(it)->second = it->second;
        booked.erase(it);
    }
    use.busy += length;
    use.waited += begin - ready;
    ++use.transfers;
    use.packets += (bytes + kBulkPacketBytes - 1) / kBulkPacketBytes;
    use.bytes += bytes;
    *own += length;
    return end;
}

void Bus::Forget(TimePoint before) {
    while (!booked.empty() && booked.begin()->second <= before) booked.erase(booked.begin());
}

namespace {

// Walks a command's transfers in order; `transfer(ready, bytes)` returns when one ends.
template <class F>
TimePoint Walk(TimePoint begin, nanoseconds latency, const CommandShape& shape, F&& transfer) {
    TimePoint t = transfer(begin, kCommandWrapperBytes);
    if (shape.abandonAfter) return std::max(t, begin + *shape.abandonAfter);
    if (shape.dataOut) t = transfer(t, shape.dataOut);
    t += latency;
    if (!shape.status) return t;
    if (shape.dataIn) t = transfer(t, shape.dataIn);
    t = transfer(t, kCommandStatusBytes);
    if (shape.requestSense) {
        t = transfer(t, kCommandWrapperBytes);
        t = transfer(t, kRequestSenseBytes);
        t = transfer(t, kCommandStatusBytes);
    }
    return t;
}

}  // namespace

nanoseconds OwnTime(const BusRoute& route, nanoseconds latency, const CommandShape& shape) {
    if (shape.abandonAfter) return *shape.abandonAfter;
    if (!route.bus) return latency;
    const TimePoint zero{};
    const TimePoint end = Walk(zero, latency, shape, [&](TimePoint ready, uint64_t bytes) {
        return ready + TransferTime(bytes, route.bytesPerSecond);
    });
    return end - zero;
}

BusRoute SimLine::Model::RouteOf(const DevState& dev, nanoseconds configured) {
    if (dev.port.empty() || dev.port[0] < 1 || dev.port[0] > controllers.size()) return {};
    HcState& hc = *controllers[dev.port[0] - 1];
    // Instant drives stay instant unless the bench asks for a bus: the test suite sends
    // thousands of commands at latency 0 and must not wait for their transfers.
    if (!hc.spec.busBytesPerSecond && configured.count() <= 0) return {};
    const uint64_t rate = hc.spec.busBytesPerSecond.value_or(kHighSpeedBulkBytesPerSecond);
    return {&hc.bus, std::max<uint64_t>(rate, 1)};
}

TimePoint SimLine::Model::Schedule(DevState& dev, const BusRoute& route, TimePoint start,
                                   nanoseconds latency, const CommandShape& shape) {
    if (!route.bus) {
        const nanoseconds own = shape.abandonAfter.value_or(latency);
        AddSimulated(dev, own);
        return start + own;
    }
    // Commands are booked in order of arrival; one that started before the last booked
    // arrival (it waited for the lock) counts as arriving with it. So no later command can
    // need a booking that ended before this arrival.
    const TimePoint arrival = std::max(start, lastArrival);
    lastArrival = arrival;
    route.bus->Forget(arrival);
    nanoseconds own = latency;
    const TimePoint end = Walk(
        std::max(arrival, dev.busyUntil), latency, shape, [&](TimePoint ready, uint64_t bytes) {
            return route.bus->Transfer(ready, bytes, route.bytesPerSecond, &own);
        });
    if (shape.abandonAfter) own = *shape.abandonAfter;
    dev.busyUntil = end;
    AddSimulated(dev, own);
    return end;
}

// A command's simulated time ends at `deadline`. On Linux its thread sleeps until then and costs no
// processor meanwhile (a yielding thread would keep a processor busy, and on a loaded
// machine wait for whole time slices). The sleep is to the absolute deadline, so nothing
// between reading the clock and going to sleep adds to it; a wake-up comes late by the
// system's timer slack and scheduling, which is the line's time, not KOVA's: the benchmarks
// measure it as the line alone. The slack of a thread that waits here is cut from the
// default 50 µs to the least the system allows.
void WaitUntil(TimePoint deadline) {
#if defined(__linux__)
    static thread_local const bool slackCut = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slackCut;
    // steady_clock is CLOCK_MONOTONIC here; the loop also covers a signal's interruption.
    const auto since = std::chrono::duration_cast<nanoseconds>(deadline.time_since_epoch());
    timespec at{};
    at.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
    at.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
    while (std::chrono::steady_clock::now() < deadline) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
#else
    // Elsewhere a sleep's granularity is too coarse for commands of a few hundred
    // microseconds: sleep most of the way and yield through the last stretch.
    constexpr auto kSpin = std::chrono::microseconds(100);
    if (std::chrono::steady_clock::now() + kSpin < deadline)
        std::this_thread::sleep_until(deadline - kSpin);
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
#endif
}

// ----- Observation -----------------------------------------------------------------------

std::chrono::nanoseconds SimLine::SimulatedCommandTime() const {
    std::lock_guard lock(Mutex);
    return TheModel->simulated;
}

std::chrono::nanoseconds SimLine::SimulatedCommandTimeOf(std::string_view driveId) const {
    std::lock_guard lock(Mutex);
    const auto it = TheModel->simulatedByDrive.find(driveId);
    return it == TheModel->simulatedByDrive.end() ? std::chrono::nanoseconds{0} : it->second;
}

BusUse SimLine::BusUsage(uint32_t hostController) const {
    std::lock_guard lock(Mutex);
    const auto& controllers = TheModel->controllers;
    if (hostController < 1 || hostController > controllers.size()) return {};
    return controllers[hostController - 1]->bus.use;
}

void SimLine::ResetSimulatedCommandTime() {
    std::lock_guard lock(Mutex);
    TheModel->simulated = std::chrono::nanoseconds{0};
    TheModel->simulatedByDrive.clear();
    for (auto& hc : TheModel->controllers) hc->bus.use = BusUse{};
}

void SimLine::SetClock(std::shared_ptr<LineClock> clock) {
    std::lock_guard lock(Mutex);
    TheModel->clock = std::move(clock);
}

}  // namespace kova::sim
