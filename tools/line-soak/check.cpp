// line-soak-check: the end of a line soak (scripts/line-soak.sh, docs/line-soak.md). Reads
// what left every station (the kova-sim trays), the stations' daily CSV records and the line
// database, and checks that
//   - no serial text is on two drives, as the drives' own blocks hold it;
//   - every drive that left with an "OK" row and a serial has its record in the station's
//     CSV and in the table, once in each;
//   - no drive sat in its port through a whole arrival pass without being attached;
//   - every serial on a drive was claimed, from the pool, and no claim lies outside the
//     pool's reservations;
//   - every number taken from the pool is issued, given back, or held by a station that
//     was killed (a clean close gives back what it held);
//   - with --list-pool, the same of the list pool some stations draw from instead: its
//     serials on drives are texts of its list, and its account adds up.
//   line-soak-check --work DIR --pool NAME [--list-pool NAME] [--connect ODBC]
//                   [--crashed S1,S2...]
//   (--connect's default: $KOVA_TEST_ODBC; --crashed: the stations killed at some time)
// Exit codes: 0 sound, 1 a check failed, 2 usage or unreadable input, 3 database.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/utf.h"
#include "line/line_database.h"
#include "line/odbc.h"
#include "line/record_csv.h"

namespace {

namespace fs = std::filesystem;
using kova::line::DbError;
using kova::line::LineDatabase;
namespace odbc = kova::line::odbc;

struct Departure {
    std::string station, session, drive, port, serial, rowStatus, left;
    uint64_t commands = 0;    // commands the drive received on this station
    uint64_t passedOver = 0;  // arrival passes that found it in its port and left it alone
    std::string Where() const { return station + " " + drive + " (run " + session + ")"; }
};

struct Trays {
    std::vector<Departure> drives;
    size_t cutLines = 0;  // a line a kill cut short
};

Trays ReadTrays(const fs::path& work) {
    Trays out;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        if (entry.path().filename() == "tray.jsonl") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            const auto doc = nlohmann::json::parse(line, nullptr, false);
            if (doc.is_discarded() || !doc.is_object()) {
                ++out.cutLines;
                continue;
            }
            Departure d;
            d.station = doc.value("station", nlohmann::json()).is_string() ? doc["station"] : "";
            d.session = doc.value("session", "");
            d.drive = doc.value("drive", "");
            d.port = doc.value("port", "");
            d.serial = doc.value("serial", "");
            d.rowStatus = doc["rowStatus"].is_string() ? doc["rowStatus"].get<std::string>() : "";
            d.left = doc.value("left", "");
            d.commands = doc.value("commands", uint64_t{0});
            d.passedOver = doc.value("passedOver", uint64_t{0});
            out.drives.push_back(std::move(d));
        }
    }
    return out;
}

// "station\nserial" of every write record that ended OK, and how many times it is there.
using RecordKeys = std::map<std::string, size_t>;

void CountOk(const kova::line::DriveRecord& record, RecordKeys& keys) {
    if (record.StatusCode == u"OK" && record.Action == u"write")
        ++keys[kova::Utf16ToUtf8(record.Station) + "\n" + kova::Utf16ToUtf8(record.Serial)];
}

// The records of every station's daily CSV under `work`, read as the table store reads them
// back; returns how many there are.
size_t ReadStationCsvs(const fs::path& work, RecordKeys& keys) {
    std::set<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(work)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("KOVA-records-", 0) == 0 && entry.path().extension() == ".csv")
            folders.insert(entry.path().parent_path());
    }
    size_t records = 0;
    for (const fs::path& folder : folders) {
        for (const auto& record : kova::line::CsvRecordFile(folder / "KOVA.ini").ReadAll()) {
            ++records;
            CountOk(record, keys);
        }
    }
    return records;
}

std::string U8(const std::optional<std::u16string>& s) {
    return s ? kova::Utf16ToUtf8(*s) : std::string();
}

// A record's identity as KOVA makes it: 32 hex digits.
bool WholeIdentity(const std::u16string& id) {
    if (id.size() != 32) return false;
    for (const char16_t c : id) {
        const bool hex =
            (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex) return false;
    }
    return true;
}

// Runs a query and hands each row's columns to `each`; false on a driver failure.
template <typename Each>
bool Query(odbc::Connection& db, const std::u16string& sql, const std::vector<std::u16string>& args,
           int columns, Each each, std::string& error) {
    odbc::Statement st(db);
    for (const auto& a : args) st.Text(a);
    odbc::Diagnostic diag;
    if (!st.Execute(sql, diag)) {
        error = diag.Message;
        return false;
    }
    for (;;) {
        bool row = false;
        if (!st.Fetch(row, diag)) {
            error = diag.Message;
            return false;
        }
        if (!row) return true;
        std::vector<std::string> values;
        for (int c = 1; c <= columns; ++c) {
            std::optional<std::u16string> v;
            if (!st.Get(c, v, diag)) {
                error = diag.Message;
                return false;
            }
            values.push_back(U8(v));
        }
        each(values);
    }
}

int Usage(const std::string& what) {
    std::cerr
        << "line-soak-check: " << what
        << "\nusage: line-soak-check --work DIR --pool NAME [--list-pool NAME] [--connect ODBC]"
           " [--crashed S,...]\n";
    return 2;
}

int DbFailure(const std::string& what) {
    std::cerr << "line-soak-check: database: " << what << "\n";
    return 3;
}

struct Options {
    std::string work, pool, listPool, connect;
    std::set<std::string> crashed;  // stations killed, or closed while the database was away
};

// 0 when the options are sound, else the exit code (after the usage line).
int ParseOptions(int argc, char** argv, Options& o) {
    o.connect = std::getenv("KOVA_TEST_ODBC") ? std::getenv("KOVA_TEST_ODBC") : "";
    std::string crashedList;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--work") {
            o.work = argv[i + 1];
        } else if (arg == "--pool") {
            o.pool = argv[i + 1];
        } else if (arg == "--list-pool") {
            o.listPool = argv[i + 1];
        } else if (arg == "--connect") {
            o.connect = argv[i + 1];
        } else if (arg == "--crashed") {
            crashedList = argv[i + 1];
        } else {
            return Usage("unknown option " + arg);
        }
    }
    if (argc % 2 == 0) return Usage("every option takes a value");
    if (o.work.empty() || o.pool.empty() || o.connect.empty()) {
        return Usage("--work, --pool and a connection (--connect or KOVA_TEST_ODBC) are needed");
    }
    if (!fs::is_directory(o.work)) return Usage(o.work + " is not a folder");
    for (size_t from = 0; from < crashedList.size();) {
        const size_t comma = std::min(crashedList.find(',', from), crashedList.size());
        if (comma > from) o.crashed.insert(crashedList.substr(from, comma - from));
        from = comma + 1;
    }
    return 0;
}

// What a pool may issue: its prefix and digits, or (a list pool) its list's texts.
struct PoolTexts {
    std::string prefix;
    bool list = false;
    std::set<std::string> texts;
    bool Holds(const std::string& serial) const {
        return list ? texts.count(serial) != 0 : serial.rfind(prefix, 0) == 0;
    }
};

// Every serial the line holds (any pool, Auto draws too): a drive's serial must be one.
struct Claims {
    std::map<std::string, std::string> pools;                         // serial -> pool
    std::map<std::string, size_t> poolSerials, poolSerialsOffPrefix;  // per pool checked
};

bool ReadClaims(odbc::Connection& db, const std::map<std::string, PoolTexts>& checked, Claims& c,
                std::string& error) {
    return Query(
        db, u"SELECT serial, pool FROM kova_serials", {}, 2,
        [&](const std::vector<std::string>& v) {
            c.pools[v[0]] = v[1];
            const auto pool = checked.find(v[1]);
            if (pool != checked.end()) {
                ++c.poolSerials[v[1]];
                if (!pool->second.Holds(v[0])) ++c.poolSerialsOffPrefix[v[1]];
            }
        },
        error);
}

bool ReadListTexts(odbc::Connection& db, const kova::line::PoolInfo& info, PoolTexts& pool,
                   std::string& error) {
    pool.list = true;
    return Query(
        db, u"SELECT serial FROM kova_pool_texts WHERE pool_id = ?::bigint",
        {kova::Utf8ToUtf16(std::to_string(info.Id))}, 1,
        [&](const std::vector<std::string>& v) { pool.texts.insert(v[0]); }, error);
}

// Where the pool's numbers are: reserved by a station (and then claimed, or held), or given
// back. Killed stations keep what they held; every other one holds nothing now.
struct PoolAccount {
    uint64_t taken = 0, givenBack = 0, heldByCrashed = 0, heldByClosed = 0, reserved = 0;
    bool accounted() const { return reserved + givenBack == taken; }
};

bool ReadPoolAccount(odbc::Connection& db, const kova::line::PoolInfo& info,
                     const std::set<std::string>& crashed, PoolAccount& a, std::string& error) {
    std::map<std::string, uint64_t> reservedBy, claimedBy;
    const std::u16string poolId = kova::Utf8ToUtf16(std::to_string(info.Id));
    if (!Query(
            db,
            u"SELECT station, sum(count)::text FROM kova_reservations WHERE pool_id = ?::bigint"
            u" GROUP BY station",
            {poolId}, 2,
            [&](const std::vector<std::string>& v) { reservedBy[v[0]] = std::stoull(v[1]); },
            error) ||
        !Query(
            db,
            u"SELECT station, count(*)::text FROM kova_serials WHERE pool_id = ?::bigint"
            u" GROUP BY station",
            {poolId}, 2,
            [&](const std::vector<std::string>& v) { claimedBy[v[0]] = std::stoull(v[1]); },
            error) ||
        !Query(
            db,
            u"SELECT coalesce(sum(high_number - low_number + 1), 0)::text FROM kova_returns"
            u" WHERE pool_id = ?::bigint",
            {poolId}, 1,
            [&](const std::vector<std::string>& v) { a.givenBack = std::stoull(v[0]); }, error)) {
        return false;
    }
    for (const auto& [station, reserved] : reservedBy) {
        a.reserved += reserved;
        const uint64_t claimedHere = claimedBy.count(station) ? claimedBy[station] : 0;
        const uint64_t held = reserved > claimedHere ? reserved - claimedHere : 0;
        if (crashed.count(station)) {
            a.heldByCrashed += held;
        } else if (held != 0) {
            a.heldByClosed += held;
            std::cout << "HELD AFTER A CLEAN CLOSE: " << station << " holds " << held
                      << " numbers of the pool it never wrote\n";
        }
    }
    a.taken =
        info.NewUsedUp
            ? (info.Last > info.First ? info.Last - info.First : info.First - info.Last) + 1
            : (info.NextNew > info.First ? info.NextNew - info.First : info.First - info.NextNew);
    if (!a.accounted()) {
        std::cout << "POOL NUMBERS UNACCOUNTED: " << a.taken << " taken from the pool, "
                  << a.reserved << " reserved by stations and " << a.givenBack << " given back\n";
    }
    return true;
}

// What the drives that left the stations say against the claims and the records.
struct DriveFindings {
    size_t written = 0, leftOk = 0, blankUnderOk = 0, foundInCsv = 0, foundInTable = 0,
           duplicates = 0, unclaimed = 0, offPool = 0, missing = 0, doubled = 0, passedOver = 0,
           betweenScans = 0, pulledInWrite = 0;
    std::map<std::string, size_t> perStation;
};

// A drive that left with no serial: not written, yet its row may have said "OK" (the row of
// the drive before it in that port). With no command at all and no pass that saw it stay, it
// came and went between two scans (no scan-driven program sees such a drive); with commands,
// it was pulled out before its serial number was written.
void CheckBlank(const Departure& d, DriveFindings& f) {
    if (d.rowStatus != "OK") return;
    ++f.blankUnderOk;
    if (d.commands == 0 && d.passedOver == 0) ++f.betweenScans;
    if (d.commands != 0) ++f.pulledInWrite;
}

// A drive that left showing "OK" has its record, once in the CSV and once in the table.
void CheckRecord(const Departure& d, const RecordKeys& csvRecords, const RecordKeys& tableRecords,
                 DriveFindings& f) {
    ++f.leftOk;
    const std::string key = d.station + "\n" + d.serial;
    const auto csv = csvRecords.find(key);
    const auto table = tableRecords.find(key);
    const size_t inCsv = csv == csvRecords.end() ? 0 : csv->second;
    const size_t inTable = table == tableRecords.end() ? 0 : table->second;
    if (inCsv != 0) ++f.foundInCsv;
    if (inTable != 0) ++f.foundInTable;
    if (inCsv == 0 || inTable == 0) {
        ++f.missing;
        std::cout << "NO RECORD of serial " << d.serial << " (row OK, left by " << d.left
                  << ") from " << d.Where() << " in " << (inCsv == 0 ? "the CSV" : "")
                  << (inCsv == 0 && inTable == 0 ? " and " : "")
                  << (inTable == 0 ? "the table" : "") << "\n";
    }
    if (inCsv > 1 || inTable > 1) {
        ++f.doubled;
        std::cout << "RECORD TWICE of serial " << d.serial << " from " << d.Where() << ": " << inCsv
                  << " in the CSV, " << inTable << " in the table\n";
    }
}

DriveFindings CheckDrives(const Trays& trays, const Claims& claims,
                          const std::map<std::string, PoolTexts>& pools,
                          const RecordKeys& csvRecords, const RecordKeys& tableRecords) {
    DriveFindings f;
    std::map<std::string, const Departure*> holder;  // one serial text, one drive
    for (const auto& d : trays.drives) {
        ++f.perStation[d.station];
        // A pass that saw the drive stay in its port and sent it nothing: never attached.
        if (d.passedOver != 0) {
            ++f.passedOver;
            std::cout << "PASSED OVER: " << d.Where() << " at " << d.port << " sat through "
                      << d.passedOver << " arrival pass(es) without a command\n";
        }
        if (d.serial.empty()) {
            CheckBlank(d, f);
            continue;
        }
        ++f.written;
        const auto [it, fresh] = holder.emplace(d.serial, &d);
        if (!fresh) {
            ++f.duplicates;
            std::cout << "DUPLICATE serial " << d.serial << " on " << it->second->Where()
                      << " and on " << d.Where() << "\n";
        }
        const auto claim = claims.pools.find(d.serial);
        if (claim == claims.pools.end()) {
            ++f.unclaimed;
            std::cout << "UNCLAIMED serial " << d.serial << " on " << d.Where() << "\n";
        } else if (!pools.count(claim->second) || !pools.at(claim->second).Holds(d.serial)) {
            ++f.offPool;
            std::string names;
            for (const auto& [name, texts] : pools) names += (names.empty() ? "" : " or ") + name;
            std::cout << "NOT FROM POOL " << names << ": serial " << d.serial << " (pool \""
                      << claim->second << "\") on " << d.Where() << "\n";
        }
        if (d.rowStatus == "OK") CheckRecord(d, csvRecords, tableRecords, f);
    }
    return f;
}

// One pool the stations drew from: what it may issue and where its numbers went.
struct CheckedPool {
    kova::line::PoolInfo info;
    PoolTexts texts;
    uint64_t outside = 0;
    PoolAccount account;
};

// 0, or the exit code of a database failure.
int ReadPool(LineDatabase& line, odbc::Connection& db, const std::string& name,
             const std::set<std::string>& crashed, CheckedPool& pool) {
    DbError error;
    const auto info = line.GetPool(kova::Utf8ToUtf16(name), error);
    if (!info) return DbFailure(error.Message);
    pool.info = *info;
    pool.texts.prefix = kova::Utf16ToUtf8(info->Prefix);
    const auto outside = line.CountClaimedOutsideReservations(info->Name, error);
    if (!outside) return DbFailure(error.Message);
    pool.outside = *outside;
    std::string qerror;
    if (info->Kind == kova::line::PoolKind::List && !ReadListTexts(db, *info, pool.texts, qerror)) {
        return DbFailure(qerror);
    }
    if (!ReadPoolAccount(db, *info, crashed, pool.account, qerror)) return DbFailure(qerror);
    return 0;
}

bool Sound(const CheckedPool& pool, const Claims& claims) {
    const std::string name = kova::Utf16ToUtf8(pool.info.Name);
    const auto off = claims.poolSerialsOffPrefix.find(name);
    return pool.outside == 0 && (off == claims.poolSerialsOffPrefix.end() || off->second == 0) &&
           pool.account.heldByClosed == 0 && pool.account.accounted();
}

void ReportPool(const CheckedPool& pool, const Claims& claims) {
    const std::string name = kova::Utf16ToUtf8(pool.info.Name);
    const auto count = [&](const std::map<std::string, size_t>& m) {
        const auto it = m.find(name);
        return it == m.end() ? size_t{0} : it->second;
    };
    if (pool.texts.list) {
        std::cout << "list pool " << name << " (" << pool.texts.texts.size()
                  << " texts): " << count(claims.poolSerials) << " serials issued, " << pool.outside
                  << " outside a reservation, " << count(claims.poolSerialsOffPrefix)
                  << " not a text of the list\n";
    } else {
        std::cout << "pool " << name << " (prefix " << pool.texts.prefix
                  << "): " << count(claims.poolSerials) << " serials issued, " << pool.outside
                  << " outside a reservation, " << count(claims.poolSerialsOffPrefix)
                  << " without the prefix\n";
    }
}

void ReportPoolAccount(const CheckedPool& pool, const Claims& claims) {
    const std::string name = kova::Utf16ToUtf8(pool.info.Name);
    const auto issued = claims.poolSerials.find(name);
    std::cout << (pool.texts.list ? "list pool numbers: " : "pool numbers: ") << pool.account.taken
              << " taken, " << (issued == claims.poolSerials.end() ? 0 : issued->second)
              << " issued, " << pool.account.givenBack << " given back, "
              << pool.account.heldByCrashed << " held by stations killed, "
              << pool.account.heldByClosed << " held after a clean close\n";
}

void ReportDrives(const Trays& trays, const DriveFindings& f, size_t csvLines,
                  const RecordKeys& tableRecords) {
    std::cout << "drives that left the stations: " << trays.drives.size() << " (";
    bool first = true;
    for (const auto& [station, n] : f.perStation) {
        std::cout << (first ? "" : ", ") << station << " " << n;
        first = false;
    }
    std::cout << ")\n"
              << "drives written (a serial on the drive): " << f.written
              << ", of which left OK: " << f.leftOk << "\n"
              << "records: " << csvLines << " CSV lines, " << tableRecords.size()
              << " OK rows of the pool in kova_records; of the drives that left OK, "
              << f.foundInCsv << " found in the CSV, " << f.foundInTable << " in the table\n"
              << "drives that left blank under an \"OK\" row: " << f.blankUnderOk << " ("
              << f.betweenScans << " came and went between two scans, " << f.pulledInWrite
              << " pulled out before their serial number was written)\n"
              << "drives an arrival pass saw stay and never attached: " << f.passedOver << "\n"
              << "tray lines cut short by a kill: " << trays.cutLines << "\n"
              << "duplicates: " << f.duplicates << "\n"
              << "records missing (CSV or table): " << f.missing << "\n"
              << "records stored twice: " << f.doubled << "\n"
              << "serials on drives never claimed: " << f.unclaimed << "\n"
              << "serials on drives not from the pool: " << f.offPool << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (const int usage = ParseOptions(argc, argv, o)) return usage;

    DbError error;
    // The check reads whole tables after a long run, on a machine the soak may have left
    // loaded: it gives the server far longer than a station would wait for one answer.
    const auto line = LineDatabase::Open(kova::Utf8ToUtf16(o.connect), error,
                                         LineDatabase::kSchemaVersion, std::chrono::minutes(2));
    if (!line) return DbFailure(error.Message);
    odbc::Connection db;
    odbc::Diagnostic diag;
    if (!db.Connect(kova::Utf8ToUtf16(o.connect), diag)) return DbFailure(diag.Message);
    std::vector<CheckedPool> pools(o.listPool.empty() ? 1 : 2);
    std::map<std::string, PoolTexts> accepted;  // pool name -> what it may issue
    for (size_t p = 0; p < pools.size(); ++p) {
        const std::string& name = p == 0 ? o.pool : o.listPool;
        if (const int failed = ReadPool(*line, db, name, o.crashed, pools[p])) return failed;
        accepted[name] = pools[p].texts;
    }
    std::string qerror;
    Claims claims;
    if (!ReadClaims(db, accepted, claims, qerror)) return DbFailure(qerror);

    RecordKeys tableRecords, csvRecords;
    kova::line::RecordWindow always;
    always.ToMs = std::numeric_limits<int64_t>::max();
    // Every record of the soak's stations (named after its pool) carries a whole identity: a
    // line cut by a full disk that passed for a record would show here with a shorter one.
    const std::u16string stationPrefix = kova::Utf8ToUtf16(o.pool + "-");
    size_t badIds = 0;
    const auto exported = line->ExportRecords(
        always,
        [&](const kova::line::DriveRecord& record, uint64_t) {
            if (accepted.count(kova::Utf16ToUtf8(record.SerialPool))) {
                CountOk(record, tableRecords);
            }
            if (record.Station.rfind(stationPrefix, 0) == 0 && !WholeIdentity(record.RecordId)) {
                if (++badIds <= 10) {
                    std::cout << "RECORD ID NOT A WHOLE IDENTITY: \"" << U8(record.RecordId)
                              << "\" from " << U8(record.Station) << "\n";
                }
            }
            return true;
        },
        error);
    if (!exported) return DbFailure(error.Message);
    const size_t csvLines = ReadStationCsvs(o.work, csvRecords);
    const Trays trays = ReadTrays(o.work);
    const DriveFindings f = CheckDrives(trays, claims, accepted, csvRecords, tableRecords);

    for (const CheckedPool& pool : pools) ReportPool(pool, claims);
    ReportDrives(trays, f, csvLines, tableRecords);
    std::cout << "records in the table whose id is not a whole identity: " << badIds << "\n";
    bool sound = f.duplicates == 0 && f.missing == 0 && f.doubled == 0 && f.unclaimed == 0 &&
                 f.offPool == 0 && f.passedOver == 0 && badIds == 0;
    for (const CheckedPool& pool : pools) {
        ReportPoolAccount(pool, claims);
        sound = sound && Sound(pool, claims);
    }
    std::cout << (sound ? "SOUND" : "FAILED") << "\n";
    return sound ? 0 : 1;
}
