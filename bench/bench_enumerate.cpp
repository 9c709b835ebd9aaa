// How the enumeration scales with the number of drives on the line. Each drive sits in a
// port of a 16-port external hub (hubs in the root hub's ports), has one disk and one
// volume; the first 23 drives get letters D to Z. Reports the time per device at each
// size, then the ratio of the per-device cost at 127 devices to that at 1 device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/sim/sim_line.h"
#include "usb/enum_usb.h"

namespace {

constexpr uint32_t kHubPorts = 16;

kova::sim::LineSpec LineWith(uint32_t devices) {
    const uint32_t hubs = (devices + kHubPorts - 1) / kHubPorts;
    kova::sim::LineBuilder b;
    b.HostController().RootPorts(uint8_t(hubs));
    for (uint32_t h = 0; h < hubs; ++h) b.Hub({1, h + 1}, uint8_t(kHubPorts));
    for (uint32_t i = 0; i < devices; ++i) {
        const std::u16string letter =
            i < 23 ? std::u16string(1, char16_t(u'D' + i)) : std::u16string();
        std::string id = "drive";
        id += std::to_string(i);
        b.Device({1, i / kHubPorts + 1, i % kHubPorts + 1},
                 kova::sim::MakeDrive(std::move(id), i + 1, letter));
    }
    return b.Build();
}

void BM_Enumerate(benchmark::State& state) {
    const auto devices = uint32_t(state.range(0));
    kova::sim::SimLine line(LineWith(devices));
    kova::CEnumUSB enumerator(line);
    for (auto _ : state) {
        enumerator.Enumerate();
        benchmark::DoNotOptimize(enumerator.GetDeviceCount());
    }
    if (enumerator.GetDeviceCount() != devices) {
        state.SkipWithError("the enumeration did not find every device");
        return;
    }
    state.counters["devices"] = devices;
    state.counters["per_device"] = benchmark::Counter(
        devices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Enumerate)->Arg(1)->Arg(16)->Arg(64)->Arg(127)->Unit(benchmark::kMicrosecond);

// Keeps the per-device real time of each size as the runs are reported.
class PerDeviceReporter : public benchmark::ConsoleReporter {
  public:
    struct Cost {
        double realNs, cpuNs;
    };
    std::map<int, Cost> perDevice;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("devices");
            if (it == run.counters.end() || it->second.value <= 0) continue;
            const double per = 1e9 / double(run.iterations) / it->second.value;
            perDevice[int(it->second.value)] = {run.real_accumulated_time * per,
                                                run.cpu_accumulated_time * per};
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PerDeviceReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // CPU time is the figure to compare: the build machine is shared, which stretches the
    // wall-clock time of whichever size happens to run under load.
    for (const auto& [devices, cost] : reporter.perDevice) {
        std::printf("enumerate: %3d devices, %8.0f ns CPU per device (%8.0f ns real)\n", devices,
                    cost.cpuNs, cost.realNs);
    }
    const auto one = reporter.perDevice.find(1);
    const auto most = reporter.perDevice.find(127);
    if (one != reporter.perDevice.end() && most != reporter.perDevice.end()) {
        std::printf("per-device cost ratio, 127 devices / 1 device: %.2f CPU (%.2f real)\n",
                    most->second.cpuNs / one->second.cpuNs,
                    most->second.realNs / one->second.realNs);
    }
    return 0;
}
