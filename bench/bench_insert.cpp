// Reaction to an insertion: from the arrival notification to the drive's row showing
// "Ready", less the scan delay (the dialog's deliberate wait for the system to settle) and
// the simulated time of the drive's own commands up to that moment. What is left is KOVA's
// own cost: handing the notification to the dialog thread, starting the worker, walking
// the USB tree, pulling the form and adding the row. The drive answers at 400 µs per
// command (the USB 2.0 floor) behind a hub, on a line that also holds a second drive.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kScanDelayMs = 200;
constexpr auto kLatency = std::chrono::microseconds(400);
const kova::sim::PortPath kPort = {1, 1, 2};

// The headless window, noting when a row is added with "Ready" and how much simulated
// command time the line had spent by then (read while the worker waits for this call, so
// no command is in flight).
class TimedWindow : public kova::HeadlessWindow {
  public:
    explicit TimedWindow(const kova::sim::SimLine& line) : line_(line) {}

    void ListInsertRow(int row, std::u16string_view letter, std::u16string_view status) override {
        kova::HeadlessWindow::ListInsertRow(row, letter, status);
        if (status != LoadString(IDS_STATUS_READY)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        readyAt_ = Clock::now();
        simulatedAtReady_ = line_.SimulatedCommandTime();
        changed_.notify_all();
    }

    void Arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        readyAt_.reset();
    }

    // The moment of "Ready" and the simulated time by then; nullopt after 10 s.
    std::optional<std::pair<Clock::time_point, std::chrono::nanoseconds>> WaitReady() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return readyAt_.has_value(); })) {
            return std::nullopt;
        }
        return std::make_pair(*readyAt_, simulatedAtReady_);
    }

  private:
    const kova::sim::SimLine& line_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> readyAt_;
    std::chrono::nanoseconds simulatedAtReady_{0};
};

bool WaitIdle(kova::CKOVADlg& dialog, kova::HeadlessWindow& window) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        bool idle = false;
        window.Invoke([&] { idle = dialog.ActiveScanCount() == 0; });
        if (idle && window.IsQueueEmpty()) return true;
        dialog.WaitScansIdle(std::chrono::milliseconds(50));
    }
    return false;
}

void BM_InsertToReady(benchmark::State& state) {
    const fs::path folder =
        fs::temp_directory_path() /
        ("kova-bench-insert-" + std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(folder);

    kova::sim::LineBuilder builder;
    builder.HostController().Latency(kLatency).Hub({1, 1}, 4);
    builder.Device({1, 1, 1}, kova::sim::MakeDrive("resident", 1, u"E"));
    builder.Device(kPort, kova::sim::MakeDrive("inserted", 2, u"F"));
    kova::sim::SimLine line(builder.Build());

    TimedWindow window(line);
    kova::CKOVADlg dialog(line, window, (folder / "KOVA.exe").u16string(), u"1.0.2.5");
    dialog.ScanDelay = kScanDelayMs;
    window.Invoke([&] { dialog.OnInitDialog(); });
    line.SetDeviceChangeListener([&](uint32_t event) {
        // Queued to the dialog thread, as a broadcast is.
        window.Post([&dialog, event] { dialog.OnDeviceChange(event, 0); });
    });
    WaitIdle(dialog, window);

    double reactionTotal = 0;
    double worst = 0;
    for (auto _ : state) {
        std::optional<kova::sim::DeviceSpec> drive = line.UnplugDrive("inserted");
        if (!drive || !WaitIdle(dialog, window)) {
            state.SkipWithError("the drive could not be taken off the line");
            break;
        }
        window.Arm();
        line.ResetSimulatedCommandTime();
        const auto notified = Clock::now();
        line.Plug(kPort, std::move(*drive));  // broadcasts the arrival
        const auto ready = window.WaitReady();
        if (!ready) {
            state.SkipWithError("the inserted drive never showed \"Ready\"");
            break;
        }
        const double reaction = std::chrono::duration<double>(ready->first - notified).count() -
                                kScanDelayMs / 1000.0 -
                                std::chrono::duration<double>(ready->second).count();
        state.SetIterationTime(reaction > 0 ? reaction : 0);
        reactionTotal += reaction;
        worst = std::max(worst, reaction);
        WaitIdle(dialog, window);  // let the attach finish before the next round
    }

    line.SetDeviceChangeListener(nullptr);
    window.Invoke([&] { dialog.DestroyWindow(); });
    window.Stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (state.iterations() > 0) {
        const double mean = reactionTotal / static_cast<double>(state.iterations());
        state.counters["reaction_ms"] = mean * 1000.0;
        state.counters["worst_ms"] = worst * 1000.0;
        std::printf(
            "bench_insert: reaction beyond ScanDelay and command time = %.3f ms mean, "
            "%.3f ms worst (target < 5 ms)\n",
            mean * 1000.0, worst * 1000.0);
    }
}

BENCHMARK(BM_InsertToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
