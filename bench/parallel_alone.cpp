// The line alone with page reads: one thread a drive sending reads back to back straight to
// the simulated line, on this machine's threads and on a host that takes no time; and the
// cost of starting threads.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "controller/vendor_commands.h"
#include "parallel_cases.h"

namespace kova::bench {

std::vector<Alone> gAlone;
std::vector<ThreadStart> gThreadStart;

namespace {

// A host that takes no time: the line's clock stands still while any thread works and
// moves to the earliest end of a command once every thread waits for one. What the bus
// model itself allows when each command follows the previous one at once.
class IdealHost : public sim::LineClock {
  public:
    explicit IdealHost(int threads) : Running(threads) {}

    Clock::time_point Now() override {
        std::lock_guard lock(M);
        return Virtual;
    }
    void WaitUntil(Clock::time_point deadline) override {
        std::unique_lock lock(M);
        if (deadline <= Virtual) return;
        Deadlines.insert(deadline);
        --Running;
        Advance();
        Moved.wait(lock, [&] { return Virtual >= deadline; });
    }
    // The calling thread sends no more commands.
    void Leave() {
        std::lock_guard lock(M);
        --Running;
        Advance();
    }
    nanoseconds Elapsed() const {
        std::lock_guard lock(M);
        return Virtual - Origin;
    }

  private:
    void Advance() {
        if (Running > 0 || Deadlines.empty()) return;
        Virtual = *Deadlines.begin();
        while (!Deadlines.empty() && *Deadlines.begin() <= Virtual) {
            Deadlines.erase(Deadlines.begin());
            ++Running;
        }
        Moved.notify_all();
    }

    mutable std::mutex M;
    std::condition_variable Moved;
    int Running;
    std::multiset<Clock::time_point> Deadlines;
    const Clock::time_point Origin = Clock::now();
    Clock::time_point Virtual = Origin;
};

std::u16string DiskPath(int i) {
    std::u16string path = u"\\\\.\\PHYSICALDRIVE";
    for (char ch : std::to_string(i + 1)) path += static_cast<char16_t>(ch);
    return path;
}

// One thread a drive, each sending kAloneReads page reads back to back once all are ready.
// Returns the wall time from the start to the last thread's end; nullopt when a read failed.
std::optional<double> SendReads(sim::SimLine& line, const Layout& layout, IdealHost* ideal) {
    std::mutex lock;
    std::condition_variable go;
    int waiting = 0;
    bool started = false;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < layout.drives; ++i) {
        threads.emplace_back([&, i] {
            const Handle disk =
                line.CreateFileW(DiskPath(i), kGenericRead | kGenericWrite,
                                 kFileShareRead | kFileShareWrite, kOpenExisting, 0);
            uint8_t unit[512];
            {
                std::unique_lock wait(lock);
                ++waiting;
                go.notify_all();
                go.wait(wait, [&] { return started; });
            }
            for (uint32_t r = 0; r < kAloneReads && disk != kInvalidHandle; ++r) {
                if (!ReadPages(line, disk, 128 * r, unit, sizeof unit, 1, 0, 1, 1, 0, 1))
                    failed = true;
            }
            if (disk == kInvalidHandle) failed = true;
            line.CloseHandle(disk);
            if (ideal) ideal->Leave();
        });
    }
    Clock::time_point start;
    {
        std::unique_lock hold(lock);
        go.wait(hold, [&] { return waiting == layout.drives; });
        started = true;
        start = Clock::now();
    }
    go.notify_all();
    for (std::thread& t : threads) t.join();
    const double wallMs = Ms(Clock::now() - start);
    if (failed) return std::nullopt;
    return wallMs;
}

double LimitOf(const sim::SimLine& line, const Layout& layout) {
    nanoseconds ownMax{0};
    for (int i = 0; i < layout.drives; ++i)
        ownMax = std::max(ownMax, line.SimulatedCommandTimeOf(DriveId(i)));
    nanoseconds busMax{0};
    for (int c = 1; c <= layout.controllers; ++c)
        busMax = std::max(busMax, line.BusUsage(static_cast<uint32_t>(c)).busy);
    return Ms(std::max(ownMax, busMax));
}

// One attempt: `iterations` rounds on this machine's threads, then one on the ideal host.
Alone MeasureAlone(const Layout& layout, int iterations) {
    const sim::LineSpec spec = FullStation(layout, kLatency, TypicalPage());
    sim::SimLine line(spec);
    Alone alone;
    alone.layout = layout;
    const CpuSample cpu = CpuSample::Now();
    for (int i = 0; i < iterations; ++i) {
        line.ClearTrace();
        line.ResetSimulatedCommandTime();
        const double cpuStart = ProcessCpuMs();
        const std::optional<double> wallMs = SendReads(line, layout, nullptr);
        const double cpuMs = ProcessCpuMs() - cpuStart;
        if (!wallMs) {
            alone.error = "a page read failed";
            return alone;
        }
        alone.wallMs += *wallMs / iterations;
        alone.busy += cpuMs / *wallMs / Processors() / iterations;
        alone.limitMs += LimitOf(line, layout) / iterations;
    }
    alone.others = CpuSample::Now().OthersSince(cpu);

    sim::SimLine idealLine(spec);
    const auto ideal = std::make_shared<IdealHost>(layout.drives);
    idealLine.SetClock(ideal);
    if (!SendReads(idealLine, layout, ideal.get())) {
        alone.error = "a page read failed on the ideal host";
        return alone;
    }
    alone.idealMs = Ms(ideal->Elapsed());
    alone.idealLimitMs = LimitOf(idealLine, layout);
    return alone;
}

}  // namespace

void BM_LineAlone(benchmark::State& state, Layout layout) {
    for (auto _ : state) {
        Alone alone = Quietest<Alone>([&] { return MeasureAlone(layout, 3); });
        state.SetIterationTime(alone.wallMs / 1000.0);
        if (!alone.error.empty()) {
            state.SkipWithError(alone.error.c_str());
            return;
        }
        state.counters["over_limit"] = alone.wallMs / alone.limitMs;
        state.counters["ideal_over_limit"] = alone.idealMs / alone.idealLimitMs;
        state.counters["busy"] = alone.busy;
        gAlone.push_back(alone);
    }
}

// Starting and joining N threads that do nothing: what a parallel pass or Run pays before
// its drives' first commands, at the least.
void BM_ThreadStart(benchmark::State& state, int count) {
    double total = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(count));
        std::atomic<int> ran{0};
        for (int i = 0; i < count; ++i) threads.emplace_back([&ran] { ++ran; });
        for (std::thread& t : threads) t.join();
        const double ms = Ms(Clock::now() - start);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
    }
    gThreadStart.push_back({count, total / static_cast<double>(state.iterations())});
}

}  // namespace kova::bench
