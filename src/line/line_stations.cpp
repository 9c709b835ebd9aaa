// Station names on the line: a running station holds its name in kova_stations and claims
// it again every few seconds; a name silent for longer than the bound is free again, so a
// station that crashed gives it up by itself. Times are the server's (now()): the stations'
// clocks need not agree.
#include "common/utf.h"
#include "line/line_database.h"
#include "line/line_db_support.h"

namespace kova::line {

using namespace db;

std::optional<StationHolder> LineDatabase::ClaimStation(const std::u16string& name,
                                                        const std::u16string& computer,
                                                        const std::u16string& session,
                                                        std::chrono::milliseconds freeAfter,
                                                        DbError& error) {
    if (!Usable(error)) return std::nullopt;
    if (!CheckName(name, "station name", error)) return std::nullopt;
    if (HasNul(computer) || HasNul(session) || session.empty()) {
        error = {Kind::Invalid, "a station's computer or session cannot be stored"};
        return std::nullopt;
    }
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    Row row;
    bool found = false;
    // One statement, so two stations claiming together cannot both win: the row is ours
    // when it is new, already ours, or silent for longer than the bound.
    st.Text(name).Text(computer).Text(session).Int64(freeAfter.count());
    if (!QueryRow(
            st,
            u"INSERT INTO kova_stations (name, computer, session) VALUES (?, ?, ?)"
            u" ON CONFLICT (name) DO UPDATE SET computer = EXCLUDED.computer,"
            u" session = EXCLUDED.session, seen_utc = now(),"
            u" started_utc = CASE WHEN kova_stations.session = EXCLUDED.session"
            u"  THEN kova_stations.started_utc ELSE now() END"
            u" WHERE kova_stations.session = EXCLUDED.session"
            u" OR kova_stations.seen_utc < now() - CAST(? AS bigint) * interval '1 millisecond'"
            u" RETURNING session",
            1, row, found, diag)) {
        Fail(diag, error, "cannot claim the station name");
        return std::nullopt;
    }
    StationHolder holder;
    if (found) {
        holder.Ours = true;
        holder.Computer = computer;
        holder.Session = session;
        return holder;
    }
    st.Text(name);
    if (!QueryRow(st, u"SELECT computer, session FROM kova_stations WHERE name = ?", 2, row, found,
                  diag)) {
        Fail(diag, error, "cannot read who holds the station name");
        return std::nullopt;
    }
    // Gone between the two statements (its station closed): the next claim takes it.
    holder.Computer = row[0].value_or(u"");
    holder.Session = row[1].value_or(u"");
    return holder;
}

bool LineDatabase::ReleaseStation(const std::u16string& name, const std::u16string& session,
                                  DbError& error) {
    if (!Usable(error)) return false;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    st.Text(name).Text(session);
    if (!st.Execute(u"DELETE FROM kova_stations WHERE name = ? AND session = ?", diag)) {
        return Fail(diag, error, "cannot free the station name");
    }
    return true;
}

std::optional<std::vector<std::pair<std::u16string, std::u16string>>> LineDatabase::RunningStations(
    std::chrono::milliseconds freeAfter, DbError& error) {
    if (!Usable(error)) return std::nullopt;
    odbc::Statement st(Connection);
    odbc::Diagnostic diag;
    std::vector<std::pair<std::u16string, std::u16string>> stations;
    st.Int64(freeAfter.count());
    const bool ok = FetchRows(
        st,
        u"SELECT name, computer FROM kova_stations"
        u" WHERE seen_utc >= now() - CAST(? AS bigint) * interval '1 millisecond' ORDER BY name",
        2,
        [&](const Row& cells) {
            stations.emplace_back(cells[0].value_or(u""), cells[1].value_or(u""));
            return true;
        },
        diag);
    if (!ok) {
        Fail(diag, error, "cannot read the running stations");
        return std::nullopt;
    }
    return stations;
}

}  // namespace kova::line
