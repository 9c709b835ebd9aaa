// The step parsers: one small function per step, found by the step's name in a table that
// also lists the keys the step may carry.
#include <algorithm>
#include <charconv>
#include <iterator>

#include "common/utf.h"
#include "platform/sim/json_reader.h"
#include "scenario_parse.h"

namespace kova::simrun::parse {

using nlohmann::json;

namespace {

// Resolves "control" to an entry of the wanted kind or throws at ptr + "/control". It returns a
// reference to the entry FindControl gave, not a copy, and the callers keep its address in
// step.control, so that entry must outlive the steps.
const ControlInfo& RequireControl(const json& obj, const std::string& file, const std::string& ptr,
                                  ControlKind kind) {
    auto it = Require(obj, "control", file, ptr);
    std::string name;
    if (it->is_string()) {
        name = it->get<std::string>();
    } else if (it->is_number_integer()) {
        // An integer id becomes decimal text, so one FindControl lookup serves names and ids
        // alike: 1001 is searched for as "1001".
        name = std::to_string(it->get<int64_t>());
    } else {
        throw InputError(file, ptr + "/control", "must be a control name or id");
    }
    const ControlInfo* info = FindControl(name);
    if (info == nullptr) {
        throw InputError(file, ptr + "/control", "unknown control " + Quoted(name));
    }
    if (info->kind != kind) {
        // Indexed by the numeric value of ControlKind, so the order here must follow the enum, and
        // a new kind needs a new text.
        static const char* const kKinds[] = {"an edit", "a check box", "a drop-down list"};
        throw InputError(file, ptr + "/control",
                         Quoted(name) + " is not " + kKinds[static_cast<int>(kind)]);
    }
    return *info;
}

// A number given as JSON number, or as decimal or "0x" hexadecimal text.
uint32_t ParseNumber(const json& value, const std::string& file, const std::string& ptr,
                     const char* what) {
    // The range is tested in 64 bits before the cast; otherwise 4294967296 would be narrowed to 0
    // and pass. Negative numbers and fractions are not unsigned, so they drop through to the error
    // at the end.
    if (value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFFFFFFu) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_string()) {
        std::string_view digits = value.get_ref<const std::string&>();
        int base = 10;
        // A bare "0x" is too short to count as a prefix and is read as decimal, where parsing
        // stops at the "x" and the text is refused. "0x1F" loses its prefix and gives 31.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        uint32_t out = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
        // from_chars stops quietly at the first character it can't use, so the end must be checked
        // too: "12ab" would otherwise pass as 12. A value above 32 bits sets ec. Blanks and signs
        // are not accepted.
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            return out;
        }
    }
    throw InputError(file, ptr, std::string("must be ") + what);
}

// "03/0C/00" (key/ASC/ASCQ, as the bench writes it) or a number key << 16 | ASC << 8 | ASCQ.
uint32_t ParseSense(const json& value, const std::string& file, const std::string& ptr) {
    // Tries the slashed form first and leaves the rest to ParseNumber, so "03/0C/00", "0x030C00"
    // and 199680 all give the same value.
    uint32_t sense = 0;
    bool ok = false;
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.size() == 8 && s[2] == '/' && s[5] == '/') {
            ok = true;
            for (size_t i : {0, 3, 6}) {
                uint32_t byte = 0;
                auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, byte, 16);
                // Both digits of a pair must be used, so "0G" fails although its "0" parses. One
                // bad pair spoils the whole text; the half-built value is then replaced or refused
                // by ParseNumber below.
                ok = ok && ec == std::errc() && end == s.data() + i + 2;
                sense = sense << 8 | byte;
            }
        }
    }
    if (!ok) sense = ParseNumber(value, file, ptr, "sense data such as \"03/0C/00\"");
    // The largest key is 0F, which makes 0x0FFFFF the top of the range. Zero is refused in either
    // form, "00/00/00" included.
    if (sense == 0 || sense > 0x0FFFFF) {
        throw InputError(file, ptr, "must be sense data from 00/00/01 to 0F/FF/FF");
    }
    return sense;
}

// The two words are matched exactly, case included. Comparing a JSON number with a text is simply
// false, so numbers pass on to ParseNumber, which takes any 32-bit code and not just these two.
uint32_t ParseEvent(const json& value, const std::string& file, const std::string& ptr) {
    if (value == "arrival") return 0x8000;
    if (value == "removal") return 0x8004;
    return ParseNumber(value, file, ptr,
                       "\"arrival\", \"removal\" or an event code such as \"0x8000\"");
}

// The step being read: its object, the file and the step's place, for messages.
struct StepInput {
    // Holds references only, so it may be used just during the parse call it was made for; for a
    // step given as a plain name, obj is a local of ParseStep.
    const json& obj;
    const std::string& file;
    const std::string& ptr;

    // An empty key puts the error on the step itself, for faults that concern several keys at
    // once. A key may also be a longer path: "ports/2" points at the third entry of the list.
    [[noreturn]] void Fail(const std::string& key, const std::string& what) const {
        throw InputError(file, key.empty() ? ptr : ptr + "/" + key, what);
    }
    json::const_iterator Need(const char* key) const { return Require(obj, key, file, ptr); }
    std::string NeedString(const char* key) const { return RequireString(obj, key, file, ptr); }
    // A whole number from 0 to `max` under `key`.
    int64_t Count(const json& value, const char* key, int64_t max) const {
        return RequireCount(value, file, ptr + "/" + key, max);
    }
};

// A plug may name both a drive and a port, while an unplug takes exactly one of them. It tells the
// two apart by step.kind, which ParseStep sets before calling.
void ParsePlugOrUnplug(const StepInput& in, Step& step) {
    const bool hasDrive = in.obj.contains("drive");
    const bool hasPort = in.obj.contains("port");
    if (!hasDrive && !hasPort) in.Fail("", "give \"drive\" or \"port\"");
    if (step.kind == StepKind::Unplug && hasDrive && hasPort) {
        in.Fail("", "give only one of \"drive\" and \"port\"");
    }
    if (hasDrive) step.drive = in.NeedString("drive");
    if (hasPort) {
        const std::string text = in.NeedString("port");
        if (!ParsePortPath(text, step.port)) {
            in.Fail("port",
                    "must be a port path such as \"1-3-2\" (controller, "
                    "root port, then one port per hub)");
        }
    }
    step.notify = OptionalBool(in.obj, "notify", true, in.file, in.ptr);
}

// Only "drive" is required. Each other key that is absent leaves the default of Step in place, and
// "any" as the opcode does the same as leaving it out.
void ParseFault(const StepInput& in, Step& step) {
    step.drive = in.NeedString("drive");
    if (auto it = in.obj.find("opcode"); it != in.obj.end() && *it != "any") {
        const uint32_t op =
            ParseNumber(*it, in.file, in.ptr + "/opcode", "an opcode such as \"0xF2\" or \"any\"");
        // ParseNumber accepts 32 bits, so the one-byte limit is checked here: "0xF2" is stored as
        // 242, "0x100" is refused.
        if (op > 0xFF) in.Fail("opcode", "must be one byte");
        step.opcode = static_cast<int>(op);
    }
    if (auto it = in.obj.find("nth"); it != in.obj.end()) {
        step.nth = static_cast<uint32_t>(in.Count(*it, "nth", 1000000));
    }
    if (auto it = in.obj.find("action"); it != in.obj.end()) {
        if (*it == "sense") {
            step.callFails = false;
        } else if (*it == "fail") {
            step.callFails = true;
        } else if (*it == "ignore") {
            step.ignored = true;
        } else {
            in.Fail("action", "must be \"sense\", \"fail\" or \"ignore\"");
        }
    }
    // Read whatever the action is, so a sense is checked and stored even beside "fail" or
    // "ignore".
    if (auto it = in.obj.find("sense"); it != in.obj.end()) {
        step.sense = ParseSense(*it, in.file, in.ptr + "/sense");
    }
}

void ParseClearFaults(const StepInput& in, Step& step) {
    step.drive = in.NeedString("drive");
}

void ParseVanish(const StepInput& in, Step& step) {
    step.drive = in.NeedString("drive");
    step.nth = static_cast<uint32_t>(in.Count(*in.Need("atCommand"), "atCommand", 1000000));
    // Commands are counted from 1 here, but Count lets 0 through, so it is refused separately.
    if (step.nth == 0) in.Fail("atCommand", "must be 1 or more");
}

void ParseLatency(const StepInput& in, Step& step) {
    // For this kind of step the ms field carries microseconds, up to 10 seconds' worth. Whoever
    // plays the step must go by its kind before using the field.
    step.ms = in.Count(*in.Need("us"), "us", 10000000);
}

void ParseDeviceChange(const StepInput& in, Step& step) {
    step.event = ParseEvent(*in.Need("event"), in.file, in.ptr + "/event");
}

void ParseType(const StepInput& in, Step& step) {
    step.control = &RequireControl(in.obj, in.file, in.ptr, ControlKind::Edit);
    auto it = in.Need("text");
    // Any string passes, the empty one included.
    if (!it->is_string()) in.Fail("text", "must be a string");
    step.text = Utf8ToUtf16(it->get<std::string>());
    step.clear = OptionalBool(in.obj, "clear", true, in.file, in.ptr);
}

// Tick and untick differ only in step.kind, so one parser fills both.
void ParseTickOrUntick(const StepInput& in, Step& step) {
    step.control = &RequireControl(in.obj, in.file, in.ptr, ControlKind::Check);
}

// An item by index, or by its English (any case) or Chinese text.
void ParseChoose(const StepInput& in, Step& step) {
    step.control = &RequireControl(in.obj, in.file, in.ptr, ControlKind::List);
    auto it = in.Need("item");
    // Both lists are indexed alike: position i must be the same item in English and Chinese, and
    // the Chinese list must be at least as long, since the search below runs to the English size.
    const auto& en = ListItems(step.control->id, false);
    const auto& zh = ListItems(step.control->id, true);
    if (it->is_number_integer()) {
        const int64_t i = it->get<int64_t>();
        // Checked as 64-bit before narrowing to int. A list of three items takes 0 to 2.
        if (i < 0 || i >= static_cast<int64_t>(en.size())) {
            in.Fail("item", "index out of the list (0 to " + std::to_string(en.size() - 1) + ")");
        }
        step.index = static_cast<int>(i);
    } else if (it->is_string()) {
        const std::string& item = it->get_ref<const std::string&>();
        // Relies on step.index starting below 0 as "not found yet". The loop ends at the first
        // match, so of two items with equal text the earlier one is chosen.
        for (size_t i = 0; i < en.size() && step.index < 0; ++i) {
            if (EqualsNoCase(item, en[i]) || item == zh[i]) step.index = static_cast<int>(i);
        }
        if (step.index < 0) {
            std::string known;
            for (const auto& e : en) known += (known.empty() ? "" : ", ") + Quoted(e);
            in.Fail("item", "no item " + Quoted(item) + " in this list (" + known + ")");
        }
    } else {
        in.Fail("item", "must be an item text or an index");
    }
}

void ParseTimeout(const StepInput& in, Step& step) {
    // The default goes in first and the key only overrides it. ParseWaitFile uses this too, so
    // both waits share the default and the one-hour limit.
    step.ms = kDefaultWaitIdleMs;
    if (auto it = in.obj.find("timeoutMs"); it != in.obj.end()) {
        step.ms = in.Count(*it, "timeoutMs", 3600000);
    }
}

void ParseWaitFile(const StepInput& in, Step& step) {
    step.path = in.NeedString("path");
    // JSON text can hold a NUL through an escape, and system calls would take the path as ending
    // there, naming another file than the one written.
    if (step.path.find('\0') != std::string::npos) in.Fail("path", "must name a file");
    ParseTimeout(in, step);
}

void ParseSleep(const StepInput& in, Step& step) {
    step.ms = in.Count(*in.Need("ms"), "ms", 600000);
}

void ParseSnapshot(const StepInput& in, Step& step) {
    step.name = in.NeedString("name");
}

void ParseParallel(const StepInput& in, Step& step) {
    const json& on = *in.Need("on");
    if (!on.is_boolean()) in.Fail("on", "must be true or false");
    step.on = on.get<bool>();
}

void ParseRepeat(const StepInput& in, Step& step) {
    if (auto it = in.obj.find("times"); it != in.obj.end()) {
        step.times = in.Count(*it, "times", 1000000000);
    }
    if (auto it = in.obj.find("forMs"); it != in.obj.end()) {
        // Seven days in milliseconds, 604800000.
        step.forMs = in.Count(*it, "forMs", 7 * 86400000LL);
    }
    // Without a bound the scenario could only end by being killed.
    if (step.times == 0 && step.forMs == 0) in.Fail("", "give \"times\" or \"forMs\" (above 0)");
    const json& inner = *in.Need("steps");
    if (!inner.is_array() || inner.empty()) in.Fail("steps", "must be a non-empty list of steps");
    for (size_t i = 0; i < inner.size(); ++i) {
        // Calls back into ParseStep, so inner steps get the same checks and may be repeats
        // themselves. Places grow with the depth, as in ".../steps/2/steps/0".
        step.steps.push_back(ParseStep(inner[i], in.file, in.ptr + "/steps/" + std::to_string(i)));
    }
}

void ParseStorm(const StepInput& in, Step& step) {
    // The number of moves travels in nth, and the gap between them in ms further down.
    step.nth = static_cast<uint32_t>(in.Count(*in.Need("moves"), "moves", 1000000));
    if (step.nth == 0) in.Fail("moves", "must be 1 or more");
    if (auto it = in.obj.find("seed"); it != in.obj.end()) {
        // The seed may use all 64 bits, so it is tested by type instead of going through Count and
        // its upper limit.
        if (!it->is_number_unsigned()) in.Fail("seed", "must be a whole number from 0 up");
        step.seed = it->get<uint64_t>();
    }
    if (auto it = in.obj.find("gapMs"); it != in.obj.end()) {
        step.ms = in.Count(*it, "gapMs", 60000);
    }
    if (auto it = in.obj.find("ports"); it != in.obj.end()) {
        if (!it->is_array() || it->empty()) in.Fail("ports", "must be a non-empty list of ports");
        for (size_t i = 0; i < it->size(); ++i) {
            std::vector<uint32_t> port;
            // The type test must come first: get_ref throws the library's own error on a value
            // that isn't a string, and the place in the file would be lost.
            if (!(*it)[i].is_string() ||
                !ParsePortPath((*it)[i].get_ref<const std::string&>(), port)) {
                in.Fail("ports/" + std::to_string(i), "must be a port path such as \"1-3-2\"");
            }
            step.ports.push_back(std::move(port));
        }
    }
}

// For steps without keys of their own; ParseStep still reports any key beyond "do" and "comment".
void ParseNothing(const StepInput&, Step&) {}

struct StepParser {
    StepKind kind;
    // The keys the step may carry beside "do" and "comment"; anything else is most likely
    // a typo worth reporting.
    std::vector<std::string_view> keys;
    void (*parse)(const StepInput& in, Step& step);
};

// Built once, on the first call. Names are not stored but come from StepName(kind), so a kind left
// out of this table is reported as an unknown step. The keys listed must cover all that its parser
// reads.
const std::vector<StepParser>& StepParsers() {
    static const std::vector<StepParser> parsers = {
        {StepKind::Plug, {"drive", "port", "notify"}, ParsePlugOrUnplug},
        {StepKind::Unplug, {"drive", "port", "notify"}, ParsePlugOrUnplug},
        {StepKind::DeviceChange, {"event"}, ParseDeviceChange},
        {StepKind::Type, {"control", "text", "clear"}, ParseType},
        {StepKind::Tick, {"control"}, ParseTickOrUntick},
        {StepKind::Untick, {"control"}, ParseTickOrUntick},
        {StepKind::Choose, {"control", "item"}, ParseChoose},
        {StepKind::Run, {}, ParseNothing},
        {StepKind::Rescan, {}, ParseNothing},
        {StepKind::WaitIdle, {"timeoutMs"}, ParseTimeout},
        {StepKind::Sleep, {"ms"}, ParseSleep},
        {StepKind::Close, {}, ParseNothing},
        {StepKind::Snapshot, {"name"}, ParseSnapshot},
        {StepKind::Fault, {"drive", "opcode", "nth", "action", "sense"}, ParseFault},
        {StepKind::ClearFaults, {"drive"}, ParseClearFaults},
        {StepKind::Vanish, {"drive", "atCommand"}, ParseVanish},
        {StepKind::Latency, {"us"}, ParseLatency},
        {StepKind::Parallel, {"on"}, ParseParallel},
        {StepKind::Repeat, {"times", "forMs", "steps"}, ParseRepeat},
        {StepKind::Storm, {"moves", "seed", "gapMs", "ports"}, ParseStorm},
        {StepKind::WaitFile, {"path", "timeoutMs"}, ParseWaitFile},
    };
    return parsers;
}

}  // namespace

Step ParseStep(const json& raw, const std::string& file, const std::string& ptr) {
    // Read in place: a step may carry a comment of any size.
    json bare;
    // A plain name such as "x" is wrapped as {"do": "x"}, so the rest handles one form only. The
    // wrapper is declared outside the branch because obj refers to it until the end.
    if (raw.is_string()) {
        bare = json{{"do", raw}};
    } else if (!raw.is_object()) {
        throw InputError(file, ptr, "a step must be an object or the name of a step");
    }
    const json& obj = raw.is_string() ? bare : raw;
    auto doIt = Require(obj, "do", file, ptr);
    if (!doIt->is_string()) throw InputError(file, ptr + "/do", "must be the name of a step");
    const std::string what = doIt->get<std::string>();
    // A step given as a plain name has no "do" in the file, so the error points at the step
    // itself.
    const std::string doPtr = raw.is_string() ? ptr : ptr + "/do";

    const auto& parsers = StepParsers();
    const auto parser = std::find_if(parsers.begin(), parsers.end(),
                                     [&](const StepParser& p) { return what == StepName(p.kind); });
    if (parser == parsers.end()) throw InputError(file, doPtr, "unknown step " + Quoted(what));
    Step step;
    step.kind = parser->kind;
    step.pointer = ptr;
    // Kind and pointer are set before this call. The unexpected keys are looked for afterwards, so
    // when a required key is missing because it was misspelt, the missing key is what gets
    // reported.
    parser->parse(StepInput{obj, file, ptr}, step);
    for (const auto& [key, value] : obj.items()) {
        if (key == "do" || key == "comment") continue;
        if (std::find(parser->keys.begin(), parser->keys.end(), key) == parser->keys.end()) {
            // The key is free text from the file, so it goes through PointerToken before joining
            // the pointer.
            throw InputError(file, ptr + "/" + sim::PointerToken(key),
                             "unexpected key " + Quoted(key) + " in a \"" + what + "\" step");
        }
    }
    return step;
}

}  // namespace kova::simrun::parse
