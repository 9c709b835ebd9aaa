// Reading the JSON files of the simulated line (benches, scenarios). Code that copies,
// compares or walks a document recurses once per level of nesting, so the depth is
// bounded while parsing, before any such code sees the document. A number too large for
// a double is reported at its place like any other bad value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kova::sim {

// Deep enough for any bench (hubs are limited to the tiers USB allows) and any scenario.
inline constexpr size_t kMaxJsonDepth = 64;

struct JsonRead {
    nlohmann::json doc;  // null on error
    std::string error;   // empty on success; else what is wrong
    // A syntax error is placed by `byte` (the offset just past where the parser stopped,
    // as nlohmann reports it); anything else by `pointer`, the JSON pointer of the value
    // ("" for the whole document).
    bool syntax = false;
    size_t byte = 0;
    std::string pointer;
    bool ok() const { return error.empty(); }
};

// Never throws.
JsonRead ReadJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// One reference token of a JSON pointer: '~' and '/' escaped as pointers escape them.
std::string PointerToken(std::string_view key);

}  // namespace kova::sim
