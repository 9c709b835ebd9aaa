// The heap in use per listed drive, KOVA and the simulated line together, and the line's own
// share, as heap_count.cpp counts it. What only the bench keeps is left out: before each
// reading, the line's trace of commands and the harness's copy of them (for the line alone)
// are dropped. They grow with the commands sent, which no station holds on a real line.
#include "parallel_cases.h"

namespace kova::bench {

std::vector<Memory> gMemory;

namespace {

// Plugs the station's drives, waits until every row is listed with its record; false when
// they were not.
bool ListBatch(Station& station) {
    const auto n = static_cast<size_t>(station.Shape.drives);
    station.Window.Arm(n);
    station.PlugStorm(TypicalPage());
    return station.Window.WaitAttached(std::chrono::seconds(60)) && station.WaitIdle() &&
           station.CheckRows(u"Ready", n).empty();
}

// The heap in use once the records of the commands sent so far are dropped.
int64_t StationHeap(Station& station) {
    station.ResetCounts();
    return HeapInUse();
}

double PerDrive(int64_t bytes, int drives) {
    return static_cast<double>(bytes) / drives;
}

}  // namespace

void BM_Memory(benchmark::State& state, int drives, bool parallel) {
    for (auto _ : state) {
        Station station(Layout{drives, 1}, nanoseconds{0}, parallel, false);
        if (!station.Ok()) {
            state.SkipWithError("the station did not start");
            return;
        }
        const int64_t fresh = StationHeap(station);
        if (!ListBatch(station)) {
            state.SkipWithError("the first batch was not listed");
            return;
        }
        const int64_t firstListed = StationHeap(station);
        if (!station.UnplugAll() || station.Line.OpenHandleCount() != 0) {
            state.SkipWithError("the first batch did not go, or left a handle open");
            return;
        }
        const int64_t gone = StationHeap(station);
        if (!ListBatch(station)) {
            state.SkipWithError("the next batch was not listed");
            return;
        }
        const int64_t laterListed = StationHeap(station);
        const Memory m{parallel ? "par" : "seq", drives, PerDrive(firstListed - fresh, drives),
                       PerDrive(laterListed - gone, drives), PerDrive(gone - fresh, drives)};
        state.counters["first_batch_bytes_per_drive"] = m.first;
        state.counters["later_batch_bytes_per_drive"] = m.later;
        gMemory.push_back(m);
    }
}

// The line's own share: the same drives plugged, pulled and plugged again with no station
// listening (so without the commands and their trace).
void BM_LineMemory(benchmark::State& state, int drives) {
    const Layout layout{drives, 1};
    for (auto _ : state) {
        sim::SimLine line(EmptyStation(layout, nanoseconds{0}));
        const int64_t fresh = HeapInUse();
        for (int i = 0; i < drives; ++i) line.Plug(PortOf(layout, i), Drive(i, TypicalPage()));
        const int64_t firstListed = HeapInUse();
        for (int i = 0; i < drives; ++i) line.Unplug(PortOf(layout, i));
        const int64_t gone = HeapInUse();
        for (int i = 0; i < drives; ++i) line.Plug(PortOf(layout, i), Drive(i, TypicalPage()));
        const int64_t laterListed = HeapInUse();
        gMemory.push_back({"line", drives, PerDrive(firstListed - fresh, drives),
                           PerDrive(laterListed - gone, drives), PerDrive(gone - fresh, drives)});
    }
}

}  // namespace kova::bench
