// The drive records in the line's table: stored once each, read back a page at a time.
#include <algorithm>
#include <climits>

#include "line/line_database.h"
#include "line/line_db_support.h"

namespace kova::line {

using namespace db;

namespace {

// A record's parameters in the order of kRecordColumns (from schema 8 on: the serial's bytes
// last).
void BindRecord(odbc::Statement& st, const DriveRecord& r, bool identity, bool bytes) {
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
    if (!identity) return;
    st.Text(Storable(r.Detail)).Text(Storable(r.RecordId));
    if (bytes) st.Text(Storable(r.SerialHex));
}

constexpr std::u16string_view kRecordMarkers =
    u"?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";

}  // namespace

bool LineDatabase::InsertRecord(const DriveRecord& r, DbError& error) {
    if (!Usable(error)) return false;
    if (Schema >= 3) return InsertRecords(std::span(&r, 1), error) == 1;
    // A connection kept at an older schema (tests of the upgrade): no identity yet.
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    BindRecord(st, r, false, false);
    const std::u16string sql =
        u"INSERT INTO kova_records (" +
        std::u16string(kRecordColumns.substr(0, kRecordColumns.find(u", detail"))) + u") VALUES (" +
        std::u16string(kRecordMarkers) + u")";
    if (!st.Execute(sql, diag)) return Fail(diag, error, "cannot store the drive record");
    return true;
}

size_t LineDatabase::InsertRecords(std::span<const DriveRecord> records, DbError& error) {
    if (!Usable(error)) return 0;
    if (Schema < 3) {
        size_t stored = 0;
        while (stored < records.size() && InsertRecord(records[stored], error)) ++stored;
        return stored;
    }
    // The serial's bytes from schema 8 on.
    const bool bytes = Schema >= 8;
    const std::u16string columns(
        bytes ? kRecordColumns : kRecordColumns.substr(0, kRecordColumns.find(u", serial_hex")));
    const std::u16string row = u"(" + std::u16string(kRecordMarkers) + u", ?, NULLIF(?, '')" +
                               (bytes ? u", ?" : u"") + u")";
    size_t stored = 0;
    while (stored < records.size()) {
        const size_t count = std::min(kRecordsPerInsert, records.size() - stored);
        odbc::Statement st(Connection);
        odbc::Diagnostic diag;
        std::u16string sql = u"INSERT INTO kova_records (" + columns + u") VALUES ";
        for (size_t i = 0; i < count; ++i) {
            BindRecord(st, records[stored + i], true, bytes);
            if (i > 0) sql += u", ";
            sql += row;
        }
        // A record without an identity (older callers) is stored as such; one whose identity
        // the table holds already, or that comes twice in the statement, is stored once.
        sql += u" ON CONFLICT (record_id) DO NOTHING";
        if (!st.Execute(sql, diag)) {
            Fail(diag, error, "cannot store the drive records");
            return stored;
        }
        stored += count;
    }
    return stored;
}

std::optional<std::set<std::u16string>> LineDatabase::LackingRecordIds(
    std::span<const std::u16string> ids, DbError& error) {
    if (!Usable(error)) return std::nullopt;
    std::set<std::u16string> lacking;
    if (ids.empty()) return lacking;
    // Identities are hex digits: one list parameter, split by the server. Only the ones the
    // table lacks come back, usually none: rows are fetched one at a time.
    std::u16string list;
    for (const std::u16string& id : ids) {
        if (!list.empty()) list += u',';
        list += Storable(id);
    }
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    st.Text(list);
    const bool ok = FetchRows(
        st,
        u"SELECT i FROM unnest(string_to_array(?, ',')) AS i WHERE NOT EXISTS"
        u" (SELECT 1 FROM kova_records WHERE record_id = i)",
        1,
        [&](const Row& cells) {
            if (cells[0]) lacking.insert(*cells[0]);
            return true;
        },
        diag);
    if (!ok) {
        Fail(diag, error, "cannot look up the drive records");
        return std::nullopt;
    }
    return lacking;
}

std::optional<uint64_t> LineDatabase::ExportRecords(
    const RecordWindow& window,
    const std::function<bool(const DriveRecord& record, uint64_t total)>& each, DbError& error) {
    if (!Usable(error)) return std::nullopt;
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
    Row row;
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
    // The first page starts just before the window, so that the index is entered at the
    // window's start (a row comparison from the lowest key would walk every older entry).
    int64_t afterTime = window.FromMs == INT64_MIN ? INT64_MIN : window.FromMs - 1;
    int64_t afterId = window.FromMs == INT64_MIN ? INT64_MIN : INT64_MAX;
    bool stopped = false;
    for (;;) {
        st.Int64(window.FromMs).Int64(window.ToMs).Int64(afterTime).Int64(afterId);
        if (oneStation) st.Text(window.Station);
        st.Int64(kPage);
        int64_t rows = 0;
        const bool ok = FetchRows(
            st, select, kRecordColumnCount + 1,
            [&](const Row& cells) {
                ++rows;
                const DriveRecord r = RecordFromRow(cells, afterId);
                afterTime = r.TimeUtcMs;
                ++passed;
                stopped = !each(r, total);
                return !stopped;
            },
            diag);
        if (!ok) {
            Fail(diag, error, "cannot read the records");
            return std::nullopt;
        }
        if (stopped) return passed;
        if (rows < kPage) break;
    }
    if (!tx.Commit(diag)) {
        Fail(diag, error, "cannot finish the export");
        return std::nullopt;
    }
    return passed;
}

}  // namespace kova::line
