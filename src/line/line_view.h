// What the line's page reads (kova-line serve): the stations and pools at a glance, drives per
// hour, failures by cause and by port, where a serial or a drive went, and records a page at
// a time. Read-only queries on a LineDatabase's connection (OpenReadOnly), each one bounded:
// a time window, a row limit, the session's statement time limit.
//
// A drive's outcome is a record other than a successful attach: status "OK" counts as OK,
// any status but "OK" and "READY" as failed (an attach that could not read the block too).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/drive_record.h"
#include "line/line_database.h"

namespace kova::line {

// A record dated after the `until` given is from the future (a station's clock running
// ahead): it counts nowhere and is not the station's latest record.
struct StationSummary {
    std::u16string Station;
    std::optional<int64_t> LastMs;   // the station's latest record up to `until`
    std::optional<int64_t> AheadMs;  // its latest record from the future
    // The record the server stored last is from the future: its clock runs ahead now.
    bool NewestAhead = false;
    // That record's time less the time the server stored it (unknown for records stored
    // before the server noted it).
    std::optional<int64_t> OffsetMs;
    std::u16string Pool;  // the serial pool of its latest records that name one
    uint64_t HourOk = 0;  // since the hour's start given, up to `until`
    uint64_t HourFailed = 0;
    uint64_t ShiftOk = 0;  // since the shift's start given, up to `until`
    uint64_t ShiftFailed = 0;
};

struct PoolRate {
    PoolInfo Pool;
    // Numbers that left the pool since the time given: reserved then and not given back
    // (a give-back cuts its reservation).
    uint64_t Reserved = 0;
};

struct HourCount {
    std::u16string Station;
    int64_t HourMs = 0;  // the hour's start, ms since 1970 UTC
    uint64_t Ok = 0;
    uint64_t Failed = 0;
};

struct KeyCount {
    std::u16string Key;
    uint64_t Count = 0;
    std::u16string Text;  // for statuses: a status text the stations showed
};

struct PortCount {
    std::u16string Station;
    std::u16string Port;
    uint64_t Drives = 0;
    uint64_t Failed = 0;
};

struct RecordRow {
    int64_t Id = 0;
    DriveRecord Record;
};

// What a Pareto counts the failures by, and the failures it looks at.
struct FailureFilter {
    enum class By { Status, Step, Opcode, Sense } GroupBy = By::Status;
    std::optional<std::u16string> Status;
    std::optional<std::u16string> Step;
    std::optional<int32_t> Opcode;  // -1: failures without a command
};

class LineView {
  public:
    static constexpr size_t kMaxStations = 1000;
    static constexpr size_t kMaxKeys = 50;
    static constexpr size_t kMaxPorts = 5000;

    explicit LineView(LineDatabase& db) : Db(db) {}

    // Every station that left a record, its latest record and its drives since hourFromMs and
    // shiftFromMs, up to untilMs (records after it are from the future).
    std::optional<std::vector<StationSummary>> Stations(int64_t hourFromMs, int64_t shiftFromMs,
                                                        int64_t untilMs, DbError& error);
    // Every pool and what left it since sinceMs.
    std::optional<std::vector<PoolRate>> Pools(int64_t sinceMs, DbError& error);
    std::optional<std::vector<HourCount>> Hourly(const RecordWindow& window, DbError& error);
    // Failures counted by the filter's key, the largest first (at most kMaxKeys).
    std::optional<std::vector<KeyCount>> Pareto(const RecordWindow& window,
                                                const FailureFilter& filter, DbError& error);
    std::optional<std::vector<PortCount>> Ports(const RecordWindow& window, DbError& error);
    // The latest `limit` records of a serial text or of a drive key, newest first.
    std::optional<std::vector<RecordRow>> TraceSerial(const std::u16string& serial, size_t limit,
                                                      DbError& error);
    std::optional<std::vector<RecordRow>> TraceKey(int64_t deviceKey, size_t limit, DbError& error);
    // The window's records after (afterMs, afterId) in (time, id) order, at most `limit`;
    // `status` empty: any.
    std::optional<std::vector<RecordRow>> Records(const RecordWindow& window,
                                                  const std::u16string& status, int64_t afterMs,
                                                  int64_t afterId, size_t limit, DbError& error);

  private:
    std::optional<std::vector<RecordRow>> RecordQuery(odbc::Statement& st,
                                                      const std::u16string& where, size_t limit,
                                                      const char* what, DbError& error);

    LineDatabase& Db;
};

}  // namespace kova::line
