// The line database's cost to a station, and the line's ceiling. Needs the server that
// KOVA_TEST_ODBC names (eval "$(bash scripts/line-db.sh start)"); without it, says so and
// measures nothing.
//
// 1. A 16-drive parallel Run with every group on, 400 µs per command, the station on a line
//    (counting serials from a pool, each claimed in the database, records to the table and
//    the CSV) against the same station with nothing but its settings file: the ratio of the
//    two Run times, measured alternately in one run (target <= 1.05), with half a second
//    between Runs for the drives to be changed.
// 2. The ceiling: S stations (threads, each its own connection, as each station has) issue
//    pool serials (a block of 64 reserved per 64 draws, one claim per draw) and store one
//    record per draw, flat out for a few seconds. Prints draws and records per second for
//    S = 1, 4, 16, 32 and what that means in stations of 64 drives per server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
        std::atomic<uint64_t> draws{0};
        std::atomic<uint64_t> failures{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int s = 0; s < stations; ++s) {
            threads.emplace_back([&, s] {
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
                while (!stop) {
                    const auto result = serials.Wait(serials.AskNumber());
                    if (result.State != kova::LineSerials::Status::Issued || !records) {
                        ++failures;
                        continue;
                    }
                    record.Serial = result.Text;
                    record.TimeUtcMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
                    if (!records->InsertRecord(record, e)) {
                        ++failures;
                        continue;
                    }
                    ++draws;
                }
                serials.RequestStop();
                serials.Join();
                (void)s;
            });
        }
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        stop = true;
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        const double perSecond = static_cast<double>(draws.load()) / seconds;
        state.counters["drives_per_s"] = perSecond;
        state.counters["failures"] = static_cast<double>(failures.load());
        // A 64-drive parallel station writing a full station every 20 s (plugging included)
        // asks 3.2 drives a second of the line.
        std::printf(
            "bench_line: ceiling with %2d stations flat out: %.0f drives/s (a serial claimed "
            "and a record stored each), %llu failures; = %.0f stations of 64 drives every 20 s\n",
            stations, perSecond, static_cast<unsigned long long>(failures.load()), perSecond / 3.2);
    }
}
BENCHMARK(BM_LineCeiling)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
