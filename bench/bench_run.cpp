// Run on a full station: 16 drives at 400 µs per command (the USB 2.0 floor), every group
// switched on. Reports KOVA's wall time for one Run (press to the last row "OK") divided by
// the sum of the simulated command times of that Run: 1.00 would mean KOVA adds nothing to
// the time the drives themselves take.
//
// Two figures put the ratio in context: the line alone (after each Run, the same commands
// sent again back to back straight to the same line, which shows how closely the
// simulator's wait ends on time on this machine; the Run's wall time over the line alone's
// is KOVA's share), and the Run with instant drives (0 µs per command), which is what KOVA
// itself spends per Run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "station_harness.h"

namespace {

using namespace kova::bench;

constexpr Layout kStation{16, 1};

bool AllOk(kova::HeadlessApp& app) {
    const auto rows = app.Rows();
    if (rows.size() != static_cast<size_t>(kStation.drives)) return false;
    for (const auto& row : rows) {
        if (row.Status != u"OK") return false;
    }
    return true;
}

// What the line alone took over every Run's commands.
struct LineAloneTotals {
    double wall = 0;       // seconds
    double simulated = 0;  // seconds
    size_t commands = 0;
    bool same = true;
};

void PrintLineAlone(const LineAloneTotals& alone, double iterations) {
    if (alone.simulated <= 0) return;
    std::printf(
        "bench_run: the line alone, %d commands back to back: wall / simulated = "
        "%.4f\n",
        static_cast<int>(static_cast<double>(alone.commands) / iterations),
        alone.wall / alone.simulated);
}

void BM_RunStation16(benchmark::State& state) {
    const auto latency = std::chrono::microseconds(state.range(0));
    SettingsFolder folder("kova-bench-run-", "");
    TimedLine line(FullStation(kStation, latency, TypicalPage()));
    kova::HeadlessApp::Options options;
    options.ModulePath = folder.ModulePath();
    kova::HeadlessApp app(line, options);
    line.SetDeviceChangeListener(app.DeviceChangeSink());
    if (!app.WaitIdle(std::chrono::seconds(30)) ||
        app.Rows().size() != static_cast<size_t>(kStation.drives)) {
        state.SkipWithError("the station's drives were not attached");
        return;
    }

    double wallTotal = 0;
    double simulatedTotal = 0;
    LineAloneTotals alone;
    for (auto _ : state) {
        line.ResetSimulatedCommandTime();
        line.Mark();
        const auto start = Clock::now();
        app.PressRun();  // returns once the dialog thread has finished the run
        while (!AllOk(app)) {
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double simulated = std::chrono::duration<double>(line.SimulatedCommandTime()).count();
        state.SetIterationTime(wall);
        wallTotal += wall;
        simulatedTotal += simulated;
        if (latency.count() == 0) continue;
        line.ResetSimulatedCommandTime();
        const AloneRun run = ReplayAlone(line, line.TakeSent(), false);
        alone.wall += run.wallMs / 1000.0;
        alone.simulated += std::chrono::duration<double>(line.SimulatedCommandTime()).count();
        alone.commands += run.commands;
        alone.same = alone.same && run.ok;
    }
    line.SetDeviceChangeListener(nullptr);
    app.Close();
    const auto iterations = static_cast<double>(state.iterations());
    if (!alone.same) state.SkipWithError("the line alone did not answer as it answered KOVA");
    PrintLineAlone(alone, iterations);
    state.counters["wall_ms_per_run"] = wallTotal * 1000.0 / iterations;
    if (simulatedTotal > 0) {
        const double ratio = wallTotal / simulatedTotal;
        state.counters["wall_over_simulated"] = ratio;
        state.counters["simulated_ms_per_run"] = simulatedTotal * 1000.0 / iterations;
        std::printf(
            "bench_run: Run of %d drives: wall / simulated command time = %.4f (target "
            "<= 1.02)\n",
            kStation.drives, ratio);
        if (alone.wall > 0) {
            state.counters["over_line_alone"] = wallTotal / alone.wall;
            std::printf("bench_run: Run against the line alone = %.4f\n", wallTotal / alone.wall);
        }
    } else {
        std::printf("bench_run: KOVA's own time per Run of %d drives = %.3f ms\n", kStation.drives,
                    wallTotal * 1000.0 / iterations);
    }
}

// 400 µs per command is the measurement; 0 shows what KOVA itself spends per Run.
BENCHMARK(BM_RunStation16)
    ->Arg(400)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
