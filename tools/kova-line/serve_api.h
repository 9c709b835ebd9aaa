// The JSON API of the line page (/api/v1/...): parameters checked, one pooled connection per
// request, the answers of the aggregate queries shared for a moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "line/line_view.h"
#include "serve.h"
#include "serve_pool.h"

namespace kova::serve {

struct ApiAnswer {
    int Status = 200;
    std::string Body;  // JSON
};

// A CSV download ready to stream: the connection is held until it is written.
struct CsvExport {
    line::RecordWindow Window;
    std::u16string Status;  // empty: every status
    std::shared_ptr<ConnectionPool::Lease> Lease;
};

class Api {
  public:
    Api(const ServeOptions& options, ConnectionPool& pool) : Options(options), Pool(pool) {}

    // `endpoint` is the path after /api/v1/ ("line", "hourly", ...).
    ApiAnswer Answer(const std::string& endpoint,
                     const std::multimap<std::string, std::string>& query);
    // The records.csv download: an error answer, or the export to stream.
    std::optional<ApiAnswer> PrepareCsv(const std::multimap<std::string, std::string>& query,
                                        CsvExport& csv);
    // Writes the CSV (byte-order mark, header, lines: kova-line export's bytes) through
    // `write`, which returns false when the client went away. False when the export broke off.
    static bool StreamCsv(CsvExport& csv, const std::function<bool(const std::string&)>& write);

    static ApiAnswer Error(int status, const std::string& message);

  private:
    using Query =
        std::function<std::optional<std::string>(line::LineDatabase& db, line::DbError& error)>;
    ApiAnswer WithDatabase(const Query& query);
    ApiAnswer Cached(const std::string& key, const Query& query);

    ApiAnswer Line(int64_t nowMs);

    const ServeOptions& Options;
    ConnectionPool& Pool;
    struct Shared {
        std::chrono::steady_clock::time_point Made;
        ApiAnswer Answer;
        bool Refreshing = false;
        bool Ready = false;  // Answer holds one
    };
    std::mutex CacheMutex;
    std::condition_variable CacheFilled;
    std::map<std::string, Shared> Cache;
};

}  // namespace kova::serve
