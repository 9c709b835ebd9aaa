// How many drive records a second the line's table takes from one station over a slow
// network. Needs the server that KOVA_TEST_ODBC names (eval "$(bash scripts/line-db.sh
// start)"); without it, says so and measures nothing.
//
// The station's connection goes through a loopback proxy of this program that holds every
// chunk for half the added round-trip time in each direction (0, 20, 100 and 300 ms added).
// 1. The station's record writer as it runs (the daily CSV on, the table following it): a
//    backlog of 2,000 records submitted at once, timed until the table holds them all.
// 2. For comparison, one record a round trip (one INSERT a record), for 3 s or 300 records.
// A station writes about 17 drives a second at most (16 drives in parallel): below that, its
// table falls behind.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/utf.h"
#include "line/drive_record.h"
#include "line/line_database.h"
#include "line/record_stores.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kova::Utf16ToUtf8;
using kova::Utf8ToUtf16;

constexpr size_t kBacklog = 2000;

std::u16string Attribute(const std::u16string& connection, std::u16string_view key) {
    const size_t at = connection.find(key);
    if (at == std::u16string::npos) return {};
    const size_t from = at + key.size();
    const size_t end = connection.find(u';', from);
    return connection.substr(from, end == std::u16string::npos ? end : end - from);
}

// The proxy listens on another loopback address at the server's own port, and the program's
// connections are made to it by PGHOSTADDR: the connection string stays as it is (what the
// client looks up by host and port, a password file say, still applies). The one connection
// that counts the table's records is opened before, straight to the server.
constexpr const char* kProxyAddress = "127.0.0.2";

std::unique_ptr<kova::line::LineDatabase> Direct;

// A TCP proxy on loopback that delivers each chunk `oneWay` after it was read, in each
// direction, without holding back the chunks behind it (a long line, not a slow one).
class DelayProxy {
  public:
    DelayProxy(int targetPort, std::chrono::microseconds oneWay)
        : TargetPort(targetPort), OneWay(oneWay) {
        Listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(targetPort));
        inet_pton(AF_INET, kProxyAddress, &address.sin_addr);
        socklen_t size = sizeof(address);
        const int on = 1;
        setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (bind(Listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(Listener, 16) != 0 ||
            getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        ListenPort = ntohs(address.sin_port);
        Acceptor = std::thread([this] { Accept(); });
    }
    ~DelayProxy() {
        Stopping = true;
        shutdown(Listener, SHUT_RDWR);
        close(Listener);
        if (Acceptor.joinable()) Acceptor.join();
        std::lock_guard lock(Lock);
        for (auto& pipe : Pipes) pipe->Stop();
        for (auto& pipe : Pipes) pipe->Join();
        for (const int fd : Sockets) close(fd);
    }
    int Port() const { return ListenPort; }

  private:
    // One direction of one connection: a reader stamps each chunk, a writer sends it when due.
    struct Pipe {
        int From = -1, To = -1;
        std::chrono::microseconds Delay{};
        std::mutex Lock;
        std::condition_variable Changed;
        std::deque<std::pair<Clock::time_point, std::string>> Chunks;
        bool Ended = false;
        std::thread Reader, Writer;

        void Start() {
            Reader = std::thread([this] {
                char buffer[64 * 1024];
                for (;;) {
                    const ssize_t n = recv(From, buffer, sizeof(buffer), 0);
                    std::lock_guard lock(Lock);
                    if (n <= 0) {
                        Ended = true;
                        Changed.notify_all();
                        return;
                    }
                    Chunks.emplace_back(Clock::now() + Delay, std::string(buffer, size_t(n)));
                    Changed.notify_all();
                }
            });
            Writer = std::thread([this] {
                std::unique_lock lock(Lock);
                for (;;) {
                    Changed.wait(lock, [&] { return Ended || !Chunks.empty(); });
                    if (Chunks.empty()) break;
                    const auto due = Chunks.front().first;
                    // Stop drops what is in flight.
                    Changed.wait_until(lock, due, [&] { return Chunks.empty(); });
                    if (Chunks.empty()) break;
                    std::string chunk = std::move(Chunks.front().second);
                    Chunks.pop_front();
                    lock.unlock();
                    for (size_t sent = 0; sent < chunk.size();) {
                        const ssize_t n =
                            send(To, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += size_t(n);
                    }
                    lock.lock();
                }
                shutdown(To, SHUT_WR);
            });
        }
        void Stop() {
            shutdown(From, SHUT_RDWR);
            std::lock_guard lock(Lock);
            Ended = true;
            Chunks.clear();
            Changed.notify_all();
        }
        void Join() {
            if (Reader.joinable()) Reader.join();
            if (Writer.joinable()) Writer.join();
        }
    };

    void Accept() {
        for (;;) {
            const int client = accept(Listener, nullptr, nullptr);
            if (client < 0) return;
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(uint16_t(TargetPort));
            if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                close(client);
                close(server);
                continue;
            }
            const int on = 1;
            for (const int fd : {client, server}) {
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            }
            std::lock_guard lock(Lock);
            if (Stopping) {
                close(client);
                close(server);
                return;
            }
            Sockets.push_back(client);
            Sockets.push_back(server);
            for (const auto& [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
                auto pipe = std::make_unique<Pipe>();
                pipe->From = from;
                pipe->To = to;
                pipe->Delay = OneWay;
                pipe->Start();
                Pipes.push_back(std::move(pipe));
            }
        }
    }

    const int TargetPort;
    const std::chrono::microseconds OneWay;
    int Listener = -1;
    int ListenPort = 0;
    std::atomic<bool> Stopping{false};
    std::thread Acceptor;
    std::mutex Lock;
    std::vector<std::unique_ptr<Pipe>> Pipes;
    std::vector<int> Sockets;
};

std::optional<std::u16string> Connection() {
    const char* text = std::getenv("KOVA_TEST_ODBC");
    if (text == nullptr || *text == '\0') return std::nullopt;
    return Utf8ToUtf16(text);
}

std::u16string UniqueStation() {
    static std::mt19937_64 random{std::random_device{}()};
    return Utf8ToUtf16("bench-records-" + std::to_string(random() % 1000000000));
}

kova::line::DriveRecord Record(const std::u16string& station, int64_t timeMs) {
    kova::line::DriveRecord r;
    r.TimeUtcMs = timeMs;
    r.Station = station;
    r.Program = u"1.0.2.5";
    r.Port = u"1-2.4";
    r.DeviceKey = 0x123456789A;
    r.Letter = u"E:\\";
    r.Action = u"write";
    r.Vid = u"1234";
    r.Pid = u"5678";
    r.Serial = u"KV00000000000001";
    r.SerialPool = u"line-a";
    r.StatusText = u"OK";
    r.StatusCode = u"OK";
    r.DurationMs = 850;
    r.RecordId = kova::line::NewRecordId();
    r.SerialHex = u"4B563030303030303030303030303031";
    return r;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How many records of `station` the table holds (straight to the server, not through the
// proxy).
uint64_t InTable(kova::line::LineDatabase& db, const std::u16string& station) {
    kova::line::RecordWindow window;
    window.FromMs = 0;
    window.ToMs = INT64_MAX;
    window.Station = station;
    uint64_t total = 0;
    kova::line::DbError error;
    db.ExportRecords(
        window,
        [&](const kova::line::DriveRecord&, uint64_t all) {
            total = all;
            return false;
        },
        error);
    return total;
}

struct Setup {
    std::u16string Direct;
    int Port = 0;
};

std::optional<Setup> Prepare(benchmark::State& state) {
    const std::optional<std::u16string> connection = Connection();
    if (!connection) {
        state.SkipWithError("KOVA_TEST_ODBC is not set: no line database to measure");
        return std::nullopt;
    }
    const std::u16string port = Attribute(*connection, u"Port=");
    Setup setup{*connection, port.empty() ? 5432 : std::stoi(Utf16ToUtf8(port))};
    return setup;
}

void BM_TableTakesRecords(benchmark::State& state) {
    const std::optional<Setup> setup = Prepare(state);
    if (!setup) return;
    const auto rtt = std::chrono::milliseconds(state.range(0));
    if (!Direct) {
        state.SkipWithError("no direct connection to count the table's records");
        return;
    }
    kova::line::LineDatabase& direct = *Direct;
    for (auto _ : state) {
        DelayProxy proxy(setup->Port, rtt / 2);
        const fs::path folder = fs::temp_directory_path() / Utf16ToUtf8(UniqueStation());
        fs::create_directories(folder);
        const std::u16string station = UniqueStation();
        {
            kova::line::RecordStoreSettings settings;
            settings.CsvSettingsPath = folder / "KOVA.ini";
            settings.Database = setup->Direct;
            auto log = kova::line::MakeRecordLog(settings);
            log->Start();
            // The connection is opened by the first record: not part of the figure.
            log->Submit(Record(station, NowMs()));
            while (InTable(direct, station) < 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const auto start = Clock::now();
            for (size_t i = 0; i < kBacklog; ++i) log->Submit(Record(station, NowMs()));
            while (InTable(direct, station) < kBacklog + 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            state.SetIterationTime(seconds);
            state.counters["records_per_s"] = double(kBacklog) / seconds;
            log->RequestStop();
            while (!log->Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            log->Join();
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}
BENCHMARK(BM_TableTakesRecords)
    ->Arg(0)
    ->Arg(20)
    ->Arg(100)
    ->Arg(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_OneRecordARoundTrip(benchmark::State& state) {
    const std::optional<Setup> setup = Prepare(state);
    if (!setup) return;
    const auto rtt = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        DelayProxy proxy(setup->Port, rtt / 2);
        kova::line::DbError error;
        auto db = kova::line::LineDatabase::Open(setup->Direct, error);
        if (!db) {
            state.SkipWithError(error.Message.c_str());
            return;
        }
        const std::u16string station = UniqueStation();
        const auto start = Clock::now();
        size_t stored = 0;
        while (stored < 300 && Clock::now() - start < std::chrono::seconds(3)) {
            if (!db->InsertRecord(Record(station, NowMs()), error)) break;
            ++stored;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["records_per_s"] = double(stored) / seconds;
    }
}
BENCHMARK(BM_OneRecordARoundTrip)
    ->Arg(0)
    ->Arg(20)
    ->Arg(100)
    ->Arg(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<std::u16string> connection = Connection()) {
        kova::line::DbError error;
        Direct = kova::line::LineDatabase::Open(*connection, error);
        if (!Direct) std::fprintf(stderr, "%s\n", error.Message.c_str());
        setenv("PGHOSTADDR", kProxyAddress, 1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Direct.reset();
    return 0;
}
