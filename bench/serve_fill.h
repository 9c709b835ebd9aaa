// The page-load benchmark's line database: a schema of its own (the connection's
// search_path names it), so the million records never mix with a line's or a test's.
#pragma once

#include <cstdint>
#include <string>

namespace kova::bench {

// `base` (an ODBC connection string) with the session's search_path set to `schema`.
std::string BenchConnection(const std::string& base, const std::string& schema);

// Makes `schema` afresh (dropping what it held), KOVA's tables in it, three pools, and
// `records` write records over the last 7 days with a claimed serial each.
bool FillLine(const std::string& base, const std::string& schema, int64_t records,
              std::string& error);

bool DropLine(const std::string& base, const std::string& schema, std::string& error);

}  // namespace kova::bench
