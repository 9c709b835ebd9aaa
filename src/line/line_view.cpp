// The line page's queries. Every one is bounded by a time window or a row limit and uses the
// indexes of kova_records: (station, time_ms, id) for the stations, (time_ms, id) for the
// windows, (serial) and (device_key) for a trace.
#include "line/line_view.h"

#include "line/line_db_support.h"

namespace kova::line {

using namespace db;

namespace {

// A drive's outcome: anything but a successful attach.
constexpr std::u16string_view kOutcome = u"status_code <> 'READY'";
// The failed outcomes alone: 'OK' and 'READY' both drop out, so a condition built on kFailed is
// narrower than one built on kOutcome, which keeps 'OK'. The counts in Stations spell the same
// test out in their own SQL, so a new status that is not a failure has to be added there as well
// as here.
constexpr std::u16string_view kFailed = u"status_code NOT IN ('OK', 'READY')";

// A count cell as a number. A cell that does not parse reads as 0, so a caller cannot tell it from
// a true zero.
uint64_t Count(const Row& row, size_t i) {
    return ParseU64(row[i]).value_or(0);
}

// A text cell, with NULL read as the empty string.
std::u16string Text(const Row& row, size_t i) {
    return row[i].value_or(u"");
}

// The window (and station) as SQL, its parameters bound on `st`.
std::u16string BindWindow(odbc::Statement& st, const RecordWindow& window) {
    // Markers are filled by position, so callers must bind in the order their SQL text reads: call
    // this before binding anything that stands after the window. The end is exclusive: with FromMs
    // 1000 and ToMs 2000 a record at 2000 belongs to the next window, and adjoining windows count
    // no record twice.
    st.Int64(window.FromMs).Int64(window.ToMs);
    if (window.Station.empty()) return u" time_ms >= ? AND time_ms < ?";
    st.Text(window.Station);
    return u" time_ms >= ? AND time_ms < ? AND station = ?";
}

}  // namespace

// The recursion ends when min() finds no further station and yields NULL; the outer WHERE drops
// that last row. A station whose records are all later than untilMs is still listed, since only t
// must exist: l is a LEFT JOIN and comes back NULL, and the counts are 0.
std::optional<std::vector<StationSummary>> LineView::Stations(int64_t hourFromMs,
                                                              int64_t shiftFromMs, int64_t untilMs,
                                                              DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    // The stations by a skip over the (station, time_ms, id) index: one probe per station,
    // not a scan of the table. Each station's counts read its own recent index range.
    // t is the station's top record by time, l its latest up to untilMs: the one of them
    // with the higher id is what it sent last (a clock set right again writes below t).
    static const std::u16string sql =
        u"WITH RECURSIVE s(station) AS ("
        u" SELECT min(station) FROM kova_records"
        u" UNION ALL SELECT (SELECT min(r.station) FROM kova_records r WHERE r.station > s.station)"
        u" FROM s WHERE s.station IS NOT NULL)"
        u" SELECT s.station, t.id, t.time_ms, t.offset_ms, l.id, l.time_ms, l.offset_ms,"
        u" p.serial_pool, c.hour_ok, c.hour_failed, c.shift_ok, c.shift_failed FROM s"
        u" CROSS JOIN LATERAL (SELECT id, time_ms,"
        u"  time_ms - round(extract(epoch FROM stored_utc) * 1000)::bigint AS offset_ms"
        u"  FROM kova_records r WHERE r.station = s.station"
        u"  ORDER BY time_ms DESC, id DESC LIMIT 1) t"
        u" LEFT JOIN LATERAL (SELECT id, time_ms,"
        u"  time_ms - round(extract(epoch FROM stored_utc) * 1000)::bigint AS offset_ms"
        u"  FROM kova_records r WHERE r.station = s.station AND r.time_ms <= ?"
        u"  ORDER BY time_ms DESC, id DESC LIMIT 1) l ON true"
        u" LEFT JOIN LATERAL (SELECT x.serial_pool FROM (SELECT serial_pool FROM kova_records r"
        u"  WHERE r.station = s.station ORDER BY time_ms DESC, id DESC LIMIT 100) x"
        u"  WHERE x.serial_pool <> '' LIMIT 1) p ON true"
        u" CROSS JOIN LATERAL (SELECT"
        u"  count(*) FILTER (WHERE status_code = 'OK' AND time_ms >= ?) AS hour_ok,"
        u"  count(*) FILTER (WHERE status_code NOT IN ('OK', 'READY') AND time_ms >= ?)"
        u"   AS hour_failed,"
        u"  count(*) FILTER (WHERE status_code = 'OK' AND time_ms >= ?) AS shift_ok,"
        u"  count(*) FILTER (WHERE status_code NOT IN ('OK', 'READY') AND time_ms >= ?)"
        u"   AS shift_failed"
        u"  FROM kova_records r WHERE r.station = s.station AND r.time_ms >= ?"
        u"  AND r.time_ms <= ?) c"
        u" WHERE s.station IS NOT NULL ORDER BY s.station LIMIT ?";
    odbc::Statement st(Db.Connection);
    odbc::Diagnostic diag;
    // The eight values follow the markers from top to bottom: the bound of l, two hour and two
    // shift starts for the four filters, the range of c, then the row limit. Moving a filter in
    // the SQL means moving its value here; the values are all integers, so a swap would give wrong
    // counts and no error.
    st.Int64(untilMs);
    st.Int64(hourFromMs).Int64(hourFromMs).Int64(shiftFromMs).Int64(shiftFromMs);
    // The range read for the counts starts at the earlier of the two starts, because either may
    // come first: just after a shift change the shift's start can lie inside the hour. The filters
    // then cut each count to its own start. Unlike BindWindow, the upper end is inclusive here.
    st.Int64(std::min(hourFromMs, shiftFromMs)).Int64(untilMs);
    st.Int64(static_cast<int64_t>(kMaxStations));
    std::vector<StationSummary> out;
    if (!FetchRows(
            st, sql, 12,
            [&](const Row& row) {
                StationSummary s;
                s.Station = Text(row, 0);
                const int64_t topId = ParseI64(row[1]).value_or(0);
                const int64_t topMs = ParseI64(row[2]).value_or(0);
                // Kept optional, since NULL has a meaning of its own: the station has no record up
                // to untilMs.
                const std::optional<int64_t> lastId = ParseI64(row[4]);
                s.LastMs = ParseI64(row[5]);
                if (topMs > untilMs) s.AheadMs = topMs;
                // Ids decide what was stored last, times only what is ahead. With untilMs 1000, a
                // top record at 1500 with id 7 and a latest one at 900 with id 9, AheadMs is 1500
                // but NewestAhead is false: the station has since sent a record with a sane time.
                // Were the latest id 5, NewestAhead would be true.
                s.NewestAhead = s.AheadMs && (!lastId || topId > *lastId);
                // The offset must come from the same record that NewestAhead judged: column 3
                // belongs to t, column 6 to l. A record timed 10000 and stored at 7000 gives 3000,
                // so a positive offset means the station's time is ahead of the server's. When
                // nothing is ahead, t and l are the same record and either column would do.
                s.OffsetMs = s.NewestAhead || !lastId ? ParseI64(row[3]) : ParseI64(row[6]);
                s.Pool = Text(row, 7);
                s.HourOk = Count(row, 8);
                s.HourFailed = Count(row, 9);
                s.ShiftOk = Count(row, 10);
                s.ShiftFailed = Count(row, 11);
                out.push_back(std::move(s));
                return true;
            },
            diag)) {
        Db.Fail(diag, error, "cannot read the stations");
        return std::nullopt;
    }
    // An empty vector is a good answer meaning no station has left a record; nullopt is kept for a
    // failed query, and rows read before the failure are dropped.
    return out;
}

// Two queries joined in memory: ListPools gives the pools and their order, the second query only
// fills in the sums by pool id. A pool that appears between the two is left out, and one that
// vanishes keeps Reserved at 0.
std::optional<std::vector<PoolRate>> LineView::Pools(int64_t sinceMs, DbError& error) {
    auto pools = Db.ListPools(error);
    if (!pools) return std::nullopt;
    odbc::Statement st(Db.Connection);
    odbc::Diagnostic diag;
    // The SQL divides by 1000.0 rather than 1000 so that the milliseconds survive: 1500 becomes
    // 1.5 seconds.
    st.Int64(sinceMs);
    std::vector<PoolRate> out;
    for (auto& p : *pools) out.push_back({std::move(p), 0});
    // The sum reads the index on (pool_id, reserved_utc).
    if (!FetchRows(
            st,
            u"SELECT p.id,"
            u" (SELECT coalesce(sum(r.count), 0) FROM kova_reservations r WHERE r.pool_id = p.id"
            u"  AND r.reserved_utc >= to_timestamp(? / 1000.0))"
            u" FROM kova_pools p",
            2,
            [&](const Row& row) {
                const int64_t id = ParseI64(row[0]).value_or(-1);
                // A linear search per row, so the work grows with the square of the number of
                // pools.
                for (PoolRate& p : out) {
                    if (p.Pool.Id == id) p.Reserved = Count(row, 1);
                }
                return true;
            },
            diag)) {
        Db.Fail(diag, error, "cannot read the pools' use");
        return std::nullopt;
    }
    return out;
}

// Drives per station and hour. An hour without a drive has no row, so a caller drawing a full axis
// must fill the gaps itself. When the window starts or ends inside an hour, that hour holds only
// the part within the window.
std::optional<std::vector<HourCount>> LineView::Hourly(const RecordWindow& window, DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    odbc::Statement st(Db.Connection);
    odbc::Diagnostic diag;
    const std::u16string where = BindWindow(st, window);
    // Integer division cuts a time down to its hour: 7300000 / 3600000 is 2, times 3600000 is
    // 7200000. Because kOutcome has already removed 'READY', the plain "not OK" filter counts
    // failures only.
    const std::u16string sql =
        u"SELECT station, time_ms / 3600000 * 3600000 AS hour,"
        u" count(*) FILTER (WHERE status_code = 'OK'),"
        u" count(*) FILTER (WHERE status_code <> 'OK')"
        u" FROM kova_records WHERE" +
        where + u" AND " + std::u16string(kOutcome) + u" GROUP BY 1, 2 ORDER BY 1, 2";
    std::vector<HourCount> out;
    if (!FetchRows(
            st, sql, 4,
            [&](const Row& row) {
                out.push_back(
                    {Text(row, 0), ParseI64(row[1]).value_or(0), Count(row, 2), Count(row, 3)});
                return true;
            },
            diag)) {
        Db.Fail(diag, error, "cannot count the drives per hour");
        return std::nullopt;
    }
    return out;
}

// Counts failures by one key while the filter's other fields narrow them, so a caller can pick a
// status and then group by step within it. The key is pasted into the SQL as text, which holds
// only because each choice is a fixed literal below; the filter's values are always bound.
std::optional<std::vector<KeyCount>> LineView::Pareto(const RecordWindow& window,
                                                      const FailureFilter& filter, DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    using By = FailureFilter::By;
    // The key as text, so that one answer shape serves every grouping: an opcode in hex, a
    // sense as key/ASC/ASCQ in hex, "none" where no command was sent or no sense came back.
    std::u16string key;
    switch (filter.GroupBy) {
        case By::Status:
            key = u"status_code";
            break;
        case By::Step:
            key = u"step";
            break;
        case By::Opcode:
            // Opcode 10 becomes "0A" and 0 becomes "00": zero is an opcode like the others, and
            // only negative values mean that no command was sent.
            key = u"CASE WHEN opcode < 0 THEN 'none' ELSE upper(lpad(to_hex(opcode), 2, '0')) END";
            break;
        case By::Sense:
            // Key 3 with ASC 17 and ASCQ 0 reads "3/11/00". The outcome is tested first, so that
            // sense columns of a record without sense data do not show up as a cause.
            key =
                u"CASE WHEN command_outcome <> 'sense' THEN 'none' ELSE"
                u" upper(to_hex(sense_key) || '/' || lpad(to_hex(sense_asc), 2, '0') || '/' ||"
                u" lpad(to_hex(sense_ascq), 2, '0')) END";
            break;
    }
    odbc::Statement st(Db.Connection);
    odbc::Diagnostic diag;
    // From here each added clause and its bound value go together, in the same order; splitting a
    // pair would shift every later marker.
    std::u16string where = BindWindow(st, window) + u" AND " + std::u16string(kFailed);
    if (filter.Status) {
        where += u" AND status_code = ?";
        st.Text(*filter.Status);
    }
    if (filter.Step) {
        where += u" AND step = ?";
        st.Text(*filter.Step);
    }
    if (filter.Opcode) {
        where += *filter.Opcode < 0 ? u" AND opcode < ?" : u" AND opcode = ?";
        // A negative filter asks for all failures without a command, so it is bound as "below 0"
        // instead of matching one exact value; 0 and above match exactly.
        st.Int64(*filter.Opcode < 0 ? 0 : *filter.Opcode);
    }
    // Bound last because LIMIT ends the statement. Equal counts are ordered by key, so the cut at
    // kMaxKeys is the same on every run over the same records.
    st.Int64(static_cast<int64_t>(kMaxKeys));
    const std::u16string sql = u"SELECT " + key + u" AS k, count(*), min(status_text)" +
                               u" FROM kova_records WHERE" + where +
                               u" GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT ?";
    std::vector<KeyCount> out;
    if (!FetchRows(
            st, sql, 3,
            [&](const Row& row) {
                // Only when grouping by status does a row's text belong to its key; under another
                // key min(status_text) could come from any of several statuses, so it is left
                // empty.
                out.push_back({Text(row, 0), Count(row, 1),
                               filter.GroupBy == By::Status ? Text(row, 2) : u""});
                return true;
            },
            diag)) {
        Db.Fail(diag, error, "cannot count the failures");
        return std::nullopt;
    }
    return out;
}

// Here Drives includes the failures, unlike HourCount, where Ok and Failed are separate: 10 drives
// with 3 failed means 7 succeeded. Beyond kMaxPorts the rows dropped are those last by station and
// port, whatever their counts.
std::optional<std::vector<PortCount>> LineView::Ports(const RecordWindow& window, DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    odbc::Statement st(Db.Connection);
    odbc::Diagnostic diag;
    const std::u16string where = BindWindow(st, window);
    st.Int64(static_cast<int64_t>(kMaxPorts));
    const std::u16string sql =
        u"SELECT station, port, count(*), count(*) FILTER (WHERE status_code <> 'OK')"
        u" FROM kova_records WHERE" +
        where + u" AND " + std::u16string(kOutcome) + u" GROUP BY 1, 2 ORDER BY 1, 2 LIMIT ?";
    std::vector<PortCount> out;
    if (!FetchRows(
            st, sql, 4,
            [&](const Row& row) {
                out.push_back({Text(row, 0), Text(row, 1), Count(row, 2), Count(row, 3)});
                return true;
            },
            diag)) {
        Db.Fail(diag, error, "cannot count the drives per port");
        return std::nullopt;
    }
    return out;
}

// The shared end of the trace and page queries. The caller checks the connection, binds every
// marker in `tail` except the last, and ends `tail` with "LIMIT ?", whose value is bound here.
// `tail` becomes SQL text, so values from outside must go through `st`.
std::optional<std::vector<RecordRow>> LineView::RecordQuery(odbc::Statement& st,
                                                            const std::u16string& tail,
                                                            size_t limit, const char* what,
                                                            DbError& error) {
    odbc::Diagnostic diag;
    st.Int64(static_cast<int64_t>(limit));
    const std::u16string sql =
        u"SELECT id, " + std::u16string(kRecordColumns) + u" FROM kova_records WHERE " + tail;
    std::vector<RecordRow> out;
    // One column more than kRecordColumns names: the id is selected ahead of them, and
    // RecordFromRow hands it back through r.Id.
    if (!FetchRows(
            st, sql, kRecordColumnCount + 1,
            [&](const Row& row) {
                RecordRow r;
                r.Record = RecordFromRow(row, r.Id);
                out.push_back(std::move(r));
                return true;
            },
            diag)) {
        Db.Fail(diag, error, what);
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<RecordRow>> LineView::TraceSerial(const std::u16string& serial,
                                                            size_t limit, DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    odbc::Statement st(Db.Connection);
    st.Text(Storable(serial));
    // Newest first, so the limit drops the oldest records; records with the same time are ordered
    // by id, which keeps the result stable.
    return RecordQuery(st, u"serial = ? ORDER BY time_ms DESC, id DESC LIMIT ?", limit,
                       "cannot trace the serial", error);
}

std::optional<std::vector<RecordRow>> LineView::TraceKey(int64_t deviceKey, size_t limit,
                                                         DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    odbc::Statement st(Db.Connection);
    st.Int64(deviceKey);
    return RecordQuery(st, u"device_key = ? ORDER BY time_ms DESC, id DESC LIMIT ?", limit,
                       "cannot trace the drive", error);
}

// Pages by position, not by offset: the caller passes the time and id of the last row it got. A
// record stored later with a time before that position does not appear on the following pages.
std::optional<std::vector<RecordRow>> LineView::Records(const RecordWindow& window,
                                                        const std::u16string& status,
                                                        int64_t afterMs, int64_t afterId,
                                                        size_t limit, DbError& error) {
    if (!Db.Usable(error)) return std::nullopt;
    odbc::Statement st(Db.Connection);
    // The index is entered at the later of the window's start and the page's: one row
    // comparison, so that no older entry is walked.
    if (window.FromMs != INT64_MIN &&
        (afterMs < window.FromMs - 1 || (afterMs == window.FromMs - 1 && afterId < INT64_MAX))) {
        // The largest id at the millisecond before the window admits exactly the rows from FromMs
        // on: with FromMs 5000 and a page start of 0, the position becomes (4999, INT64_MAX) and
        // the first row can be at 5000. FromMs at INT64_MIN is excluded above because subtracting
        // 1 would overflow.
        afterMs = window.FromMs - 1;
        afterId = INT64_MAX;
    }
    std::u16string where = BindWindow(st, window);
    // The pair compares time first and id second, so after (5000, 12) come id 13 at 5000 and
    // anything at 5001. Comparing time alone would skip or repeat records that share a millisecond
    // across a page break.
    st.Int64(afterMs).Int64(afterId);
    where += u" AND (time_ms, id) > (?, ?)";
    if (!status.empty()) {
        st.Text(status);
        where += u" AND status_code = ?";
    }
    return RecordQuery(st, where + u" ORDER BY time_ms, id LIMIT ?", limit,
                       "cannot read the records", error);
}

}  // namespace kova::line
