// What the line database's statements share (line_database.cpp, line_pools.cpp,
// line_serials.cpp, line_records.cpp): checks and conversions of values, the transaction
// guard and the one way rows are fetched. Not for use outside src/line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line/drive_record.h"
#include "line/line_database.h"
#include "line/odbc.h"

namespace kova::line::db {

using Kind = enum DbError::Kind;

// A row's cells as text; null for SQL NULL.
using Row = std::vector<std::optional<std::u16string>>;

// `text` as a quoted, one-line UTF-8 text for messages.
std::string Quote(std::u16string_view text);
// Upper-case hexadecimal digits, as serial numbers are shown.
std::string Hex(uint64_t value);
std::optional<uint64_t> ParseU64(const std::optional<std::u16string>& text);
std::optional<int64_t> ParseI64(const std::optional<std::u16string>& text);
bool HasNul(std::u16string_view text);
// PostgreSQL's text cannot hold U+0000: a record keeps its row with U+FFFD in its place.
std::u16string Storable(std::u16string_view text);
// A pool or station name: 1 to kMaxName units without NUL; Invalid otherwise.
bool CheckName(std::u16string_view name, const char* what, DbError& error);

// Runs `sql` with the parameters bound so far and hands each row's first `columns` cells to
// `each` until it returns false or the rows run out; the cursor is closed either way.
bool FetchRows(odbc::Statement& st, std::u16string_view sql, int columns,
               const std::function<bool(const Row& row)>& each, odbc::Diagnostic& diag);
// The first row only: `found` says whether there was one (the cells stay null if not).
bool QueryRow(odbc::Statement& st, std::u16string_view sql, int columns, Row& row, bool& found,
              odbc::Diagnostic& diag);

// A record's columns of kova_records, in the order RecordFromRow reads them after the id.
inline constexpr std::u16string_view kRecordColumns =
    u"time_ms, station, program, port, device_key, letter, action, vid, pid, manufacturer,"
    u" product, version, serial, serial_pool, led, volume, status_text, status_code, step,"
    u" command_outcome, opcode, sense_key, sense_asc, sense_ascq, duration_ms, detail, record_id,"
    u" serial_hex";
inline constexpr int kRecordColumnCount = 28;
// A record from a row of "id, " + kRecordColumns; `id` gets the row's id.
DriveRecord RecordFromRow(const Row& cells, int64_t& id);

// Autocommit off for its lifetime; rolled back unless committed. Switching autocommit back
// on would commit, so the rollback comes first.
class Transaction {
  public:
    explicit Transaction(odbc::Connection& connection) : Conn(connection) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Begin(odbc::Diagnostic& diag);
    bool Commit(odbc::Diagnostic& diag);

  private:
    odbc::Connection& Conn;
    bool Open = false;
};

// pg_advisory_xact_lock keys: "KOVA" and what the lock guards. Held to the end of the
// transaction, so a station that dies mid-way lets go with its connection.
inline constexpr std::u16string_view kLockSchema = u"SELECT pg_advisory_xact_lock(1263489601, 1)";
inline constexpr std::u16string_view kLockPools = u"SELECT pg_advisory_xact_lock(1263489601, 2)";

// The schema's functions that reserve and give back in one call (line_reserve.cpp).
extern const std::u16string_view kReserveFunction;
extern const std::u16string_view kGiveBackFunction;
// The schema version that has them.
inline constexpr int kOneCallVersion = 6;

// A number inside a reservation r of pool p, numbers given as v.n.
inline constexpr std::u16string_view kInBlock =
    u"((p.direction = 1 AND v.n >= r.first_number AND v.n < r.first_number + r.count)"
    u" OR (p.direction = -1 AND v.n <= r.first_number AND v.n > r.first_number - r.count))";

}  // namespace kova::line::db
