// kova-line serve: a read-only web page of the whole line, from the line database. It serves
// its pages, scripts and styles itself (nothing from elsewhere: factory networks are closed),
// answers GET and HEAD only, and reads through a few read-only connections, every wait
// bounded. The API (/api/v1/...) and the pages' contract: docs/line-page.md.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kova::serve {

struct ServeOptions {
    std::u16string Connection;  // ODBC connection string, as kova-line's --connect
    std::string Host = "127.0.0.1";
    int Port = 8470;  // 0: any free port (tests)
    // How long any one answer from the database may take; a request that gets none answers
    // 503 then.
    std::chrono::milliseconds Wait{5000};
    // A station with no record for this long is "silent" (from 2 minutes on: "idle").
    std::chrono::seconds SilentAfter{15 * 60};
    std::vector<int> ShiftStarts = {6 * 60, 14 * 60, 22 * 60};  // minutes of the UTC day
    size_t Connections = 4;
    size_t Threads = 64;  // HTTP workers: keep-alive clients each hold one while connected
    // Answers of the line, hourly, pareto and ports queries are shared by requests within
    // this time (many pages refreshing at once cost the database one query).
    std::chrono::milliseconds CacheFor{1000};
};

class LineServer {
  public:
    explicit LineServer(ServeOptions options);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Binds the address and serves on a thread of its own; false with `error` when the
    // address cannot be bound.
    bool Start(std::string& error);
    int Port() const;
    // Ends serving; requests in hand finish first.
    void Stop();
    // Blocks until Stop (from another thread or a signal).
    void Wait();

  private:
    struct Impl;
    std::unique_ptr<Impl> I;
};

// `kova-line serve` after the common options: its own options, then serving until SIGINT or
// SIGTERM. Returns the exit code.
int ServeCommand(const std::vector<std::string>& args, const std::string& connection,
                 std::chrono::seconds wait);

}  // namespace kova::serve
