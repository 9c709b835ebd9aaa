// A customer's list imported as a list pool: `kova-line pool import` of 100,000 and of a
// million texts (the file read and checked, then one transaction of batched inserts), and
// the texts per second each took. Needs the server KOVA_TEST_ODBC names; every list it makes
// is deleted again (its texts go with it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/utf.h"
#include "line/line_database.h"
#include "line/serial_list.h"

namespace {

using Clock = std::chrono::steady_clock;

// A list file's bytes: `count` texts of this run's own, CRLF.
std::string ListFile(size_t count) {
    static std::mt19937_64 random{std::random_device{}()};
    char stem[8];
    std::snprintf(stem, sizeof stem, "B%05llX",
                  static_cast<unsigned long long>(random() % 0xFFFFF));
    std::string bytes;
    bytes.reserve(count * 18);
    char line[32];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%s-%08zX\r\n", stem, i);
        bytes += line;
    }
    return bytes;
}

void BM_ImportList(benchmark::State& state) {
    const char* connection = std::getenv("KOVA_TEST_ODBC");
    if (connection == nullptr) {
        state.SkipWithError("KOVA_TEST_ODBC is not set: no line database to measure");
        return;
    }
    kova::line::DbError error;
    // As kova-line waits: a long import is many statements, each well within it.
    auto db = kova::line::LineDatabase::Open(kova::Utf8ToUtf16(connection), error,
                                             kova::line::LineDatabase::kSchemaVersion,
                                             std::chrono::seconds(30));
    if (!db) {
        state.SkipWithError(("cannot connect: " + error.Message).c_str());
        return;
    }
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        const std::string bytes = ListFile(count);
        const std::u16string name = kova::Utf8ToUtf16(bytes.substr(0, 6) + "-bench");
        const auto start = Clock::now();
        kova::line::SerialListProblem problem;
        const auto texts = kova::line::ParseSerialList(bytes, problem);
        if (!texts || !db->CreateListPool(name, *texts, error)) {
            state.SkipWithError(texts ? error.Message.c_str() : problem.Message.c_str());
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["texts_per_s"] = static_cast<double>(count) / seconds;
        db->DeletePool(name, error);
    }
}
BENCHMARK(BM_ImportList)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
