// The page-load benchmark's line: a schema of its own filled in one statement with a line's
// week of records.
#include "serve_fill.h"

#include <chrono>
#include <string>

#include "common/utf.h"
#include "line/line_database.h"
#include "line/odbc.h"

namespace kova::bench {

namespace {

using kova::Utf8ToUtf16;
namespace odbc = kova::line::odbc;

// A line's week: records spread evenly over the 7 days up to now across 20 stations and 64
// port paths (2 controllers x 4 root ports x 8 hub ports), one write each with its own serial
// text and record id, about 3 % failed over a few status codes, steps, opcodes and senses,
// and one claimed serial per record from the station's pool. `h` is a cheap hash of the
// row number, so the same count gives the same line.
constexpr char kFillRecords[] = R"SQL(
INSERT INTO kova_records (time_ms, record_id, station, program, port, device_key, letter,
    action, vid, pid, manufacturer, product, version, serial, serial_pool, led, volume,
    status_text, status_code, step, command_outcome, opcode, sense_key, sense_asc,
    sense_ascq, duration_ms, detail)
SELECT t, md5('kova-bench-' || i), st, '1.0.2.5', port, i, '', 'write', '13FE', '5500',
    'KOVA', 'Flash Disk', '1.00', 'BS' || lpad(to_hex(i), 12, '0'), pool, '', 'KOVA',
    CASE WHEN failed THEN 'Failed!' ELSE 'OK' END,
    CASE WHEN NOT failed THEN 'OK' WHEN h % 5 = 0 THEN 'VERIFY_FAILED'
         WHEN h % 7 = 0 THEN 'VOLUME_FAILED' WHEN h % 11 = 0 THEN 'SN_NO_LINE' ELSE 'FAIL' END,
    CASE WHEN NOT failed THEN '' WHEN h % 5 = 0 THEN 'verify' WHEN h % 7 = 0 THEN 'volume-label'
         WHEN h % 11 = 0 THEN 'serial-number'
         ELSE (ARRAY['identify', 'read-block', 'flash-search', 'information'])[1 + h % 4] END,
    CASE WHEN failed THEN 'sense' ELSE '' END,
    CASE WHEN failed THEN (ARRAY[18, 40, 42, 251])[1 + h % 4] ELSE -1 END,
    CASE WHEN failed THEN (ARRAY[3, 4, 5])[1 + h % 3] ELSE 0 END,
    CASE WHEN failed THEN (ARRAY[17, 20, 36])[1 + h % 3] ELSE 0 END,
    0, 900 + h % 700, ''
FROM (
    SELECT i, h, now_ms - (n - i) * (7 * 86400000::bigint) / n AS t,
           'line-' || lpad((1 + i % 20)::text, 2, '0') AS st,
           (1 + h % 64 / 32) || '-' || (1 + h % 32 / 8) || '.' || (1 + h % 8) AS port,
           'bench-' || chr((97 + i % 20 % 3)::int) AS pool,
           -- a worn port: station 7's port 2-4.8 fails one drive in three
           (h % 1000 < 30) OR (i % 20 = 6 AND h % 64 = 63 AND h / 64 % 3 = 0) AS failed
    FROM (SELECT i, (i * 2654435761) % 4294967291 AS h, ?::bigint AS n,
                 (extract(epoch FROM now()) * 1000)::bigint AS now_ms
          FROM generate_series(1, ?::bigint) i) numbered
) rows
)SQL";

constexpr char kFillClaims[] = R"SQL(
INSERT INTO kova_serials (serial, pool_id, pool, number, station, claimed_utc)
SELECT r.serial, p.id, p.name, r.device_key, r.station, r.time_utc
FROM kova_records r JOIN kova_pools p ON p.name = r.serial_pool
)SQL";

bool Run(odbc::Connection& connection, const std::u16string& sql, std::string& error,
         const std::vector<int64_t>& params = {}) {
    odbc::Statement statement(connection);
    for (const int64_t value : params) statement.Int64(value);
    odbc::Diagnostic diag;
    if (statement.Execute(sql, diag)) return true;
    error = diag.State + " " + diag.Message;
    return false;
}

}  // namespace

std::string BenchConnection(const std::string& base, const std::string& schema) {
    std::string text = base;
    if (!text.empty() && text.back() != ';') text += ';';
    return text + "ConnSettings={SET search_path TO " + schema + "};";
}

bool FillLine(const std::string& base, const std::string& schema, int64_t records,
              std::string& error) {
    odbc::Connection admin;
    odbc::Diagnostic diag;
    if (!admin.Connect(Utf8ToUtf16(base), diag)) {
        error = diag.Message;
        return false;
    }
    admin.SetAnswerLimit(std::chrono::minutes(10));
    const std::u16string name = Utf8ToUtf16(schema);
    if (!Run(admin, u"DROP SCHEMA IF EXISTS " + name + u" CASCADE", error) ||
        !Run(admin, u"CREATE SCHEMA " + name, error)) {
        return false;
    }
    // The tables, their indexes and the pools, as KOVA makes them, in the bench's schema.
    line::DbError dbError;
    auto line = line::LineDatabase::Open(Utf8ToUtf16(BenchConnection(base, schema)), dbError);
    if (!line) {
        error = dbError.Message;
        return false;
    }
    for (const char16_t* pool : {u"bench-a", u"bench-b", u"bench-c"}) {
        const std::u16string prefix = u"BS" + std::u16string(1, pool[6] - u'a' + u'A');
        if (!line->CreatePool(pool, prefix, 1, 1, 99999999, dbError)) {
            error = dbError.Message;
            return false;
        }
    }
    line.reset();
    odbc::Connection filler;
    if (!filler.Connect(Utf8ToUtf16(BenchConnection(base, schema)), diag)) {
        error = diag.Message;
        return false;
    }
    filler.SetAnswerLimit(std::chrono::minutes(10));
    return Run(filler, Utf8ToUtf16(kFillRecords), error, {records, records}) &&
           Run(filler, Utf8ToUtf16(kFillClaims), error) &&
           Run(filler,
               u"UPDATE kova_pools p SET next_number = 1 + (SELECT count(*) FROM kova_serials s"
               u" WHERE s.pool_id = p.id)",
               error) &&
           Run(filler, u"ANALYZE", error);
}

bool DropLine(const std::string& base, const std::string& schema, std::string& error) {
    odbc::Connection admin;
    odbc::Diagnostic diag;
    if (!admin.Connect(Utf8ToUtf16(base), diag)) {
        error = diag.Message;
        return false;
    }
    admin.SetAnswerLimit(std::chrono::minutes(2));
    return Run(admin, u"DROP SCHEMA IF EXISTS " + Utf8ToUtf16(schema) + u" CASCADE", error);
}

}  // namespace kova::bench
