// What the scenario reader and its step parsers share: reading one key of a JSON object
// with the place named in the error. Used by scenario.cpp and scenario_steps.cpp only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "scenario.h"

namespace kova::simrun::parse {

bool EqualsNoCase(std::string_view a, std::string_view b);

nlohmann::json::const_iterator Require(const nlohmann::json& obj, const char* key,
                                       const std::string& file, const std::string& ptr);
std::string RequireString(const nlohmann::json& obj, const char* key, const std::string& file,
                          const std::string& ptr);
int64_t RequireCount(const nlohmann::json& value, const std::string& file, const std::string& ptr,
                     int64_t max);
bool OptionalBool(const nlohmann::json& obj, const char* key, bool fallback,
                  const std::string& file, const std::string& ptr);

// One step, a name or an object with "do"; `ptr` is where it lies in the document.
Step ParseStep(const nlohmann::json& raw, const std::string& file, const std::string& ptr);

}  // namespace kova::simrun::parse
