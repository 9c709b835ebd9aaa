// The parallel station against the time the line itself needs. Stations of N = 1, 8, 16, 32
// and 64 drives on one host controller, and 64 drives spread over two (32 on each), at
// 400 µs per command (the USB 2.0 floor), each drive's configuration block at a typical
// page (640, where MakeDrive puts it: the sixth read of the flash search) or at the
// search's last page (its 4,096th read, page 524,160), one drive at a time and in parallel:
//
//   arrival-Ready  every drive plugged at once (the notifications held until the last is
//                  in, then handed to the dialog together, as a storm), to the moment the
//                  last row holds its record: every drive identified, its block read and
//                  found;
//   arrival-OK     the same with AutoRun, to the moment the last row shows "OK";
//   Run            one Run with every group on (information, serial number, LED, volume
//                  label), from the press to the last "OK". A Run writes at the address the
//                  attach found, so its commands do not depend on the page: one page only.
//
// Each time is divided by the line alone: after each iteration, the vendor commands KOVA
// sent in it are sent again straight to the same line (one thread a disk, all started
// together, in parallel; one thread in the order sent, one at a time), with nothing of
// KOVA between them. Target: at most 1.05. Each time is also divided by the limit the
// line's bus model implies for the work done in that same run, as the simulator counted it
// (SimulatedCommandTimeOf per drive, BusUsage per host controller); nothing of it is
// written down here:
//   parallel    max(the slowest drive's own time, the busiest bus's busy time). A drive's
//               own time is its commands' latency plus their own transfers; a bus carries
//               one transfer at a time, so its busy time is the sum of every transfer on
//               it. Target: at most 1.2.
//   sequential  the drives' own times summed: one command in flight at a time. Target: at
//               most 1.02.
// Arrival times run from the first notification and leave out the scan delay, the
// dialog's deliberate wait for the system to settle: 20 ms here (200 in the product),
// subtracted; a late wake from it counts against KOVA.
//
// Setups are honest: every iteration checks that each row ends "Ready" with its record, or
// "OK"; after "OK", that each drive holds the settings (ids, product, label) and a serial
// number it did not hold at the last check; and that the drives' times add up to the
// line's. Otherwise the case ends with an error (its row in the table says which). Drives
// beyond the 23rd have a volume without a letter: listed and written like the others, only
// not labelled. The session's first serial number waits for a durable write of the
// settings file; one drive, or one Run, written before the measured ones takes it.
//
// Time spent (each iteration's line alone included): a typical-page case takes
// milliseconds, so it repeats 10 times. A last-page drive searches 4,096 pages, 1.76 s of
// its own time, and one iteration already averages over thousands of commands, so the
// last-page cases run once. One drive at a time these add up (64 drives: 113 s, and as
// much again for the line alone), so of the sequential last-page cases the default run
// takes the Ready phase on one controller only. With AutoRun the sequential mode only adds
// the writes the typical-page OK rows measure, and a second controller changes nothing
// while one command is in flight; those cases run with --full.
// A busy machine makes the run longer: see the retries below.
//
// A loaded machine: one drive's last-page search, quiet and then beside two processes that
// keep a processor busy each; target: at most 1.5 times the quiet time.
//
// The table is printed last; before it, what explains it:
//   where the time goes  per case: from the notification to the device walk, to the first
//                        command (walk, rows, threads), the commands' span (first start to
//                        last end) against the limit, after the last command; the share of
//                        the machine's processors this process kept busy (its processor
//                        time over the wall time: near 1, the processors set the pace);
//                        the same share for the line alone sending the same commands;
//                        KOVA's own processor time per drive (this process's processor
//                        time over the iteration less the line alone's over its replay);
//                        and how many processors other processes kept busy meanwhile
//                        (/proc/stat less this process), since the machine may be shared:
//                        a case during which they kept more than a tenth of a processor
//                        busy is measured again, three times at most (not one that took
//                        over half a minute), and the quietest attempt counts;
//   page reads alone     one thread a drive sending page reads back to back straight to the
//                        simulated line (no dialog, no rows), against the same limit: on
//                        this machine's threads (with their share of the processors), and
//                        on a host that takes no time (a line clock that moves only while
//                        every thread waits for a command), which is what the bus model
//                        itself allows;
//   thread start         starting and joining N threads that do nothing;
//   memory               the heap in use (every operator new, as malloc_usable_size counts
//                        it, on any thread) per listed drive for N = 1, 16, 64, 127, in both
//                        modes: the first batch a fresh station lists, the next batch after
//                        the first has gone, and what stayed in between; the line's own
//                        share, the same drives plugged with no station, beside it.
#include <string>
#include <vector>

#include "parallel_cases.h"

namespace {

using namespace kova::bench;

std::string StationName(const Layout& l) {
    return "/N:" + std::to_string(l.drives) + "/hc:" + std::to_string(l.controllers);
}

template <class... Args>
void Once(const std::string& name, Args&&... args) {
    benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

void RegisterArrivals(const std::vector<Layout>& layouts, bool full) {
    for (const Page page : {Page::Typical, Page::Last}) {
        for (const Phase phase : {Phase::Ready, Phase::Ok}) {
            for (const bool parallel : {false, true}) {
                for (const Layout& l : layouts) {
                    const bool costly = page == Page::Last && !parallel &&
                                        (phase == Phase::Ok || l.controllers > 1);
                    if (costly && !full) continue;
                    const Case c{l, page, parallel, phase};
                    Once(std::string("arrival/") + PhaseName(phase) + StationName(l) + "/" +
                             PageName(page) + (parallel ? "/par" : "/seq"),
                         BM_Case, c, page == Page::Last ? 1 : 10);
                }
            }
        }
    }
}

void Register(bool full) {
    const std::vector<Layout> layouts = {{1, 1}, {8, 1}, {16, 1}, {32, 1}, {64, 1}, {64, 2}};
    for (const Layout& l : layouts) Once("line_alone" + StationName(l), BM_LineAlone, l);
    for (const int count : {1, 8, 16, 32, 64}) {
        benchmark::RegisterBenchmark(("thread_start/N:" + std::to_string(count)).c_str(),
                                     BM_ThreadStart, count)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
    }
    RegisterArrivals(layouts, full);
    for (const bool parallel : {false, true}) {
        for (const Layout& l : layouts) {
            const Case c{l, Page::Any, parallel, Phase::Run};
            Once("run" + StationName(l) + (parallel ? "/par" : "/seq"), BM_Case, c, 10);
        }
    }
    Once("loaded/N:1/hc:1/last/par", BM_Loaded);
    for (const bool parallel : {false, true}) {
        for (const int drives : {1, 16, 64, 127}) {
            const std::string name =
                "memory/N:" + std::to_string(drives) + (parallel ? "/par" : "/seq");
            benchmark::RegisterBenchmark(name.c_str(), BM_Memory, drives, parallel)->Iterations(1);
        }
    }
    for (const int drives : {1, 16, 64, 127}) {
        benchmark::RegisterBenchmark(("memory/N:" + std::to_string(drives) + "/line").c_str(),
                                     BM_LineMemory, drives)
            ->Iterations(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --full: also the long sequential last-page cases (AutoRun, two controllers).
    bool full = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--full") {
            full = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const CpuSample runStart = CpuSample::Now();
    Register(full);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Report(runStart);
    return 0;
}
