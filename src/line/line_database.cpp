#include "line/line_database.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/utf.h"
#include "line/line_db_support.h"

namespace kova::line {

using namespace db;

namespace {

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
        // List pools.
        {5,
         {
             // A list pool is an ascending pool of the positions 0 to n-1 with an empty
             // prefix: reservations, give-backs and claims work on positions, and the text
             // of a position is the list's.
             u"ALTER TABLE kova_pools ADD COLUMN kind text NOT NULL DEFAULT 'range'"
             u" CHECK (kind IN ('range', 'list'))",
             // A text is in one list only, whichever pool: two lists never hand out the
             // same serial.
             u"CREATE TABLE kova_pool_texts ("
             u" pool_id bigint NOT NULL REFERENCES kova_pools (id) ON DELETE CASCADE,"
             u" position numeric(20,0) NOT NULL,"
             u" serial text NOT NULL UNIQUE,"
             u" PRIMARY KEY (pool_id, position))",
         }},
        // A reservation and a give-back in one call each: the pool row's lock is held for
        // the server's work only, never across a round trip to the station.
        {kOneCallVersion, {kReserveFunction, kGiveBackFunction}},
        // The line's page: where a serial text or a drive went, and how many (station, hour)
        // groups a window holds, so that drives per hour are counted in a hash table rather
        // than by sorting every record.
        {7,
         {
             u"CREATE INDEX kova_records_serial ON kova_records (serial)",
             u"CREATE INDEX kova_records_device_key ON kova_records (device_key)",
             u"CREATE STATISTICS kova_records_station_hour (ndistinct)"
             u" ON station, (time_ms / 3600000 * 3600000) FROM kova_records",
             u"ANALYZE kova_records",
         }},
        {8,
         {
             // The bytes a drive's serial field was given, in hex, beside the text: a record
             // never claims a serial the drive does not hold.
             u"ALTER TABLE kova_records ADD COLUMN serial_hex text NOT NULL DEFAULT ''",
             // One name, one running station: a station holds its name while it runs and
             // says so now and then; a name not heard of for a while is free again.
             u"CREATE TABLE kova_stations ("
             u" name text PRIMARY KEY,"
             u" computer text NOT NULL,"
             u" session text NOT NULL,"
             u" started_utc timestamptz NOT NULL DEFAULT now(),"
             u" seen_utc timestamptz NOT NULL DEFAULT now())",
         }},
        // When the server stored each record, beside the station's own time_ms: a station
        // whose clock runs ahead or behind shows by how much. Rows stored before stay NULL
        // (their arrival is not known), so the default is set only after the column exists.
        {9,
         {
             u"ALTER TABLE kova_records ADD COLUMN stored_utc timestamptz",
             u"ALTER TABLE kova_records ALTER COLUMN stored_utc SET DEFAULT now()",
         }},
    };
    return steps;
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

bool RefuseNewer(int current, DbError& error) {
    error = {Kind::Refused, "the line database's schema is version " + std::to_string(current) +
                                ", newer than this program's " +
                                std::to_string(LineDatabase::kSchemaVersion) + ": update KOVA"};
    return false;
}

}  // namespace

std::unique_ptr<LineDatabase> LineDatabase::Connect(const std::u16string& connection,
                                                    DbError& error, bool readOnly,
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
    // moved), so it is set rather than taken from the server's or the role's default. A
    // reader's session refuses writes on the server's side too, compiles no query (the
    // page's short aggregates spend longer in the JIT than in running) and sorts a month of
    // records in memory.
    odbc::Statement st(db->Connection);
    st.Int64(answerWithin.count() * 4 / 5).Int64(answerWithin.count() * 3 / 5);
    std::u16string sql =
        u"SELECT set_config('statement_timeout', CAST(? AS text), false),"
        u" set_config('lock_timeout', CAST(? AS text), false),"
        u" set_config('default_transaction_isolation', 'read committed', false)";
    if (readOnly) {
        sql +=
            u", set_config('default_transaction_read_only', 'on', false),"
            u" set_config('jit', 'off', false), set_config('work_mem', '64MB', false)";
    }
    if (!st.Execute(sql, diag)) {
        db->Fail(diag, error, "cannot set the time limits");
        return nullptr;
    }
    st.CloseCursor();
    return db;
}

std::unique_ptr<LineDatabase> LineDatabase::Open(const std::u16string& connection, DbError& error,
                                                 int schemaVersion,
                                                 std::chrono::milliseconds answerWithin) {
    if (schemaVersion < 1 || schemaVersion > kSchemaVersion) {
        error = {Kind::Invalid, "no schema version " + std::to_string(schemaVersion)};
        return nullptr;
    }
    auto db = Connect(connection, error, false, answerWithin);
    if (!db || !db->Migrate(schemaVersion, error)) return nullptr;
    db->Schema = schemaVersion;
    return db;
}

std::unique_ptr<LineDatabase> LineDatabase::OpenReadOnly(const std::u16string& connection,
                                                         DbError& error,
                                                         std::chrono::milliseconds answerWithin) {
    auto db = Connect(connection, error, true, answerWithin);
    if (!db || !db->CheckSchema(error)) return nullptr;
    return db;
}

// A reader takes no lock and creates nothing: the schema must be there, at this version.
bool LineDatabase::CheckSchema(DbError& error) {
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
    bool found = false;
    if (!QueryRow(st,
                  u"SELECT CASE WHEN to_regclass('kova_schema_version') IS NULL THEN 0 ELSE 1 END",
                  1, row, found, diag)) {
        return Fail(diag, error, "cannot read the schema version");
    }
    int current = 0;
    if (row[0].value_or(u"0") == u"1") {
        if (!QueryRow(st, u"SELECT coalesce(max(version), 0) FROM kova_schema_version", 1, row,
                      found, diag)) {
            return Fail(diag, error, "cannot read the schema version");
        }
        current = static_cast<int>(ParseI64(row[0]).value_or(0));
    }
    if (current == kSchemaVersion) return true;
    error = {Kind::Refused,
             current > kSchemaVersion
                 ? "the line database's schema is version " + std::to_string(current) +
                       ", newer than this program's " + std::to_string(kSchemaVersion) +
                       ": update KOVA"
                 : "the line database's schema is version " + std::to_string(current) +
                       ", this program reads version " + std::to_string(kSchemaVersion) +
                       ": let a station or kova-line (with a role that may write) upgrade it"};
    return false;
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
    {
        // Most opens find the schema done: one read, without queueing for the lock behind
        // every station that starts at the same time. Versions are recorded in the
        // transaction of their step, so one seen here is complete. A schema not there yet
        // (the table missing, an older version) takes the locked way.
        odbc::Statement st(Connection);
        Row row;
        bool found = false;
        if (QueryRow(st, u"SELECT coalesce(max(version), 0) FROM kova_schema_version", 1, row,
                     found, diag)) {
            const int current = static_cast<int>(ParseI64(row[0]).value_or(0));
            if (current > kSchemaVersion) return RefuseNewer(current, error);
            if (current >= schemaVersion) return true;
        } else if (diag.ConnectionLost() || Connection.IsDead()) {
            return Fail(diag, error, "cannot read the schema version");
        }
    }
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
    Row row;
    bool found = false;
    if (!QueryRow(st, u"SELECT coalesce(max(version), 0) FROM kova_schema_version", 1, row, found,
                  diag)) {
        return Fail(diag, error, "cannot read the schema version");
    }
    const int current = static_cast<int>(ParseI64(row[0]).value_or(0));
    if (current > kSchemaVersion) return RefuseNewer(current, error);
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
    Row row;
    bool found = false;
    if (!QueryRow(st, u"SELECT coalesce(max(version), 0) FROM kova_schema_version", 1, row, found,
                  diag)) {
        Fail(diag, error, "cannot read the schema version");
        return std::nullopt;
    }
    return static_cast<int>(ParseI64(row[0]).value_or(0));
}

bool LineDatabase::FindPool(const std::u16string& pool, int64_t& id, DbError& error) {
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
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

}  // namespace kova::line
