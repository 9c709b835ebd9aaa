// Arrival and Run on a station, each iteration followed by the line alone: the commands
// KOVA sent in it, sent again straight to the same line (see bench_parallel.cpp).
#include "parallel_cases.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace kova::bench {

// Turns a case into one table line. Each measuring pass builds its own station, brings it to a
// known state, then repeats one timed action: plugging in every drive or pressing Run. An
// iteration enters the Tally only after its rows and its command times have been checked, and the
// same commands are then replayed on the idle line for comparison. Summary divides the totals by
// the iterations. Failures travel as error text in the TableLine, and the benchmark entry points
// append their results to these two vectors, failed ones included.
std::vector<TableLine> gTable;
std::vector<Loaded> gLoaded;

const char* PageName(Page page) {
    switch (page) {
        case Page::Typical:
            return "typical";
        case Page::Last:
            return "last";
        case Page::Any:
            return "-";
    }
    return "?";
}

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Ready:
            return "arrival-Ready";
        case Phase::Ok:
            return "arrival-OK";
        case Phase::Run:
            return "Run";
    }
    return "?";
}

namespace {

// With drives working in parallel, the floor is the slower of two things: the longest single drive
// or the busiest bus. One after another, it is the sum of all drives. With ownMax 10, busMax 14
// and ownSum 40, a parallel case gives 14 and a serial one 40.
double LimitOf(const Case& c, const Work& w) {
    return Ms(c.parallel ? std::max(w.ownMax, w.busMax) : w.ownSum);
}

// Totals over a case's iterations; the ratios are those of the totals.
struct Tally {
    // Sampled when the Tally is constructed, so the load of other processes that Summary derives
    // from it also covers any warm-up before the first iteration.
    CpuSample cpu = CpuSample::Now();
    double toScan = 0;
    int64_t scans = 0;
    double wall = 0;
    double limit = 0;
    double lead = 0;
    double span = 0;
    double tail = 0;
    double busy = 0;
    double alone = 0;
    double aloneBusy = 0;
    double kovaCpu = 0;
    int64_t n = 0;
    // `start`: the notification (the scan delay later) or the press; `end`: the last row;
    // `cpuMs`: this process's processor time between the two.
    void Add(Clock::time_point start, Clock::time_point end, double delayMs, double limitMs,
             const TimedLine& line, double cpuMs) {
        // Divides by the full interval, scan delay included, because cpuMs was taken over that
        // same interval; only the wall time below leaves the delay out. 20 ms of processor time in
        // 100 ms on 4 processors gives 0.05.
        busy += cpuMs / Ms(end - start) / Processors();
        wall += Ms(end - start) - delayMs;
        limit += limitMs;
        kovaCpu += cpuMs;
        // The scan start is optional. Summary reports its mean only when scans equals n, since a
        // total with gaps divided by n would come out too small.
        if (const auto scan = line.ScanStart()) {
            toScan += Ms(*scan - start) - delayMs;
            ++scans;
        }
        // The delay comes off the lead only, so the three parts add up to the wall time. With
        // start 0, delay 5, commands from 8 to 90 and end 100, they are 3, 82 and 10, together 95.
        // An iteration without commands adds nothing here but still counts in n.
        if (const auto commands = line.Commands()) {
            lead += Ms(commands->first - start) - delayMs;
            span += Ms(commands->second - commands->first);
            tail += Ms(end - commands->second);
        }
        ++n;
    }
    void AddAlone(const AloneRun& run) {
        alone += run.wallMs;
        aloneBusy += run.wallMs > 0 ? run.cpuMs / run.wallMs / Processors() : 0;
        // Add put in the processor time of the whole iteration; taking off the replay's share
        // leaves what was spent beyond sending the commands. The result can be negative when the
        // replay cost more.
        kovaCpu -= run.cpuMs;
    }
};

// What one attempt at a case amounts to.
TableLine Summary(const Case& c, const Tally& t, std::string error) {
    // Also used for early exits: the means then cover the iterations added so far, and with none
    // the figures keep their defaults. Check the error before relying on the numbers.
    TableLine line;
    line.c = c;
    line.error = std::move(error);
    line.others = CpuSample::Now().OthersSince(t.cpu);
    if (t.n > 0) {
        const auto n = static_cast<double>(t.n);
        if (t.scans == t.n) line.toScanMs = t.toScan / n;
        line.wallMs = t.wall / n;
        line.limitMs = t.limit / n;
        line.leadMs = t.lead / n;
        line.spanMs = t.span / n;
        line.tailMs = t.tail / n;
        line.busy = t.busy / n;
        line.aloneMs = t.alone / n;
        line.aloneBusy = t.aloneBusy / n;
        line.kovaCpuMs = t.kovaCpu / n / c.layout.drives;
    }
    return line;
}

std::chrono::seconds Patience(const Case& c, uint32_t searchReads) {
    // Three times the drives' own time one after another, at half a millisecond a command.
    const double perDrive = (searchReads + 16) * 0.0005;
    return std::chrono::seconds(30 + static_cast<int>(3 * perDrive * c.layout.drives));
}

// After an iteration's checks: its commands again on the same line, the station idle.
std::string SendAlone(const Case& c, Station& station, Tally& tally) {
    const std::vector<SentCommand> sent = station.Line.TakeSent();
    const AloneRun run = ReplayAlone(station.Line, sent, c.parallel);
    if (!run.ok) return "the line alone did not answer as it answered KOVA";
    tally.AddAlone(run);
    return {};
}

TableLine MeasureArrival(const Case& c, int iterations) {
    const bool autoRun = c.phase == Phase::Ok;
    Station station(c.layout, kLatency, c.parallel, autoRun);
    Tally tally;
    if (!station.Ok()) return Summary(c, tally, "the station did not start");
    // Page::Any takes the typical page as well; only Page::Last is treated differently.
    const uint32_t page = c.page == Page::Last ? station.LastPage() : TypicalPage();
    const auto patience = Patience(c, station.SearchReads(page));
    const size_t n = static_cast<size_t>(c.layout.drives);
    const std::u16string status = autoRun ? u"OK" : u"Ready";
    if (autoRun) {
        // The session's first serial number waits for a durable write of the settings file,
        // once: one drive written first takes it.
        station.Window.Arm(1);
        station.PlugStorm(TypicalPage(), 1);
        if (!station.Window.WaitOk(Patience(c, 16)) || !station.WaitIdle()) {
            return Summary(c, tally, "the first drive was not written");
        }
    }
    for (int i = 0; i < iterations; ++i) {
        if (!station.UnplugAll()) return Summary(c, tally, "the drives did not go");
        // Comes after the unplugging, so that nothing from the previous round or from the removal
        // is counted in this one.
        station.ResetCounts();
        // Armed before the drives appear, so that a row finishing early is not missed.
        station.Window.Arm(n);
        const double cpuStart = ProcessCpuMs();
        const Clock::time_point notified = station.PlugStorm(page, n);
        const auto end =
            autoRun ? station.Window.WaitOk(patience) : station.Window.WaitAttached(patience);
        // Read before WaitIdle, so that settling after the last row is not charged to the measured
        // interval.
        const double cpuMs = ProcessCpuMs() - cpuStart;
        if (!end) return Summary(c, tally, "the last row was never reached");
        if (!station.WaitIdle()) return Summary(c, tally, "the station did not settle");
        // Must be read before SendAlone, which puts the same commands on this line a second time.
        const Work work = station.Counted();
        std::string wrong = station.CheckRows(status, n);
        if (wrong.empty() && autoRun) wrong = station.CheckWritten();
        if (wrong.empty() && !work.accounted) wrong = "the drives' times do not add up";
        if (!wrong.empty()) return Summary(c, tally, wrong);
        tally.Add(notified, *end, kScanDelayMs, LimitOf(c, work), station.Line, cpuMs);
        if (wrong = SendAlone(c, station, tally); !wrong.empty()) return Summary(c, tally, wrong);
    }
    return Summary(c, tally, {});
}

TableLine MeasureRun(const Case& c, int iterations) {
    Station station(c.layout, kLatency, c.parallel, false);
    Tally tally;
    if (!station.Ok()) return Summary(c, tally, "the station did not start");
    const size_t n = static_cast<size_t>(c.layout.drives);
    station.Window.Arm(n);
    station.PlugStorm(TypicalPage());
    if (!station.Window.WaitAttached(Patience(c, 6)) || !station.WaitIdle() ||
        !station.CheckRows(u"Ready", n).empty()) {
        return Summary(c, tally, "the station's drives were not attached");
    }
    // The session's first serial number waits for a durable write of the settings file,
    // once: a Run before the measured ones takes it.
    station.PressRun(true);
    if (!station.WaitIdle() || !station.CheckRows(u"OK", n).empty() ||
        !station.CheckWritten().empty()) {
        return Summary(c, tally, "the first Run did not write every drive");
    }
    for (int i = 0; i < iterations; ++i) {
        station.ResetCounts();
        station.Window.Arm(n);
        const double cpuStart = ProcessCpuMs();
        const Clock::time_point pressed = Clock::now();
        station.PressRun(false);
        const auto end = station.Window.WaitOk(Patience(c, 0));
        const double cpuMs = ProcessCpuMs() - cpuStart;
        if (!end) return Summary(c, tally, "the last row never showed OK");
        if (!station.WaitIdle()) return Summary(c, tally, "the run did not end");
        const Work work = station.Counted();
        std::string wrong = station.CheckRows(u"OK", n);
        if (wrong.empty()) wrong = station.CheckWritten();
        if (wrong.empty() && !work.accounted) wrong = "the drives' times do not add up";
        if (!wrong.empty()) return Summary(c, tally, wrong);
        // A press has no scan delay to take off, hence the 0.
        tally.Add(pressed, *end, 0, LimitOf(c, work), station.Line, cpuMs);
        if (wrong = SendAlone(c, station, tally); !wrong.empty()) return Summary(c, tally, wrong);
    }
    return Summary(c, tally, {});
}

}  // namespace

// Each call builds a new Station, so repeated attempts share no drive or settings state through
// it.
TableLine MeasureCase(const Case& c, int iterations) {
    return c.phase == Phase::Run ? MeasureRun(c, iterations) : MeasureArrival(c, iterations);
}

// The benchmark's one iteration is the case; its time is the mean wall time of an iteration.
void BM_Case(benchmark::State& state, Case c, int iterations) {
    for (auto _ : state) {
        TableLine line = Quietest<TableLine>([&] { return MeasureCase(c, iterations); });
        state.SetIterationTime(line.wallMs / 1000.0);
        state.counters["wall_ms"] = line.wallMs;
        state.counters["limit_ms"] = line.limitMs;
        if (line.limitMs > 0) state.counters["over_limit"] = line.wallMs / line.limitMs;
        if (line.aloneMs > 0) state.counters["over_line_alone"] = line.wallMs / line.aloneMs;
        state.counters["attempts"] = line.attempts;
        // The error has to be read before the line is moved into gTable.
        if (!line.error.empty()) state.SkipWithError(line.error.c_str());
        gTable.push_back(std::move(line));
    }
}

// ----- A loaded machine -------------------------------------------------------------------------

namespace {

// Processes that keep a processor busy each until they are stopped.
class Spinners {
  public:
    explicit Spinners(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // The child never leaves this loop, so it runs none of the parent's code or
                // destructors. volatile keeps the compiler from dropping the counting.
                volatile unsigned long spins = 0;
                for (;;) spins = spins + 1;
            }
            // A failed fork returns -1 and is left out, which Started then shows as a short count.
            if (pid > 0) Pids.push_back(pid);
        }
    }
    ~Spinners() {
        // All are killed before the first wait, so none keeps spinning while another is reaped.
        // Waiting leaves no zombies behind.
        for (const pid_t pid : Pids) kill(pid, SIGKILL);
        for (const pid_t pid : Pids) waitpid(pid, nullptr, 0);
    }
    // A copy would signal and reap the same process ids twice.
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;
    bool Started(int count) const { return static_cast<int>(Pids.size()) == count; }

  private:
    std::vector<pid_t> Pids;
};

}  // namespace

void BM_Loaded(benchmark::State& state) {
    const Case c{{1, 1}, Page::Last, true, Phase::Ready};
    for (auto _ : state) {
        Loaded loaded;
        // Measured before the spinners exist; the inner scope below ends them before the results
        // are reported.
        const TableLine quiet = MeasureCase(c, 1);
        TableLine busy;
        {
            constexpr int kBusy = 2;
            Spinners spinners(kBusy);
            if (!spinners.Started(kBusy)) loaded.error = "the busy processes did not start";
            if (loaded.error.empty()) busy = MeasureCase(c, 1);
        }
        // The first cause wins: spinners that did not start, then the quiet measurement, then the
        // loaded one.
        if (loaded.error.empty()) loaded.error = !quiet.error.empty() ? quiet.error : busy.error;
        loaded.quietMs = quiet.wallMs;
        loaded.loadedMs = busy.wallMs;
        loaded.quietAloneMs = quiet.aloneMs;
        loaded.loadedAloneMs = busy.aloneMs;
        state.SetIterationTime(loaded.loadedMs / 1000.0);
        if (!loaded.error.empty()) {
            state.SkipWithError(loaded.error.c_str());
        } else if (loaded.quietMs > 0) {
            state.counters["loaded_over_quiet"] = loaded.loadedMs / loaded.quietMs;
        }
        gLoaded.push_back(loaded);
    }
}

}  // namespace kova::bench
