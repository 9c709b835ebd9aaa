// Pool administration: create, read, list and delete pools, and what each station took.
#include <algorithm>

#include "line/line_database.h"
#include "line/line_db_support.h"
#include "line/serial_text.h"

namespace kova::line {

using namespace db;

namespace {

// Must equal the number of expressions PoolColumns selects in both of its branches; PoolFromRow
// reads them as cells 0 to 11.
constexpr int kPoolColumnCount = 12;

// The pool's columns; a schema from before list pools has range pools only.
std::u16string PoolColumns(int schema) {
    // Cell 6 says whether the new numbers have run out, that is, whether next_number has passed
    // last_number in the pool's direction. Cell 8 adds up the numbers given back, both ends of
    // each range included, so 5 to 7 counts 3. Cell 9 is the returned number that comes first in
    // the pool's direction: the lowest when ascending, the highest when descending. Both branches
    // end at the table's name, so callers can append WHERE or ORDER BY.
    std::u16string sql =
        u"SELECT name, prefix, direction, first_number, next_number, last_number,"
        u" CASE WHEN direction = 1 THEN CASE WHEN next_number > last_number THEN 1 ELSE 0 END"
        u" ELSE CASE WHEN next_number < last_number THEN 1 ELSE 0 END END, id,"
        u" (SELECT coalesce(sum(r.high_number - r.low_number + 1), 0) FROM kova_returns r"
        u"  WHERE r.pool_id = kova_pools.id),"
        u" (SELECT CASE WHEN kova_pools.direction = 1 THEN min(r.low_number)"
        u"  ELSE max(r.high_number) END FROM kova_returns r WHERE r.pool_id = kova_pools.id)";
    if (schema < 5) return sql + u", 'range', NULL FROM kova_pools";
    // A list pool's next text: the first given back, else the first never reserved.
    return sql +
           u", kind, CASE WHEN kind = 'list' THEN (SELECT t.serial FROM kova_pool_texts t"
           u"  WHERE t.pool_id = kova_pools.id AND t.position = coalesce((SELECT"
           u"  min(r.low_number) FROM kova_returns r WHERE r.pool_id = kova_pools.id),"
           u"  kova_pools.next_number)) END FROM kova_pools";
}

// Turns a PoolColumns row into a PoolInfo. Without a readable direction, first, last or id there
// is no pool to describe, and the result is empty; the other cells have fallbacks.
std::optional<PoolInfo> PoolFromRow(const Row& row) {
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
    // Once the new numbers have run out, next_number lies beyond the range: 20 for a pool of 10 to
    // 19. It can even lie outside 64 bits, such as -1 for a descending pool that ends at 0. The
    // last number is shown instead.
    pool.NextNew = pool.NewUsedUp ? pool.Last : ParseU64(row[4]).value_or(pool.Last);
    // At most 2^64 - 1 numbers fit in reservations (a block counts in 64 bits).
    pool.Returned = ParseU64(row[8]).value_or(UINT64_MAX);
    const auto firstReturned = ParseU64(row[9]);
    // Numbers given back keep a pool usable after its new ones have run out.
    pool.UsedUp = pool.NewUsedUp && pool.Returned == 0;
    // A returned number goes before a new one: with next_number 15 and 12 given back, Next is 12
    // while NextNew stays 15.
    pool.Next = firstReturned ? *firstReturned : pool.NextNew;
    pool.Kind = row[10].value_or(u"range") == u"list" ? PoolKind::List : PoolKind::Range;
    pool.NextText = row[11].value_or(u"");
    return pool;
}

}  // namespace

bool LineDatabase::CreatePool(const std::u16string& name, const std::u16string& prefix,
                              int direction, uint64_t first, uint64_t last, DbError& error) {
    if (!Usable(error)) return false;
    if (!CheckName(name, "a pool name", error)) return false;
    if (direction != 1 && direction != -1) {
        error = {Kind::Invalid, "a pool must count up (+1) or down (-1)"};
        return false;
    }
    if ((direction == 1 && first > last) || (direction == -1 && first < last)) {
        error = {Kind::Invalid,
                 direction == 1
                     ? "the first number must be at most the last for an ascending pool"
                     : "the first number must be at least the last for a descending pool"};
        return false;
    }
    // A pool no drive can hold the texts of would only ever refuse drives.
    if (std::string problem = PoolSerialProblem(prefix, first, last); !problem.empty()) {
        error = {Kind::Invalid, std::move(problem)};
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
    Row row;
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
                  u" AND GREATEST(first_number, last_number) >= CAST(? AS numeric)" +
                      std::u16string(Schema >= 5 ? u" AND kind = 'range'" : u"") +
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
    Row row;
    bool found = false;
    st.Text(name);
    if (!QueryRow(st, PoolColumns(Schema) + u" WHERE name = ?", kPoolColumnCount, row, found,
                  diag)) {
        Fail(diag, error, "cannot read the pool");
        return std::nullopt;
    }
    if (!found) {
        error = {Kind::PoolMissing, "no pool named " + Quote(name)};
        return std::nullopt;
    }
    auto pool = PoolFromRow(row);
    // PoolFromRow sets no error of its own, so an unreadable row is reported here and the empty
    // result is passed on.
    if (!pool) error = {Kind::Other, "the pool " + Quote(name) + " has a malformed row"};
    return pool;
}

std::optional<std::vector<PoolInfo>> LineDatabase::ListPools(DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<PoolInfo> pools;
    if (!FetchRows(
            st, PoolColumns(Schema) + u" ORDER BY name", kPoolColumnCount,
            [&](const Row& row) {
                // An unreadable row is left out, so it does not keep the other pools from being
                // listed; GetPool reports such a row as an error.
                if (auto pool = PoolFromRow(row)) pools.push_back(std::move(*pool));
                return true;
            },
            diag)) {
        Fail(diag, error, "cannot list the pools");
        return std::nullopt;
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
    // A DELETE that matches no row is no SQL error, so the row count is what tells a missing pool.
    if (st.RowCount() <= 0) {
        error = {Kind::PoolMissing, "no pool named " + Quote(name)};
        return false;
    }
    return true;
}

std::optional<std::vector<StationUse>> LineDatabase::PoolUse(const std::u16string& pool,
                                                             DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    int64_t poolId = -1;
    if (!FindPool(pool, poolId, error)) return std::nullopt;
    // Bound twice, once for each half of the UNION ALL below.
    st.Int64(poolId).Int64(poolId);
    std::vector<StationUse> use;
    // Milliseconds since 1970 for the times: no time zone or format to agree on.
    const bool ok = FetchRows(
        st,
        u"SELECT station, sum(reserved), sum(blocks), sum(claimed), min(first_ms),"
        u" max(last_ms) FROM ("
        u" SELECT station, sum(count) AS reserved, count(*) AS blocks, 0 AS claimed,"
        u"  CAST(floor(extract(epoch FROM min(reserved_utc)) * 1000) AS bigint) AS first_ms,"
        u"  CAST(floor(extract(epoch FROM max(reserved_utc)) * 1000) AS bigint) AS last_ms"
        u" FROM kova_reservations WHERE pool_id = ? GROUP BY station"
        u" UNION ALL"
        u" SELECT station, 0, 0, count(*), NULL, NULL FROM kova_serials WHERE pool_id = ?"
        u" GROUP BY station) u GROUP BY station ORDER BY station",
        6,
        [&](const Row& cells) {
            StationUse s;
            s.Station = cells[0].value_or(u"");
            // A pool of all 2^64 numbers taken by one station would not fit: it shows the most.
            s.Reserved = ParseU64(cells[1]).value_or(UINT64_MAX);
            s.Reservations = ParseU64(cells[2]).value_or(0);
            s.Claimed = ParseU64(cells[3]).value_or(0);
            // A station with claims but no reservations has NULL times, which become 0 here.
            s.FirstReservationMs = ParseI64(cells[4]).value_or(0);
            s.LastReservationMs = ParseI64(cells[5]).value_or(0);
            use.push_back(std::move(s));
            return true;
        },
        diag);
    if (!ok) {
        Fail(diag, error, "cannot read the pool's use");
        return std::nullopt;
    }
    return use;
}

}  // namespace kova::line
