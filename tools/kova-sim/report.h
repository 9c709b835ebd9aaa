// The pieces of kova-sim's result document (docs/scenario.md): the list's rows, the form,
// the settings record, the drives of the line and the settings file, each as JSON.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.h"
#include "headless/headless_window.h"
#include "live_table.h"
#include "platform/sim/sim_line.h"

namespace kova::simrun {

// UTF-8 of a text of the dialog, for the JSON documents and the messages.
inline std::string U8(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

nlohmann::ordered_json RowsJson(const std::vector<HeadlessRow>& rows);
// The rows as the live view prints them.
std::vector<LiveRow> LiveRows(const std::vector<HeadlessRow>& rows);
// Every control of the form, in exchange order, from one snapshot.
nlohmann::ordered_json FormJson(HeadlessApp& app);
nlohmann::ordered_json RecordJson(const SettingsRecord& record);
nlohmann::ordered_json DrivesJson(const sim::SimLine& line);
// The settings file as text, decoded as the dialog's reader decodes it (on the simulated
// line a file without a byte-order mark is UTF-8). Null when there is no file.
nlohmann::ordered_json SettingsFileText(const Platform& platform,
                                        const std::filesystem::path& path);

}  // namespace kova::simrun
