// What a station holds for its drives: per listed drive the same whether 8 or 48 drives are
// plugged together, and nothing left behind by drives that have gone, batch after batch. N
// arrivals run up to N passes, each walking every disk, so anything a pass keeps per drive
// shows here as heap growing with N or with the batches. The heap is counted by
// heap_count.cpp; the line's trace of commands is dropped before each reading (the line's own
// record, not the station's).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace kova::test {

int64_t HeapInUse();  // heap_count.cpp

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kHubPorts = 16;
constexpr int kBatches = 4;

sim::PortPath PortOf(int i) {
    const auto j = static_cast<uint32_t>(i);
    return {1, j / kHubPorts + 1, j % kHubPorts + 1};
}

sim::LineSpec EmptyLine(int drives) {
    const auto hubs = (static_cast<uint32_t>(drives) + kHubPorts - 1) / kHubPorts;
    sim::LineBuilder builder;
    builder.HostController().RootPorts(static_cast<uint8_t>(std::max(hubs, 4u)));
    for (uint32_t h = 1; h <= hubs; ++h) builder.Hub({1, h}, static_cast<uint8_t>(kHubPorts));
    return builder.Build();
}

// The heap a station of `drives` ports holds, read when fresh, with each batch listed, and
// after each batch has gone.
struct Readings {
    int64_t fresh = 0;
    std::vector<int64_t> listed;
    std::vector<int64_t> gone;
};

class MemoryStation {
  public:
    MemoryStation(int drives, bool parallel) : Drives(drives), Line(EmptyLine(drives)) {
        Dir.WriteIni(parallel ? "AutoEdit=0\n[Station]\nParallel=1\n" : "AutoEdit=0\n");
        App = std::make_unique<HeadlessApp>(Line, AppOptions(Dir, 2));
        Line.SetDeviceChangeListener(App->DeviceChangeSink());
    }
    ~MemoryStation() {
        Line.SetDeviceChangeListener(nullptr);
        App->Close();
    }

    // Plugs every drive, one arrival each, and waits for every row to show "Ready" with its
    // record; empty when it does, else what is wrong.
    std::string ListBatch() {
        for (int i = 0; i < Drives; ++i) {
            Line.Plug(PortOf(i),
                      sim::MakeDrive("D" + std::to_string(i), static_cast<uint32_t>(i + 1), u""));
        }
        if (!App->WaitIdle(120s)) return "the arrival passes did not end";
        const std::vector<HeadlessRow> rows = App->Rows();
        if (rows.size() != static_cast<size_t>(Drives)) {
            return std::to_string(rows.size()) + " rows for " + std::to_string(Drives) + " drives";
        }
        for (const HeadlessRow& row : rows) {
            if (row.Status != u"Ready" || !row.HasRecord) return "a row is not Ready";
        }
        return {};
    }

    // Takes every drive off the line; empty when the rows have gone and no handle is open.
    std::string UnplugAll() {
        for (int i = 0; i < Drives; ++i) Line.Unplug(PortOf(i));
        if (!App->WaitIdle(120s)) return "the removal passes did not end";
        if (!App->Rows().empty()) return "rows are left";
        if (Line.OpenHandleCount() != 0) return "a handle is left open";
        return {};
    }

    int64_t Heap() {
        App->WaitIdle(120s);
        App->Dialog().WaitRecordsTried();
        Line.ClearTrace();
        return HeapInUse();
    }

    std::string Measure(Readings& r) {
        r.listed.reserve(kBatches);  // nothing of the test's own grows between readings
        r.gone.reserve(kBatches);
        r.fresh = Heap();
        for (int b = 0; b < kBatches; ++b) {
            if (std::string error = ListBatch(); !error.empty()) return error;
            r.listed.push_back(Heap());
            if (std::string error = UnplugAll(); !error.empty()) return error;
            r.gone.push_back(Heap());
        }
        return {};
    }

  private:
    const int Drives;
    ScratchDir Dir;
    sim::SimLine Line;
    std::unique_ptr<HeadlessApp> App;
};

struct Size {
    int drives;
    double listedPerDrive = 0;  // the first batch listed, over the fresh station
    double keptPerDrive = 0;    // after the first batch has gone, over the fresh station
    double growthPerDrive = 0;  // what the later batches left beyond the first, per batch
};

class StationMemory : public ::testing::TestWithParam<bool> {};

TEST_P(StationMemory, PerDriveHeapIsFlatAndGoneDrivesLeaveNothingBehind) {
    std::vector<Size> sizes = {{8}, {48}};
    for (Size& s : sizes) {
        Readings r;
        {
            MemoryStation station(s.drives, GetParam());
            const std::string error = station.Measure(r);
            ASSERT_TRUE(error.empty()) << s.drives << " drives: " << error;
        }
        const double n = s.drives;
        s.listedPerDrive = static_cast<double>(r.listed[0] - r.fresh) / n;
        s.keptPerDrive = static_cast<double>(r.gone[0] - r.fresh) / n;
        s.growthPerDrive = static_cast<double>(r.gone.back() - r.gone[0]) / n / (kBatches - 1);
        std::printf(
            "%2d drives: listed %.0f, kept %.0f, more kept per later batch %.1f bytes "
            "a drive\n",
            s.drives, s.listedPerDrive, s.keptPerDrive, s.growthPerDrive);
    }
    const Size& few = sizes.front();
    const Size& many = sizes.back();
    // Six times the drives: a pass keeping a few bytes per drive it walks already costs each
    // drive hundreds more at 48 than at 8.
    EXPECT_LT(many.listedPerDrive, few.listedPerDrive * 1.15);
    EXPECT_LT(many.keptPerDrive, few.keptPerDrive * 1.15);
    for (const Size& s : sizes) {
        EXPECT_LT(s.growthPerDrive, 32.0) << s.drives << " drives";
    }
}

INSTANTIATE_TEST_SUITE_P(Station, StationMemory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Parallel" : "Sequential";
                         });

}  // namespace
}  // namespace kova::test
