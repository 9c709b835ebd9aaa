// The line database: serial pools shared by the stations of a line, the serials they issued
// and the drive records, on a server reached through ODBC (PostgreSQL is the one tested).
//
// A LineDatabase is one connection and is used by one thread at a time; each station (or
// each thread of a tool) opens its own. Open creates or upgrades the schema itself.
// Every text reaches the server as a bound parameter. No password passes through here:
// a connection string with anything but the attributes that cannot carry one is refused,
// and messages are scrubbed.
//
// Every wait for the server is bounded: each round trip gets its answer within the limit
// given to Open (the server ends statements and lock waits a little earlier by itself), or
// the call ends Lost with NoAnswer and the stuck call is abandoned; Cancel ends it at once
// from any thread. No destructor waits for an abandoned call.
//
// Calls return false (or nullopt/nullptr) on failure with `error` saying why. A Lost
// error leaves the object unusable: open a new one when the server is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "line/drive_record.h"
#include "line/odbc.h"

namespace kova::line {

struct DbError {
    enum class Kind {
        None,
        Refused,      // no such data source or driver, login refused, an attribute refused
        Lost,         // server unreachable, no answer, or the connection dropped: retry with a
                      // new Open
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
    // Lost because the server did not answer within the limit, or the call was cancelled:
    // trying again at once would wait as long again.
    bool NoAnswer = false;
};

// A range pool counts numbers behind a prefix; a list pool hands out a customer's list of
// serial texts in order, as an ascending pool of positions 0 to n-1 whose texts the
// database holds (kova_pool_texts).
enum class PoolKind { Range, List };

struct PoolInfo {
    int64_t Id = 0;  // tells a pool from another made later under the same name
    std::u16string Name;
    PoolKind Kind = PoolKind::Range;
    std::u16string Prefix;
    int Direction = 1;  // +1 ascending, -1 descending
    uint64_t First = 0;
    // The next number a reservation gets: the first number given back, if any, else the
    // first never reserved. Meaningless when UsedUp.
    uint64_t Next = 0;
    uint64_t Last = 0;
    bool UsedUp = false;  // nothing left, given-back numbers included
    // Numbers given back by stations and not reserved again.
    uint64_t Returned = 0;
    // The first number never reserved; meaningless when NewUsedUp (every number has been
    // reserved at least once).
    uint64_t NextNew = 0;
    bool NewUsedUp = false;
    // A list pool: the text at Next (empty when UsedUp).
    std::u16string NextText;
};

// Numbers First, First + d, ... First + (Count - 1) * d, d the pool's direction.
struct Block {
    uint64_t First = 0;
    uint64_t Count = 0;
    int64_t PoolId = 0;  // the pool it came from (Reserve fills it in)
    // Fewer than asked because the pool is near its end (not because a given-back range
    // was shorter): a station takes no further block ahead of its drives then.
    bool Capped = false;
};

struct StationUse {
    std::u16string Station;
    uint64_t Reserved = 0;           // numbers reserved
    uint64_t Reservations = 0;       // blocks
    uint64_t Claimed = 0;            // serials claimed from the pool
    int64_t FirstReservationMs = 0;  // ms since 1970 UTC; 0 when the station has none
    int64_t LastReservationMs = 0;
};

// Who holds a station name on the line (kova_stations).
struct StationHolder {
    bool Ours = false;        // the name is this session's now
    std::u16string Computer;  // the computer of the session holding it
    std::u16string Session;
};

struct RecordWindow {
    int64_t FromMs = 0;      // inclusive, ms since 1970 UTC
    int64_t ToMs = 0;        // exclusive
    std::u16string Station;  // empty: every station
};

class LineDatabase {
  public:
    static constexpr int kSchemaVersion = 9;
    static constexpr size_t kMaxName = 64;  // pool and station names, UTF-16 units
    // How long a station waits for any one answer from the server, the connection included.
    static constexpr std::chrono::milliseconds kAnswerWithin{5000};
    // A station name not claimed again for this long is free again (ClaimStation).
    static constexpr std::chrono::milliseconds kNameFreeAfter{30000};

    // Connects (ODBC connection string, or "DSN=name") and brings the schema to
    // `schemaVersion` (tests ask for an older one to prove the upgrade). Concurrent first
    // starts of several stations are safe: schema work holds a database-wide lock. Every
    // round trip, the connection's too, gets its answer within `answerWithin` or fails Lost
    // with NoAnswer; the server ends a statement at 4/5 of it and a lock wait at 3/5.
    static std::unique_ptr<LineDatabase> Open(
        const std::u16string& connection, DbError& error, int schemaVersion = kSchemaVersion,
        std::chrono::milliseconds answerWithin = kAnswerWithin);
    // Connects for reading only (the line's page): the session refuses every write, nothing is
    // locked or created, and a schema other than this program's is refused (a station or
    // kova-line upgrades it). Works with a role that may only SELECT the kova_ tables.
    static std::unique_ptr<LineDatabase> OpenReadOnly(
        const std::u16string& connection, DbError& error,
        std::chrono::milliseconds answerWithin = kAnswerWithin);
    ~LineDatabase();

    // Any thread: the call in hand ends at once (Lost, NoAnswer), and so does every later
    // one. CancelAt leaves calls answered before `when` alone.
    void Cancel();
    void CancelAt(std::chrono::steady_clock::time_point when);

    // The schema version the database is at (0: none).
    std::optional<int> SchemaVersion(DbError& error);

    // Pools. A new pool's range may not overlap a pool with the same prefix, and its prefix
    // and range must make texts a drive holds (PoolSerialProblem, line/serial_text.h).
    bool CreatePool(const std::u16string& name, const std::u16string& prefix, int direction,
                    uint64_t first, uint64_t last, DbError& error);
    std::optional<PoolInfo> GetPool(const std::u16string& name, DbError& error);
    std::optional<std::vector<PoolInfo>> ListPools(DbError& error);
    // Creates the list pool `name` holding `texts` in order (checked by ParseSerialList:
    // printable ASCII, at most 16, none twice), all or nothing in one transaction. A text the
    // line has claimed already, or another list holds, is refused (Duplicate) with `at` its
    // index in `texts`.
    bool CreateListPool(const std::u16string& name, const std::vector<std::string>& texts,
                        DbError& error, std::optional<size_t>* at = nullptr);
    // The texts of a list pool (by its id: a pool made again under the same name is another)
    // at positions first, first + 1, ... first + count - 1; fewer when the list ends.
    std::optional<std::vector<std::u16string>> ListTexts(int64_t poolId, uint64_t first,
                                                         uint64_t count, DbError& error);
    // Removes the pool and its reservations; serials issued from it stay claimed.
    bool DeletePool(const std::u16string& name, DbError& error);

    // Reserves up to `count` numbers for `station` in one transaction under the pool row's
    // lock, recorded with the station and the time. Numbers given back come first (the
    // earliest in the pool's direction), one given-back range at a time; then numbers never
    // reserved. With `fairShare` (what a station asks for) a block is at most a fair share
    // of what is left: what is left divided by the stations that reserved from the pool in
    // the last hour (the asker included, and at least two), rounded up; it bites only near
    // the end. PoolFull when nothing is left.
    std::optional<Block> Reserve(const std::u16string& pool, const std::u16string& station,
                                 uint64_t count, DbError& error, bool fairShare = false);
    // Gives back `range` (in the pool's direction) of this station's reservations, in one
    // transaction: the serials this station claimed there are released (numbers claimed
    // ahead and never written), the numbers leave its reservations and go back to the pool,
    // to be reserved again before the pool counts as used up. Nothing changes (Invalid)
    // unless every number of the range lies in this station's reservations.
    bool GiveBack(const std::u16string& pool, const std::u16string& station, const Block& range,
                  DbError& error);

    // Claims a serial text for the whole line; Duplicate when any station has it already.
    // `pool` empty: an Auto draw. With a pool number, the claim is refused (Invalid) unless
    // the number lies in one of this station's reservations of that pool, and, for a list
    // pool, unless `serial` is the list's text at that number.
    bool ClaimSerial(const std::u16string& serial, const std::u16string& pool,
                     const std::u16string& station, DbError& error,
                     std::optional<uint64_t> number = std::nullopt);
    // Gives back a serial this station claimed and never wrote (its number stays reserved:
    // GiveBack returns numbers): false, with Invalid, when this station held no such serial.
    bool ReleaseSerial(const std::u16string& serial, const std::u16string& station, DbError& error);
    // Whether `number` lies in any reservation of the pool.
    std::optional<bool> WithinReservation(const std::u16string& pool, uint64_t number,
                                          DbError& error);
    // Serials claimed from the pool whose number lies in none of its reservations (0 on a
    // sound line).
    std::optional<uint64_t> CountClaimedOutsideReservations(const std::u16string& pool,
                                                            DbError& error);

    // Station names: one running station per name. ClaimStation takes `name` for `session`
    // in one statement: a new row, or the row of this session (seen again), or a row not
    // seen for `freeAfter` (a station that died or lost the network) taken over. Otherwise
    // the answer names the computer that holds it. The claim made again is what keeps a
    // running station's name: its seen time moves on.
    std::optional<StationHolder> ClaimStation(const std::u16string& name,
                                              const std::u16string& computer,
                                              const std::u16string& session,
                                              std::chrono::milliseconds freeAfter, DbError& error);
    // Frees the name at a clean close, when this session holds it (true also when it did
    // not: nothing of another session's is touched).
    bool ReleaseStation(const std::u16string& name, const std::u16string& session, DbError& error);
    // The stations holding a name now, and not silent for `freeAfter`: name -> computer.
    std::optional<std::vector<std::pair<std::u16string, std::u16string>>> RunningStations(
        std::chrono::milliseconds freeAfter, DbError& error);

    // Stores a record; one whose RecordId the table holds already is not stored again (and
    // that is no failure).
    bool InsertRecord(const DriveRecord& record, DbError& error);
    // Stores the records in one round trip a statement (kRecordsPerInsert at most each), each
    // once by its RecordId as InsertRecord does. Returns how many of them, from the first, the
    // table holds; a statement that fails stores none of its records.
    size_t InsertRecords(std::span<const DriveRecord> records, DbError& error);
    static constexpr size_t kRecordsPerInsert = 200;
    // Which of these record identities the table lacks (one query; a station that lost its
    // place in its CSV sends only those).
    std::optional<std::set<std::u16string>> LackingRecordIds(std::span<const std::u16string> ids,
                                                             DbError& error);

    // Per station: what it reserved from the pool and claimed.
    std::optional<std::vector<StationUse>> PoolUse(const std::u16string& pool, DbError& error);

    // Calls `each` for the window's records in time order, a page at a time (memory stays
    // flat), with the window's total taken in the same snapshot; `each` returns false to
    // stop. Returns how many records were passed.
    std::optional<uint64_t> ExportRecords(
        const RecordWindow& window,
        const std::function<bool(const DriveRecord& record, uint64_t total)>& each, DbError& error);

  private:
    friend class LineView;  // the page's read-only queries (line_view.h)
    LineDatabase() = default;
    static std::unique_ptr<LineDatabase> Connect(const std::u16string& connection, DbError& error,
                                                 bool readOnly,
                                                 std::chrono::milliseconds answerWithin);
    bool CheckSchema(DbError& error);
    bool Migrate(int schemaVersion, DbError& error);
    bool Usable(DbError& error);
    // The pool's id; false with PoolMissing when there is none, or the query's failure.
    bool FindPool(const std::u16string& pool, int64_t& id, DbError& error);
    // After a claim with a number was refused: sets `error` when the pool is a list whose
    // text at `number` is not `serial`; false on a failure to read it.
    bool ListClaimRefused(const std::u16string& serial, int64_t poolId, uint64_t number,
                          DbError& error);
    bool Fail(const odbc::Diagnostic& diag, DbError& error, const char* what);
    // Reserve and GiveBack as one call of the schema's functions (line_reserve.cpp).
    std::optional<Block> ReserveInOneCall(const std::u16string& pool, const std::u16string& station,
                                          uint64_t count, bool fairShare, DbError& error);
    bool GiveBackInOneCall(const std::u16string& pool, const std::u16string& station,
                           const Block& range, DbError& error);

    odbc::Connection Connection;
    int Schema = kSchemaVersion;  // the version Open brought the schema to
    bool Lost = false;
};

}  // namespace kova::line
