// bench_parallel's cases and what they leave for the report (see bench_parallel.cpp).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "station_harness.h"

namespace kova::bench {

// ----- Arrival and Run on a station -------------------------------------------------------------

enum class Page { Typical, Last, Any };
enum class Phase { Ready, Ok, Run };

struct Case {
    Layout layout;
    Page page = Page::Typical;
    bool parallel = false;
    Phase phase = Phase::Ready;
};

struct TableLine {
    Case c;
    double wallMs = 0;
    double limitMs = 0;
    // The same commands sent again straight to the line after each iteration (the line
    // alone), and the processor time of both.
    double aloneMs = 0;
    double aloneBusy = 0;  // the line alone's processor time over (its wall x processors)
    double kovaCpuMs = 0;  // KOVA's iteration less the line alone's, per drive
    // Where the wall time went: before the first command, from it to the end of the last,
    // and after.
    double toScanMs = -1;  // beyond the scan delay; -1: no walk (Run)
    double leadMs = 0;
    double spanMs = 0;
    double tailMs = 0;
    double others = 0;  // processors other processes kept busy meanwhile
    double busy = 0;    // share of the machine's processors this process kept busy
    int attempts = 1;   // how many times the case was measured (see Quietest)
    std::string error;
};
extern std::vector<TableLine> gTable;

constexpr double kParallelTarget = 1.2;
constexpr double kSequentialTarget = 1.02;
constexpr double kAloneTarget = 1.05;

inline double Target(const Case& c) {
    return c.parallel ? kParallelTarget : kSequentialTarget;
}
const char* PageName(Page page);
const char* PhaseName(Phase phase);

// One case: its iterations on a fresh station, made again while the machine was busy.
TableLine MeasureCase(const Case& c, int iterations);
void BM_Case(benchmark::State& state, Case c, int iterations);

// One drive's last-page search, quiet and then with two busy processes beside it.
struct Loaded {
    double quietMs = 0;
    double loadedMs = 0;
    double quietAloneMs = 0;
    double loadedAloneMs = 0;
    std::string error;
};
extern std::vector<Loaded> gLoaded;
void BM_Loaded(benchmark::State& state);

// The machine may be shared. An attempt during which other processes kept more than a
// tenth of a processor busy is made again, three attempts at most, unless it took longer
// than half a minute (the long sequential cases: their own column says how busy it was);
// the quietest attempt counts.
template <class Result, class Measure>
Result Quietest(Measure&& measure) {
    constexpr double kBusy = 0.1;
    constexpr int kAttempts = 3;
    constexpr auto kRetryWithin = std::chrono::seconds(30);
    Result best;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const Clock::time_point start = Clock::now();
        Result result = measure();
        if (attempt == 1 || result.others < best.others) best = std::move(result);
        best.attempts = attempt;
        if (!best.error.empty() || best.others <= kBusy || Clock::now() - start > kRetryWithin) {
            break;
        }
    }
    return best;
}

// ----- The line alone, page reads ---------------------------------------------------------------

struct Alone {
    Layout layout;
    double wallMs = 0;  // this machine's threads
    double limitMs = 0;
    double busy = 0;     // processor time over (wall x processors)
    double idealMs = 0;  // a host that takes no time
    double idealLimitMs = 0;
    double others = 0;
    int attempts = 1;
    std::string error;
};
extern std::vector<Alone> gAlone;
constexpr uint32_t kAloneReads = 500;
void BM_LineAlone(benchmark::State& state, Layout layout);

struct ThreadStart {
    int threads = 0;
    double ms = 0;
};
extern std::vector<ThreadStart> gThreadStart;
void BM_ThreadStart(benchmark::State& state, int count);

// ----- Memory -----------------------------------------------------------------------------------

struct Memory {
    const char* mode = "";  // "seq", "par", or "line" for the line without a station
    int drives = 0;
    double first = 0;  // bytes per drive of the station's first batch
    double later = 0;  // of the next batch, after the first has gone
    double kept = 0;   // still held per drive once the first batch had gone
};
extern std::vector<Memory> gMemory;
// Bytes operator new has handed out and not had back, every thread (heap_count.cpp).
int64_t HeapInUse();
void BM_Memory(benchmark::State& state, int drives, bool parallel);
void BM_LineMemory(benchmark::State& state, int drives);

// ----- The report -------------------------------------------------------------------------------

void Report(const CpuSample& runStart);

}  // namespace kova::bench
