// Bench files: a whole simulated line described in JSON (format in docs/bench.md), and
// the JSON form of a line's snapshot for the headless runner.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/sim/sim_line.h"

namespace kova::sim {

struct BenchSpec {
    LineSpec spec;
    std::string error;  // empty on success; else "<json pointer>: <what is wrong>"
    bool ok() const { return error.empty(); }
};

struct BenchLine {
    std::unique_ptr<SimLine> line;  // null on error
    std::string error;              // as in BenchSpec
    bool ok() const { return line != nullptr; }
};

// Never throws: malformed JSON, wrong types and bad values all come back as `error`.
BenchSpec ParseBench(std::string_view json);
BenchLine LoadBench(std::string_view json);
BenchLine LoadBenchFile(const std::string& path);  // error "<path>: cannot read" etc.

nlohmann::json ToJson(const CommandRecord& record);
nlohmann::json ToJson(const DriveSnapshot& drive);
nlohmann::json ToJson(const LineSnapshot& snapshot);

}  // namespace kova::sim
