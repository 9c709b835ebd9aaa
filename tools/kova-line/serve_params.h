// The line page's query parameters, each one checked: a bad one is named in the error (and
// answered 400), never passed on to a query.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "line/line_view.h"

namespace kova::serve {

inline constexpr int64_t kHourMs = 3600 * 1000;
inline constexpr int64_t kDayMs = 24 * kHourMs;
inline constexpr int64_t kMaxWindowMs = 31 * kDayMs;
inline constexpr size_t kMaxPage = 500;
inline constexpr size_t kDefaultPage = 100;
inline constexpr size_t kMaxTrace = 200;
inline constexpr size_t kMaxText = 64;     // station, status, step: UTF-16 units
inline constexpr size_t kMaxSerial = 128;  // a serial text

struct BadParameter {
    std::string Message;  // names the parameter
};

// A request's parameters, each name at most once; a name not in `allowed` is refused.
class Params {
  public:
    // `query`: name → values as the HTTP library parsed them.
    Params(const std::multimap<std::string, std::string>& query,
           const std::set<std::string>& allowed);

    std::optional<std::string> Get(const std::string& name) const;
    // A text of 1 to `max` UTF-16 units without control characters; none when absent.
    std::optional<std::u16string> Text(const std::string& name, size_t max) const;
    // An ISO 8601 time; none when absent.
    std::optional<int64_t> Time(const std::string& name) const;
    // A whole number within [min, max]; `fallback` when absent.
    int64_t Integer(const std::string& name, int64_t min, int64_t max, int64_t fallback) const;
    // One of `choices`; `fallback` when absent.
    std::string Choice(const std::string& name, const std::vector<std::string>& choices,
                       const std::string& fallback) const;

  private:
    std::map<std::string, std::string> Values;
};

// from/to: at most 31 days apart, from before to. Absent: the `defaultSpan` up to now; an
// absent `to` with `openEnd` leaves the window open at the top (up to now for the check).
line::RecordWindow Window(const Params& p, int64_t nowMs, int64_t defaultSpanMs, bool openEnd);

// A records page's position: "<time_ms>:<id>" of the last row shown.
struct After {
    int64_t TimeMs = INT64_MIN;
    int64_t Id = INT64_MIN;
};
After ParseAfter(const Params& p);
std::string FormatAfter(int64_t timeMs, int64_t id);

// The failures a Pareto counts: by=status|step|opcode|sense and the drill-down filters.
line::FailureFilter Failures(const Params& p);

// "06:00,14:00,22:00": the shifts' starts as minutes of the UTC day, sorted; none when bad.
std::optional<std::vector<int>> ParseShifts(const std::string& text);
// The start of the shift `nowMs` lies in.
int64_t ShiftStart(const std::vector<int>& startsMinutes, int64_t nowMs);

}  // namespace kova::serve
