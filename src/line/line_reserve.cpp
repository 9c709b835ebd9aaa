// Reserving and giving back in one round trip: the server does the whole transaction in a
// function, so the pool row's lock, which orders every reservation and give-back of a pool,
// is held for the server's own work and the commit only, never across a round trip to a
// station. With the lock held over four or five round trips, a line of many stations on a
// busy server queued on the pool row for seconds (and ran into the lock and statement time
// limits); in one call the lock is held for milliseconds. The functions do what the
// statements of line_serials.cpp do, which a connection kept at an older schema still uses.
#include "common/utf.h"
#include "line/line_database.h"
#include "line/line_db_support.h"

namespace kova::line {

using namespace db;

// Each statement of a PL/pgSQL function takes a snapshot of its own at READ COMMITTED, so
// everything read after the pool row's lock was granted is what the previous holder
// committed. Names of variables and columns never collide (p_ parameters, o_ results).
//
// A reservation or a give-back commits without waiting for its flush to disk (the row lock
// would be held through it: with many stations on a durable server, the pool's queue was
// the disk's). Nothing is issued on its strength alone: a number is issued by its claim,
// which commits durably, and a durable commit flushes everything written before it, the
// reservation included. A server that crashes may lose the last reservations or
// give-backs of the moment before: their numbers are skipped or stay the station's, as a
// station's crash leaves them, and never issued twice.
const std::u16string_view db::kReserveFunction =
    u"CREATE FUNCTION kova_reserve(p_pool text, p_station text, p_count numeric,"
    u" p_fair boolean, OUT o_outcome text, OUT o_pool_id bigint, OUT o_first numeric,"
    u" OUT o_count numeric, OUT o_capped integer) LANGUAGE plpgsql AS $$"
    u" DECLARE p record; f record; v_returned numeric; v_others bigint; v_allowed numeric;"
    u" BEGIN"
    u"  SELECT id, direction, next_number, CASE WHEN direction = 1"
    u"   THEN GREATEST(last_number - next_number + 1, 0)"
    u"   ELSE GREATEST(next_number - last_number + 1, 0) END AS new_left"
    u"   INTO p FROM kova_pools WHERE name = p_pool FOR UPDATE;"
    u"  IF NOT FOUND THEN o_outcome := 'missing'; RETURN; END IF;"
    u"  o_pool_id := p.id;"
    u"  SELECT coalesce(sum(r.high_number - r.low_number + 1), 0) INTO v_returned"
    u"   FROM kova_returns r WHERE r.pool_id = p.id;"
    u"  v_allowed := p.new_left + v_returned;"
    u"  IF p_fair THEN"
    u"   SELECT count(DISTINCT r.station) INTO v_others FROM kova_reservations r"
    u"    WHERE r.pool_id = p.id AND r.station <> p_station"
    u"    AND r.reserved_utc > now() - interval '1 hour';"
    u"   v_allowed := ceil(v_allowed / (GREATEST(v_others, 1) + 1));"
    u"  END IF;"
    u"  v_allowed := LEAST(p_count, v_allowed);"
    u"  IF v_allowed = 0 THEN o_outcome := 'full'; RETURN; END IF;"
    // Given-back numbers first: the earliest range in the pool's direction.
    u"  IF p.direction = 1 THEN"
    u"   SELECT r.id, r.low_number, r.high_number INTO f FROM kova_returns r"
    u"    WHERE r.pool_id = p.id ORDER BY r.low_number LIMIT 1;"
    u"  ELSE"
    u"   SELECT r.id, r.low_number, r.high_number INTO f FROM kova_returns r"
    u"    WHERE r.pool_id = p.id ORDER BY r.high_number DESC LIMIT 1;"
    u"  END IF;"
    u"  IF FOUND THEN"
    u"   o_count := LEAST(v_allowed, f.high_number - f.low_number + 1);"
    u"   o_capped := CASE WHEN o_count < p_count AND o_count = v_allowed THEN 1 ELSE 0 END;"
    u"   IF p.direction = 1 THEN o_first := f.low_number; ELSE o_first := f.high_number; END IF;"
    u"   IF o_count = f.high_number - f.low_number + 1 THEN"
    u"    DELETE FROM kova_returns WHERE id = f.id;"
    u"   ELSIF p.direction = 1 THEN"
    u"    UPDATE kova_returns SET low_number = f.low_number + o_count WHERE id = f.id;"
    u"   ELSE"
    u"    UPDATE kova_returns SET high_number = f.high_number - o_count WHERE id = f.id;"
    u"   END IF;"
    u"  ELSE"
    u"   o_first := p.next_number;"
    u"   o_count := LEAST(v_allowed, p.new_left);"
    u"   o_capped := CASE WHEN o_count < p_count THEN 1 ELSE 0 END;"
    u"   UPDATE kova_pools SET block_first = next_number,"
    u"    next_number = next_number + direction * o_count WHERE id = p.id;"
    u"  END IF;"
    u"  INSERT INTO kova_reservations (pool_id, station, first_number, count)"
    u"   VALUES (p.id, p_station, o_first, o_count);"
    u"  o_outcome := 'ok';"
    // The commit lets go of the pool row without waiting for the disk (see above).
    u"  PERFORM set_config('synchronous_commit', 'off', true);"
    u" END $$";

// This station's reservations that the range v_low..v_high touches: id, low, high.
#define KOVA_HELD                                                                          \
    "SELECT h.id, h.low, h.high FROM (SELECT r.id,"                                        \
    " CASE WHEN p.direction = 1 THEN r.first_number ELSE r.first_number - r.count + 1 END" \
    "  AS low,"                                                                            \
    " CASE WHEN p.direction = 1 THEN r.first_number + r.count - 1 ELSE r.first_number END" \
    "  AS high"                                                                            \
    " FROM kova_reservations r WHERE r.pool_id = p.id AND r.station = p_station) h"        \
    " WHERE h.low <= v_high AND h.high >= v_low"

const std::u16string_view db::kGiveBackFunction =
    u"CREATE FUNCTION kova_give_back(p_pool text, p_station text, p_first numeric,"
    u" p_count numeric, OUT o_outcome text) LANGUAGE plpgsql AS $$"
    u" DECLARE p record; v_held record; v_low numeric; v_high numeric; v_covered numeric;"
    u"  v_keep numeric[];"
    u" BEGIN"
    u"  SELECT id, direction INTO p FROM kova_pools WHERE name = p_pool FOR UPDATE;"
    u"  IF NOT FOUND THEN o_outcome := 'missing'; RETURN; END IF;"
    u"  IF p.direction = 1 THEN v_low := p_first; v_high := p_first + p_count - 1;"
    u"  ELSE v_low := p_first - p_count + 1; v_high := p_first; END IF;"
    u"  IF v_low < 0 OR v_high > 18446744073709551615 THEN o_outcome := 'past'; RETURN; END IF;"
    // This station's reservations the range touches, each as low and high (KOVA_HELD, read
    // twice under the pool's lock: nothing else changes them meanwhile). Reservations of
    // one pool never overlap, so the overlaps add up to the range.
    u"  SELECT coalesce(sum(LEAST(h.high, v_high) - GREATEST(h.low, v_low) + 1), 0)"
    u"   INTO v_covered FROM (" KOVA_HELD
    ") h;"
    u"  IF v_covered <> p_count THEN o_outcome := 'invalid'; RETURN; END IF;"
    // What stays of each: the parts below and above the range, in the pool's direction.
    u"  FOR v_held IN " KOVA_HELD
    " LOOP"
    u"   v_keep := ARRAY[]::numeric[];"
    u"   IF v_held.low < v_low THEN v_keep := v_keep || ARRAY[v_held.low, v_low - 1]; END IF;"
    u"   IF v_held.high > v_high THEN v_keep := v_keep || ARRAY[v_high + 1, v_held.high]; END IF;"
    u"   IF cardinality(v_keep) = 0 THEN"
    u"    DELETE FROM kova_reservations WHERE id = v_held.id;"
    u"    CONTINUE;"
    u"   END IF;"
    u"   UPDATE kova_reservations SET"
    u"    first_number = CASE WHEN p.direction = 1 THEN v_keep[1] ELSE v_keep[2] END,"
    u"    count = v_keep[2] - v_keep[1] + 1 WHERE id = v_held.id;"
    // Keeps the reservation's time: `pool use` still shows when it was made.
    u"   IF cardinality(v_keep) = 4 THEN"
    u"    INSERT INTO kova_reservations (pool_id, station, first_number, count, reserved_utc)"
    u"     SELECT pool_id, station,"
    u"     CASE WHEN p.direction = 1 THEN v_keep[3] ELSE v_keep[4] END,"
    u"     v_keep[4] - v_keep[3] + 1, reserved_utc FROM kova_reservations WHERE id = v_held.id;"
    u"   END IF;"
    u"  END LOOP;"
    // The serials claimed ahead there go with them: never written, free to issue again.
    u"  DELETE FROM kova_serials s WHERE s.pool_id = p.id AND s.station = p_station"
    u"   AND s.number BETWEEN v_low AND v_high;"
    u"  INSERT INTO kova_returns (pool_id, station, low_number, high_number)"
    u"   VALUES (p.id, p_station, v_low, v_high);"
    u"  o_outcome := 'ok';"
    // The commit lets go of the pool row without waiting for the disk (see above).
    u"  PERFORM set_config('synchronous_commit', 'off', true);"
    u" END $$";

std::optional<Block> LineDatabase::ReserveInOneCall(const std::u16string& pool,
                                                    const std::u16string& station, uint64_t count,
                                                    bool fairShare, DbError& error) {
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
    bool found = false;
    st.Text(pool).Text(station).UInt64(count).Int64(fairShare ? 1 : 0);
    if (!QueryRow(st,
                  u"SELECT o_outcome, o_pool_id, o_first, o_count, o_capped FROM"
                  u" kova_reserve(?, ?, CAST(? AS numeric), CAST(? AS integer) = 1)",
                  5, row, found, diag)) {
        Fail(diag, error, "cannot reserve numbers");
        return std::nullopt;
    }
    const std::u16string outcome = row[0].value_or(u"");
    if (outcome == u"missing") {
        error = {Kind::PoolMissing, "no pool named " + Quote(pool)};
        return std::nullopt;
    }
    if (outcome == u"full") {
        error = {Kind::PoolFull, "the pool " + Quote(pool) + " has no number left"};
        return std::nullopt;
    }
    Block block;
    const auto poolId = ParseI64(row[1]);
    const auto first = ParseU64(row[2]);
    const auto taken = ParseU64(row[3]);
    if (outcome != u"ok" || !poolId || !first || !taken || *taken == 0) {
        error = {Kind::Other,
                 "the pool " + Quote(pool) + " answered a reservation with " + Quote(outcome)};
        return std::nullopt;
    }
    block.PoolId = *poolId;
    block.First = *first;
    block.Count = *taken;
    block.Capped = row[4].value_or(u"0") == u"1";
    return block;
}

bool LineDatabase::GiveBackInOneCall(const std::u16string& pool, const std::u16string& station,
                                     const Block& range, DbError& error) {
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
    bool found = false;
    st.Text(pool).Text(station).UInt64(range.First).UInt64(range.Count);
    if (!QueryRow(st,
                  u"SELECT o_outcome FROM"
                  u" kova_give_back(?, ?, CAST(? AS numeric), CAST(? AS numeric))",
                  1, row, found, diag)) {
        return Fail(diag, error, "cannot give numbers back");
    }
    const std::u16string outcome = row[0].value_or(u"");
    if (outcome == u"ok") return true;
    if (outcome == u"missing") {
        error = {Kind::PoolMissing, "no pool named " + Quote(pool)};
    } else if (outcome == u"past") {
        error = {Kind::Invalid, "the range runs past the 64-bit numbers"};
    } else if (outcome == u"invalid") {
        error = {Kind::Invalid, "the numbers " + Hex(range.First) + " and the " +
                                    std::to_string(range.Count - 1) +
                                    " after it are not all in station " + Quote(station) +
                                    "'s reservations of pool " + Quote(pool)};
    } else {
        error = {Kind::Other,
                 "the pool " + Quote(pool) + " answered a give-back with " + Quote(outcome)};
    }
    return false;
}

}  // namespace kova::line
