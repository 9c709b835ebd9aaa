// The line database's cost to a station, and the line's ceiling. Needs the server that
// KOVA_TEST_ODBC names (eval "$(bash scripts/line-db.sh start)"); without it, says so and
// measures nothing.
//
// 1. A 16-drive parallel Run with every group on, 400 µs per command, the station on a line
//    (counting serials from a pool, each claimed in the database, records to the table and
//    the CSV) against the same station with nothing but its settings file: the ratio of the
//    two Run times, measured alternately in one run (target <= 1.05), with half a second
//    between Runs for the drives to be changed.
// 2. The ceiling: S stations (threads, each its own connections, as each station has) issue
//    pool serials (a block of 64 reserved per 64 draws, one claim per draw) and store one
//    record per draw, flat out. The window opens once every station has written its first
//    drive and lasts 10 s (KOVA_BENCH_CEILING_SECONDS); the close is timed apart. Prints
//    drives per second for S = 1, 4, 16, 32, 64, each against the best point of the run,
//    the failures in the window by kind, and what that means in stations of 64 drives per
//    server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "headless/headless_window.h"
#include "line/line_database.h"
#include "platform/sim/sim_line.h"
#include "run/line_serials.h"
#include "station_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrives = 16;

std::string Connection() {
    const char* text = std::getenv("KOVA_TEST_ODBC");
    return text ? text : "";
}

std::string Unique(const std::string& stem) {
    static std::mt19937_64 random{std::random_device{}()};
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    return stem + digits;
}

// The shared station's settings, run in parallel.
constexpr char kParallel[] = "[Station]\r\nParallel=1\r\n";

struct Bench {
    kova::bench::SettingsFolder Folder;
    kova::sim::SimLine Line;
    std::unique_ptr<kova::HeadlessApp> App;
    Bench(const std::string& lineSection)
        : Folder("kova-bench-line-", kParallel + lineSection),
          Line(kova::bench::FullStation({kDrives, 1}, kova::bench::kLatency,
                                        kova::bench::TypicalPage())) {
        kova::HeadlessApp::Options options;
        options.ModulePath = Folder.ModulePath();
        App = std::make_unique<kova::HeadlessApp>(Line, options);
        Line.SetDeviceChangeListener(App->DeviceChangeSink());
        App->WaitIdle(std::chrono::seconds(30));
    }
    ~Bench() {
        Line.SetDeviceChangeListener(nullptr);
        App->Close();
    }
    bool AllOk() {
        const auto rows = App->Rows();
        if (rows.size() != size_t(kDrives)) return false;
        for (const auto& row : rows) {
            if (row.Status != u"OK") return false;
        }
        return true;
    }
    double RunSeconds() {
        const auto start = Clock::now();
        App->PressRun();  // returns once the run has ended
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return AllOk() ? seconds : -1;
    }
};

void BM_RunWithLineDatabase(benchmark::State& state) {
    const std::string connection = Connection();
    if (connection.empty()) {
        state.SkipWithError("KOVA_TEST_ODBC is not set: no line database to measure");
        return;
    }
    kova::line::DbError error;
    auto db = kova::line::LineDatabase::Open(kova::Utf8ToUtf16(connection), error);
    const std::string pool = Unique("bench_");
    const std::u16string prefix = kova::Utf8ToUtf16("B" + pool.substr(pool.size() - 6));
    if (!db || !db->CreatePool(kova::Utf8ToUtf16(pool), prefix, 1, 1, 0xFFFFFFFFull, error)) {
        state.SkipWithError(("cannot create a pool: " + error.Message).c_str());
        return;
    }
    Bench alone("");
    Bench onLine("[Line]\r\nStation=" + Unique("bench-st-") + "\r\nDatabase=" + connection +
                 "\r\nPool=" + pool + "\r\n");
    double aloneTotal = 0;
    double lineTotal = 0;
    for (auto _ : state) {
        // Between two Runs an operator changes sixteen drives, which takes seconds; the line
        // uses that time to claim numbers ahead. Half a second stands for it here.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Alternately, so that both see the same machine.
        const double a = alone.RunSeconds();
        const double l = onLine.RunSeconds();
        if (a < 0 || l < 0) {
            state.SkipWithError("a Run did not end with every row OK");
            return;
        }
        if (std::getenv("KOVA_BENCH_VERBOSE"))
            std::printf("alone %.2f line %.2f\n", a * 1000, l * 1000);
        aloneTotal += a;
        lineTotal += l;
        state.SetIterationTime(l);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["alone_ms"] = aloneTotal * 1000 / n;
    state.counters["line_ms"] = lineTotal * 1000 / n;
    state.counters["ratio"] = lineTotal / aloneTotal;
    std::printf(
        "bench_line: 16-drive parallel Run, every group: alone %.2f ms, on a line %.2f ms, "
        "ratio %.3f (target <= 1.05)\n",
        aloneTotal * 1000 / n, lineTotal * 1000 / n, lineTotal / aloneTotal);
}
BENCHMARK(BM_RunWithLineDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// One point of the ceiling: what S stations carried in the measured window.
struct CeilingPoint {
    int Stations = 0;
    double PerSecond = 0;
    double StartSeconds = 0;  // from the first thread to every station's first drive
    double CloseSeconds = 0;  // from the stop to every station closed (its give-back done)
    std::map<std::string, uint64_t> Failures;  // in the window, by kind
};
std::vector<CeilingPoint> gCeiling;

// A 64-drive parallel station writing a full station every 20 s (plugging included) asks
// 3.2 drives a second of the line.
constexpr double kStationAsks = 64.0 / 20.0;

double CeilingSeconds() {
    const char* text = std::getenv("KOVA_BENCH_CEILING_SECONDS");
    const double seconds = text ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 10;
}

const char* StatusName(kova::LineSerials::Status status) {
    switch (status) {
        case kova::LineSerials::Status::UsedUp:
            return "used up";
        case kova::LineSerials::Status::PoolMissing:
            return "pool missing";
        case kova::LineSerials::Status::Duplicate:
            return "duplicate";
        case kova::LineSerials::Status::Unreachable:
            return "unreachable";
        default:
            return "other";
    }
}

const char* KindName(enum kova::line::DbError::Kind kind) {
    using Kind = enum kova::line::DbError::Kind;
    switch (kind) {
        case Kind::Refused:
            return "refused";
        case Kind::Lost:
            return "lost";
        case Kind::Invalid:
            return "invalid";
        case Kind::Duplicate:
            return "duplicate";
        default:
            return "other";
    }
}

// What a failure says of its cause: the server's time limits are worth telling apart.
std::string Cause(const std::string& message) {
    if (message.find("lock timeout") != std::string::npos) return " (lock timeout)";
    if (message.find("statement timeout") != std::string::npos) return " (statement timeout)";
    if (message.find("no answer") != std::string::npos) return " (no answer)";
    return "";
}

// Failures by kind, counted by every station and read at the window's ends.
struct FailureCount {
    std::mutex Lock;
    std::map<std::string, uint64_t> Counts;
    void Add(const std::string& kind) {
        std::lock_guard lock(Lock);
        ++Counts[kind];
    }
    std::map<std::string, uint64_t> Read() {
        std::lock_guard lock(Lock);
        return Counts;
    }
};

// One station flat out: draws a serial, stores a record with it, again, until `stop`.
// `drives` counts the drives done; `ready` once when the first is.
void CeilingStation(const std::u16string& conn, const std::string& pool, std::atomic<bool>& stop,
                    std::atomic<uint64_t>& drives, std::atomic<int>& ready,
                    FailureCount& failures) {
    const std::u16string station = kova::Utf8ToUtf16(Unique("ceil-st-"));
    kova::LineSerials serials(
        [&](kova::line::DbError& e) { return kova::line::LineDatabase::Open(conn, e); },
        kova::Utf8ToUtf16(pool), station, {});
    kova::line::DbError e;
    auto records = kova::line::LineDatabase::Open(conn, e);
    serials.Start();
    kova::line::DriveRecord record;
    record.Station = station;
    record.Action = u"write";
    record.StatusCode = u"OK";
    record.StatusText = u"OK";
    bool first = true;
    while (!stop) {
        if (!records) {
            failures.Add(std::string("record ") + KindName(e.Kind) + Cause(e.Message));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            records = kova::line::LineDatabase::Open(conn, e);
            continue;
        }
        const auto result = serials.Wait(serials.AskNumber());
        if (result.State != kova::LineSerials::Status::Issued) {
            failures.Add(std::string("draw ") + StatusName(result.State) + Cause(result.Error));
            continue;
        }
        record.Serial = result.Text;
        record.TimeUtcMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        if (!records->InsertRecord(record, e)) {
            failures.Add(std::string("record ") + KindName(e.Kind) + Cause(e.Message));
            if (e.Kind == kova::line::DbError::Kind::Lost) records.reset();
            continue;
        }
        ++drives;
        if (first) ++ready;
        first = false;
    }
    serials.RequestStop();
    serials.Join();
}

std::map<std::string, uint64_t> Less(std::map<std::string, uint64_t> after,
                                     const std::map<std::string, uint64_t>& before) {
    for (const auto& [kind, count] : before) after[kind] -= count;
    for (auto it = after.begin(); it != after.end();) {
        it = it->second == 0 ? after.erase(it) : std::next(it);
    }
    return after;
}

std::string FailureText(const std::map<std::string, uint64_t>& failures) {
    std::string text;
    for (const auto& [kind, count] : failures) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    }
    return text.empty() ? "none" : text;
}

void BM_LineCeiling(benchmark::State& state) {
    const std::string connection = Connection();
    if (connection.empty()) {
        state.SkipWithError("KOVA_TEST_ODBC is not set: no line database to measure");
        return;
    }
    const int stations = static_cast<int>(state.range(0));
    const std::u16string conn = kova::Utf8ToUtf16(connection);
    kova::line::DbError error;
    auto admin = kova::line::LineDatabase::Open(conn, error);
    const std::string pool = Unique("ceiling_");
    const std::u16string prefix = kova::Utf8ToUtf16("C" + pool.substr(pool.size() - 6));
    if (!admin || !admin->CreatePool(kova::Utf8ToUtf16(pool), prefix, 1, 1, 0xFFFFFFFFull, error)) {
        state.SkipWithError(("cannot create a pool: " + error.Message).c_str());
        return;
    }
    for (auto _ : state) {
        std::atomic<uint64_t> drives{0};
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        FailureCount failures;
        std::vector<std::thread> threads;
        const auto launched = Clock::now();
        for (int s = 0; s < stations; ++s) {
            threads.emplace_back(CeilingStation, std::cref(conn), std::cref(pool), std::ref(stop),
                                 std::ref(drives), std::ref(ready), std::ref(failures));
        }
        // The window opens once every station has written its first drive: connecting,
        // the schema check and the first block are the start of a shift, not its pace.
        while (ready < stations && Clock::now() < launched + std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        CeilingPoint point;
        point.Stations = stations;
        const auto start = Clock::now();
        point.StartSeconds = std::chrono::duration<double>(start - launched).count();
        const uint64_t drivesBefore = drives;
        const auto failuresBefore = failures.Read();
        std::this_thread::sleep_until(start + std::chrono::duration<double>(CeilingSeconds()));
        const uint64_t drivesAfter = drives;
        const auto failuresAfter = failures.Read();
        const auto end = Clock::now();
        stop = true;
        for (auto& thread : threads) thread.join();
        point.CloseSeconds = std::chrono::duration<double>(Clock::now() - end).count();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        point.PerSecond = static_cast<double>(drivesAfter - drivesBefore) / seconds;
        point.Failures = Less(failuresAfter, failuresBefore);
        uint64_t failed = 0;
        for (const auto& [kind, count] : point.Failures) failed += count;
        state.counters["drives_per_s"] = point.PerSecond;
        state.counters["failures"] = static_cast<double>(failed);
        if (ready < stations) {
            state.SkipWithError("not every station drew a serial within 60 s");
        }
        std::printf(
            "bench_line: ceiling with %2d stations flat out: %.0f drives/s over %.1f s (a serial "
            "claimed and a record stored each); failures: %s; start %.2f s, close %.2f s\n",
            stations, point.PerSecond, seconds, FailureText(point.Failures).c_str(),
            point.StartSeconds, point.CloseSeconds);
        gCeiling.push_back(std::move(point));
    }
}
BENCHMARK(BM_LineCeiling)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The ceiling's table, each point against the best of this run.
void ReportCeiling() {
    if (gCeiling.empty()) return;
    double best = 0;
    for (const CeilingPoint& p : gCeiling) best = std::max(best, p.PerSecond);
    std::printf(
        "\nthe line's ceiling (%.0f s windows from every station's first drive; a station of 64 "
        "drives every 20 s asks %.1f drives/s)\n",
        CeilingSeconds(), kStationAsks);
    std::printf("%8s %9s %9s %9s %8s %8s  %s\n", "stations", "drives/s", "of best", "carries",
                "start s", "close s", "failures in the window");
    for (const CeilingPoint& p : gCeiling) {
        std::printf("%8d %9.0f %9.2f %9.0f %8.2f %8.2f  %s\n", p.Stations, p.PerSecond,
                    best > 0 ? p.PerSecond / best : 0, p.PerSecond / kStationAsks, p.StartSeconds,
                    p.CloseSeconds, FailureText(p.Failures).c_str());
    }
    std::printf("one server carries %.0f such stations at its best point\n", best / kStationAsks);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReportCeiling();
    return 0;
}
