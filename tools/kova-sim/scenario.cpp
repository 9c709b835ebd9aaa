#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "app/control_ids.h"
#include "common/utf.h"
#include "platform/sim/json_reader.h"
#include "scenario_parse.h"

namespace kova::simrun {

using nlohmann::json;

namespace {

// An empty place is left out together with its colon: "a.json: /steps/2: must be..." but "a.json:
// missing...".
std::string Message(const std::string& file, const std::string& where, const std::string& what) {
    std::string out = file;
    if (!where.empty()) out += ": " + where;
    return out + ": " + what;
}

// Field names first: "Volume" is both the label edit and the caption of its check box,
// and the edit wins (the box is "WriteVolume").
const std::vector<ControlInfo> kControls = {
    {"VID", "VID:", IDC_VID, ControlKind::Edit},
    {"PID", "PID:", IDC_PID, ControlKind::Edit},
    {"Manufacturer", "Manufacturer:", IDC_MANUFACTURER, ControlKind::Edit},
    {"Product", "Product:", IDC_PRODUCT, ControlKind::Edit},
    {"VerHi", "", IDC_VER_HI, ControlKind::Edit},
    {"AutoEdit", "AutoRun", IDC_AUTORUN, ControlKind::Check},
    {"SerialType", "SN:", IDC_SERIAL_TYPE, ControlKind::List},
    {"SerialNumber", "Prefix:", IDC_SERIAL_PREFIX, ControlKind::Edit},
    {"StartSN", "First:", IDC_START_SN, ControlKind::Edit},
    {"EndSN", "Last:", IDC_END_SN, ControlKind::Edit},
    {"WriteSN", "Write SN", IDC_WRITE_SN, ControlKind::Check},
    {"WriteLed", "LED", IDC_WRITE_LED, ControlKind::Check},
    {"WriteVolume", "", IDC_WRITE_VOLUME, ControlKind::Check},
    {"Idle", "IdleMode:", IDC_LED_IDLE, ControlKind::List},
    {"Blink", "Cycle:", IDC_LED_BLINK, ControlKind::List},
    {"Volume", "", IDC_VOLUME, ControlKind::Edit},
    {"VerLow", "", IDC_VER_LOW, ControlKind::Edit},
    {"WriteInfo", "Information", IDC_WRITE_INFO, ControlKind::Check},
    {"Ver", "Version:", IDC_VER, ControlKind::Edit},
};

// Takes off one colon at most, so "VID" and "VID:" compare equal once both sides have been through
// here.
std::string_view StripColon(std::string_view s) {
    if (!s.empty() && s.back() == ':') s.remove_suffix(1);
    return s;
}

}  // namespace

namespace parse {

// The sizes are compared first because std::equal gets no end for b and would otherwise read past
// a shorter one.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, and a plain char
               // may be negative for bytes outside ASCII, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The error points at the enclosing object, since a missing key has no place of its own. The
// iterator returned refers into obj and is valid only while obj lives unchanged.
json::const_iterator Require(const json& obj, const char* key, const std::string& file,
                             const std::string& ptr) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        throw InputError(file, ptr, std::string("missing \"") + key + "\"");
    }
    return it;
}

std::string RequireString(const json& obj, const char* key, const std::string& file,
                          const std::string& ptr) {
    auto it = Require(obj, key, file, ptr);
    // The type test must come first, because get_ref throws the library's own exception on a value
    // that is not a string.
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        throw InputError(file, ptr + "/" + key, "must be a non-empty string");
    }
    return it->get<std::string>();
}

int64_t RequireCount(const json& value, const std::string& file, const std::string& ptr,
                     int64_t max) {
    // A number written as 5.0 is a float to the library and is refused. An unsigned value too
    // large for int64_t turns negative in the conversion, so the test against 0 catches it:
    // 18446744073709551615 reads as -1.
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > max) {
        throw InputError(file, ptr, "must be a whole number from 0 to " + std::to_string(max));
    }
    return value.get<int64_t>();
}

// The fallback covers only an absent key; an explicit null is a type error.
bool OptionalBool(const json& obj, const char* key, bool fallback, const std::string& file,
                  const std::string& ptr) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) throw InputError(file, ptr + "/" + key, "must be true or false");
    return it->get<bool>();
}

}  // namespace parse

namespace {

// An absent key and an empty string give the same result, so callers treat empty as not given.
std::string OptionalString(const json& doc, const char* key, const std::string& file) {
    auto it = doc.find(key);
    if (it == doc.end()) return {};
    if (!it->is_string()) throw InputError(file, std::string("/") + key, "must be a string");
    return it->get<std::string>();
}

// The settings file's text, or its lines (each given CRLF).
std::string SettingsText(const json& value, const std::string& file) {
    // A single string is kept as written, with no line ends added. A list has CRLF after each line
    // including the last, so ["a", "b"] becomes "a\r\nb\r\n". An empty list gives an empty text,
    // which still counts as given settings in the caller.
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) {
        throw InputError(file, "/settings", "must be the file's text or a list of lines");
    }
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
            throw InputError(file, "/settings/" + std::to_string(i), "must be a line of text");
        }
        text += value[i].get<std::string>() + "\r\n";
    }
    return text;
}

void ParseStartUnplugged(const json& value, const std::string& file, Scenario& scenario) {
    // Recorded before the early return so that both forms carry their place for later messages.
    // Ids are checked here only for being non-empty strings, as no bench is at hand to look them
    // up in.
    scenario.startUnpluggedPointer = "/startUnplugged";
    if (value == "all") {
        scenario.startUnpluggedAll = true;
        return;
    }
    if (!value.is_array()) {
        throw InputError(file, "/startUnplugged", "must be \"all\" or a list of drive ids");
    }
    for (size_t i = 0; i < value.size(); ++i) {
        const json& id = value[i];
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
            throw InputError(file, "/startUnplugged/" + std::to_string(i), "must be a drive id");
        }
        scenario.startUnplugged.push_back(id.get<std::string>());
    }
}

// Keeps three states apart: on, off and not given. An unset value leaves the choice to the
// settings file, which a plain false would override.
std::optional<bool> OptionalSwitch(const json& doc, const char* key, const std::string& file) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (!it->is_boolean()) throw InputError(file, std::string("/") + key, "must be true or false");
    return it->get<bool>();
}

// Every key of a scenario object but its steps.
void ParseScenarioKeys(const json& doc, const std::string& file, Scenario& scenario) {
    static const char* const kKeys[] = {"description", "bench",       "settings",       "language",
                                        "executable",  "scanDelayMs", "startUnplugged", "steps",
                                        "parallel",    "verify",      "answers"};
    for (const auto& [key, value] : doc.items()) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
            throw InputError(file, "/" + sim::PointerToken(key), "unexpected key " + Quoted(key));
        }
    }
    scenario.description = OptionalString(doc, "description", file);
    scenario.bench = OptionalString(doc, "bench", file);
    scenario.language = OptionalString(doc, "language", file);
    if (!scenario.language.empty() && scenario.language != "en" && scenario.language != "zh") {
        throw InputError(file, "/language", "must be \"en\" or \"zh\"");
    }
    if (auto it = doc.find("executable"); it != doc.end()) {
        if (!it->is_string() || it->get_ref<const std::string&>().empty() ||
            it->get_ref<const std::string&>().find_first_of("/\\") != std::string::npos) {
            throw InputError(file, "/executable", "must be a file name without folders");
        }
        scenario.executableName = it->get<std::string>();
    }
    if (auto it = doc.find("settings"); it != doc.end()) {
        scenario.settingsText = SettingsText(*it, file);
    }
    scenario.parallel = OptionalSwitch(doc, "parallel", file);
    scenario.verify = OptionalSwitch(doc, "verify", file);
    if (auto it = doc.find("answers"); it != doc.end()) {
        if (!it->is_array()) throw InputError(file, "/answers", "must be a list of true or false");
        for (size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_boolean()) {
                throw InputError(file, "/answers/" + std::to_string(i), "must be true or false");
            }
            scenario.answers.push_back((*it)[i].get<bool>());
        }
    }
    if (auto it = doc.find("scanDelayMs"); it != doc.end()) {
        scenario.scanDelayMs =
            static_cast<int>(parse::RequireCount(*it, file, "/scanDelayMs", 60000));
    }
    if (auto it = doc.find("startUnplugged"); it != doc.end()) {
        ParseStartUnplugged(*it, file, scenario);
    }
}

}  // namespace

// Keys, ids and file names may hold any character; the message stays one line.
InputError::InputError(std::string file, std::string where, const std::string& what)
    : std::runtime_error(EscapeControlChars(Message(file, where, what))),
      file_(std::move(file)),
      where_(std::move(where)) {}

// The replace handler puts a substitute character in place of invalid UTF-8, where the default
// handler would throw while an error message is being built. The indent of -1 keeps the output on
// one line.
std::string Quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

const std::vector<ControlInfo>& FormControls() {
    return kControls;
}

// Tries four kinds of match over the whole table in turn: exact name, decimal id, name in either
// case, then caption. The order settles clashes: "volume" finds the edit in the third pass, before
// captions are considered. The pointer returned lies in the static table and is not to be freed.
const ControlInfo* FindControl(std::string_view nameOrId) {
    for (const auto& c : kControls) {
        if (nameOrId == c.name) return &c;
    }
    int id = 0;
    auto [end, ec] = std::from_chars(nameOrId.data(), nameOrId.data() + nameOrId.size(), id);
    // Only a text that is a number to its last character counts as an id, so "12x" goes on to the
    // name passes. A number matching no control ends the search at once.
    if (ec == std::errc() && end == nameOrId.data() + nameOrId.size()) {
        for (const auto& c : kControls) {
            if (c.id == id) return &c;
        }
        return nullptr;
    }
    for (const auto& c : kControls) {
        if (parse::EqualsNoCase(nameOrId, c.name)) return &c;
    }
    for (const auto& c : kControls) {
        // Controls without a caption are skipped, since an empty text or a lone colon would
        // otherwise match the first of them.
        if (*c.caption != '\0' &&
            parse::EqualsNoCase(StripColon(nameOrId), StripColon(c.caption))) {
            return &c;
        }
    }
    return nullptr;
}

// A position in the returned list is the item's index, so the English and Chinese lists must keep
// the same length and order: index 1 is "Ascending" in one and its translation in the other. The
// blink times are shared by both languages. A control that is no list gets an empty one, and the
// references stay valid because the lists are static.
const std::vector<std::string>& ListItems(int controlId, bool chinese) {
    static const std::vector<std::string> kSerialEn = {"Fixed", "Ascending", "Reduced", "Auto",
                                                       "Not set"};
    static const std::vector<std::string> kSerialZh = {"固定", "递增", "递减", "自动", "未设置"};
    static const std::vector<std::string> kIdleEn = {"OFF", "ON"};
    static const std::vector<std::string> kIdleZh = {"关", "开"};
    static const std::vector<std::string> kBlink = {"0.125s", "0.250s", "0.500s", "1.000s"};
    static const std::vector<std::string> kNone;
    switch (controlId) {
        case IDC_SERIAL_TYPE:
            return chinese ? kSerialZh : kSerialEn;
        case IDC_LED_IDLE:
            return chinese ? kIdleZh : kIdleEn;
        case IDC_LED_BLINK:
            return kBlink;
        default:
            return kNone;
    }
}

// The switch has no default, which lets compilers warn when a new StepKind lacks a name here. Such
// a value would come out as "?".
const char* StepName(StepKind kind) {
    switch (kind) {
        case StepKind::Plug:
            return "plug";
        case StepKind::Unplug:
            return "unplug";
        case StepKind::DeviceChange:
            return "deviceChange";
        case StepKind::Type:
            return "type";
        case StepKind::Tick:
            return "tick";
        case StepKind::Untick:
            return "untick";
        case StepKind::Choose:
            return "choose";
        case StepKind::Run:
            return "run";
        case StepKind::Rescan:
            return "rescan";
        case StepKind::WaitIdle:
            return "waitIdle";
        case StepKind::WaitFile:
            return "waitFile";
        case StepKind::Sleep:
            return "sleep";
        case StepKind::Close:
            return "close";
        case StepKind::Snapshot:
            return "snapshot";
        case StepKind::Fault:
            return "fault";
        case StepKind::ClearFaults:
            return "clearFaults";
        case StepKind::Vanish:
            return "vanish";
        case StepKind::Latency:
            return "latency";
        case StepKind::Parallel:
            return "parallel";
        case StepKind::Repeat:
            return "repeat";
        case StepKind::Storm:
            return "storm";
    }
    return "?";
}

Scenario ParseScenario(const json& doc, const std::string& file) {
    Scenario scenario;
    // Points into doc, so the steps are not copied; doc has to outlive the loop below.
    const json* steps = nullptr;
    std::string stepsPtr;
    if (doc.is_array()) {
        steps = &doc;
    } else if (doc.is_object()) {
        ParseScenarioKeys(doc, file, scenario);
        auto it = doc.find("steps");
        if (it == doc.end()) throw InputError(file, "", "missing \"steps\"");
        steps = &*it;
        // Stays empty for a bare list, so the third step is "/2" there and "/steps/2" in an
        // object, matching its real place in the document.
        stepsPtr = "/steps";
    } else {
        throw InputError(file, "",
                         "a scenario must be a list of steps or an object with \"steps\"");
    }
    if (!steps->is_array()) throw InputError(file, stepsPtr, "must be a list of steps");
    for (size_t i = 0; i < steps->size(); ++i) {
        scenario.steps.push_back(
            parse::ParseStep((*steps)[i], file, stepsPtr + "/" + std::to_string(i)));
    }
    return scenario;
}

json ReadJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path, "", "cannot be read");
    // Read whole and in binary, so that the byte offset of a syntax error counts the same bytes as
    // the text scanned below.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::JsonRead read = sim::ReadJson(text);
    if (read.ok()) return std::move(read.doc);
    // An error that is not one of syntax comes with a JSON pointer, which serves as the place
    // directly and needs no line count.
    if (!read.syntax) throw InputError(path, read.pointer, read.error);
    // Turn the byte offset into a line and column an editor can jump to.
    const size_t at = std::min<size_t>(read.byte == 0 ? 0 : read.byte - 1, text.size());
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    throw InputError(path, "line " + std::to_string(line) + ", column " + std::to_string(column),
                     "not valid JSON (" + read.error + ")");
}

bool ParsePortPath(std::string_view text, std::vector<uint32_t>& path) {
    path.clear();
    while (true) {
        const size_t dash = text.find('-');
        // With no dash left, find gives npos and substr takes the whole rest, which makes this the
        // last part.
        const std::string_view part = text.substr(0, dash);
        uint32_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // An empty part covers "", "1--2" and "1-", whose last dash leaves nothing behind it.
        // Letters, signs, numbers too big for 32 bits and 0 fail as well. The path is cleared on
        // failure so that the caller does not see the parts read so far.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n == 0) {
            path.clear();
            return false;
        }
        path.push_back(n);
        if (dash == std::string_view::npos) return true;
        text.remove_prefix(dash + 1);
    }
}

// The reverse of ParsePortPath: {1, 3, 2} gives "1-3-2". An empty path gives an empty text, which
// ParsePortPath refuses.
std::string PortPathText(const std::vector<uint32_t>& path) {
    std::string out;
    for (uint32_t n : path) out += (out.empty() ? "" : "-") + std::to_string(n);
    return out;
}

// The path is passed twice, once to open the file and once to name it in messages about its
// content.
Scenario LoadScenarioFile(const std::string& path) {
    return ParseScenario(ReadJsonFile(path), path);
}

}  // namespace kova::simrun
