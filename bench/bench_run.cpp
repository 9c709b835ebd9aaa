// Run on a full station: 16 drives at 400 µs per command (the USB 2.0 floor), every group
// switched on. Reports KOVA's wall time for one Run (press to the last row "OK") divided by
// the sum of the simulated command times of that Run: 1.00 would mean KOVA adds nothing to
// the time the drives themselves take.
//
// Two figures put the ratio in context: the line alone (the same number of commands sent
// back to back straight to one simulated drive, which shows how closely the simulator's
// wait ends on time on this machine), and the Run with instant drives (0 µs per command),
// which is what KOVA itself spends per Run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/control_ids.h"
#include "controller/vendor_commands.h"
#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"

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

// Set by BM_LineAlone, which runs first.
double gLineFloor = 0;

// Commands of one Run of the station: 16 drives x (information, serial number, LED), each a
// prepare and a write of the block.
constexpr int kCommandsPerRun = kDrives * 6;

void BM_LineAlone(benchmark::State& state) {
    kova::sim::SimLine line(Station(std::chrono::microseconds(400)));
    const kova::Handle disk =
        line.CreateFileW(u"\\\\.\\PHYSICALDRIVE1", kova::kGenericRead | kova::kGenericWrite,
                         kova::kFileShareRead | kova::kFileShareWrite, kova::kOpenExisting, 0);
    if (disk == kova::kInvalidHandle) {
        state.SkipWithError("cannot open the simulated disk");
        return;
    }
    double wallTotal = 0;
    double simulatedTotal = 0;
    uint8_t page[128];
    for (auto _ : state) {
        line.ResetSimulatedCommandTime();
        const auto start = Clock::now();
        for (int i = 0; i < kCommandsPerRun; ++i) {
            benchmark::DoNotOptimize(kova::ReadControllerInfo(line, disk, 0, page, sizeof page));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        wallTotal += wall;
        simulatedTotal += std::chrono::duration<double>(line.SimulatedCommandTime()).count();
    }
    line.CloseHandle(disk);
    if (simulatedTotal > 0) {
        gLineFloor = wallTotal / simulatedTotal;
        state.counters["wall_over_simulated"] = gLineFloor;
        std::printf(
            "bench_run: the line alone, %d commands back to back: wall / simulated = "
            "%.4f\n",
            kCommandsPerRun, gLineFloor);
    }
}

BENCHMARK(BM_LineAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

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
        const double ratio = wallTotal / simulatedTotal;
        state.counters["wall_over_simulated"] = ratio;
        state.counters["simulated_ms_per_run"] =
            simulatedTotal * 1000.0 / static_cast<double>(state.iterations());
        std::printf(
            "bench_run: Run of %d drives: wall / simulated command time = %.4f (target "
            "<= 1.02)\n",
            kDrives, ratio);
        if (gLineFloor > 0) {
            state.counters["over_line_alone"] = ratio / gLineFloor;
            std::printf("bench_run: Run against the line alone = %.4f\n", ratio / gLineFloor);
        }
    } else {
        std::printf("bench_run: KOVA's own time per Run of %d drives = %.3f ms\n", kDrives,
                    wallTotal * 1000.0 / static_cast<double>(state.iterations()));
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
