// Time on the line: a command costs its latency on its own drive and its packets on its host
// controller's bus, one transfer at a time. Most cases run on a clock moved by hand, so the
// model's figures are checked exactly and nothing sleeps.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <thread>

#include "sim_test_util.h"

namespace kova::sim {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// High-speed bulk: 13 packets of 512 bytes per 125 µs microframe. Each transfer's time is
// rounded up to the nanosecond.
constexpr nanoseconds kPacket{9'616};        // 125 µs / 13 = 9615.38 ns
constexpr nanoseconds kFullRead{1'269'231};  // 132 packets in one transfer: 1269230.77 ns
constexpr uint32_t kFullReadBytes = 132 * 512;

// Moved by hand. A wait returns at once and notes its deadline: the command's end.
class HandClock : public LineClock {
  public:
    Clock::time_point Now() override { return now; }
    void WaitUntil(Clock::time_point deadline) override { end = deadline; }
    Clock::time_point now = Clock::time_point(1s);
    Clock::time_point end;
};

// A line on a hand clock.
class TimedLine {
  public:
    explicit TimedLine(const LineSpec& spec) : line(spec), clock(std::make_shared<HandClock>()) {
        line.SetClock(clock);
    }
    // Sends at `at`; returns when the command ends (`at` itself when it costs no time).
    Clock::time_point SendAt(Handle h, std::vector<uint8_t> request, Clock::time_point at) {
        clock->now = at;
        clock->end = at;
        Send(line, h, std::move(request));
        return clock->end;
    }
    SimLine line;
    std::shared_ptr<HandClock> clock;
};

const Clock::time_point t0 = Clock::time_point(1s);

// `count` drives D0.. (PHYSICALDRIVE1..), dealt round-robin over `controllers` controllers.
LineSpec Drives(int count, int controllers, nanoseconds latency) {
    LineBuilder b;
    for (int c = 0; c < controllers; ++c) b.HostController();
    for (int i = 0; i < count; ++i)
        b.Device({uint32_t(i % controllers + 1), uint32_t(i / controllers + 1)},
                 MakeDrive("D" + std::to_string(i), uint32_t(i + 1), u""));
    return b.Latency(latency).Build();
}

std::vector<uint8_t> WriteUnit(uint32_t page) {
    const Unit unit = MakeConfigBlock({});
    return Request(Pages(0xFB, page, 1), false, 512,
                   std::vector<uint8_t>(unit.begin(), unit.end()));
}

TEST(BusTest, OneCommandCostsItsLatencyAndItsTransfers) {
    constexpr nanoseconds kLatency = 100us;
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        std::optional<CommandFault> fault;
        nanoseconds latency;
        nanoseconds took;  // from the call to the command's end
        nanoseconds busy;  // on the bus
        uint64_t transfers, packets;
    };
    std::vector<uint8_t> impatient = Request(ReadInfo(0, 128), true, 128);
    usb_layout::Store32(&impatient[16], 1);  // TimeOutValue 1 s
    const Case cases[] = {
        {"wrapper, 128 bytes in, status",
         Request(ReadInfo(0, 128), true, 128),
         {},
         kLatency,
         kLatency + 3 * kPacket,
         3 * kPacket,
         3,
         3},
        {"132 units in one transfer",
         Request(Pages(0xF9, 0, 132), true, kFullReadBytes),
         {},
         kLatency,
         kLatency + 2 * kPacket + kFullRead,
         2 * kPacket + kFullRead,
         3,
         134},
        {"refused write: data out, status, then REQUEST SENSE",
         WriteUnit(640),
         {},
         kLatency,
         kLatency + 6 * kPacket,
         6 * kPacket,
         6,
         6},
        {"no data, refused: wrapper, status, REQUEST SENSE",
         Request(Cdb{0x42}, false, 0),
         {},
         kLatency,
         kLatency + 5 * kPacket,
         5 * kPacket,
         5,
         5},
        {"failed call: the wrapper only", Request(ReadInfo(0, 128), true, 128),
         CommandFault{0xA1, 0, FaultAction::CallFails, 0}, kLatency, kLatency + kPacket, kPacket, 1,
         1},
        {"outlasting its time-out: abandoned after it", impatient, {}, 2s, 1s, kPacket, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedLine t(Drives(1, 1, c.latency));
        if (c.fault) {
            ASSERT_TRUE(t.line.AddFault("D0", *c.fault));
        }
        const Clock::time_point end = t.SendAt(OpenDrive(t.line, 1), c.request, t0);
        EXPECT_EQ(end - t0, c.took);
        EXPECT_EQ(t.line.SimulatedCommandTime(), c.took);
        const BusUse use = t.line.BusUsage(1);
        EXPECT_EQ(use.busy, c.busy);
        EXPECT_EQ(use.transfers, c.transfers);
        EXPECT_EQ(use.packets, c.packets);
        EXPECT_EQ(use.waited, 0ns);
    }
}

// Two drives read one unit at the same moment. On one controller the second waits for the
// first one's wrapper, and its data for the first one's status.
TEST(BusTest, DrivesShareOnlyTheirOwnControllersBus) {
    constexpr nanoseconds kLatency = 100us;
    struct Case {
        const char* name;
        int controllers;
        nanoseconds secondTook;
        nanoseconds busy1, busy2, waited1;
    };
    const Case cases[] = {
        {"one controller", 1, kLatency + 5 * kPacket, 6 * kPacket, 0ns, 2 * kPacket},
        {"two controllers", 2, kLatency + 3 * kPacket, 3 * kPacket, 3 * kPacket, 0ns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedLine t(Drives(2, c.controllers, kLatency));
        const Handle a = OpenDrive(t.line, 1);
        const Handle b = OpenDrive(t.line, 2);
        EXPECT_EQ(t.SendAt(a, Request(Pages(0xF9, 0, 1), true, 512), t0) - t0,
                  kLatency + 3 * kPacket);
        EXPECT_EQ(t.SendAt(b, Request(Pages(0xF9, 0, 1), true, 512), t0) - t0, c.secondTook);
        EXPECT_EQ(t.line.BusUsage(1).busy, c.busy1);
        EXPECT_EQ(t.line.BusUsage(2).busy, c.busy2);
        EXPECT_EQ(t.line.BusUsage(1).waited, c.waited1);
        // Waits are not the commands' own time.
        EXPECT_EQ(t.line.SimulatedCommandTime(), 2 * (kLatency + 3 * kPacket));
    }
}

// Four drives on one controller, ten commands each, every drive sending its next command
// the moment the last one ends. The whole takes about the longer of one drive's own time
// and the bus's: at least that, and within one more command of it.
TEST(BusTest, DrivesSideBySideTakeTheLongerOfTheirOwnTimeAndTheBus) {
    struct Case {
        const char* name;
        nanoseconds latency;
        std::vector<uint8_t> request;
        nanoseconds transfers;  // one command's, on the bus
    };
    const Case cases[] = {
        {"bus-bound: 132 units per read", 100us, Request(Pages(0xF9, 0, 132), true, kFullReadBytes),
         2 * kPacket + kFullRead},
        {"drive-bound: 128 bytes per read", 2ms, Request(ReadInfo(0, 128), true, 128), 3 * kPacket},
    };
    constexpr int kDrives = 4, kEach = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedLine t(Drives(kDrives, 1, c.latency));
        std::vector<Handle> handles;
        for (int i = 0; i < kDrives; ++i) handles.push_back(OpenDrive(t.line, uint32_t(i + 1)));
        std::vector<Clock::time_point> next(kDrives, t0);
        std::vector<int> left(kDrives, kEach);
        Clock::time_point last = t0;
        // Commands in order of arrival, as the drives' threads would send them.
        for (int sent = 0; sent < kDrives * kEach; ++sent) {
            int i = -1;
            for (int d = 0; d < kDrives; ++d)
                if (left[d] > 0 && (i < 0 || next[d] < next[i])) i = d;
            next[i] = t.SendAt(handles[i], c.request, next[i]);
            --left[i];
            last = std::max(last, next[i]);
        }
        const nanoseconds own = c.latency + c.transfers;
        const nanoseconds bus = t.line.BusUsage(1).busy;
        EXPECT_EQ(bus, kDrives * kEach * c.transfers);
        EXPECT_EQ(t.line.SimulatedCommandTime(), kDrives * kEach * own);
        const nanoseconds bound = std::max<nanoseconds>(kEach * own, bus);
        EXPECT_GE(last - t0, bound);
        EXPECT_LE(last - t0, bound + own);
    }
}

TEST(BusTest, ADriveTakesOneCommandAtATime) {
    TimedLine t(Drives(1, 1, 100us));
    const Handle first = OpenDrive(t.line, 1);
    const Handle second = OpenDrive(t.line, 1);
    const nanoseconds own = 100us + 3 * kPacket;
    EXPECT_EQ(t.SendAt(first, Request(ReadInfo(0, 128), true, 128), t0) - t0, own);
    EXPECT_EQ(t.SendAt(second, Request(ReadInfo(0, 128), true, 128), t0) - t0, 2 * own);
}

// The bus costs time only where the bench asks for time: a latency, or a bus rate.
TEST(BusTest, InstantDrivesStayInstantUnlessTheBusRateIsGiven) {
    CommandFault slow;
    slow.action = FaultAction::Delay;
    slow.delay = 1ms;
    struct Case {
        const char* name;
        std::optional<uint64_t> rate;
        std::optional<CommandFault> fault;
        nanoseconds took, busy;
    };
    const Case cases[] = {
        {"no latency, no rate", {}, {}, 0ns, 0ns},
        {"a delay is the drive's, not the bus's", {}, slow, 1ms, 0ns},
        {"13 packets per microframe", 53'248'000, {}, 3 * kPacket, 3 * kPacket},
        {"1 packet per microframe", 4'096'000, {}, 375us, 375us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineSpec spec = Drives(1, 1, 0ns);
        spec.controllers[0].busBytesPerSecond = c.rate;
        TimedLine t(spec);
        if (c.fault) {
            ASSERT_TRUE(t.line.AddFault("D0", *c.fault));
        }
        EXPECT_EQ(t.SendAt(OpenDrive(t.line, 1), Request(ReadInfo(0, 128), true, 128), t0) - t0,
                  c.took);
        EXPECT_EQ(t.line.BusUsage(1).busy, c.busy);
        EXPECT_EQ(t.line.SimulatedCommandTime(), c.took);
    }
}

// Real threads on the real clock, one per drive, as the parallel station sends. Run under
// ThreadSanitizer as well. The accounting is exact; the wall time is at least the bus's.
TEST(BusTest, ParallelDrivesOnRealTimeWaitForTheBus) {
    constexpr int kDrives = 4, kEach = 5;
    constexpr nanoseconds kLatency = 100us;
    SimLine line(Drives(kDrives, 1, kLatency));
    std::atomic<int> good{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kDrives; ++i)
        threads.emplace_back([&, i] {
            const Handle h = OpenDrive(line, uint32_t(i + 1));
            for (int n = 0; n < kEach; ++n) {
                const Answer a = Send(line, h, Request(Pages(0xF9, 0, 132), true, kFullReadBytes));
                if (a.ok && a.sense == 0) ++good;
            }
            line.CloseHandle(h);
        });
    for (std::thread& th : threads) th.join();
    const auto wall = Clock::now() - start;
    EXPECT_EQ(good, kDrives * kEach);
    const BusUse use = line.BusUsage(1);
    EXPECT_EQ(use.busy, kDrives * kEach * (2 * kPacket + kFullRead));
    EXPECT_EQ(use.transfers, uint64_t(3 * kDrives * kEach));
    EXPECT_EQ(line.SimulatedCommandTime(), kDrives * kEach * (kLatency + 2 * kPacket + kFullRead));
    EXPECT_GE(wall, use.busy);
}

// This thread's processor time.
nanoseconds ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

// On the real clock a command's thread sleeps until the command's booked end: it never
// returns before it, and a long wait costs next to no processor time (a thread that spun or
// yielded through it would keep a processor busy the whole time).
TEST(BusTest, ACommandOnTheRealClockSleepsToItsEnd) {
    struct Case {
        nanoseconds latency;
        bool checkCpu;  // long enough that spinning would show
    };
    for (const Case& c : {Case{1us, false}, Case{150us, false}, Case{20ms, true}}) {
        SCOPED_TRACE(c.latency.count());
        SimLine line(Drives(1, 1, c.latency));
        const Handle h = OpenDrive(line, 1);
        const nanoseconds cpuStart = ThreadCpu();
        const auto start = Clock::now();
        EXPECT_TRUE(Send(line, h, Request(ReadInfo(0, 128), true, 128)).ok);
        const auto wall = Clock::now() - start;
        const nanoseconds cpu = ThreadCpu() - cpuStart;
        EXPECT_GE(wall, line.SimulatedCommandTime());
        if (c.checkCpu) {
            EXPECT_LT(cpu, c.latency / 4);
        }
        line.CloseHandle(h);
    }
}

std::atomic<int> gSignalsSeen{0};
extern "C" void NoteSignal(int) {
    ++gSignalsSeen;
}

// A signal delivered to the waiting thread interrupts its sleep; the wait goes on to the
// command's end.
TEST(BusTest, ASignalDoesNotEndACommandEarly) {
    struct sigaction note {};
    struct sigaction old {};
    note.sa_handler = NoteSignal;  // no SA_RESTART: the sleep is interrupted
    sigemptyset(&note.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &note, &old), 0);
    constexpr nanoseconds kLatency = 40ms;
    SimLine line(Drives(1, 1, kLatency));
    const Handle h = OpenDrive(line, 1);
    std::atomic<bool> done{false};
    nanoseconds wall{0};
    std::thread waiter([&] {
        const auto start = Clock::now();
        EXPECT_TRUE(Send(line, h, Request(ReadInfo(0, 128), true, 128)).ok);
        wall = Clock::now() - start;
        done = true;
    });
    const int seenBefore = gSignalsSeen;
    while (!done) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(2ms);
    }
    waiter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GT(gSignalsSeen, seenBefore);
    EXPECT_GE(wall, line.SimulatedCommandTime());
    line.CloseHandle(h);
}

}  // namespace
}  // namespace kova::sim
