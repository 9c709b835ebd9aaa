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

namespace kova::simrun {

using nlohmann::json;

namespace {

std::string Message(const std::string& file, const std::string& where, const std::string& what) {
    std::string out = file;
    if (!where.empty()) out += ": " + where;
    return out + ": " + what;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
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

std::string_view StripColon(std::string_view s) {
    if (!s.empty() && s.back() == ':') s.remove_suffix(1);
    return s;
}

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
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        throw InputError(file, ptr + "/" + key, "must be a non-empty string");
    }
    return it->get<std::string>();
}

int64_t RequireCount(const json& value, const std::string& file, const std::string& ptr,
                     int64_t max) {
    if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > max) {
        throw InputError(file, ptr, "must be a whole number from 0 to " + std::to_string(max));
    }
    return value.get<int64_t>();
}

bool OptionalBool(const json& obj, const char* key, bool fallback, const std::string& file,
                  const std::string& ptr) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) throw InputError(file, ptr + "/" + key, "must be true or false");
    return it->get<bool>();
}

const ControlInfo& RequireControl(const json& obj, const std::string& file, const std::string& ptr,
                                  ControlKind kind) {
    auto it = Require(obj, "control", file, ptr);
    std::string name;
    if (it->is_string()) {
        name = it->get<std::string>();
    } else if (it->is_number_integer()) {
        name = std::to_string(it->get<int64_t>());
    } else {
        throw InputError(file, ptr + "/control", "must be a control name or id");
    }
    const ControlInfo* info = FindControl(name);
    if (info == nullptr) {
        throw InputError(file, ptr + "/control", "unknown control " + Quoted(name));
    }
    if (info->kind != kind) {
        static const char* const kKinds[] = {"an edit", "a check box", "a drop-down list"};
        throw InputError(file, ptr + "/control",
                         Quoted(name) + " is not " + kKinds[static_cast<int>(kind)]);
    }
    return *info;
}

// A number given as JSON number, or as decimal or "0x" hexadecimal text.
uint32_t ParseNumber(const json& value, const std::string& file, const std::string& ptr,
                     const char* what) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFFFFFFu) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_string()) {
        std::string_view digits = value.get_ref<const std::string&>();
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        uint32_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            return out;
        }
    }
    throw InputError(file, ptr, std::string("must be ") + what);
}

// "03/0C/00" (key/ASC/ASCQ, as the bench writes it) or a number key << 16 | ASC << 8 | ASCQ.
uint32_t ParseSense(const json& value, const std::string& file, const std::string& ptr) {
    uint32_t sense = 0;
    bool ok = false;
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.size() == 8 && s[2] == '/' && s[5] == '/') {
            ok = true;
            for (size_t i : {0, 3, 6}) {
                uint32_t byte = 0;
                auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, byte, 16);
                ok = ok && ec == std::errc() && end == s.data() + i + 2;
                sense = sense << 8 | byte;
            }
        }
    }
    if (!ok) sense = ParseNumber(value, file, ptr, "sense data such as \"03/0C/00\"");
    if (sense == 0 || sense > 0x0FFFFF) {
        throw InputError(file, ptr, "must be sense data from 00/00/01 to 0F/FF/FF");
    }
    return sense;
}

uint32_t ParseEvent(const json& value, const std::string& file, const std::string& ptr) {
    if (value == "arrival") return 0x8000;
    if (value == "removal") return 0x8004;
    return ParseNumber(value, file, ptr,
                       "\"arrival\", \"removal\" or an event code such as \"0x8000\"");
}

Step ParseStep(const json& raw, const std::string& file, const std::string& ptr) {
    // Read in place: a step may carry a comment of any size.
    json bare;
    if (raw.is_string()) {
        bare = json{{"do", raw}};
    } else if (!raw.is_object()) {
        throw InputError(file, ptr, "a step must be an object or the name of a step");
    }
    const json& obj = raw.is_string() ? bare : raw;
    auto doIt = Require(obj, "do", file, ptr);
    if (!doIt->is_string()) throw InputError(file, ptr + "/do", "must be the name of a step");
    const std::string what = doIt->get<std::string>();
    const std::string doPtr = raw.is_string() ? ptr : ptr + "/do";

    static const StepKind kAll[] = {StepKind::Plug,     StepKind::Unplug,  StepKind::DeviceChange,
                                    StepKind::Type,     StepKind::Tick,    StepKind::Untick,
                                    StepKind::Choose,   StepKind::Run,     StepKind::Rescan,
                                    StepKind::WaitIdle, StepKind::Sleep,   StepKind::Close,
                                    StepKind::Snapshot, StepKind::Fault,   StepKind::ClearFaults,
                                    StepKind::Vanish,   StepKind::Latency, StepKind::Parallel,
                                    StepKind::Repeat,   StepKind::Storm,   StepKind::WaitFile};
    const StepKind* found = std::find_if(std::begin(kAll), std::end(kAll),
                                         [&](StepKind k) { return what == StepName(k); });
    if (found == std::end(kAll)) {
        throw InputError(file, doPtr, "unknown step " + Quoted(what));
    }
    Step step;
    step.kind = *found;
    step.pointer = ptr;

    // Every key a step may carry; anything else is most likely a typo worth reporting.
    std::vector<std::string> allowed = {"do", "comment"};
    switch (step.kind) {
        case StepKind::Plug:
        case StepKind::Unplug: {
            allowed.insert(allowed.end(), {"drive", "port", "notify"});
            const bool hasDrive = obj.contains("drive");
            const bool hasPort = obj.contains("port");
            if (!hasDrive && !hasPort) {
                throw InputError(file, ptr, "give \"drive\" or \"port\"");
            }
            if (step.kind == StepKind::Unplug && hasDrive && hasPort) {
                throw InputError(file, ptr, "give only one of \"drive\" and \"port\"");
            }
            if (hasDrive) step.drive = RequireString(obj, "drive", file, ptr);
            if (hasPort) {
                const std::string text = RequireString(obj, "port", file, ptr);
                if (!ParsePortPath(text, step.port)) {
                    throw InputError(file, ptr + "/port",
                                     "must be a port path such as \"1-3-2\" (controller, "
                                     "root port, then one port per hub)");
                }
            }
            step.notify = OptionalBool(obj, "notify", true, file, ptr);
            break;
        }
        case StepKind::Fault: {
            allowed.insert(allowed.end(), {"drive", "opcode", "nth", "action", "sense"});
            step.drive = RequireString(obj, "drive", file, ptr);
            if (auto it = obj.find("opcode"); it != obj.end() && *it != "any") {
                const uint32_t op = ParseNumber(*it, file, ptr + "/opcode",
                                                "an opcode such as \"0xF2\" or \"any\"");
                if (op > 0xFF) throw InputError(file, ptr + "/opcode", "must be one byte");
                step.opcode = static_cast<int>(op);
            }
            if (auto it = obj.find("nth"); it != obj.end()) {
                step.nth = static_cast<uint32_t>(RequireCount(*it, file, ptr + "/nth", 1000000));
            }
            if (auto it = obj.find("action"); it != obj.end()) {
                if (*it == "sense") {
                    step.callFails = false;
                } else if (*it == "fail") {
                    step.callFails = true;
                } else if (*it == "ignore") {
                    step.ignored = true;
                } else {
                    throw InputError(file, ptr + "/action",
                                     "must be \"sense\", \"fail\" or \"ignore\"");
                }
            }
            if (auto it = obj.find("sense"); it != obj.end()) {
                step.sense = ParseSense(*it, file, ptr + "/sense");
            }
            break;
        }
        case StepKind::ClearFaults:
            allowed.push_back("drive");
            step.drive = RequireString(obj, "drive", file, ptr);
            break;
        case StepKind::Vanish:
            allowed.insert(allowed.end(), {"drive", "atCommand"});
            step.drive = RequireString(obj, "drive", file, ptr);
            step.nth = static_cast<uint32_t>(RequireCount(*Require(obj, "atCommand", file, ptr),
                                                          file, ptr + "/atCommand", 1000000));
            if (step.nth == 0) throw InputError(file, ptr + "/atCommand", "must be 1 or more");
            break;
        case StepKind::Latency:
            allowed.push_back("us");
            step.ms = RequireCount(*Require(obj, "us", file, ptr), file, ptr + "/us", 10000000);
            break;
        case StepKind::DeviceChange:
            allowed.push_back("event");
            step.event = ParseEvent(*Require(obj, "event", file, ptr), file, ptr + "/event");
            break;
        case StepKind::Type: {
            allowed.insert(allowed.end(), {"control", "text", "clear"});
            step.control = &RequireControl(obj, file, ptr, ControlKind::Edit);
            auto it = Require(obj, "text", file, ptr);
            if (!it->is_string()) throw InputError(file, ptr + "/text", "must be a string");
            step.text = Utf8ToUtf16(it->get<std::string>());
            step.clear = OptionalBool(obj, "clear", true, file, ptr);
            break;
        }
        case StepKind::Tick:
        case StepKind::Untick:
            allowed.push_back("control");
            step.control = &RequireControl(obj, file, ptr, ControlKind::Check);
            break;
        case StepKind::Choose: {
            allowed.insert(allowed.end(), {"control", "item"});
            step.control = &RequireControl(obj, file, ptr, ControlKind::List);
            auto it = Require(obj, "item", file, ptr);
            const auto& en = ListItems(step.control->id, false);
            const auto& zh = ListItems(step.control->id, true);
            if (it->is_number_integer()) {
                const int64_t i = it->get<int64_t>();
                if (i < 0 || i >= static_cast<int64_t>(en.size())) {
                    throw InputError(
                        file, ptr + "/item",
                        "index out of the list (0 to " + std::to_string(en.size() - 1) + ")");
                }
                step.index = static_cast<int>(i);
            } else if (it->is_string()) {
                const std::string& item = it->get_ref<const std::string&>();
                for (size_t i = 0; i < en.size() && step.index < 0; ++i) {
                    if (EqualsNoCase(item, en[i]) || item == zh[i])
                        step.index = static_cast<int>(i);
                }
                if (step.index < 0) {
                    std::string known;
                    for (const auto& e : en) known += (known.empty() ? "" : ", ") + Quoted(e);
                    throw InputError(file, ptr + "/item",
                                     "no item " + Quoted(item) + " in this list (" + known + ")");
                }
            } else {
                throw InputError(file, ptr + "/item", "must be an item text or an index");
            }
            break;
        }
        case StepKind::WaitIdle:
            allowed.push_back("timeoutMs");
            step.ms = kDefaultWaitIdleMs;
            if (auto it = obj.find("timeoutMs"); it != obj.end()) {
                step.ms = RequireCount(*it, file, ptr + "/timeoutMs", 3600000);
            }
            break;
        case StepKind::WaitFile: {
            allowed.insert(allowed.end(), {"path", "timeoutMs"});
            step.path = RequireString(obj, "path", file, ptr);
            if (step.path.find('\0') != std::string::npos) {
                throw InputError(file, ptr + "/path", "must name a file");
            }
            step.ms = kDefaultWaitIdleMs;
            if (auto it = obj.find("timeoutMs"); it != obj.end()) {
                step.ms = RequireCount(*it, file, ptr + "/timeoutMs", 3600000);
            }
            break;
        }
        case StepKind::Sleep:
            allowed.push_back("ms");
            step.ms = RequireCount(*Require(obj, "ms", file, ptr), file, ptr + "/ms", 600000);
            break;
        case StepKind::Snapshot:
            allowed.push_back("name");
            step.name = RequireString(obj, "name", file, ptr);
            break;
        case StepKind::Parallel: {
            allowed.push_back("on");
            const json& on = *Require(obj, "on", file, ptr);
            if (!on.is_boolean()) throw InputError(file, ptr + "/on", "must be true or false");
            step.on = on.get<bool>();
            break;
        }
        case StepKind::Repeat: {
            allowed.insert(allowed.end(), {"times", "forMs", "steps"});
            if (auto it = obj.find("times"); it != obj.end()) {
                step.times = RequireCount(*it, file, ptr + "/times", 1000000000);
            }
            if (auto it = obj.find("forMs"); it != obj.end()) {
                step.forMs = RequireCount(*it, file, ptr + "/forMs", 7 * 86400000LL);
            }
            // Without a bound the scenario could only end by being killed.
            if (step.times == 0 && step.forMs == 0) {
                throw InputError(file, ptr, "give \"times\" or \"forMs\" (above 0)");
            }
            const json& inner = *Require(obj, "steps", file, ptr);
            if (!inner.is_array() || inner.empty()) {
                throw InputError(file, ptr + "/steps", "must be a non-empty list of steps");
            }
            for (size_t i = 0; i < inner.size(); ++i) {
                step.steps.push_back(
                    ParseStep(inner[i], file, ptr + "/steps/" + std::to_string(i)));
            }
            break;
        }
        case StepKind::Storm: {
            allowed.insert(allowed.end(), {"moves", "seed", "gapMs", "ports"});
            step.nth = static_cast<uint32_t>(
                RequireCount(*Require(obj, "moves", file, ptr), file, ptr + "/moves", 1000000));
            if (step.nth == 0) throw InputError(file, ptr + "/moves", "must be 1 or more");
            if (auto it = obj.find("seed"); it != obj.end()) {
                if (!it->is_number_unsigned()) {
                    throw InputError(file, ptr + "/seed", "must be a whole number from 0 up");
                }
                step.seed = it->get<uint64_t>();
            }
            if (auto it = obj.find("gapMs"); it != obj.end()) {
                step.ms = RequireCount(*it, file, ptr + "/gapMs", 60000);
            }
            if (auto it = obj.find("ports"); it != obj.end()) {
                if (!it->is_array() || it->empty()) {
                    throw InputError(file, ptr + "/ports", "must be a non-empty list of ports");
                }
                for (size_t i = 0; i < it->size(); ++i) {
                    const std::string at = ptr + "/ports/" + std::to_string(i);
                    std::vector<uint32_t> port;
                    if (!(*it)[i].is_string() ||
                        !ParsePortPath((*it)[i].get_ref<const std::string&>(), port)) {
                        throw InputError(file, at, "must be a port path such as \"1-3-2\"");
                    }
                    step.ports.push_back(std::move(port));
                }
            }
            break;
        }
        case StepKind::Run:
        case StepKind::Rescan:
        case StepKind::Close:
            break;
    }
    for (const auto& [key, value] : obj.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw InputError(file, ptr + "/" + sim::PointerToken(key),
                             "unexpected key " + Quoted(key) + " in a \"" + what + "\" step");
        }
    }
    return step;
}

std::string OptionalString(const json& doc, const char* key, const std::string& file) {
    auto it = doc.find(key);
    if (it == doc.end()) return {};
    if (!it->is_string()) throw InputError(file, std::string("/") + key, "must be a string");
    return it->get<std::string>();
}

}  // namespace

// Keys, ids and file names may hold any character; the message stays one line.
InputError::InputError(std::string file, std::string where, const std::string& what)
    : std::runtime_error(EscapeControlChars(Message(file, where, what))),
      file_(std::move(file)),
      where_(std::move(where)) {}

std::string Quoted(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

const std::vector<ControlInfo>& FormControls() {
    return kControls;
}

const ControlInfo* FindControl(std::string_view nameOrId) {
    for (const auto& c : kControls) {
        if (nameOrId == c.name) return &c;
    }
    int id = 0;
    auto [end, ec] = std::from_chars(nameOrId.data(), nameOrId.data() + nameOrId.size(), id);
    if (ec == std::errc() && end == nameOrId.data() + nameOrId.size()) {
        for (const auto& c : kControls) {
            if (c.id == id) return &c;
        }
        return nullptr;
    }
    for (const auto& c : kControls) {
        if (EqualsNoCase(nameOrId, c.name)) return &c;
    }
    for (const auto& c : kControls) {
        if (*c.caption != '\0' && EqualsNoCase(StripColon(nameOrId), StripColon(c.caption))) {
            return &c;
        }
    }
    return nullptr;
}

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
    const json* steps = nullptr;
    std::string stepsPtr;
    if (doc.is_array()) {
        steps = &doc;
    } else if (doc.is_object()) {
        static const char* const kKeys[] = {
            "description", "bench",          "settings", "language", "executable",
            "scanDelayMs", "startUnplugged", "steps",    "parallel", "verify"};
        for (const auto& [key, value] : doc.items()) {
            if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
                throw InputError(file, "/" + sim::PointerToken(key),
                                 "unexpected key " + Quoted(key));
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
            if (it->is_string()) {
                scenario.settingsText = it->get<std::string>();
            } else if (it->is_array()) {
                std::string text;
                for (size_t i = 0; i < it->size(); ++i) {
                    if (!(*it)[i].is_string()) {
                        throw InputError(file, "/settings/" + std::to_string(i),
                                         "must be a line of text");
                    }
                    text += (*it)[i].get<std::string>() + "\r\n";
                }
                scenario.settingsText = text;
            } else {
                throw InputError(file, "/settings", "must be the file's text or a list of lines");
            }
        }
        if (auto it = doc.find("parallel"); it != doc.end()) {
            if (!it->is_boolean()) throw InputError(file, "/parallel", "must be true or false");
            scenario.parallel = it->get<bool>();
        }
        if (auto it = doc.find("verify"); it != doc.end()) {
            if (!it->is_boolean()) throw InputError(file, "/verify", "must be true or false");
            scenario.verify = it->get<bool>();
        }
        if (auto it = doc.find("scanDelayMs"); it != doc.end()) {
            scenario.scanDelayMs = static_cast<int>(RequireCount(*it, file, "/scanDelayMs", 60000));
        }
        if (auto it = doc.find("startUnplugged"); it != doc.end()) {
            scenario.startUnpluggedPointer = "/startUnplugged";
            if (*it == "all") {
                scenario.startUnpluggedAll = true;
            } else if (it->is_array()) {
                for (size_t i = 0; i < it->size(); ++i) {
                    const json& id = (*it)[i];
                    if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
                        throw InputError(file, "/startUnplugged/" + std::to_string(i),
                                         "must be a drive id");
                    }
                    scenario.startUnplugged.push_back(id.get<std::string>());
                }
            } else {
                throw InputError(file, "/startUnplugged", "must be \"all\" or a list of drive ids");
            }
        }
        auto it = doc.find("steps");
        if (it == doc.end()) throw InputError(file, "", "missing \"steps\"");
        steps = &*it;
        stepsPtr = "/steps";
    } else {
        throw InputError(file, "",
                         "a scenario must be a list of steps or an object with \"steps\"");
    }
    if (!steps->is_array()) throw InputError(file, stepsPtr, "must be a list of steps");
    for (size_t i = 0; i < steps->size(); ++i) {
        scenario.steps.push_back(ParseStep((*steps)[i], file, stepsPtr + "/" + std::to_string(i)));
    }
    return scenario;
}

json ReadJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputError(path, "", "cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::JsonRead read = sim::ReadJson(text);
    if (read.ok()) return std::move(read.doc);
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
        const std::string_view part = text.substr(0, dash);
        uint32_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n == 0) {
            path.clear();
            return false;
        }
        path.push_back(n);
        if (dash == std::string_view::npos) return true;
        text.remove_prefix(dash + 1);
    }
}

std::string PortPathText(const std::vector<uint32_t>& path) {
    std::string out;
    for (uint32_t n : path) out += (out.empty() ? "" : "-") + std::to_string(n);
    return out;
}

Scenario LoadScenarioFile(const std::string& path) {
    return ParseScenario(ReadJsonFile(path), path);
}

}  // namespace kova::simrun
