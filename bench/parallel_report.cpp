// bench_parallel's report, printed after the cases: what explains the table, then the table.
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "parallel_cases.h"

namespace kova::bench {

namespace {

// Prints only the case's own columns, 38 characters with the trailing space, and leaves the line
// open: ReportWhereTimeGoes and ReportTable each finish the row. A width changed here has to
// change in both of their header lines too.
void PrintCase(const Case& c) {
    std::printf("%4d %3d %-8s %-4s %-14s ", c.layout.drives, c.layout.controllers, PageName(c.page),
                c.parallel ? "par" : "seq", PhaseName(c.phase));
}

void ReportWhereTimeGoes() {
    std::printf(
        "\nwhere the time goes: to the scan = notification to the device walk, beyond the scan "
        "delay; lead = to the first command (walk, rows, threads); span = first command's start "
        "to last one's end, against the limit; tail = last command to the last row; busy = "
        "share of the machine's processors the station and the line kept busy from the "
        "notification or press to the last row; alone busy = the same for the line alone "
        "sending the same commands; KOVA cpu = this process's processor time from the "
        "notification or press to the last row less the line alone's, per drive; "
        "others = processors other processes kept busy; tries = attempts made at the case\n");
    std::printf("%4s %3s %-8s %-4s %-14s %8s %8s %10s %10s %8s %5s %6s %9s %7s %5s\n", "N", "hc",
                "page", "mode", "phase", "scan ms", "lead ms", "span ms", "span/limit", "tail ms",
                "busy", "alone", "KOVA cpu", "others", "tries");
    std::printf("%76s %6s %9s\n", "", "busy", "ms/drive");
    for (const TableLine& l : gTable) {
        // A case that failed or has no limit is left out here, since its span is divided by the
        // limit further down; ReportTable still lists it, with its error text if it has one.
        if (!l.error.empty() || l.limitMs <= 0) continue;
        PrintCase(l.c);
        // A negative value means the phase had no device walk. The dash takes the same nine
        // characters as the number, so the columns after it stay in line.
        if (l.toScanMs >= 0) {
            std::printf("%8.2f ", l.toScanMs);
        } else {
            std::printf("%8s ", "-");
        }
        // A span of 120 ms against a limit of 100 ms prints as 1.200. Unlike the ratio in
        // ReportTable, this one leaves out the lead and the tail, so the two together show whether
        // time was lost between the commands or around them.
        std::printf("%8.2f %10.1f %10.3f %8.2f %5.2f %6.3f %9.3f %7.2f %5d\n", l.leadMs, l.spanMs,
                    l.spanMs / l.limitMs, l.tailMs, l.busy, l.aloneBusy, l.kovaCpuMs, l.others,
                    l.attempts);
    }
}

void ReportAlone() {
    if (gAlone.empty()) return;
    std::printf(
        "\nthe line alone with page reads: one thread a drive, %u reads each straight to the "
        "line, against max(slowest drive, busiest bus); on this machine's threads (busy: their "
        "processor time over wall x processors), and on a host that takes no time (what the "
        "bus model itself allows)\n",
        kAloneReads);
    std::printf("%4s %3s %10s %10s %7s %6s %12s %7s %7s %5s\n", "N", "hc", "wall ms", "limit ms",
                "ratio", "busy", "ideal ms", "ratio", "others", "tries");
    for (const Alone& a : gAlone) {
        // Each wall time is divided by the limit of its own run: 525 ms over 500 ms gives 1.050,
        // and an ideal 505 ms over 500 ms gives 1.010. What lies between the two ratios is the
        // cost of running the threads on this machine.
        std::printf("%4d %3d %10.1f %10.1f %7.3f %6.3f %12.1f %7.3f %7.2f %5d\n", a.layout.drives,
                    a.layout.controllers, a.wallMs, a.limitMs, a.wallMs / a.limitMs, a.busy,
                    a.idealMs, a.idealMs / a.idealLimitMs, a.others, a.attempts);
    }
}

void ReportMemory() {
    if (gMemory.empty()) return;
    std::printf(
        "\nheap per listed drive (bytes): the first batch a fresh station lists, the next "
        "batch once the first has gone, and what was still held per drive between them; "
        "\"line\" is the simulated line's own share, the drives plugged with no station\n");
    std::printf("%-4s %6s %12s %12s %12s\n", "mode", "drives", "first batch", "next batch", "kept");
    for (const Memory& m : gMemory) {
        std::printf("%-4s %6d %12.0f %12.0f %12.0f\n", m.mode, m.drives, m.first, m.later, m.kept);
    }
    // For each mode, how far the cost per drive varies across drive counts. Batches of 1000, 1100
    // and 1050 bytes per drive give 1.100; a value near 1 means the heap grows in step with the
    // drives.
    for (const char* mode : {"seq", "par", "line"}) {
        double least[2] = {0, 0};
        double most[2] = {0, 0};
        bool any = false;
        for (const Memory& m : gMemory) {
            // The mode is a plain C string, so it is wrapped in a string_view to compare the text
            // and not the pointers.
            if (std::string_view(m.mode) != mode) continue;
            const double v[2] = {m.first, m.later};
            for (int k = 0; k < 2; ++k) {
                // The first entry of a mode sets both ends. Starting from the zeros above would
                // keep the smallest at 0 whatever was measured.
                least[k] = any ? std::min(least[k], v[k]) : v[k];
                most[k] = any ? std::max(most[k], v[k]) : v[k];
            }
            any = true;
        }
        // A mode that was not run prints no line. The readings are differences of heap in use and
        // can come out zero or negative, and then a ratio would mean nothing.
        if (any && least[0] > 0 && least[1] > 0) {
            std::printf("%s: largest / smallest per drive: first batch %.3f, next batch %.3f\n",
                        mode, most[0] / least[0], most[1] / least[1]);
        }
    }
}

void ReportLoaded() {
    for (const Loaded& l : gLoaded) {
        // A failed run prints its error in place of the figures and the loop goes on to the next
        // one.
        if (!l.error.empty()) {
            std::printf("\none drive's last-page search beside two busy processes: error: %s\n",
                        l.error.c_str());
            continue;
        }
        std::printf(
            "\none drive's last-page search (arrival-Ready): quiet %.1f ms, beside two busy "
            "processes %.1f ms: %.3f of quiet (target <= 1.5); the line alone %.1f and %.1f ms\n",
            l.quietMs, l.loadedMs, l.loadedMs / l.quietMs, l.quietAloneMs, l.loadedAloneMs);
    }
}

void ReportTable() {
    std::printf("\nbench_parallel: %d us per command, scan delay %d ms subtracted from arrivals\n",
                static_cast<int>(kLatency.count()), kScanDelayMs);
    std::printf(
        "limit: parallel = max(slowest drive's own time, busiest bus's busy time); "
        "sequential = the drives' own times summed; alone = the same commands sent again "
        "straight to the line after each iteration, in the same mode; /alone target %.2f\n",
        kAloneTarget);
    std::printf("%4s %3s %-8s %-4s %-14s %10s %10s %7s %7s %6s %10s %7s %s\n", "N", "hc", "page",
                "mode", "phase", "wall ms", "limit ms", "ratio", "target", "result", "alone ms",
                "/alone", "result");
    for (const TableLine& l : gTable) {
        PrintCase(l.c);
        // A failed case keeps its row and its target, with dashes for the figures, so the table
        // still shows that it was tried.
        if (!l.error.empty()) {
            std::printf("%10s %10s %7s %7.2f error: %s\n", "-", "-", "-", Target(l.c),
                        l.error.c_str());
            continue;
        }
        // Both divisions are guarded against a zero divisor and print 0.000 then. For a parallel
        // case with wall 115, limit 100 and alone 110, the ratio is 1.150 against 1.20 and /alone
        // is 1.045 against 1.05, so both pass; a sequential case with that same ratio fails
        // against 1.02.
        const double ratio = l.limitMs > 0 ? l.wallMs / l.limitMs : 0;
        const double alone = l.aloneMs > 0 ? l.wallMs / l.aloneMs : 0;
        std::printf("%10.1f %10.1f %7.3f %7.2f %6s %10.1f %7.3f %s\n", l.wallMs, l.limitMs, ratio,
                    Target(l.c), ratio <= Target(l.c) ? "pass" : "FAIL", l.aloneMs, alone,
                    alone <= kAloneTarget ? "pass" : "FAIL");
    }
}

}  // namespace

// Call it once the cases have filled the global tables, with a sample taken before the first of
// them. The pass and fail table comes near the end, where it is easiest to find in a long output;
// sections for cases that were not run print nothing.
void Report(const CpuSample& runStart) {
    ReportWhereTimeGoes();
    ReportAlone();
    if (!gThreadStart.empty()) {
        std::printf("\nstarting and joining threads that do nothing:");
        for (const ThreadStart& t : gThreadStart) std::printf(" %d: %.3f ms;", t.threads, t.ms);
        std::printf("\n");
    }
    ReportMemory();
    ReportLoaded();
    ReportTable();
    // Only these two kinds of entry carry a figure for other processes, so the memory and loaded
    // cases do not count towards the maximum.
    double most = 0;
    for (const TableLine& l : gTable) most = std::max(most, l.others);
    for (const Alone& a : gAlone) most = std::max(most, a.others);
    std::printf(
        "\nother processes kept %.2f of the machine's processors busy over the whole run, at "
        "most %.2f during one case\n",
        CpuSample::Now().OthersSince(runStart), most);
}

}  // namespace kova::bench
