// The line page under load: `kova-line serve` on a line of a million records (a week of 20
// stations, bench/serve_fill.cpp), and clients refreshing the Line page's and the plots'
// answers, as a control room full of open pages does: each client asks for the four answers
// one after the other every --interval seconds (5: the Line page's refresh; the plots page
// refreshes every 15 s), starting at a random moment of the first interval; --interval 0
// asks flat out, each answer as soon as the last came. Needs the server that KOVA_TEST_ODBC
// names; the records go to a schema of their own, dropped at the end.
//
//   bench_serve [--clients 50] [--seconds 60] [--records 1000000] [--interval 5]
//               [--kova-line PATH] [--schema kova_bench_serve] [--keep] [--errors-only]
//
// Prints requests, errors and answer times (median, 99th percentile) per endpoint and in
// all, the server's resident memory at the start, middle and end of the load, and PASS or
// FAIL against: 99th percentile under 0.5 s, no error, memory flat (end <= 1.2 x middle).
// Exit code 0 on PASS, 1 on FAIL (with --errors-only: on an error only), 2 on a usage or
// setup error.
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "serve_fill.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int Clients = 50;
    int Seconds = 60;
    int64_t Records = 1000000;
    double Interval = 5;
    std::string KovaLine = KOVA_LINE_TOOL;
    std::string Schema = "kova_bench_serve";
    bool Keep = false;
    // The answer times and the memory are printed but do not decide the exit code: a short
    // run on a shared machine (CI) fails on errors only.
    bool ErrorsOnly = false;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            o.Keep = true;
            continue;
        }
        if (arg == "--errors-only") {
            o.ErrorsOnly = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--clients")
            o.Clients = std::atoi(value.c_str());
        else if (arg == "--seconds")
            o.Seconds = std::atoi(value.c_str());
        else if (arg == "--records")
            o.Records = std::atoll(value.c_str());
        else if (arg == "--interval")
            o.Interval = std::atof(value.c_str());
        else if (arg == "--kova-line")
            o.KovaLine = value;
        else if (arg == "--schema")
            o.Schema = value;
        else
            return false;
    }
    const bool plainSchema =
        !o.Schema.empty() && std::all_of(o.Schema.begin(), o.Schema.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
    return o.Clients >= 1 && o.Clients <= 500 && o.Seconds >= 1 && o.Seconds <= 3600 &&
           o.Interval >= 0 && o.Interval <= 600 && o.Records >= 1000 && o.Records <= 100000000 &&
           plainSchema;
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// kova-line serve as a child process, ended (TERM, then KILL after 5 s) by the destructor.
class ServeProcess {
  public:
    ServeProcess(const std::string& tool, const std::string& connection, int port) {
        const std::string listen = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args = {tool,    "--connect", connection,
                                         "serve", "--listen",  listen};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&Pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            Pid = -1;
        }
    }
    ~ServeProcess() {
        if (Pid <= 0) return;
        ::kill(Pid, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(Pid, nullptr, WNOHANG) == Pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
    }
    pid_t Id() const { return Pid; }
    bool Running() const { return Pid > 0 && ::waitpid(Pid, nullptr, WNOHANG) == 0; }

  private:
    pid_t Pid = -1;
};

// VmRSS of a process in kB (0 when it cannot be read).
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// What the Line page and the plots page ask for on each refresh (their default windows).
const std::vector<std::string> kEndpoints = {"/api/v1/line", "/api/v1/hourly",
                                             "/api/v1/pareto?by=status", "/api/v1/ports"};

struct Tally {
    std::vector<double> Seconds;
    long Errors = 0;
    std::string FirstError;
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

// One client: its own connection; every `interval` (from a random moment of the first) the
// endpoints one after the other, until `end`. With no interval, the endpoints in turn flat
// out, each client starting at another.
void Client(int port, int id, double interval, Clock::time_point end, std::vector<Tally>& tallies) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    client.set_keep_alive(true);
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    std::mt19937 random(static_cast<unsigned>(id));
    auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   period * std::uniform_real_distribution<double>(0, 1)(random));
    for (size_t k = size_t(id); Clock::now() < end; ++k) {
        const size_t which = k % kEndpoints.size();
        if (interval > 0 && which == size_t(id) % kEndpoints.size()) {
            if (next >= end) break;
            std::this_thread::sleep_until(next);
            next += period;
        }
        const auto start = Clock::now();
        auto answer = client.Get(kEndpoints[which]);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Tally& tally = tallies[which];
        tally.Seconds.push_back(seconds);
        if (!answer || answer->status != 200 || answer->body.empty()) {
            ++tally.Errors;
            if (tally.FirstError.empty()) {
                tally.FirstError = answer ? std::to_string(answer->status) + " " + answer->body
                                          : httplib::to_string(answer.error());
            }
        }
    }
}

bool WaitAnswering(int port, const ServeProcess& serve) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    for (int i = 0; i < 300 && serve.Running(); ++i) {
        if (auto answer = client.Get("/api/v1/line"); answer && answer->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void PrintRow(const std::string& name, const Tally& tally) {
    std::printf("%-28s %9zu %7ld %10.1f %10.1f\n", name.c_str(), tally.Seconds.size(), tally.Errors,
                Percentile(tally.Seconds, 0.5) * 1000, Percentile(tally.Seconds, 0.99) * 1000);
    if (!tally.FirstError.empty()) std::printf("  first error: %.200s\n", tally.FirstError.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(
            stderr,
            "usage: bench_serve [--clients 1..500] [--seconds 1..3600] [--records N]"
            " [--interval S] [--kova-line PATH] [--schema NAME] [--keep] [--errors-only]\n");
        return 2;
    }
    const char* base = std::getenv("KOVA_TEST_ODBC");
    if (!base || !*base) {
        std::printf(
            "bench_serve: no line database (KOVA_TEST_ODBC; eval \"$(bash "
            "scripts/line-db.sh start)\"): nothing measured\n");
        return 0;
    }
    std::string error;
    const auto fillStart = Clock::now();
    if (!kova::bench::FillLine(base, o.Schema, o.Records, error)) {
        std::fprintf(stderr, "bench_serve: filling the line failed: %s\n", error.c_str());
        return 2;
    }
    std::printf("line: %lld records over 7 days, 20 stations, 64 ports, filled in %.1f s\n",
                static_cast<long long>(o.Records),
                std::chrono::duration<double>(Clock::now() - fillStart).count());

    std::fflush(stdout);  // before the server's own lines
    const int port = FreePort();
    int status = 2;
    {
        ServeProcess serve(o.KovaLine, kova::bench::BenchConnection(base, o.Schema), port);
        if (!WaitAnswering(port, serve)) {
            std::fprintf(stderr, "bench_serve: %s serve does not answer\n", o.KovaLine.c_str());
        } else {
            std::vector<std::vector<Tally>> perClient(size_t(o.Clients),
                                                      std::vector<Tally>(kEndpoints.size()));
            const long rssStart = ResidentKb(serve.Id());
            const auto end = Clock::now() + std::chrono::seconds(o.Seconds);
            std::vector<std::thread> clients;
            for (int c = 0; c < o.Clients; ++c) {
                clients.emplace_back(Client, port, c, o.Interval, end,
                                     std::ref(perClient[size_t(c)]));
            }
            std::this_thread::sleep_until(end - std::chrono::seconds(o.Seconds) / 2);
            const long rssMiddle = ResidentKb(serve.Id());
            for (auto& client : clients) client.join();
            const long rssEnd = ResidentKb(serve.Id());

            std::vector<Tally> tallies(kEndpoints.size());
            Tally all;
            for (const auto& client : perClient) {
                for (size_t e = 0; e < kEndpoints.size(); ++e) {
                    auto& into = tallies[e];
                    into.Seconds.insert(into.Seconds.end(), client[e].Seconds.begin(),
                                        client[e].Seconds.end());
                    into.Errors += client[e].Errors;
                    if (into.FirstError.empty()) into.FirstError = client[e].FirstError;
                }
            }
            if (o.Interval > 0) {
                std::printf("%d clients, each refreshing the four answers every %g s, %d s\n",
                            o.Clients, o.Interval, o.Seconds);
            } else {
                std::printf("%d clients asking flat out, %d s\n", o.Clients, o.Seconds);
            }
            std::printf("%-28s %9s %7s %10s %10s\n", "endpoint", "requests", "errors", "median ms",
                        "p99 ms");
            for (size_t e = 0; e < kEndpoints.size(); ++e) {
                PrintRow(kEndpoints[e], tallies[e]);
                all.Seconds.insert(all.Seconds.end(), tallies[e].Seconds.begin(),
                                   tallies[e].Seconds.end());
                all.Errors += tallies[e].Errors;
                if (all.FirstError.empty()) all.FirstError = tallies[e].FirstError;
            }
            all.FirstError.clear();
            PrintRow("all", all);
            std::printf("requests per second: %.1f\n", double(all.Seconds.size()) / o.Seconds);
            std::printf("server resident memory: start %ld kB, middle %ld kB, end %ld kB\n",
                        rssStart, rssMiddle, rssEnd);

            const double p99 = Percentile(all.Seconds, 0.99);
            const bool fast = p99 < 0.5;
            const bool clean = all.Errors == 0 && !all.Seconds.empty();
            const bool flat = rssMiddle > 0 && double(rssEnd) <= 1.2 * double(rssMiddle);
            std::printf("p99 %.1f ms < 500 ms: %s\n", p99 * 1000, fast ? "yes" : "NO");
            std::printf("no error: %s\n", clean ? "yes" : "NO");
            std::printf("memory flat (end <= 1.2 x middle): %s\n", flat ? "yes" : "NO");
            std::printf("%s\n", fast && clean && flat ? "PASS" : "FAIL");
            status = (o.ErrorsOnly ? clean : fast && clean && flat) ? 0 : 1;
            if (o.ErrorsOnly) std::printf("exit on errors only: %s\n", clean ? "none" : "ERRORS");
        }
    }
    if (!o.Keep && !kova::bench::DropLine(base, o.Schema, error)) {
        std::fprintf(stderr, "bench_serve: dropping schema %s failed: %s\n", o.Schema.c_str(),
                     error.c_str());
    }
    return status;
}
