#include "line/line_database.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/utf.h"

namespace kova::line {

namespace {

using Kind = enum DbError::Kind;

// pg_advisory_xact_lock keys: "KOVA" and what the lock guards. Held to the end of the
// transaction, so a station that dies mid-way lets go with its connection.
constexpr std::u16string_view kLockSchema = u"SELECT pg_advisory_xact_lock(1263489601, 1)";
constexpr std::u16string_view kLockPools = u"SELECT pg_advisory_xact_lock(1263489601, 2)";

struct Migration {
    int Version;
    std::vector<std::u16string_view> Statements;
};

// The schema, one step per version, in order. A step never changes once released: a new
// version adds a step.
const std::vector<Migration>& Migrations() {
    static const std::vector<Migration> steps = {
        {1,
         {
             // Numbers are unsigned 64-bit: numeric(20,0) holds them all, and next_number
             // one past either end of the range (2^64 or -1) once a pool is used up.
             u"CREATE TABLE kova_pools ("
             u" id bigserial PRIMARY KEY,"
             u" name text NOT NULL UNIQUE,"
             u" prefix text NOT NULL,"
             u" direction smallint NOT NULL CHECK (direction IN (1, -1)),"
             u" first_number numeric(20,0) NOT NULL"
             u"  CHECK (first_number BETWEEN 0 AND 18446744073709551615),"
             u" last_number numeric(20,0) NOT NULL"
             u"  CHECK (last_number BETWEEN 0 AND 18446744073709551615),"
             u" next_number numeric(20,0) NOT NULL,"
             // The start of the latest block: lets one UPDATE return the block it took.
             u" block_first numeric(20,0),"
             u" created_utc timestamptz NOT NULL DEFAULT now(),"
             // The last guard against a number outside the range, whatever the client does.
             u" CHECK ((direction = 1 AND first_number <= last_number"
             u"         AND next_number BETWEEN first_number AND last_number + 1)"
             u"     OR (direction = -1 AND first_number >= last_number"
             u"         AND next_number BETWEEN last_number - 1 AND first_number)))",
             u"CREATE TABLE kova_reservations ("
             u" id bigserial PRIMARY KEY,"
             u" pool_id bigint NOT NULL REFERENCES kova_pools (id) ON DELETE CASCADE,"
             u" station text NOT NULL,"
             u" first_number numeric(20,0) NOT NULL,"
             u" count numeric(20,0) NOT NULL CHECK (count > 0),"
             u" reserved_utc timestamptz NOT NULL DEFAULT now())",
             u"CREATE INDEX kova_reservations_pool"
             u" ON kova_reservations (pool_id, station, first_number)",
             // One serial text once on the whole line, whichever pool or Auto draw it came
             // from. pool_id is no foreign key: a deleted pool's serials stay claimed.
             u"CREATE TABLE kova_serials ("
             u" serial text PRIMARY KEY,"
             u" pool_id bigint,"
             u" pool text NOT NULL,"
             u" number numeric(20,0),"
             u" station text NOT NULL,"
             u" claimed_utc timestamptz NOT NULL DEFAULT now())",
             u"CREATE TABLE kova_records ("
             u" id bigserial PRIMARY KEY,"
             u" time_ms bigint NOT NULL,"
             u" time_utc timestamptz GENERATED ALWAYS AS (to_timestamp(time_ms / 1000.0)) STORED,"
             u" station text NOT NULL,"
             u" program text NOT NULL,"
             u" port text NOT NULL,"
             u" device_key bigint NOT NULL,"
             u" letter text NOT NULL,"
             u" action text NOT NULL,"
             u" vid text NOT NULL,"
             u" pid text NOT NULL,"
             u" manufacturer text NOT NULL,"
             u" product text NOT NULL,"
             u" version text NOT NULL,"
             u" serial text NOT NULL,"
             u" serial_pool text NOT NULL,"
             u" led text NOT NULL,"
             u" volume text NOT NULL,"
             u" status_text text NOT NULL,"
             u" status_code text NOT NULL,"
             u" step text NOT NULL,"
             u" command_outcome text NOT NULL,"
             u" opcode integer NOT NULL,"
             u" sense_key integer NOT NULL,"
             u" sense_asc integer NOT NULL,"
             u" sense_ascq integer NOT NULL,"
             u" duration_ms bigint NOT NULL)",
             u"CREATE INDEX kova_records_time ON kova_records (time_ms, id)",
         }},
        {2,
         {
             // Exports of one station, and the check of claimed numbers against reservations.
             u"CREATE INDEX kova_records_station_time ON kova_records (station, time_ms, id)",
             u"CREATE INDEX kova_serials_pool_number ON kova_serials (pool_id, number)",
         }},
        {3,
         {
             // The record's own identity: a station that stores a record twice (a retry
             // after a lost reply, a replay of its CSV) leaves one row. Rows from before
             // have none (NULL), which the unique index lets be.
             u"ALTER TABLE kova_records ADD COLUMN detail text NOT NULL DEFAULT ''",
             u"ALTER TABLE kova_records ADD COLUMN record_id text",
             u"CREATE UNIQUE INDEX kova_records_record_id ON kova_records (record_id)",
         }},
        // Numbers given back.
        {4,
         {
             // A station's clean close gives back what it reserved and never wrote; a
             // reservation takes these first. low/high rather than first/count: a range is
             // cut from its start in either direction.
             u"CREATE TABLE kova_returns ("
             u" id bigserial PRIMARY KEY,"
             u" pool_id bigint NOT NULL REFERENCES kova_pools (id) ON DELETE CASCADE,"
             u" station text NOT NULL,"
             u" low_number numeric(20,0) NOT NULL,"
             u" high_number numeric(20,0) NOT NULL,"
             u" returned_utc timestamptz NOT NULL DEFAULT now(),"
             u" CHECK (low_number <= high_number))",
             u"CREATE INDEX kova_returns_pool ON kova_returns (pool_id, low_number)",
             // The fair share near a pool's end counts the stations that reserved lately.
             u"CREATE INDEX kova_reservations_pool_time"
             u" ON kova_reservations (pool_id, reserved_utc)",
         }},
    };
    return steps;
}

constexpr std::u16string_view kRecordColumns =
    u"time_ms, station, program, port, device_key, letter, action, vid, pid, manufacturer,"
    u" product, version, serial, serial_pool, led, volume, status_text, status_code, step,"
    u" command_outcome, opcode, sense_key, sense_asc, sense_ascq, duration_ms, detail, record_id";

std::string Quote(std::u16string_view text) {
    return "\"" + EscapeControlChars(Utf16ToUtf8(text)) + "\"";
}

std::string Hex(uint64_t value) {
    char digits[17] = {};
    const auto end = std::to_chars(digits, digits + 16, value, 16).ptr;
    std::string out(digits, end);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return out;
}

std::optional<uint64_t> ParseU64(const std::optional<std::u16string>& text) {
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    for (char16_t c : *text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        const uint64_t digit = c - u'0';
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<int64_t> ParseI64(const std::optional<std::u16string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const bool negative = (*text)[0] == u'-';
    const auto magnitude =
        ParseU64(negative ? std::optional<std::u16string>(text->substr(1)) : text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

bool HasNul(std::u16string_view text) {
    return text.find(u'\0') != std::u16string_view::npos;
}

// PostgreSQL's text cannot hold U+0000: a record keeps its row with U+FFFD in its place.
std::u16string Storable(std::u16string_view text) {
    std::u16string out(text);
    std::replace(out.begin(), out.end(), u'\0', u'\uFFFD');
    return out;
}

bool CheckName(std::u16string_view name, const char* what, DbError& error) {
    if (name.empty() || name.size() > LineDatabase::kMaxName || HasNul(name)) {
        error = {Kind::Invalid, std::string(what) + " must be 1 to " +
                                    std::to_string(LineDatabase::kMaxName) +
                                    " characters without NUL: " + Quote(name)};
        return false;
    }
    return true;
}

// libpq says why a connection failed only in words (psqlODBC reports 08001 for all): a
// server that is down or busy is worth retrying, anything else (no such data source, user
// or database, a refused login) is not.
Kind ClassifyConnectFailure(const odbc::Diagnostic& diag) {
    if (diag.NoAnswer()) return Kind::Lost;
    if (diag.State.rfind("IM", 0) == 0 || diag.State.rfind("28", 0) == 0 || diag.State == "3D000") {
        return Kind::Refused;
    }
    static constexpr std::string_view kTransient[] = {
        "Connection refused",    "timeout",          "timed out",     "starting up",
        "shutting down",         "No route",         "unreachable",   "Connection reset",
        "closed the connection", "too many clients", "recovery mode", "Connection timed"};
    for (std::string_view marker : kTransient) {
        if (diag.Message.find(marker) != std::string::npos) return Kind::Lost;
    }
    if (diag.State == "57P03" || diag.State == "53300") return Kind::Lost;
    return Kind::Refused;
}

// Autocommit off for its lifetime; rolled back unless committed. Switching autocommit back
// on would commit, so the rollback comes first.
class Transaction {
  public:
    explicit Transaction(odbc::Connection& connection) : Conn(connection) {}
    ~Transaction() {
        if (!Open) return;
        odbc::Diagnostic ignored;
        Conn.Rollback(ignored);
        Conn.SetAutoCommit(true, ignored);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Begin(odbc::Diagnostic& diag) {
        Open = Conn.SetAutoCommit(false, diag);
        return Open;
    }
    bool Commit(odbc::Diagnostic& diag) {
        if (!Conn.Commit(diag)) return false;
        Open = false;
        odbc::Diagnostic ignored;
        Conn.SetAutoCommit(true, ignored);
        return true;
    }

  private:
    odbc::Connection& Conn;
    bool Open = false;
};

// Runs a query and reads the first row's columns; `found` says whether there was a row.
bool QueryRow(odbc::Statement& st, std::u16string_view sql, int columns,
              std::vector<std::optional<std::u16string>>& row, bool& found,
              odbc::Diagnostic& diag) {
    row.assign(static_cast<size_t>(columns), std::nullopt);
    found = false;
    if (!st.Execute(sql, diag) || !st.Fetch(found, diag)) return false;
    for (int c = 1; found && c <= columns; ++c) {
        if (!st.Get(c, row[static_cast<size_t>(c - 1)], diag)) return false;
    }
    st.CloseCursor();
    return true;
}

constexpr int kPoolColumnCount = 10;
constexpr std::u16string_view kPoolColumns =
    u"SELECT name, prefix, direction, first_number, next_number, last_number,"
    u" CASE WHEN direction = 1 THEN CASE WHEN next_number > last_number THEN 1 ELSE 0 END"
    u" ELSE CASE WHEN next_number < last_number THEN 1 ELSE 0 END END, id,"
    u" (SELECT coalesce(sum(r.high_number - r.low_number + 1), 0) FROM kova_returns r"
    u"  WHERE r.pool_id = kova_pools.id),"
    u" (SELECT CASE WHEN kova_pools.direction = 1 THEN min(r.low_number)"
    u"  ELSE max(r.high_number) END FROM kova_returns r WHERE r.pool_id = kova_pools.id)"
    u" FROM kova_pools";

std::optional<PoolInfo> PoolFromRow(const std::vector<std::optional<std::u16string>>& row) {
    PoolInfo pool;
    pool.Name = row[0].value_or(u"");
    pool.Prefix = row[1].value_or(u"");
    const auto direction = ParseI64(row[2]);
    const auto first = ParseU64(row[3]);
    const auto last = ParseU64(row[5]);
    const auto id = ParseI64(row[7]);
    if (!direction || !first || !last || !id) return std::nullopt;
    pool.Id = *id;
    pool.Direction = *direction < 0 ? -1 : 1;
    pool.First = *first;
    pool.Last = *last;
    pool.NewUsedUp = row[6].value_or(u"0") == u"1";
    pool.NextNew = pool.NewUsedUp ? pool.Last : ParseU64(row[4]).value_or(pool.Last);
    // At most 2^64 - 1 numbers fit in reservations (a block counts in 64 bits).
    pool.Returned = ParseU64(row[8]).value_or(UINT64_MAX);
    const auto firstReturned = ParseU64(row[9]);
    pool.UsedUp = pool.NewUsedUp && pool.Returned == 0;
    pool.Next = firstReturned ? *firstReturned : pool.NextNew;
    return pool;
}

// A range of numbers whatever the direction: low <= high.
struct Span {
    uint64_t Low = 0;
    uint64_t High = 0;
};

// The block of a span, in the pool's direction.
Block BlockOf(const Span& span, int direction) {
    return {direction > 0 ? span.Low : span.High, span.High - span.Low + 1};
}

// SQL for a reservation r's lowest and highest number, in a pool of the given direction.
std::u16string ReservationLow(int direction) {
    return direction > 0 ? u"r.first_number" : u"(r.first_number - r.count + 1)";
}
std::u16string ReservationHigh(int direction) {
    return direction > 0 ? u"(r.first_number + r.count - 1)" : u"r.first_number";
}

// A number inside a reservation r of pool p, numbers given as v.n.
constexpr std::u16string_view kInBlock =
    u"((p.direction = 1 AND v.n >= r.first_number AND v.n < r.first_number + r.count)"
    u" OR (p.direction = -1 AND v.n <= r.first_number AND v.n > r.first_number - r.count))";

}  // namespace

std::unique_ptr<LineDatabase> LineDatabase::Open(const std::u16string& connection, DbError& error,
                                                 int schemaVersion,
                                                 std::chrono::milliseconds answerWithin) {
    error = {};
    const std::u16string refusedKey = odbc::RefusedAttribute(connection);
    if (!refusedKey.empty()) {
        error = {Kind::Refused,
                 "the connection string's " + Quote(refusedKey) +
                     " is not taken; KOVA keeps no password: put it in the ODBC data source or "
                     "in the PostgreSQL password file (pgpass) instead"};
        return nullptr;
    }
    if (schemaVersion < 1 || schemaVersion > kSchemaVersion) {
        error = {Kind::Invalid, "no schema version " + std::to_string(schemaVersion)};
        return nullptr;
    }
    std::unique_ptr<LineDatabase> db(new LineDatabase);
    odbc::Diagnostic diag;
    db->Connection.SetAnswerLimit(answerWithin);
    // TCP keepalive finds a connection whose network was cut without a reset, idle or
    // abandoned in a call.
    std::u16string withKeepalive = connection;
    if (!withKeepalive.empty() && withKeepalive.back() != u';') withKeepalive += u';';
    withKeepalive += u"KeepaliveTime=10;KeepaliveInterval=5;";
    const auto seconds = static_cast<int>((answerWithin.count() + 999) / 1000);
    if (!db->Connection.Connect(withKeepalive, diag, std::max(seconds, 1))) {
        error = {ClassifyConnectFailure(diag),
                 "cannot connect to the line database: " + odbc::ScrubPasswords(diag.Message),
                 diag.NoAnswer()};
        return nullptr;
    }
    // The server ends a slow statement and a lock wait before the client gives up, so a
    // held lock fails the call but keeps the connection. Every transaction here is written
    // for READ COMMITTED (a statement sees what committed before it began: the schema a
    // station made while this one waited for the schema lock, the pool row another station
    // moved), so it is set rather than taken from the server's or the role's default.
    odbc::Statement st(db->Connection);
    st.Int64(answerWithin.count() * 4 / 5).Int64(answerWithin.count() * 3 / 5);
    if (!st.Execute(u"SELECT set_config('statement_timeout', CAST(? AS text), false),"
                    u" set_config('lock_timeout', CAST(? AS text), false),"
                    u" set_config('default_transaction_isolation', 'read committed', false)",
                    diag)) {
        db->Fail(diag, error, "cannot set the time limits");
        return nullptr;
    }
    st.CloseCursor();
    if (!db->Migrate(schemaVersion, error)) return nullptr;
    db->Schema = schemaVersion;
    return db;
}

LineDatabase::~LineDatabase() = default;

void LineDatabase::Cancel() {
    Connection.Cancel();
}

void LineDatabase::CancelAt(std::chrono::steady_clock::time_point when) {
    Connection.CancelAt(when);
}

bool LineDatabase::Fail(const odbc::Diagnostic& diag, DbError& error, const char* what) {
    std::string message = std::string(what) + ": " + diag.Message;
    if (diag.ConnectionLost() || Connection.IsDead()) {
        Lost = true;
        error = {Kind::Lost, "the connection to the line database was lost (" + message + ")",
                 diag.NoAnswer()};
    } else if (diag.State == "23505") {
        error = {Kind::Duplicate, message};
    } else if (diag.State.rfind("22", 0) == 0 || diag.State.rfind("23", 0) == 0) {
        error = {Kind::Invalid, message};
    } else {
        error = {Kind::Other, message};
    }
    return false;
}

bool LineDatabase::Usable(DbError& error) {
    if (Lost) {
        error = {Kind::Lost, "the connection to the line database was lost; open it again",
                 Connection.Spent()};
        return false;
    }
    error = {};
    return true;
}

bool LineDatabase::Migrate(int schemaVersion, DbError& error) {
    odbc::Diagnostic diag;
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return Fail(diag, error, "cannot start the schema update");
    odbc::Statement st(Connection);
    // Stations starting together queue here; the first creates, the others find it done.
    if (!st.Execute(kLockSchema, diag)) return Fail(diag, error, "cannot lock the schema");
    if (!st.Execute(u"CREATE TABLE IF NOT EXISTS kova_schema_version ("
                    u" version integer PRIMARY KEY,"
                    u" applied_utc timestamptz NOT NULL DEFAULT now())",
                    diag)) {
        return Fail(diag, error, "cannot create the schema version table");
    }
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    if (!QueryRow(st, u"SELECT coalesce(max(version), 0) FROM kova_schema_version", 1, row, found,
                  diag)) {
        return Fail(diag, error, "cannot read the schema version");
    }
    const int current = static_cast<int>(ParseI64(row[0]).value_or(0));
    if (current > kSchemaVersion) {
        error = {Kind::Refused, "the line database's schema is version " + std::to_string(current) +
                                    ", newer than this program's " +
                                    std::to_string(kSchemaVersion) + ": update KOVA"};
        return false;
    }
    for (const Migration& step : Migrations()) {
        if (step.Version <= current || step.Version > schemaVersion) continue;
        for (std::u16string_view sql : step.Statements) {
            if (!st.Execute(sql, diag)) {
                return Fail(diag, error,
                            ("cannot upgrade the schema to version " + std::to_string(step.Version))
                                .c_str());
            }
        }
        st.Int64(step.Version);
        if (!st.Execute(u"INSERT INTO kova_schema_version (version) VALUES (?)", diag)) {
            return Fail(diag, error, "cannot record the schema version");
        }
    }
    if (!tx.Commit(diag)) return Fail(diag, error, "cannot commit the schema update");
    return true;
}

std::optional<int> LineDatabase::SchemaVersion(DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    if (!QueryRow(st, u"SELECT coalesce(max(version), 0) FROM kova_schema_version", 1, row, found,
                  diag)) {
        Fail(diag, error, "cannot read the schema version");
        return std::nullopt;
    }
    return static_cast<int>(ParseI64(row[0]).value_or(0));
}

bool LineDatabase::CreatePool(const std::u16string& name, const std::u16string& prefix,
                              int direction, uint64_t first, uint64_t last, DbError& error) {
    if (!Usable(error)) return false;
    if (!CheckName(name, "a pool name", error)) return false;
    if (prefix.size() > kMaxPrefix || HasNul(prefix)) {
        error = {Kind::Invalid, "a prefix must be at most " + std::to_string(kMaxPrefix) +
                                    " characters without NUL: " + Quote(prefix)};
        return false;
    }
    if (direction != 1 && direction != -1) {
        error = {Kind::Invalid, "a pool counts up (+1) or down (-1)"};
        return false;
    }
    if ((direction == 1 && first > last) || (direction == -1 && first < last)) {
        error = {Kind::Invalid, direction == 1
                                    ? "an ascending pool's first number is at most its last"
                                    : "a descending pool's first number is at least its last"};
        return false;
    }
    const uint64_t low = std::min(first, last);
    const uint64_t high = std::max(first, last);
    odbc::Diagnostic diag;
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return Fail(diag, error, "cannot create the pool");
    odbc::Statement st(Connection);
    // The overlap check and the insert hold the pools lock, so two engineers creating
    // overlapping pools at once cannot both pass; reservations do not wait for it.
    if (!st.Execute(kLockPools, diag)) return Fail(diag, error, "cannot lock the pools");
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Text(name);
    if (!QueryRow(st, u"SELECT name FROM kova_pools WHERE name = ?", 1, row, found, diag)) {
        return Fail(diag, error, "cannot read the pools");
    }
    if (found) {
        error = {Kind::Duplicate, "a pool named " + Quote(name) + " exists already"};
        return false;
    }
    st.Text(prefix).UInt64(high).UInt64(low);
    if (!QueryRow(st,
                  u"SELECT name, first_number, last_number FROM kova_pools WHERE prefix = ?"
                  u" AND LEAST(first_number, last_number) <= CAST(? AS numeric)"
                  u" AND GREATEST(first_number, last_number) >= CAST(? AS numeric)"
                  u" ORDER BY name LIMIT 1",
                  3, row, found, diag)) {
        return Fail(diag, error, "cannot read the pools");
    }
    if (found) {
        error = {Kind::Duplicate, "the range overlaps pool " + Quote(row[0].value_or(u"")) + " (" +
                                      Hex(ParseU64(row[1]).value_or(0)) + " to " +
                                      Hex(ParseU64(row[2]).value_or(0)) +
                                      ") with the same prefix " + Quote(prefix)};
        return false;
    }
    st.Text(name).Text(prefix).Int64(direction).UInt64(first).UInt64(last).UInt64(first);
    if (!st.Execute(u"INSERT INTO kova_pools"
                    u" (name, prefix, direction, first_number, last_number, next_number)"
                    u" VALUES (?, ?, ?, CAST(? AS numeric), CAST(? AS numeric),"
                    u" CAST(? AS numeric))",
                    diag)) {
        return Fail(diag, error, "cannot create the pool");
    }
    if (!tx.Commit(diag)) return Fail(diag, error, "cannot create the pool");
    return true;
}

std::optional<PoolInfo> LineDatabase::GetPool(const std::u16string& name, DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Text(name);
    if (!QueryRow(st, std::u16string(kPoolColumns) + u" WHERE name = ?", kPoolColumnCount, row,
                  found, diag)) {
        Fail(diag, error, "cannot read the pool");
        return std::nullopt;
    }
    if (!found) {
        error = {Kind::PoolMissing, "no pool named " + Quote(name)};
        return std::nullopt;
    }
    auto pool = PoolFromRow(row);
    if (!pool) error = {Kind::Other, "the pool " + Quote(name) + " has a malformed row"};
    return pool;
}

std::optional<std::vector<PoolInfo>> LineDatabase::ListPools(DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    if (!st.Execute(std::u16string(kPoolColumns) + u" ORDER BY name", diag)) {
        Fail(diag, error, "cannot list the pools");
        return std::nullopt;
    }
    std::vector<PoolInfo> pools;
    for (;;) {
        bool found = false;
        if (!st.Fetch(found, diag)) {
            Fail(diag, error, "cannot list the pools");
            return std::nullopt;
        }
        if (!found) break;
        std::vector<std::optional<std::u16string>> row(kPoolColumnCount);
        for (int c = 1; c <= kPoolColumnCount; ++c) {
            if (!st.Get(c, row[static_cast<size_t>(c - 1)], diag)) {
                Fail(diag, error, "cannot list the pools");
                return std::nullopt;
            }
        }
        if (auto pool = PoolFromRow(row)) pools.push_back(std::move(*pool));
    }
    return pools;
}

bool LineDatabase::DeletePool(const std::u16string& name, DbError& error) {
    if (!Usable(error)) return false;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    st.Text(name);
    if (!st.Execute(u"DELETE FROM kova_pools WHERE name = ?", diag)) {
        return Fail(diag, error, "cannot delete the pool");
    }
    if (st.RowCount() <= 0) {
        error = {Kind::PoolMissing, "no pool named " + Quote(name)};
        return false;
    }
    return true;
}

std::optional<Block> LineDatabase::Reserve(const std::u16string& pool,
                                           const std::u16string& station, uint64_t count,
                                           DbError& error, bool fairShare) {
    if (!Usable(error)) return std::nullopt;
    if (!CheckName(station, "a station name", error)) return std::nullopt;
    if (count == 0) {
        error = {Kind::Invalid, "a reservation takes at least one number"};
        return std::nullopt;
    }
    odbc::Diagnostic diag;
    const auto failed = [&](const char* what) {
        Fail(diag, error, what);
        return std::nullopt;
    };
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return failed("cannot reserve numbers");
    odbc::Statement st(Connection);
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    // The pool row's lock orders every reservation and give-back of the pool.
    st.Text(pool);
    if (!QueryRow(st,
                  u"SELECT id, direction, next_number,"
                  u" CASE WHEN direction = 1 THEN GREATEST(last_number - next_number + 1, 0)"
                  u" ELSE GREATEST(next_number - last_number + 1, 0) END"
                  u" FROM kova_pools WHERE name = ? FOR UPDATE",
                  4, row, found, diag)) {
        return failed("cannot reserve numbers");
    }
    if (!found) {
        error = {Kind::PoolMissing, "no pool named " + Quote(pool)};
        return std::nullopt;
    }
    const int64_t poolId = ParseI64(row[0]).value_or(-1);
    const int direction = ParseI64(row[1]).value_or(1) < 0 ? -1 : 1;
    const std::optional<uint64_t> nextNew = ParseU64(row[2]);
    // Only an untouched range of all 2^64 numbers does not fit.
    const uint64_t newLeft = ParseU64(row[3]).value_or(UINT64_MAX);
    const std::u16string newLeftText = row[3].value_or(u"0");

    // What this reservation may take (in numeric: what is left may be 2^64), and the first
    // given-back range, the earliest in the pool's direction.
    const std::u16string shareSql =
        fairShare ? u"ceil((CAST(? AS numeric) + t.returned) / (GREATEST(t.others, 1) + 1))"
                  : u"CAST(? AS numeric) + t.returned";
    st.UInt64(count).Text(newLeftText).Int64(poolId).Int64(poolId).Text(station).Int64(poolId);
    if (!QueryRow(st,
                  u"SELECT LEAST(CAST(? AS numeric), " + shareSql +
                      u"), f.id, f.low_number, f.high_number FROM"
                      u" (SELECT (SELECT coalesce(sum(high_number - low_number + 1), 0)"
                      u"   FROM kova_returns WHERE pool_id = ?) AS returned,"
                      u"  (SELECT count(DISTINCT station) FROM kova_reservations"
                      u"   WHERE pool_id = ? AND station <> ?"
                      u"   AND reserved_utc > now() - interval '1 hour') AS others) t"
                      u" LEFT JOIN LATERAL (SELECT id, low_number, high_number FROM kova_returns"
                      u"  WHERE pool_id = ? ORDER BY " +
                      (direction > 0 ? u"low_number" : u"high_number DESC") +
                      u" LIMIT 1) f ON true",
                  4, row, found, diag)) {
        return failed("cannot reserve numbers");
    }
    const uint64_t allowed = ParseU64(row[0]).value_or(0);
    if (allowed == 0) {
        error = {Kind::PoolFull, "the pool " + Quote(pool) + " has no number left"};
        return std::nullopt;
    }
    Block block;
    block.PoolId = poolId;
    if (row[1]) {
        const int64_t returnId = ParseI64(row[1]).value_or(-1);
        const auto low = ParseU64(row[2]);
        const auto high = ParseU64(row[3]);
        if (!low || !high || *low > *high) {
            error = {Kind::Other, "a given-back range of pool " + Quote(pool) + " is malformed"};
            return std::nullopt;
        }
        const uint64_t size = *high - *low + 1;  // a range never holds all 2^64 numbers
        block.Count = std::min(allowed, size);
        block.Capped = block.Count < count && block.Count == allowed;
        block.First = direction > 0 ? *low : *high;
        if (block.Count == size) {
            st.Int64(returnId);
            if (!st.Execute(u"DELETE FROM kova_returns WHERE id = ?", diag)) {
                return failed("cannot reserve numbers");
            }
        } else {
            st.UInt64(direction > 0 ? *low + block.Count : *high - block.Count).Int64(returnId);
            if (!st.Execute(direction > 0
                                ? u"UPDATE kova_returns SET low_number = CAST(? AS numeric)"
                                  u" WHERE id = ?"
                                : u"UPDATE kova_returns SET high_number = CAST(? AS numeric)"
                                  u" WHERE id = ?",
                            diag)) {
                return failed("cannot reserve numbers");
            }
        }
    } else {
        if (!nextNew) {
            error = {Kind::Other, "the pool " + Quote(pool) + " has a malformed row"};
            return std::nullopt;
        }
        block.First = *nextNew;
        block.Count = std::min(allowed, newLeft);
        block.Capped = block.Count < count;
        st.Int64(direction).UInt64(block.Count).Int64(poolId);
        if (!st.Execute(u"UPDATE kova_pools SET block_first = next_number,"
                        u" next_number = next_number + ? * CAST(? AS numeric) WHERE id = ?",
                        diag)) {
            return failed("cannot reserve numbers");
        }
    }
    st.Int64(poolId).Text(station).UInt64(block.First).UInt64(block.Count);
    if (!st.Execute(u"INSERT INTO kova_reservations (pool_id, station, first_number, count)"
                    u" VALUES (?, ?, CAST(? AS numeric), CAST(? AS numeric))",
                    diag)) {
        return failed("cannot reserve numbers");
    }
    if (!tx.Commit(diag)) return failed("cannot reserve numbers");
    return block;
}

bool LineDatabase::GiveBack(const std::u16string& pool, const std::u16string& station,
                            const Block& range, DbError& error) {
    if (!Usable(error)) return false;
    if (!CheckName(station, "a station name", error)) return false;
    if (range.Count == 0) {
        error = {Kind::Invalid, "nothing to give back"};
        return false;
    }
    odbc::Diagnostic diag;
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return Fail(diag, error, "cannot give numbers back");
    odbc::Statement st(Connection);
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Text(pool);
    if (!QueryRow(st, u"SELECT id, direction FROM kova_pools WHERE name = ? FOR UPDATE", 2, row,
                  found, diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    if (!found) {
        error = {Kind::PoolMissing, "no pool named " + Quote(pool)};
        return false;
    }
    const int64_t poolId = ParseI64(row[0]).value_or(-1);
    const int direction = ParseI64(row[1]).value_or(1) < 0 ? -1 : 1;
    const uint64_t extent = range.Count - 1;
    if (direction > 0 ? extent > UINT64_MAX - range.First : extent > range.First) {
        error = {Kind::Invalid, "the range runs past the 64-bit numbers"};
        return false;
    }
    const Span span = direction > 0 ? Span{range.First, range.First + extent}
                                    : Span{range.First - extent, range.First};

    // This station's reservations that the range touches.
    struct Held {
        int64_t Id;
        Span Numbers;
    };
    std::vector<Held> held;
    st.Int64(poolId).Text(station).UInt64(span.High).UInt64(span.Low);
    if (!st.Execute(u"SELECT r.id, " + ReservationLow(direction) + u", " +
                        ReservationHigh(direction) +
                        u" FROM kova_reservations r WHERE r.pool_id = ? AND r.station = ? AND " +
                        ReservationLow(direction) + u" <= CAST(? AS numeric) AND " +
                        ReservationHigh(direction) + u" >= CAST(? AS numeric)",
                    diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    uint64_t covered = 0;
    for (;;) {
        if (!st.Fetch(found, diag)) return Fail(diag, error, "cannot give numbers back");
        if (!found) break;
        std::vector<std::optional<std::u16string>> cells(3);
        for (int c = 1; c <= 3; ++c) {
            if (!st.Get(c, cells[static_cast<size_t>(c - 1)], diag)) {
                return Fail(diag, error, "cannot give numbers back");
            }
        }
        const auto id = ParseI64(cells[0]);
        const auto low = ParseU64(cells[1]);
        const auto high = ParseU64(cells[2]);
        if (!id || !low || !high) continue;
        held.push_back({*id, {*low, *high}});
        // Reservations of one pool never overlap, so the overlaps add up to the range.
        covered += std::min(*high, span.High) - std::max(*low, span.Low) + 1;
    }
    st.CloseCursor();
    if (covered != range.Count) {
        error = {Kind::Invalid, "the numbers " + Hex(range.First) + " and the " +
                                    std::to_string(extent) + " after it are not all in station " +
                                    Quote(station) + "'s reservations of pool " + Quote(pool)};
        return false;
    }
    for (const Held& h : held) {
        // What stays reserved: the parts below and above the range.
        std::vector<Block> keep;
        if (h.Numbers.Low < span.Low)
            keep.push_back(BlockOf({h.Numbers.Low, span.Low - 1}, direction));
        if (h.Numbers.High > span.High) {
            keep.push_back(BlockOf({span.High + 1, h.Numbers.High}, direction));
        }
        bool ok;
        if (keep.empty()) {
            st.Int64(h.Id);
            ok = st.Execute(u"DELETE FROM kova_reservations WHERE id = ?", diag);
        } else {
            st.UInt64(keep[0].First).UInt64(keep[0].Count).Int64(h.Id);
            ok = st.Execute(
                u"UPDATE kova_reservations SET first_number = CAST(? AS numeric),"
                u" count = CAST(? AS numeric) WHERE id = ?",
                diag);
        }
        if (ok && keep.size() > 1) {
            // Keeps the reservation's time: `pool use` still shows when it was made.
            st.UInt64(keep[1].First).UInt64(keep[1].Count).Int64(h.Id);
            ok = st.Execute(
                u"INSERT INTO kova_reservations"
                u" (pool_id, station, first_number, count, reserved_utc)"
                u" SELECT pool_id, station, CAST(? AS numeric), CAST(? AS numeric),"
                u" reserved_utc FROM kova_reservations WHERE id = ?",
                diag);
        }
        if (!ok) return Fail(diag, error, "cannot give numbers back");
    }
    // The serials claimed ahead there go with them: never written, free to issue again.
    st.Int64(poolId).Text(station).UInt64(span.Low).UInt64(span.High);
    if (!st.Execute(u"DELETE FROM kova_serials WHERE pool_id = ? AND station = ?"
                    u" AND number BETWEEN CAST(? AS numeric) AND CAST(? AS numeric)",
                    diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    st.Int64(poolId).Text(station).UInt64(span.Low).UInt64(span.High);
    if (!st.Execute(u"INSERT INTO kova_returns (pool_id, station, low_number, high_number)"
                    u" VALUES (?, ?, CAST(? AS numeric), CAST(? AS numeric))",
                    diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    if (!tx.Commit(diag)) return Fail(diag, error, "cannot give numbers back");
    return true;
}

bool LineDatabase::ClaimSerial(const std::u16string& serial, const std::u16string& pool,
                               const std::u16string& station, DbError& error,
                               std::optional<uint64_t> number) {
    if (!Usable(error)) return false;
    if (serial.empty() || HasNul(serial)) {
        error = {Kind::Invalid, "a serial number is not empty and has no NUL: " + Quote(serial)};
        return false;
    }
    if (!CheckName(station, "a station name", error)) return false;
    if (number && pool.empty()) {
        error = {Kind::Invalid, "a pool number needs its pool"};
        return false;
    }
    if (!pool.empty() && !CheckName(pool, "a pool name", error)) return false;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    bool ok;
    if (pool.empty()) {
        st.Text(serial).Text(station);
        ok = st.Execute(
            u"INSERT INTO kova_serials (serial, pool_id, pool, number, station)"
            u" VALUES (?, NULL, '', NULL, ?)",
            diag);
    } else if (!number) {
        st.Text(serial).Text(station).Text(pool);
        ok = st.Execute(
            u"INSERT INTO kova_serials (serial, pool_id, pool, number, station)"
            u" SELECT ?, p.id, p.name, NULL, ? FROM kova_pools p WHERE p.name = ?",
            diag);
    } else {
        st.Text(serial).UInt64(*number).Text(station).Text(pool);
        ok = st.Execute(
            std::u16string(u"WITH v AS (SELECT CAST(? AS text) AS serial, CAST(? AS numeric) AS n,"
                           u" CAST(? AS text) AS station, CAST(? AS text) AS pool)"
                           u" INSERT INTO kova_serials (serial, pool_id, pool, number, station)"
                           u" SELECT v.serial, p.id, p.name, v.n, v.station"
                           u" FROM v JOIN kova_pools p ON p.name = v.pool"
                           u" WHERE EXISTS (SELECT 1 FROM kova_reservations r"
                           u"  WHERE r.pool_id = p.id AND r.station = v.station AND ") +
                std::u16string(kInBlock) + u")",
            diag);
    }
    if (!ok) {
        if (diag.State != "23505") return Fail(diag, error, "cannot claim the serial");
        // Say who has it: that is what the engineer looks for next.
        std::vector<std::optional<std::u16string>> row;
        bool found = false;
        st.Text(serial);
        std::string holder;
        if (QueryRow(st,
                     u"SELECT station, pool, to_char(claimed_utc AT TIME ZONE 'UTC',"
                     u" 'YYYY-MM-DD HH24:MI:SS') FROM kova_serials WHERE serial = ?",
                     3, row, found, diag) &&
            found) {
            holder = " (station " + Quote(row[0].value_or(u"")) +
                     (row[1].value_or(u"").empty() ? std::string()
                                                   : ", pool " + Quote(row[1].value_or(u""))) +
                     ", " + Utf16ToUtf8(row[2].value_or(u"")) + " UTC)";
        }
        error = {Kind::Duplicate, "the serial " + Quote(serial) + " was issued already" + holder};
        return false;
    }
    if (st.RowCount() > 0) return true;
    int64_t poolId = -1;
    if (!FindPool(pool, poolId, error)) return false;
    error = {Kind::Invalid, "the number " + Hex(number.value_or(0)) + " is in none of station " +
                                Quote(station) + "'s reservations of pool " + Quote(pool)};
    return false;
}

bool LineDatabase::FindPool(const std::u16string& pool, int64_t& id, DbError& error) {
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Text(pool);
    if (!QueryRow(st, u"SELECT id FROM kova_pools WHERE name = ?", 1, row, found, diag)) {
        return Fail(diag, error, "cannot read the pool");
    }
    if (!found) {
        error = {Kind::PoolMissing, "no pool named " + Quote(pool)};
        return false;
    }
    id = ParseI64(row[0]).value_or(-1);
    return true;
}

bool LineDatabase::ReleaseSerial(const std::u16string& serial, const std::u16string& station,
                                 DbError& error) {
    if (!Usable(error)) return false;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    st.Text(serial).Text(station);
    if (!st.Execute(u"DELETE FROM kova_serials WHERE serial = ? AND station = ?", diag)) {
        return Fail(diag, error, "cannot give back the serial");
    }
    if (st.RowCount() <= 0) {
        error = {Kind::Invalid, "station " + Quote(station) + " holds no serial " + Quote(serial) +
                                    " to give back"};
        return false;
    }
    return true;
}

std::optional<bool> LineDatabase::WithinReservation(const std::u16string& pool, uint64_t number,
                                                    DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    int64_t poolId = -1;
    if (!FindPool(pool, poolId, error)) return std::nullopt;
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.UInt64(number).Text(pool);
    if (!QueryRow(st,
                  std::u16string(u"SELECT 1 FROM (SELECT CAST(? AS numeric) AS n) v,"
                                 u" kova_pools p JOIN kova_reservations r ON r.pool_id = p.id"
                                 u" WHERE p.name = ? AND ") +
                      std::u16string(kInBlock) + u" LIMIT 1",
                  1, row, found, diag)) {
        Fail(diag, error, "cannot read the reservations");
        return std::nullopt;
    }
    return found;
}

std::optional<uint64_t> LineDatabase::CountClaimedOutsideReservations(const std::u16string& pool,
                                                                      DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Text(pool);
    if (!QueryRow(st,
                  std::u16string(u"SELECT count(*) FROM kova_pools p"
                                 u" JOIN (SELECT pool_id, number AS n FROM kova_serials) v"
                                 u" ON v.pool_id = p.id"
                                 u" WHERE p.name = ? AND v.n IS NOT NULL AND NOT EXISTS"
                                 u" (SELECT 1 FROM kova_reservations r"
                                 u" WHERE r.pool_id = p.id AND ") +
                      std::u16string(kInBlock) + u")",
                  1, row, found, diag)) {
        Fail(diag, error, "cannot check the claimed serials");
        return std::nullopt;
    }
    return ParseU64(row[0]).value_or(0);
}

bool LineDatabase::InsertRecord(const DriveRecord& r, DbError& error) {
    if (!Usable(error)) return false;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    st.Int64(r.TimeUtcMs)
        .Text(Storable(r.Station))
        .Text(Storable(r.Program))
        .Text(Storable(r.Port))
        .Int64(r.DeviceKey)
        .Text(Storable(r.Letter))
        .Text(Storable(r.Action))
        .Text(Storable(r.Vid))
        .Text(Storable(r.Pid))
        .Text(Storable(r.Manufacturer))
        .Text(Storable(r.Product))
        .Text(Storable(r.Version))
        .Text(Storable(r.Serial))
        .Text(Storable(r.SerialPool))
        .Text(Storable(r.Led))
        .Text(Storable(r.Volume))
        .Text(Storable(r.StatusText))
        .Text(Storable(r.StatusCode))
        .Text(Storable(r.Step))
        .Text(Storable(r.CommandOutcome))
        .Int64(r.Opcode)
        .Int64(r.SenseKey)
        .Int64(r.Asc)
        .Int64(r.Ascq)
        .Int64(r.DurationMs);
    std::u16string sql;
    if (Schema < 3) {
        // A connection kept at an older schema (tests of the upgrade): no identity yet.
        sql =
            u"INSERT INTO kova_records (" +
            std::u16string(kRecordColumns.substr(0, kRecordColumns.find(u", detail"))) +
            u") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    } else {
        // A record without an identity (older callers) is stored as such; one whose identity
        // the table holds already is stored once.
        st.Text(Storable(r.Detail)).Text(Storable(r.RecordId));
        sql =
            u"INSERT INTO kova_records (" + std::u16string(kRecordColumns) +
            u") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
            u" ?, NULLIF(?, '')) ON CONFLICT (record_id) DO NOTHING";
    }
    if (!st.Execute(sql, diag)) return Fail(diag, error, "cannot store the drive record");
    return true;
}

std::optional<std::vector<StationUse>> LineDatabase::PoolUse(const std::u16string& pool,
                                                             DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    int64_t poolId = -1;
    if (!FindPool(pool, poolId, error)) return std::nullopt;
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Int64(poolId).Int64(poolId);
    // Milliseconds since 1970 for the times: no time zone or format to agree on.
    if (!st.Execute(
            u"SELECT station, sum(reserved), sum(blocks), sum(claimed), min(first_ms),"
            u" max(last_ms) FROM ("
            u" SELECT station, sum(count) AS reserved, count(*) AS blocks, 0 AS claimed,"
            u"  CAST(floor(extract(epoch FROM min(reserved_utc)) * 1000) AS bigint) AS first_ms,"
            u"  CAST(floor(extract(epoch FROM max(reserved_utc)) * 1000) AS bigint) AS last_ms"
            u" FROM kova_reservations WHERE pool_id = ? GROUP BY station"
            u" UNION ALL"
            u" SELECT station, 0, 0, count(*), NULL, NULL FROM kova_serials WHERE pool_id = ?"
            u" GROUP BY station) u GROUP BY station ORDER BY station",
            diag)) {
        Fail(diag, error, "cannot read the pool's use");
        return std::nullopt;
    }
    std::vector<StationUse> use;
    for (;;) {
        if (!st.Fetch(found, diag)) {
            Fail(diag, error, "cannot read the pool's use");
            return std::nullopt;
        }
        if (!found) break;
        std::vector<std::optional<std::u16string>> cells(6);
        for (int c = 1; c <= 6; ++c) {
            if (!st.Get(c, cells[static_cast<size_t>(c - 1)], diag)) {
                Fail(diag, error, "cannot read the pool's use");
                return std::nullopt;
            }
        }
        StationUse s;
        s.Station = cells[0].value_or(u"");
        // A pool of all 2^64 numbers taken by one station would not fit: it shows the most.
        s.Reserved = ParseU64(cells[1]).value_or(UINT64_MAX);
        s.Reservations = ParseU64(cells[2]).value_or(0);
        s.Claimed = ParseU64(cells[3]).value_or(0);
        s.FirstReservationMs = ParseI64(cells[4]).value_or(0);
        s.LastReservationMs = ParseI64(cells[5]).value_or(0);
        use.push_back(std::move(s));
    }
    return use;
}

std::optional<uint64_t> LineDatabase::ExportRecords(
    const RecordWindow& window,
    const std::function<bool(const DriveRecord& record, uint64_t total)>& each, DbError& error) {
    if (!Usable(error)) return std::nullopt;
    constexpr int kColumns = 28;
    constexpr int64_t kPage = 500;
    const bool oneStation = !window.Station.empty();
    odbc::Diagnostic diag;
    // One snapshot for the count and every page: the total stays true while stations
    // keep writing.
    if (!Connection.SetRepeatableRead(true, diag)) {
        Fail(diag, error, "cannot start the export");
        return std::nullopt;
    }
    struct RestoreIsolation {
        odbc::Connection& Conn;
        ~RestoreIsolation() {
            odbc::Diagnostic ignored;
            Conn.SetRepeatableRead(false, ignored);
        }
    };
    RestoreIsolation restore{Connection};
    Transaction tx(Connection);
    if (!tx.Begin(diag)) {
        Fail(diag, error, "cannot start the export");
        return std::nullopt;
    }
    odbc::Statement st(Connection);
    std::vector<std::optional<std::u16string>> row;
    bool found = false;
    st.Int64(window.FromMs).Int64(window.ToMs);
    if (oneStation) st.Text(window.Station);
    if (!QueryRow(st,
                  oneStation ? u"SELECT count(*) FROM kova_records WHERE time_ms >= ?"
                               u" AND time_ms < ? AND station = ?"
                             : u"SELECT count(*) FROM kova_records WHERE time_ms >= ?"
                               u" AND time_ms < ?",
                  1, row, found, diag)) {
        Fail(diag, error, "cannot count the records");
        return std::nullopt;
    }
    const uint64_t total = ParseU64(row[0]).value_or(0);
    const std::u16string select =
        u"SELECT id, " + std::u16string(kRecordColumns) +
        u" FROM kova_records WHERE time_ms >= ? AND time_ms < ? AND (time_ms, id) > (?, ?)" +
        (oneStation ? u" AND station = ?" : u"") + u" ORDER BY time_ms, id LIMIT ?";
    uint64_t passed = 0;
    int64_t afterTime = INT64_MIN;
    int64_t afterId = INT64_MIN;
    for (;;) {
        st.Int64(window.FromMs).Int64(window.ToMs).Int64(afterTime).Int64(afterId);
        if (oneStation) st.Text(window.Station);
        st.Int64(kPage);
        if (!st.Execute(select, diag)) {
            Fail(diag, error, "cannot read the records");
            return std::nullopt;
        }
        int64_t rows = 0;
        for (;;) {
            if (!st.Fetch(found, diag)) {
                Fail(diag, error, "cannot read the records");
                return std::nullopt;
            }
            if (!found) break;
            ++rows;
            std::vector<std::optional<std::u16string>> c(kColumns);
            for (int i = 1; i <= kColumns; ++i) {
                if (!st.Get(i, c[static_cast<size_t>(i - 1)], diag)) {
                    Fail(diag, error, "cannot read the records");
                    return std::nullopt;
                }
            }
            auto text = [&](int i) { return c[static_cast<size_t>(i)].value_or(u""); };
            auto integer = [&](int i) { return ParseI64(c[static_cast<size_t>(i)]).value_or(0); };
            DriveRecord r;
            afterId = integer(0);
            r.TimeUtcMs = integer(1);
            afterTime = r.TimeUtcMs;
            r.Station = text(2);
            r.Program = text(3);
            r.Port = text(4);
            r.DeviceKey = integer(5);
            r.Letter = text(6);
            r.Action = text(7);
            r.Vid = text(8);
            r.Pid = text(9);
            r.Manufacturer = text(10);
            r.Product = text(11);
            r.Version = text(12);
            r.Serial = text(13);
            r.SerialPool = text(14);
            r.Led = text(15);
            r.Volume = text(16);
            r.StatusText = text(17);
            r.StatusCode = text(18);
            r.Step = text(19);
            r.CommandOutcome = text(20);
            r.Opcode = static_cast<int32_t>(integer(21));
            r.SenseKey = static_cast<int32_t>(integer(22));
            r.Asc = static_cast<int32_t>(integer(23));
            r.Ascq = static_cast<int32_t>(integer(24));
            r.DurationMs = integer(25);
            r.Detail = text(26);
            r.RecordId = text(27);
            ++passed;
            if (!each(r, total)) {
                st.CloseCursor();
                return passed;
            }
        }
        st.CloseCursor();
        if (rows < kPage) break;
    }
    if (!tx.Commit(diag)) {
        Fail(diag, error, "cannot finish the export");
        return std::nullopt;
    }
    return passed;
}

}  // namespace kova::line
