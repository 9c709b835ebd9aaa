/*
 * Turns an API endpoint name and its query parameters into a JSON answer with an HTTP status, and
 * streams records as CSV. Answer checks the parameters first, then hands a query lambda either to
 * WithDatabase, which leases a connection and retries dropped ones, or to Cached, which shares
 * recent answers between requests under one mutex. The lambdas return the body text, or nothing
 * with the error filled in, from which the status is chosen. A CSV download takes two calls in
 * order: PrepareCsv obtains the lease, then StreamCsv uses it.
 */
#include "serve_api.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/utf.h"
#include "line/record_csv.h"
#include "serve_params.h"

namespace kova::serve {

using nlohmann::json;
using Kind = enum line::DbError::Kind;

namespace {

// Inclusive limit between "running" and "idle": a last record exactly 120000 ms old still counts
// as running.
constexpr int64_t kRunningWithinMs = 2 * 60 * 1000;
// A record dated further ahead of the server's clock than this is from the future: the
// station's clock runs ahead. Within it, clocks that differ a little still count.
constexpr int64_t kFutureAfterMs = 2 * 60 * 1000;

// Wall-clock time, because it is compared with the times in the records. The cache measures ages
// with the steady clock instead, which clock adjustments do not move.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string U8(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

// Texts from drives and stations are data: nlohmann escapes them, and a byte sequence that
// is no UTF-8 is replaced rather than failing the answer.
// Markup characters go as \u escapes (they only occur inside strings), so that no answer
// holds a tag even to a client that ignores its type.
std::string Dump(const json& j) {
    // Compact output (-1), with non-ASCII text left as UTF-8 (false). The replace handler matters:
    // the default one throws on a bad byte sequence.
    const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is sound in UTF-8: the bytes of a multi-byte character are all 0x80 or
    // above, so none can be mistaken for one of these three.
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Two uppercase digits of the low eight bits: 42 gives "2A", 5 gives "05". Higher bits are
// dropped, so a negative "not set" value must be caught by the caller, as RecordJson does for the
// opcode.
std::string Hex2(int value) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out += digits[(value >> 4) & 15];
    out += digits[value & 15];
    return out;
}

json RecordJson(const line::RecordRow& row) {
    const line::DriveRecord& r = row.Record;
    // A negative opcode becomes an empty text. The sense text is filled for the outcome "sense"
    // alone, and its key loses the leading digit: key 3, codes 0x11 and 0 give "3/11/00".
    json j = {{"id", row.Id},
              {"record_id", U8(r.RecordId)},
              {"time_ms", r.TimeUtcMs},
              {"station", U8(r.Station)},
              {"program", U8(r.Program)},
              {"port", U8(r.Port)},
              {"device_key", r.DeviceKey},
              {"letter", U8(r.Letter)},
              {"action", U8(r.Action)},
              {"vid", U8(r.Vid)},
              {"pid", U8(r.Pid)},
              {"manufacturer", U8(r.Manufacturer)},
              {"product", U8(r.Product)},
              {"version", U8(r.Version)},
              {"serial", U8(r.Serial)},
              {"serial_pool", U8(r.SerialPool)},
              {"led", U8(r.Led)},
              {"volume", U8(r.Volume)},
              {"status", U8(r.StatusText)},
              {"status_code", U8(r.StatusCode)},
              {"step", U8(r.Step)},
              {"command", U8(r.CommandOutcome)},
              {"opcode", r.Opcode < 0 ? "" : Hex2(r.Opcode)},
              {"sense", r.CommandOutcome == u"sense"
                            ? Hex2(r.SenseKey).substr(1) + "/" + Hex2(r.Asc) + "/" + Hex2(r.Ascq)
                            : ""},
              {"duration_ms", r.DurationMs},
              {"detail", U8(r.Detail)}};
    return j;
}

// Starts from an explicit array so that no rows give [] and not null.
json Records(const std::vector<line::RecordRow>& rows) {
    json out = json::array();
    for (const auto& row : rows) out.push_back(RecordJson(row));
    return out;
}

// Keeps "no value" apart from a real 0, which is a valid time or offset.
json Nullable(const std::optional<int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

// A station whose last record came from the future is "ahead", whatever it wrote before:
// a time beyond now proves nothing about it running.
std::string StationState(const line::StationSummary& s, int64_t nowMs,
                         std::chrono::seconds silentAfter) {
    // Also guards the dereference below: past this line LastMs holds a value.
    if (s.NewestAhead || !s.LastMs) return "ahead";
    // Negative when the last record is slightly ahead of this clock; that counts as running.
    const int64_t quiet = nowMs - *s.LastMs;
    if (quiet <= kRunningWithinMs) return "running";
    // With the default of 15 minutes, 120001 to 900000 ms of quiet is "idle" and 900001 is
    // "silent". A limit of two minutes or less leaves no room for "idle".
    if (quiet <= silentAfter.count() * 1000) return "idle";
    return "silent";
}

// Numbers up to 2^64 and a little more: texts, as JSON numbers lose digits past 2^53.
__extension__ typedef unsigned __int128 Wide;
// Digits come out lowest first and are put in front: 305 yields 5, then 0, then 3. Zero needs its
// own case, as the loop would give an empty text.
std::string WideText(Wide value) {
    if (value == 0) return "0";
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return out;
}

json PoolJson(const line::PoolRate& rate, int64_t nowMs) {
    const line::PoolInfo& p = rate.Pool;
    // Widened before subtracting, since a pool covering all 64-bit numbers has 2^64 of them, one
    // more than 64 bits hold. Both ends count, hence the + 1: First 1 and Last 100 give 100.
    const Wide size = (p.Direction > 0 ? Wide(p.Last) - p.First : Wide(p.First) - p.Last) + 1;
    Wide left = p.Returned;
    // NextNew itself is still free, so it is counted: an upward pool with Last 100 and NextNew 41
    // has 60 new numbers left, plus the returned ones. Once the new ones are used up, only the
    // returned ones remain.
    if (!p.NewUsedUp) {
        left += (p.Direction > 0 ? Wide(p.Last) - p.NextNew : Wide(p.NextNew) - p.Last) + 1;
    }
    // Keeps size - left below from wrapping around, as the type is unsigned.
    if (left > size) left = size;
    const uint64_t perHour = rate.Reserved;
    json runsOut = nullptr;
    // An empty pool has run out now, whatever its rate. With numbers left but none reserved in the
    // last hour there is no rate to project from, and the answer stays null.
    if (left == 0) {
        runsOut = nowMs;
    } else if (perHour > 0) {
        // The last hour's use carried forward: 60 left at 30 an hour gives two hours, nowMs +
        // 7200000. The bound below also keeps the conversion to int64_t within range.
        const long double at = nowMs + static_cast<long double>(left) / perHour * kHourMs;
        // Past what a browser's Date holds: as good as never.
        if (at < 8.64e15L) runsOut = static_cast<int64_t>(at);
    }
    return {{"pool", U8(p.Name)},     {"prefix", U8(p.Prefix)},    {"used", WideText(size - left)},
            {"left", WideText(left)}, {"used_last_hour", perHour}, {"runs_out_ms", runsOut}};
}

// A query the database calls invalid is the request's fault; other database errors are reported as
// the service being unavailable.
int StatusOf(const line::DbError& error) {
    return error.Kind == Kind::Invalid ? 400 : 503;
}

}  // namespace

ApiAnswer Api::Error(int status, const std::string& message) {
    return {status, Dump(json{{"error", message}})};
}

// Runs the query on a leased connection. The lease lives inside the loop, so it is released before
// the next attempt acquires one and a request never holds two.
ApiAnswer Api::WithDatabase(const Query& query) {
    line::DbError error;
    for (int attempt = 0;; ++attempt) {
        ConnectionPool::Lease lease = Pool.Acquire(error);
        if (!lease) return Error(503, error.Message);
        auto body = query(*lease, error);
        if (body) return {200, std::move(*body)};
        lease.Failed(error);
        // Idle connections may have been cut meanwhile (the server restarted): each such one
        // is dropped and the query tried again, at worst on a fresh connection. One that
        // went unanswered is not tried again.
        const bool dropped = error.Kind == Kind::Lost && !error.NoAnswer && lease.Reused();
        // With 4 connections, attempts 0 to 3 may be followed by another and attempt 4 is final:
        // enough to get past four stale idle connections and reach a fresh one.
        if (!dropped || attempt >= static_cast<int>(Options.Connections)) {
            return Error(StatusOf(error), error.Message);
        }
    }
}

// An answer younger than CacheFor is shared as it is. Once older, one request asks the
// database again while the others still get the last answer, up to the answer limit past
// CacheFor; with no answer yet, the others wait for the first one as long. So many pages
// refreshing at once never queue behind one query each. Past that (a database that stopped
// answering), every request asks for itself.
ApiAnswer Api::Cached(const std::string& key, const Query& query) {
    using Clock = std::chrono::steady_clock;
    // A CacheFor of zero switches off both the sharing and the waiting for another request's
    // query.
    if (Options.CacheFor.count() <= 0) return WithDatabase(query);
    {
        std::unique_lock<std::mutex> lock(CacheMutex);
        const auto deadline = Clock::now() + Options.Wait;
        for (;;) {
            // Looked up again on each round: the mutex is released during the wait, and the map
            // may be cleared then, which would leave an earlier reference dangling.
            Shared& shared = Cache[key];
            const auto now = Clock::now();
            if (shared.Ready && now - shared.Made < Options.CacheFor) return shared.Answer;
            // The first request to find the answer stale takes on the refresh. A request whose own
            // deadline has passed goes ahead too, even though another is still marked as
            // refreshing.
            if (!shared.Refreshing || now >= deadline) {
                shared.Refreshing = true;
                break;
            }
            // With the defaults (1000 ms and 5000 ms), an answer 1500 ms old is still handed out
            // during a refresh; from 6000 ms on, requests wait instead.
            if (shared.Ready && now - shared.Made < Options.CacheFor + Options.Wait) {
                return shared.Answer;
            }
            // Needs no predicate: the loop checks everything again after a wake-up, whether it was
            // for this key, another key, spurious or the deadline.
            CacheFilled.wait_until(lock, deadline);
        }
    }
    // Runs without the mutex, so a slow query holds up neither other keys nor readers of the last
    // answer.
    ApiAnswer answer = WithDatabase(query);
    {
        std::lock_guard<std::mutex> lock(CacheMutex);
        // Keys contain client-chosen parameters, so the map needs a bound. Clearing must come
        // before the lookup below, or the new reference would dangle.
        if (Cache.size() > 1000) Cache.clear();
        Shared& shared = Cache[key];
        // Reset on failure as well, or later requests would go on waiting for a refresh that has
        // ended. A failed answer is not stored: the previous one keeps its age, and a later
        // request tries again.
        shared.Refreshing = false;
        if (answer.Status == 200) {
            shared.Made = Clock::now();
            shared.Answer = answer;
            shared.Ready = true;
        }
    }
    // Wakes all waiters, because requests for different keys share the one condition variable.
    CacheFilled.notify_all();
    return answer;
}

ApiAnswer Api::Line(int64_t nowMs) {
    const int64_t untilMs = nowMs + kFutureAfterMs;
    // Capturing by reference works because Cached runs the lambda before it returns and stores the
    // answer alone. A shared answer carries the now_ms it was built with, so its states and times
    // agree.
    return Cached(
        "line", [&](line::LineDatabase& db, line::DbError& error) -> std::optional<std::string> {
            line::LineView view(db);
            const int64_t hourFrom = nowMs - kHourMs;
            const int64_t shiftFrom = ShiftStart(Options.ShiftStarts, nowMs);
            auto stations = view.Stations(hourFrom, shiftFrom, untilMs, error);
            if (!stations) return std::nullopt;
            auto pools = view.Pools(hourFrom, error);
            if (!pools) return std::nullopt;
            json j = {{"now_ms", nowMs},
                      {"hour_from_ms", hourFrom},
                      {"shift_from_ms", shiftFrom},
                      {"silent_after_s", Options.SilentAfter.count()},
                      {"stations", json::array()},
                      {"pools", json::array()}};
            for (const auto& s : *stations) {
                j["stations"].push_back({{"station", U8(s.Station)},
                                         {"state", StationState(s, nowMs, Options.SilentAfter)},
                                         {"last_ms", Nullable(s.LastMs)},
                                         {"ahead_ms", Nullable(s.AheadMs)},
                                         {"offset_ms", Nullable(s.OffsetMs)},
                                         {"hour_ok", s.HourOk},
                                         {"hour_failed", s.HourFailed},
                                         {"shift_ok", s.ShiftOk},
                                         {"shift_failed", s.ShiftFailed},
                                         {"pool", U8(s.Pool)}});
            }
            for (const auto& p : *pools) j["pools"].push_back(PoolJson(p, nowMs));
            return Dump(j);
        });
}

ApiAnswer Api::Answer(const std::string& endpoint,
                      const std::multimap<std::string, std::string>& query) {
    const int64_t nowMs = NowMs();
    try {
        if (endpoint == "line") {
            // Built just for its check: with no names allowed, any parameter is refused.
            Params p(query, {});
            return Line(nowMs);
        }
        // The aggregate answers are shared by the same query within the cache time: the key
        // is the endpoint and the parameters as given (absent ones mean "up to now").
        std::string key = endpoint;
        // The multimap is sorted by name, so the order of differently named parameters in the
        // request makes no difference to the key.
        for (const auto& [name, value] : query) key += "&" + name + "=" + value;
        if (endpoint == "hourly" || endpoint == "ports") {
            Params p(query, {"from", "to", "station"});
            const line::RecordWindow w = Window(p, nowMs, kDayMs, false);
            const bool hourly = endpoint == "hourly";
            return Cached(
                key,
                [&](line::LineDatabase& db, line::DbError& error) -> std::optional<std::string> {
                    line::LineView view(db);
                    json j = {{"from_ms", w.FromMs}, {"to_ms", w.ToMs}};
                    if (hourly) {
                        auto hours = view.Hourly(w, error);
                        if (!hours) return std::nullopt;
                        j["hours"] = json::array();
                        for (const auto& h : *hours) {
                            j["hours"].push_back({{"station", U8(h.Station)},
                                                  {"hour_ms", h.HourMs},
                                                  {"ok", h.Ok},
                                                  {"failed", h.Failed}});
                        }
                    } else {
                        auto ports = view.Ports(w, error);
                        if (!ports) return std::nullopt;
                        j["ports"] = json::array();
                        for (const auto& x : *ports) {
                            j["ports"].push_back({{"station", U8(x.Station)},
                                                  {"port", U8(x.Port)},
                                                  {"drives", x.Drives},
                                                  {"failed", x.Failed}});
                        }
                    }
                    return Dump(j);
                });
        }
        if (endpoint == "pareto") {
            Params p(query, {"from", "to", "station", "by", "status", "step", "opcode"});
            const line::RecordWindow w = Window(p, nowMs, kDayMs, false);
            const line::FailureFilter f = Failures(p);
            // Read here to echo the grouping back in the answer, with "status" when absent.
            const std::string by = p.Choice("by", {"status", "step", "opcode", "sense"}, "status");
            return Cached(
                key,
                [&](line::LineDatabase& db, line::DbError& error) -> std::optional<std::string> {
                    auto bars = line::LineView(db).Pareto(w, f, error);
                    if (!bars) return std::nullopt;
                    json j = {{"from_ms", w.FromMs},
                              {"to_ms", w.ToMs},
                              {"by", by},
                              {"bars", json::array()}};
                    for (const auto& b : *bars) {
                        j["bars"].push_back(
                            {{"key", U8(b.Key)}, {"count", b.Count}, {"text", U8(b.Text)}});
                    }
                    return Dump(j);
                });
        }
        if (endpoint == "trace") {
            Params p(query, {"serial", "key"});
            const auto serial = p.Text("serial", kMaxSerial);
            const auto keyText = p.Get("key");
            // Equal means both or neither was given; exactly one is required.
            if (serial.has_value() == keyText.has_value()) {
                throw BadParameter{"give one of the parameters \"serial\" and \"key\""};
            }
            const int64_t deviceKey = keyText ? p.Integer("key", INT64_MIN, INT64_MAX, 0) : 0;
            return WithDatabase(
                [&](line::LineDatabase& db, line::DbError& error) -> std::optional<std::string> {
                    line::LineView view(db);
                    // Asks for one row more than is shown: 201 rows back prove there are more than
                    // 200, and the extra one is dropped below.
                    auto rows = serial ? view.TraceSerial(*serial, kMaxTrace + 1, error)
                                       : view.TraceKey(deviceKey, kMaxTrace + 1, error);
                    if (!rows) return std::nullopt;
                    const bool truncated = rows->size() > kMaxTrace;
                    if (truncated) rows->pop_back();
                    json j = {{"records", Records(*rows)}, {"truncated", truncated}};
                    if (serial) {
                        j["serial"] = U8(*serial);
                    } else {
                        j["key"] = deviceKey;
                    }
                    return Dump(j);
                });
        }
        if (endpoint == "records") {
            Params p(query, {"from", "to", "station", "status", "after", "limit"});
            // Open at the top, which the window marks with INT64_MAX; the answer gives that as
            // null.
            const line::RecordWindow w = Window(p, nowMs, kDayMs, true);
            const std::u16string status = p.Text("status", kMaxText).value_or(u"");
            const After after = ParseAfter(p);
            const auto limit = static_cast<size_t>(p.Integer("limit", 1, kMaxPage, kDefaultPage));
            return WithDatabase(
                [&](line::LineDatabase& db, line::DbError& error) -> std::optional<std::string> {
                    auto rows =
                        line::LineView(db).Records(w, status, after.TimeMs, after.Id, limit, error);
                    if (!rows) return std::nullopt;
                    json j = {{"from_ms", w.FromMs},
                              {"to_ms", w.ToMs == INT64_MAX ? json(nullptr) : json(w.ToMs)},
                              {"records", Records(*rows)},
                              {"next", nullptr}};
                    // A full page may have more behind it. If exactly `limit` rows existed, the
                    // next page is empty and ends the paging. Since the limit is at least 1,
                    // back() has a row here.
                    if (rows->size() == limit) {
                        j["next"] = FormatAfter(rows->back().Record.TimeUtcMs, rows->back().Id);
                    }
                    return Dump(j);
                });
        }
    } catch (const BadParameter& bad) {
        return Error(400, bad.Message);
    }
    return Error(404, "no such API endpoint: /api/v1/" + endpoint);
}

// Everything that can be answered with an error status is settled here, before streaming starts.
// No value returned means csv is ready for StreamCsv.
std::optional<ApiAnswer> Api::PrepareCsv(const std::multimap<std::string, std::string>& query,
                                         CsvExport& csv) {
    try {
        Params p(query, {"from", "to", "station", "status"});
        csv.Window = Window(p, NowMs(), kDayMs, true);
        csv.Status = p.Text("status", kMaxText).value_or(u"");
    } catch (const BadParameter& bad) {
        return Error(400, bad.Message);
    }
    line::DbError error;
    auto lease = Pool.Acquire(error);
    if (!lease) return Error(503, error.Message);
    // Copies of the export share this one lease, which is held as long as one of them remains.
    csv.Lease = std::make_shared<ConnectionPool::Lease>(std::move(lease));
    return std::nullopt;
}

bool Api::StreamCsv(CsvExport& csv, const std::function<bool(const std::string&)>& write) {
    // Written before the query runs, so an export without matching records still has its header.
    if (!write(std::string(line::kUtf8Bom) + line::CsvHeader())) return false;
    std::string chunk;
    bool open = true;
    line::DbError error;
    const auto done = (**csv.Lease)
                          .ExportRecords(
                              csv.Window,
                              [&](const line::DriveRecord& record, uint64_t) {
                                  // The status filter is applied here, row by row; true means skip
                                  // this record and go on.
                                  if (!csv.Status.empty() && record.StatusCode != csv.Status)
                                      return true;
                                  chunk += line::CsvLine(record);
                                  // Lines are gathered into pieces of about 64 KiB to avoid a
                                  // write per record. A failed write clears `open`, and returning
                                  // it tells the export to stop.
                                  if (chunk.size() >= 64 * 1024) {
                                      open = write(chunk);
                                      chunk.clear();
                                  }
                                  return open;
                              },
                              error);
    if (!done) {
        csv.Lease->Failed(error);
        return false;
    }
    // Sends the last partial piece, unless the client has already gone.
    return open && (chunk.empty() || write(chunk));
}

}  // namespace kova::serve
