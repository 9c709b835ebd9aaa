// The line database: serial pools shared by the stations of a line, the serials they issued
// and the drive records, on a server reached through ODBC (PostgreSQL is the one tested).
//
// A LineDatabase is one connection and is used by one thread at a time; each station (or
// each thread of a tool) opens its own. Open creates or upgrades the schema itself.
// Every text reaches the server as a bound parameter. No password passes through here:
// a connection string that carries one is refused, and messages are scrubbed.
//
// Calls return false (or nullopt/nullptr) on failure with `error` saying why. A Lost
// error leaves the object unusable: open a new one when the server is back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line/drive_record.h"
#include "line/odbc.h"

namespace kova::line {

struct DbError {
    enum class Kind {
        None,
        Refused,      // no such data source or driver, login refused, password in the string
        Lost,         // server unreachable or the connection dropped: retry with a new Open
        PoolMissing,  // no pool of that name (never created, or deleted)
        PoolFull,     // the pool has no number left
        Duplicate,    // the serial exists already; a new pool's name or range is taken
        Invalid,      // the request itself is wrong (empty name, prefix too long, ...)
        Other,
    };
    // `enum Kind`: the member shares the type's name, and the elaborated form keeps the
    // declaration well-formed once the member hides the type inside the class.
    enum Kind Kind = Kind::None;
    std::string Message;  // UTF-8, one line, no password
};

struct PoolInfo {
    std::u16string Name;
    std::u16string Prefix;
    int Direction = 1;  // +1 ascending, -1 descending
    uint64_t First = 0;
    uint64_t Next = 0;  // the next number a reservation gets; meaningless when UsedUp
    uint64_t Last = 0;
    bool UsedUp = false;
};

// Numbers First, First + d, ... First + (Count - 1) * d, d the pool's direction.
struct Block {
    uint64_t First = 0;
    uint64_t Count = 0;
};

struct StationUse {
    std::u16string Station;
    uint64_t Reserved = 0;           // numbers reserved
    uint64_t Reservations = 0;       // blocks
    uint64_t Claimed = 0;            // serials claimed from the pool
    int64_t FirstReservationMs = 0;  // ms since 1970 UTC; 0 when the station has none
    int64_t LastReservationMs = 0;
};

struct RecordWindow {
    int64_t FromMs = 0;      // inclusive, ms since 1970 UTC
    int64_t ToMs = 0;        // exclusive
    std::u16string Station;  // empty: every station
};

class LineDatabase {
  public:
    static constexpr int kSchemaVersion = 3;
    static constexpr size_t kMaxPrefix = 15;  // UTF-16 units
    static constexpr size_t kMaxName = 64;    // pool and station names, UTF-16 units

    // Connects (ODBC connection string, or "DSN=name") and brings the schema to
    // `schemaVersion` (tests ask for an older one to prove the upgrade). Concurrent first
    // starts of several stations are safe: schema work holds a database-wide lock.
    static std::unique_ptr<LineDatabase> Open(const std::u16string& connection, DbError& error,
                                              int schemaVersion = kSchemaVersion);
    ~LineDatabase();

    // The schema version the database is at (0: none).
    std::optional<int> SchemaVersion(DbError& error);

    // Pools. A new pool's range may not overlap a pool with the same prefix.
    bool CreatePool(const std::u16string& name, const std::u16string& prefix, int direction,
                    uint64_t first, uint64_t last, DbError& error);
    std::optional<PoolInfo> GetPool(const std::u16string& name, DbError& error);
    std::optional<std::vector<PoolInfo>> ListPools(DbError& error);
    // Removes the pool and its reservations; serials issued from it stay claimed.
    bool DeletePool(const std::u16string& name, DbError& error);

    // Reserves up to `count` numbers for `station` in one atomic statement, recorded with
    // the station and the time. Fewer at the end of the range; PoolFull when none is left.
    std::optional<Block> Reserve(const std::u16string& pool, const std::u16string& station,
                                 uint64_t count, DbError& error);

    // Claims a serial text for the whole line; Duplicate when any station has it already.
    // `pool` empty: an Auto draw. With a pool number, the claim is refused (Invalid) unless
    // the number lies in one of this station's reservations of that pool.
    bool ClaimSerial(const std::u16string& serial, const std::u16string& pool,
                     const std::u16string& station, DbError& error,
                     std::optional<uint64_t> number = std::nullopt);
    // Gives back a serial this station claimed and never wrote (a station closing with
    // numbers claimed ahead): false when it was not this station's.
    bool ReleaseSerial(const std::u16string& serial, const std::u16string& station, DbError& error);
    // Whether `number` lies in any reservation of the pool.
    std::optional<bool> WithinReservation(const std::u16string& pool, uint64_t number,
                                          DbError& error);
    // Serials claimed from the pool whose number lies in none of its reservations (0 on a
    // sound line).
    std::optional<uint64_t> CountClaimedOutsideReservations(const std::u16string& pool,
                                                            DbError& error);

    // Stores a record; one whose RecordId the table holds already is not stored again (and
    // that is no failure).
    bool InsertRecord(const DriveRecord& record, DbError& error);

    // Per station: what it reserved from the pool and claimed.
    std::optional<std::vector<StationUse>> PoolUse(const std::u16string& pool, DbError& error);

    // Calls `each` for the window's records in time order, a page at a time (memory stays
    // flat), with the window's total taken in the same snapshot; `each` returns false to
    // stop. Returns how many records were passed.
    std::optional<uint64_t> ExportRecords(
        const RecordWindow& window,
        const std::function<bool(const DriveRecord& record, uint64_t total)>& each, DbError& error);

  private:
    LineDatabase() = default;
    bool Migrate(int schemaVersion, DbError& error);
    bool Usable(DbError& error);
    // The pool's id; false with PoolMissing when there is none, or the query's failure.
    bool FindPool(const std::u16string& pool, int64_t& id, DbError& error);
    bool Fail(const odbc::Diagnostic& diag, DbError& error, const char* what);

    odbc::Connection Connection;
    int Schema = kSchemaVersion;  // the version Open brought the schema to
    bool Lost = false;
};

}  // namespace kova::line
