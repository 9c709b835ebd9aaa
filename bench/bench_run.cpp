// Run on a full station: 16 drives at 400 µs per command (the USB 2.0 floor), every group
// switched on. Reports KOVA's wall time for one Run (press to the last row "OK") divided by
// the sum of the simulated command times of that Run: 1.00 would mean KOVA adds nothing to
// the time the drives themselves take.
//
// The line simulates a command's time by sleeping, and a sleep of 400 µs takes longer on a
// busy machine (timer slack, waiting for a core). The benchmark therefore also measures
// that floor (how long a 400 µs sleep really lasts here) and reports the ratio against it,
// which is the part KOVA itself is responsible for. Timer slack is set to its minimum for
// this process's threads, which the dialog thread and the scan workers inherit.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/control_ids.h"
#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"
#include "settings/settings_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDrives = 16;

kova::sim::LineSpec Station(std::chrono::microseconds latency) {
    kova::sim::LineBuilder b;
    b.HostController().Latency(latency);
    for (uint32_t hub = 0; hub < 4; ++hub) b.Hub({1, hub + 1}, 4);
    for (uint32_t i = 0; i < kDrives; ++i) {
        b.Device({1, i / 4 + 1, i % 4 + 1},
                 kova::sim::MakeDrive("S" + std::to_string(i + 1), i + 1,
                                      std::u16string(1, char16_t(u'E' + i))));
    }
    return b.Build();
}

// Every group on, and a serial range that never runs out over the benchmark.
const char kSettings[] =
    "[System]\r\nWriteInfo=1\r\nVID=0D7D\r\nPID=1320\r\nManufacturer=KOVA\r\nProduct=LineDisk\r\n"
    "Ver=1.10\r\nWriteSN=1\r\nSerialType=1\r\nSerialNumber=KV\r\nStartSN=0000000000000001\r\n"
    "EndSN=00000000FFFFFFFF\r\nWriteLed=1\r\nIdle=1\r\nBlink=2\r\nWriteVolume=1\r\n"
    "Volume=KOVA\r\n";

struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() /
               ("kova-bench-run-" + std::to_string(Clock::now().time_since_epoch().count()));
        fs::create_directories(path);
        std::ofstream(path / "KOVA.ini", std::ios::binary) << kSettings;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// How long a sleep of `nominal` really takes on this machine, as a ratio.
double SleepFloor(std::chrono::microseconds nominal) {
    constexpr int kSleeps = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kSleeps; ++i) std::this_thread::sleep_for(nominal);
    return std::chrono::duration<double>(Clock::now() - start).count() /
           (kSleeps * std::chrono::duration<double>(nominal).count());
}

bool AllOk(kova::HeadlessApp& app) {
    const auto rows = app.Rows();
    if (rows.size() != static_cast<size_t>(kDrives)) return false;
    for (const auto& row : rows) {
        if (row.Status != u"OK") return false;
    }
    return true;
}

void BM_RunStation16(benchmark::State& state) {
    const auto latency = std::chrono::microseconds(state.range(0));
    Folder folder;
    kova::sim::SimLine line(Station(latency));
    kova::HeadlessApp::Options options;
    options.ModulePath = (folder.path / "KOVA.exe").u16string();
    kova::HeadlessApp app(line, options);
    line.SetDeviceChangeListener(app.DeviceChangeSink());
    if (!app.WaitIdle(std::chrono::seconds(30)) || app.Rows().size() != kDrives) {
        state.SkipWithError("the station's drives were not attached");
        return;
    }

    double wallTotal = 0;
    double simulatedTotal = 0;
    for (auto _ : state) {
        line.ResetSimulatedCommandTime();
        const auto start = Clock::now();
        app.PressRun();  // returns once the dialog thread has finished the run
        while (!AllOk(app)) {
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double simulated = std::chrono::duration<double>(line.SimulatedCommandTime()).count();
        state.SetIterationTime(wall);
        wallTotal += wall;
        simulatedTotal += simulated;
    }
    line.SetDeviceChangeListener(nullptr);
    app.Close();
    state.counters["wall_ms_per_run"] =
        wallTotal * 1000.0 / static_cast<double>(state.iterations());
    if (simulatedTotal > 0) {
        const double floor = SleepFloor(latency);
        const double ratio = wallTotal / simulatedTotal;
        state.counters["wall_over_simulated"] = ratio;
        state.counters["sleep_floor"] = floor;
        state.counters["wall_over_slept"] = ratio / floor;
        state.counters["simulated_ms_per_run"] =
            simulatedTotal * 1000.0 / static_cast<double>(state.iterations());
        std::printf(
            "bench_run: wall / simulated command time = %.4f (target <= 1.02); a %lld us sleep "
            "lasts %.4f x here, so wall / time the drives really slept = %.4f\n",
            ratio, static_cast<long long>(latency.count()), floor, ratio / floor);
    }
}

// Where the time beyond the drives goes: each serial number issued is persisted at once
// (StartSN written to the settings file). This is that write alone, per number; a Run of
// the station issues 16.
void BM_PersistStartSN(benchmark::State& state) {
    Folder folder;
    kova::Platform platform;
    const fs::path ini = folder.path / "KOVA.ini";
    uint64_t n = 1;
    for (auto _ : state) {
        std::u16string value = u"000000000000";
        for (int shift = 12; shift >= 0; shift -= 4) {
            value += static_cast<char16_t>(u"0123456789ABCDEF"[(n >> shift) & 0xF]);
        }
        ++n;
        benchmark::DoNotOptimize(kova::SaveSettingsValue(platform, ini, u"StartSN", value));
    }
}

BENCHMARK(BM_PersistStartSN)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(64);

// 400 µs per command is the measurement; 0 shows what KOVA itself spends per Run.
BENCHMARK(BM_RunStation16)
    ->Arg(400)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    // The smallest timer slack, so that each simulated command sleeps as close to its time
    // as the kernel allows; threads created from here on inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
