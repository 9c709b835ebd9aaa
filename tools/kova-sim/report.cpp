/*
 * Turns the state of a run into JSON for the result document, and the list's rows into plain
 * structs for the live view. The builders share no stored state and can be called in whichever
 * order suits. RowColour serves both row views, so the JSON and the live table name a colour
 * alike. UTF-16 text passes through U8 before it is stored, because the JSON library holds strings
 * as UTF-8. A missing key, list item or file becomes JSON null.
 */
#include "report.h"

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "common/utf.h"
#include "platform/sim/bench.h"
#include "scenario.h"
#include "settings/ini_file.h"

namespace kova::simrun {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The name points at a string literal, so a Colour can be copied and its name kept after the
// struct is gone.
struct Colour {
    const char* name;
    int r, g, b;
};

// "window" stands for the system window colour; white is its value on a default desktop.
Colour RowColour(StatusBackground background) {
    switch (background) {
        case StatusBackground::LightGreen:
            return {"green", 144, 238, 144};
        case StatusBackground::Pink:
            return {"pink", 255, 192, 203};
        case StatusBackground::Highlight:
            return {"highlight", 0, 120, 215};
        case StatusBackground::Window:
            break;
    }
    // Window leaves the switch and lands here, and so would a value outside the enum, so the
    // function returns a colour whatever it is given.
    return {"window", 255, 255, 255};
}

}  // namespace

ordered_json RowsJson(const std::vector<HeadlessRow>& rows) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) {
        const Colour c = RowColour(row.Background);
        // The JSON library reads a brace list made only of string-first pairs as an object and
        // other lists as an array. That is why "colour" becomes an object while "rgb" becomes
        // [144, 238, 144] for a green row. A row without a record keeps its "key" entry, set to
        // null.
        out.push_back({{"letter", U8(row.Letter)},
                       {"status", U8(row.Status)},
                       {"colour", {{"name", c.name}, {"rgb", {c.r, c.g, c.b}}}},
                       {"key", row.HasRecord ? ordered_json(row.DeviceKey) : ordered_json()}});
    }
    return out;
}

std::vector<LiveRow> LiveRows(const std::vector<HeadlessRow>& rows) {
    std::vector<LiveRow> out;
    for (const auto& row : rows) {
        out.push_back({U8(row.Letter), U8(row.Status), RowColour(row.Background).name});
    }
    return out;
}

ordered_json FormJson(HeadlessApp& app) {
    // One snapshot of every control, so a push from a scan cannot land halfway through.
    const std::map<int, HeadlessWindow::Control> controls = app.FormSnapshot();
    // The ordered type keeps insertion order, so the form comes out in the order of FormControls,
    // not in the id order of the map.
    ordered_json form = ordered_json::object();
    for (const ControlInfo& info : FormControls()) {
        const auto found = controls.find(info.id);
        // A control absent from the snapshot is reported with default values instead of being
        // skipped, so the document has an entry for each name in the table.
        const HeadlessWindow::Control c =
            found != controls.end() ? found->second : HeadlessWindow::Control{};
        ordered_json entry = {{"id", info.id}};
        switch (info.kind) {
            case ControlKind::Edit:
                entry["text"] = U8(c.Text);
                entry["limit"] = c.Limit;
                break;
            case ControlKind::Check:
                entry["checked"] = c.Checked;
                break;
            case ControlKind::List:
                entry["selection"] = c.Selection;
                // The lower bound is tested first, so the cast to size_t sees no negative value.
                // With two items, selection 1 gives the second text, while -1 or 2 gives null.
                entry["item"] = c.Selection >= 0 && c.Selection < static_cast<int>(c.Items.size())
                                    ? ordered_json(U8(c.Items[static_cast<size_t>(c.Selection)]))
                                    : ordered_json();
                break;
        }
        entry["enabled"] = c.Enabled;
        entry["visible"] = c.Visible;
        form[info.name] = std::move(entry);
    }
    return form;
}

ordered_json RecordJson(const SettingsRecord& r) {
    return {{"WriteInfo", r.WriteInfo},
            {"VID", U8(r.VID)},
            {"PID", U8(r.PID)},
            {"Manufacturer", U8(r.Manufacturer)},
            {"Product", U8(r.Product)},
            {"VerHi", U8(r.VerHi)},
            {"VerLow", U8(r.VerLow)},
            {"Ver", U8(r.Ver)},
            {"WriteSN", r.WriteSN},
            {"SerialType", r.SerialType},
            {"SerialNumber", U8(r.SerialNumber)},
            {"StartSN", U8(r.StartSN)},
            {"EndSN", U8(r.EndSN)},
            {"WriteLed", r.WriteLed},
            {"Idle", r.Idle},
            {"Blink", r.Blink},
            {"WriteVolume", r.WriteVolume},
            {"Volume", U8(r.Volume)},
            {"AutoEdit", r.AutoEdit},
            {"BlkPerChip", r.BlkPerChip},
            {"BlkAddrPage", r.BlkAddrPage}};
}

ordered_json DrivesJson(const sim::SimLine& line) {
    ordered_json out = ordered_json::array();
    // The loop walks this one local snapshot, so the drives listed all belong to the same reading
    // of the line.
    const sim::LineSnapshot snapshot = line.Snapshot();
    for (const auto& drive : snapshot.drives) out.push_back(ordered_json(sim::ToJson(drive)));
    return out;
}

ordered_json SettingsFileText(const Platform& platform, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives null, which a reader can tell apart from the string
    // returned for a file that opens.
    if (!in) return nullptr;
    // Binary mode hands the decoder the bytes as they lie on disk, with line ends and any
    // byte-order mark intact. The extra parentheses stop the line from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return U8(DecodeIniText(platform, bytes));
}

}  // namespace kova::simrun
