// Times as people type them: ISO 8601 dates and times, read by kova-line's options and the
// line page's query parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kova::line {

// YYYY-MM-DD[(T| )hh:mm[:ss[.fff]]][Z|+hh:mm|-hhmm] as ms since 1970 UTC; UTC when no zone
// is given, as the records' times are. Nothing for anything else.
std::optional<int64_t> ParseTime(const std::string& text);

}  // namespace kova::line
