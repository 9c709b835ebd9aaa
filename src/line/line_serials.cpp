// The serial pool's numbers: blocks reserved and given back, serials claimed and released.
#include <algorithm>
#include <climits>

#include "common/utf.h"
#include "line/line_database.h"
#include "line/line_db_support.h"

namespace kova::line {

using namespace db;

namespace {

// A range of numbers whatever the direction: low <= high.
struct Span {
    // Both ends are inclusive, so a single number n is the span n..n and High - Low + 1 is the
    // count.
    uint64_t Low = 0;
    uint64_t High = 0;
};

// The block of a span, in the pool's direction.
Block BlockOf(const Span& span, int direction) {
    // The span 100..109 becomes first 100, count 10 in a rising pool and first 109, count 10 in a
    // falling one. A span of all 2^64 numbers would wrap the count to 0.
    return {direction > 0 ? span.Low : span.High, span.High - span.Low + 1};
}

// SQL for a reservation r's lowest and highest number, in a pool of the given direction.
std::u16string ReservationLow(int direction) {
    // A reservation stores the number it starts from, which is its highest in a falling pool:
    // first 109, count 10 gives 109 - 10 + 1 = 100 as the lowest. The text needs the alias r for
    // kova_reservations in the query around it.
    return direction > 0 ? u"r.first_number" : u"(r.first_number - r.count + 1)";
}
std::u16string ReservationHigh(int direction) {
    return direction > 0 ? u"(r.first_number + r.count - 1)" : u"r.first_number";
}

// The pool row as a reservation reads it under its lock.
struct PoolRow {
    int64_t Id = -1;
    // Holds 1 or -1 and nothing else, because TakeNew multiplies the count by it to move the
    // pool's next number.
    int Direction = 1;
    // Empty when next_number is not a 64-bit number. Only TakeNew looks at it, so given-back
    // ranges can still be handed out then.
    std::optional<uint64_t> NextNew;
    // Only an untouched range of all 2^64 numbers does not fit.
    uint64_t NewLeft = UINT64_MAX;
    // The server's own decimal text of what is left. QueryShare sends it back as numeric, so a
    // full 2^64 enters the share exactly and not as UINT64_MAX.
    std::u16string NewLeftText;
};

// Expects the columns in the order of Reserve's locking SELECT: id, direction, next number,
// numbers left.
PoolRow PoolRowOf(const Row& row) {
    PoolRow p;
    p.Id = ParseI64(row[0]).value_or(-1);
    p.Direction = ParseI64(row[1]).value_or(1) < 0 ? -1 : 1;
    p.NextNew = ParseU64(row[2]);
    // The fallback is one short of 2^64, which costs nothing: a block's count is itself at most
    // UINT64_MAX.
    p.NewLeft = ParseU64(row[3]).value_or(UINT64_MAX);
    p.NewLeftText = row[3].value_or(u"0");
    return p;
}

// What this reservation may take (in numeric: what is left may be 2^64), and the first
// given-back range, the earliest in the pool's direction: allowed, id, low, high.
bool QueryShare(odbc::Statement& st, const PoolRow& p, const std::u16string& station,
                uint64_t count, bool fairShare, Row& row, odbc::Diagnostic& diag) {
    // With 90 new and 10 given-back numbers and three other stations, the share is ceil(100 / 4) =
    // 25. With no other station, GREATEST still counts one, so a lone station gets 50 and a
    // newcomer finds numbers left. The ceil lets the last number go: ceil(1 / 2) is 1, where
    // rounding down would report a full pool.
    const std::u16string shareSql =
        fairShare ? u"ceil((CAST(? AS numeric) + t.returned) / (GREATEST(t.others, 1) + 1))"
                  : u"CAST(? AS numeric) + t.returned";
    // The values follow the question marks of the finished text: the count for LEAST, the numbers
    // left inside shareSql, the pool for the returned sum, pool and station for the other
    // stations, and the pool for the first range. Moving a part of the SQL means moving its value
    // here.
    st.UInt64(count).Text(p.NewLeftText).Int64(p.Id).Int64(p.Id).Text(station).Int64(p.Id);
    bool found = false;
    // The LEFT JOIN ... ON true keeps the row when nothing was given back: id, low and high are
    // then null, and Reserve takes new numbers. Other stations count once each, and only if they
    // reserved within the last hour.
    return QueryRow(st,
                    u"SELECT LEAST(CAST(? AS numeric), " + shareSql +
                        u"), f.id, f.low_number, f.high_number FROM"
                        u" (SELECT (SELECT coalesce(sum(high_number - low_number + 1), 0)"
                        u"   FROM kova_returns WHERE pool_id = ?) AS returned,"
                        u"  (SELECT count(DISTINCT station) FROM kova_reservations"
                        u"   WHERE pool_id = ? AND station <> ?"
                        u"   AND reserved_utc > now() - interval '1 hour') AS others) t"
                        u" LEFT JOIN LATERAL (SELECT id, low_number, high_number FROM kova_returns"
                        u"  WHERE pool_id = ? ORDER BY " +
                        (p.Direction > 0 ? u"low_number" : u"high_number DESC") +
                        u" LIMIT 1) f ON true",
                    4, row, found, diag);
}

// Failed means the server refused a statement and `diag` says why. Malformed means a stored value
// could not be used and no statement was run, so Reserve words that error itself.
enum class Taken { Ok, Failed, Malformed };

// The block from the first given-back range (`share`: allowed, id, low, high), which
// shrinks or goes.
Taken TakeReturned(odbc::Statement& st, const Row& share, int direction, uint64_t allowed,
                   uint64_t count, Block& block, odbc::Diagnostic& diag) {
    const int64_t returnId = ParseI64(share[1]).value_or(-1);
    const auto low = ParseU64(share[2]);
    const auto high = ParseU64(share[3]);
    // Must come before the size is computed: with low above high the unsigned subtraction would
    // wrap to a huge size.
    if (!low || !high || *low > *high) return Taken::Malformed;
    const uint64_t size = *high - *low + 1;  // a range never holds all 2^64 numbers
    // A block comes from one range only and may be smaller than allowed: 50 allowed and a range
    // 100..119 give 20 numbers, and the rest takes another reservation.
    block.Count = std::min(allowed, size);
    // Capped says that the share or the pool's end cut the request, not the size of this range.
    // Asked 100, allowed 25, range of 40: 25 numbers, capped. Asked 100, allowed 50, range of 20:
    // 20 numbers, not capped.
    block.Capped = block.Count < count && block.Count == allowed;
    block.First = direction > 0 ? *low : *high;
    // A range used up is deleted, since shrinking it would leave low above high, which the check
    // above treats as malformed.
    if (block.Count == size) {
        st.Int64(returnId);
        return st.Execute(u"DELETE FROM kova_returns WHERE id = ?", diag) ? Taken::Ok
                                                                          : Taken::Failed;
    }
    // The block leaves from the end where the pool's direction starts. Taking 25 from 100..139
    // leaves 125..139 in a rising pool and 100..114 in a falling one. Both UPDATE texts take the
    // new bound first, then the id.
    st.UInt64(direction > 0 ? *low + block.Count : *high - block.Count).Int64(returnId);
    return st.Execute(direction > 0 ? u"UPDATE kova_returns SET low_number = CAST(? AS numeric)"
                                      u" WHERE id = ?"
                                    : u"UPDATE kova_returns SET high_number = CAST(? AS numeric)"
                                      u" WHERE id = ?",
                      diag)
               ? Taken::Ok
               : Taken::Failed;
}

// The block from numbers never reserved: the pool's next number moves on.
Taken TakeNew(odbc::Statement& st, const PoolRow& p, uint64_t allowed, uint64_t count, Block& block,
              odbc::Diagnostic& diag) {
    if (!p.NextNew) return Taken::Malformed;
    block.First = *p.NextNew;
    // Reserve comes here only when the pool has no given-back range, so the allowed count was
    // worked out from new numbers alone.
    block.Count = std::min(allowed, p.NewLeft);
    // No second test as in TakeReturned: here a block falls short only through the share or the
    // end of the pool.
    block.Capped = block.Count < count;
    st.Int64(p.Direction).UInt64(block.Count).Int64(p.Id);
    // An UPDATE reads the old row on its right-hand sides, so block_first gets the number this
    // block starts at, whatever the order of the assignments. With next_number 200 and a count of
    // 25, the next becomes 225 rising or 175 falling.
    return st.Execute(
               u"UPDATE kova_pools SET block_first = next_number,"
               u" next_number = next_number + ? * CAST(? AS numeric) WHERE id = ?",
               diag)
               ? Taken::Ok
               : Taken::Failed;
}

// This station's reservations that the range touches.
struct HeldBlock {
    int64_t Id;
    Span Numbers;
};

// Reads them and adds up how many numbers of `span` they hold.
bool ReadHeld(odbc::Statement& st, int64_t poolId, const std::u16string& station, const Span& span,
              int direction, std::vector<HeldBlock>& held, uint64_t& covered,
              odbc::Diagnostic& diag) {
    // `held` is appended to and not cleared, so the caller passes it empty. For the span 105..124,
    // reservations 100..109 and 110..129 add 5 and 15, which covers all 20 numbers.
    covered = 0;
    // The span's high end is bound first: two ranges touch when each one's low is at most the
    // other's high, and the query tests the reservation's low against span.High before its high
    // against span.Low.
    st.Int64(poolId).Text(station).UInt64(span.High).UInt64(span.Low);
    return FetchRows(
        st,
        u"SELECT r.id, " + ReservationLow(direction) + u", " + ReservationHigh(direction) +
            u" FROM kova_reservations r WHERE r.pool_id = ? AND r.station = ? AND " +
            ReservationLow(direction) + u" <= CAST(? AS numeric) AND " +
            ReservationHigh(direction) + u" >= CAST(? AS numeric)",
        3,
        [&](const Row& cells) {
            const auto id = ParseI64(cells[0]);
            const auto low = ParseU64(cells[1]);
            const auto high = ParseU64(cells[2]);
            // A row that does not parse adds nothing to `covered`, so GiveBack finds too few
            // numbers and refuses the range instead of changing a row it could not read.
            if (!id || !low || !high) return true;
            held.push_back({*id, {*low, *high}});
            // Reservations of one pool never overlap, so the overlaps add up to the range.
            covered += std::min(*high, span.High) - std::max(*low, span.Low) + 1;
            return true;
        },
        diag);
}

// Takes `span` out of a reservation: what stays are the parts below and above it.
bool ShrinkReservation(odbc::Statement& st, const HeldBlock& h, const Span& span, int direction,
                       odbc::Diagnostic& diag) {
    // Holds at most two parts. Taking 110..119 out of 100..129 keeps 100..109 and 120..129. The
    // comparisons also guard the arithmetic: span.Low - 1 is computed only when something lies
    // below it, span.High + 1 only when something lies above.
    std::vector<Block> keep;
    if (h.Numbers.Low < span.Low) keep.push_back(BlockOf({h.Numbers.Low, span.Low - 1}, direction));
    if (h.Numbers.High > span.High) {
        keep.push_back(BlockOf({span.High + 1, h.Numbers.High}, direction));
    }
    bool ok;
    // The span covers the whole reservation, so its row goes.
    if (keep.empty()) {
        st.Int64(h.Id);
        ok = st.Execute(u"DELETE FROM kova_reservations WHERE id = ?", diag);
    } else {
        // The first remaining part reuses the row, which keeps its id, station and time.
        st.UInt64(keep[0].First).UInt64(keep[0].Count).Int64(h.Id);
        ok = st.Execute(
            u"UPDATE kova_reservations SET first_number = CAST(? AS numeric),"
            u" count = CAST(? AS numeric) WHERE id = ?",
            diag);
    }
    if (ok && keep.size() > 1) {
        // Keeps the reservation's time: `pool use` still shows when it was made.
        st.UInt64(keep[1].First).UInt64(keep[1].Count).Int64(h.Id);
        // The UPDATE before this changed only the first number and the count, so pool, station and
        // time can still be copied from that row.
        ok = st.Execute(
            u"INSERT INTO kova_reservations"
            u" (pool_id, station, first_number, count, reserved_utc)"
            u" SELECT pool_id, station, CAST(? AS numeric), CAST(? AS numeric),"
            u" reserved_utc FROM kova_reservations WHERE id = ?",
            diag);
    }
    return ok;
}

// A claim from a list pool holds the list's text at the number, and no other.
std::u16string ListTextOnly(int schema) {
    if (schema < 5) return {};
    // Joins the WHERE of ClaimSerial's numbered insert and relies on its aliases p and v. Pools of
    // kind 'range' pass without a look at the texts.
    return u" AND (p.kind = 'range' OR EXISTS (SELECT 1 FROM kova_pool_texts t"
           u" WHERE t.pool_id = p.id AND t.position = v.n AND t.serial = v.serial))";
}

}  // namespace

std::optional<Block> LineDatabase::Reserve(const std::u16string& pool,
                                           const std::u16string& station, uint64_t count,
                                           DbError& error, bool fairShare) {
    if (!Usable(error)) return std::nullopt;
    if (!CheckName(station, "a station name", error)) return std::nullopt;
    if (count == 0) {
        error = {Kind::Invalid, "a reservation must take at least one number"};
        return std::nullopt;
    }
    if (Schema >= kOneCallVersion) return ReserveInOneCall(pool, station, count, fairShare, error);
    odbc::Diagnostic diag;
    const auto failed = [&](const char* what) {
        Fail(diag, error, what);
        return std::nullopt;
    };
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return failed("cannot reserve numbers");
    odbc::Statement st(Connection);
    Row row;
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
    const PoolRow p = PoolRowOf(row);
    if (!QueryShare(st, p, station, count, fairShare, row, diag)) {
        return failed("cannot reserve numbers");
    }
    const uint64_t allowed = ParseU64(row[0]).value_or(0);
    if (allowed == 0) {
        error = {Kind::PoolFull, "the pool " + Quote(pool) + " has no number left"};
        return std::nullopt;
    }
    Block block;
    block.PoolId = p.Id;
    const Taken taken = row[1] ? TakeReturned(st, row, p.Direction, allowed, count, block, diag)
                               : TakeNew(st, p, allowed, count, block, diag);
    if (taken == Taken::Malformed) {
        error = {Kind::Other, row[1] ? "a given-back range of pool " + Quote(pool) + " is malformed"
                                     : "the pool " + Quote(pool) + " has a malformed row"};
        return std::nullopt;
    }
    if (taken == Taken::Failed) return failed("cannot reserve numbers");
    st.Int64(p.Id).Text(station).UInt64(block.First).UInt64(block.Count);
    if (!st.Execute(u"INSERT INTO kova_reservations (pool_id, station, first_number, count)"
                    u" VALUES (?, ?, CAST(? AS numeric), CAST(? AS numeric))",
                    diag)) {
        return failed("cannot reserve numbers");
    }
    if (!tx.Commit(diag)) return failed("cannot reserve numbers");
    return block;
}

// The range must lie wholly in this station's reservations, though it may span several of them or
// cut one in two. It is checked in full before the first row is changed.
bool LineDatabase::GiveBack(const std::u16string& pool, const std::u16string& station,
                            const Block& range, DbError& error) {
    if (!Usable(error)) return false;
    if (!CheckName(station, "a station name", error)) return false;
    // Also keeps range.Count - 1 below from wrapping.
    if (range.Count == 0) {
        error = {Kind::Invalid, "nothing to give back"};
        return false;
    }
    if (Schema >= kOneCallVersion) return GiveBackInOneCall(pool, station, range, error);
    odbc::Diagnostic diag;
    Transaction tx(Connection);
    if (!tx.Begin(diag)) return Fail(diag, error, "cannot give numbers back");
    odbc::Statement st(Connection);
    Row row;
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
    // Compares distances, so the test itself cannot overflow. A rising range from UINT64_MAX with
    // count 2 has extent 1 and 0 numbers of room, and is refused; so is a falling one from 0.
    if (direction > 0 ? extent > UINT64_MAX - range.First : extent > range.First) {
        error = {Kind::Invalid, "the range runs past the 64-bit numbers"};
        return false;
    }
    // In a falling pool, first 119 and count 20 give the span 100..119.
    const Span span = direction > 0 ? Span{range.First, range.First + extent}
                                    : Span{range.First - extent, range.First};
    std::vector<HeldBlock> held;
    uint64_t covered = 0;
    if (!ReadHeld(st, poolId, station, span, direction, held, covered, diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    // Numbers given back earlier have left the reservations, so giving the same range back twice
    // fails here and cannot put a number into kova_returns twice.
    if (covered != range.Count) {
        error = {Kind::Invalid, "the numbers " + Hex(range.First) + " and the " +
                                    std::to_string(extent) + " after it are not all in station " +
                                    Quote(station) + "'s reservations of pool " + Quote(pool)};
        return false;
    }
    for (const HeldBlock& h : held) {
        if (!ShrinkReservation(st, h, span, direction, diag)) {
            return Fail(diag, error, "cannot give numbers back");
        }
    }
    // The serials claimed ahead there go with them: never written, free to issue again.
    st.Int64(poolId).Text(station).UInt64(span.Low).UInt64(span.High);
    // Serials claimed without a number have NULL there, which BETWEEN does not match, so they
    // stay.
    if (!st.Execute(u"DELETE FROM kova_serials WHERE pool_id = ? AND station = ?"
                    u" AND number BETWEEN CAST(? AS numeric) AND CAST(? AS numeric)",
                    diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    st.Int64(poolId).Text(station).UInt64(span.Low).UInt64(span.High);
    // The range becomes a row of its own and is not merged with its neighbours; Reserve later
    // takes from one such row at a time.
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
        error = {Kind::Invalid,
                 "a serial number must not be empty or hold a NUL: " + Quote(serial)};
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
                std::u16string(kInBlock) + u")" + ListTextOnly(Schema),
            diag);
    }
    if (!ok) {
        if (diag.State != "23505") return Fail(diag, error, "cannot claim the serial");
        // Say who has it: that is what the engineer looks for next.
        Row row;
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
    if (Schema >= 5 && !ListClaimRefused(serial, poolId, number.value_or(0), error)) return false;
    if (error.Kind != Kind::None) return false;
    error = {Kind::Invalid, "the number " + Hex(number.value_or(0)) + " is in none of station " +
                                Quote(station) + "'s reservations of pool " + Quote(pool)};
    return false;
}

bool LineDatabase::ListClaimRefused(const std::u16string& serial, int64_t poolId, uint64_t number,
                                    DbError& error) {
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
    bool found = false;
    st.UInt64(number).Int64(poolId);
    // The inner SELECT gives null when the list has no text at that position; `error` is then left
    // alone and ClaimSerial goes on to name the reservation.
    if (!QueryRow(st,
                  u"SELECT p.kind, (SELECT t.serial FROM kova_pool_texts t WHERE t.pool_id = p.id"
                  u" AND t.position = CAST(? AS numeric)) FROM kova_pools p WHERE p.id = ?",
                  2, row, found, diag)) {
        return Fail(diag, error, "cannot read the list");
    }
    // Past the list's end no text is the list's: that number is in no reservation either.
    if (found && row[0].value_or(u"") == u"list" && row[1] && *row[1] != serial) {
        error = {Kind::Invalid, "the serial " + Quote(serial) + " is not the list's text at " +
                                    std::to_string(number) + " (" + Quote(*row[1]) + ")"};
    }
    return true;
}

bool LineDatabase::ReleaseSerial(const std::u16string& serial, const std::u16string& station,
                                 DbError& error) {
    if (!Usable(error)) return false;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    st.Text(serial).Text(station);
    // The station is part of the condition, so one station cannot release another's serial. A
    // serial held elsewhere and one that does not exist get the same answer.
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

// Looks at the reservations of all stations, unlike a claim, which needs the station's own. An
// empty result means the pool was not found or a query failed; false means the number is in no
// reservation.
std::optional<bool> LineDatabase::WithinReservation(const std::u16string& pool, uint64_t number,
                                                    DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    int64_t poolId = -1;
    if (!FindPool(pool, poolId, error)) return std::nullopt;
    Row row;
    bool found = false;
    st.UInt64(number).Text(pool);
    // One matching row is enough, so `found` is the answer and the selected 1 is not read.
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

// Counts the numbered serials of the pool that no station's reservation covers. A pool that does
// not exist gives 0, not an error, because the join has no rows.
std::optional<uint64_t> LineDatabase::CountClaimedOutsideReservations(const std::u16string& pool,
                                                                      DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
    bool found = false;
    st.Text(pool);
    // The subquery renames number to n so that the shared condition kInBlock finds it as v.n, the
    // name it has in the other queries that use it.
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

}  // namespace kova::line
