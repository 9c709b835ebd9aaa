/*
 * Turns the text of a request's query into checked values, and shift times into minutes of the
 * day. A Params is built first and refuses unknown or repeated names; its typed getters then check
 * one value each, and Window, ParseAfter and Failures combine them into the arguments of a
 * database query. A bad value is thrown as BadParameter with a message naming it, so a caller must
 * be ready to catch that. ParseShifts instead returns none, as it also serves the command line.
 * Nothing here reads the clock: the current time is passed in.
 */
#include "serve_params.h"

#include <algorithm>
#include <charconv>

#include "common/utf.h"
#include "line/iso_time.h"

namespace kova::serve {

namespace {

// The whole text must be a decimal number. A leading minus is accepted, so callers that need a
// range check it themselves.
std::optional<int64_t> ParseInteger(const std::string& text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

Params::Params(const std::multimap<std::string, std::string>& query,
               const std::set<std::string>& allowed) {
    for (const auto& [name, value] : query) {
        if (allowed.count(name) == 0) throw BadParameter{"unknown parameter \"" + name + "\""};
        // emplace leaves an existing entry alone and reports false, which is how a repeated name
        // shows up.
        if (!Values.emplace(name, value).second) {
            throw BadParameter{"parameter \"" + name + "\" is given more than once"};
        }
    }
}

std::optional<std::string> Params::Get(const std::string& name) const {
    auto it = Values.find(name);
    // An empty value counts as absent, so "?station=" behaves as if the parameter had not been
    // sent and the fallbacks apply.
    if (it == Values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::u16string> Params::Text(const std::string& name, size_t max) const {
    const auto value = Get(name);
    if (!value) return std::nullopt;
    const std::u16string text = Utf8ToUtf16(*value);
    // Measured after the conversion, so a character outside the basic plane counts as two units.
    if (text.size() > max) {
        throw BadParameter{"parameter \"" + name + "\" is longer than " + std::to_string(max) +
                           " characters"};
    }
    if (std::any_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; })) {
        throw BadParameter{"parameter \"" + name + "\" holds a control character"};
    }
    return text;
}

std::optional<int64_t> Params::Time(const std::string& name) const {
    const auto value = Get(name);
    if (!value) return std::nullopt;
    // Overlong text is not parsed at all and ends in the same error as a malformed time.
    const auto ms = value->size() <= 64 ? line::ParseTime(*value) : std::nullopt;
    if (!ms) {
        throw BadParameter{"parameter \"" + name +
                           "\" takes an ISO 8601 time such as 2026-12-16T09:30Z"};
    }
    return ms;
}

int64_t Params::Integer(const std::string& name, int64_t min, int64_t max, int64_t fallback) const {
    const auto value = Get(name);
    if (!value) return fallback;
    const auto n = ParseInteger(*value);
    if (!n || *n < min || *n > max) {
        throw BadParameter{"parameter \"" + name + "\" takes a whole number from " +
                           std::to_string(min) + " to " + std::to_string(max)};
    }
    return *n;
}

std::string Params::Choice(const std::string& name, const std::vector<std::string>& choices,
                           const std::string& fallback) const {
    const auto value = Get(name);
    if (!value) return fallback;
    if (std::find(choices.begin(), choices.end(), *value) != choices.end()) return *value;
    std::string list;
    for (const auto& c : choices) list += (list.empty() ? "" : "|") + c;
    throw BadParameter{"parameter \"" + name + "\" takes one of " + list};
}

line::RecordWindow Window(const Params& p, int64_t nowMs, int64_t defaultSpanMs, bool openEnd) {
    const auto from = p.Time("from");
    const auto to = p.Time("to");
    line::RecordWindow w;
    w.ToMs = to ? *to : openEnd ? INT64_MAX : nowMs;
    // Without `from` the span is counted back from `to`, or from now when that is absent too. It
    // cannot be counted from w.ToMs, which may be the open end INT64_MAX.
    w.FromMs = from ? *from : (to ? *to : nowMs) - defaultSpanMs;
    if (w.FromMs >= w.ToMs) throw BadParameter{"parameter \"from\" must be before \"to\""};
    // An open window is measured up to now, as INT64_MAX would fail the 31-day limit for any
    // ordinary time. A `from` in the future is measured against itself, giving a length of 0
    // instead of a negative one.
    const int64_t top = w.ToMs == INT64_MAX ? std::max(nowMs, w.FromMs) : w.ToMs;
    if (top - w.FromMs > kMaxWindowMs) {
        throw BadParameter{"parameters \"from\" and \"to\": the window is at most 31 days"};
    }
    w.Station = p.Text("station", kMaxText).value_or(u"");
    return w;
}

After ParseAfter(const Params& p) {
    const auto value = p.Get("after");
    // Both fields keep INT64_MIN, meaning no position was given.
    if (!value) return {};
    const size_t colon = value->find(':');
    // Reads back what FormatAfter writes: "1700000000000:42" splits at the first colon into time
    // 1700000000000 and id 42. A second colon would land in the id and make it unparsable.
    const auto ms =
        colon == std::string::npos ? std::nullopt : ParseInteger(value->substr(0, colon));
    const auto id =
        colon == std::string::npos ? std::nullopt : ParseInteger(value->substr(colon + 1));
    if (value->size() > 64 || !ms || !id) {
        throw BadParameter{
            "parameter \"after\" takes the \"next\" of the previous page (TIME_MS:ID)"};
    }
    return {*ms, *id};
}

std::string FormatAfter(int64_t timeMs, int64_t id) {
    return std::to_string(timeMs) + ":" + std::to_string(id);
}

line::FailureFilter Failures(const Params& p) {
    using By = line::FailureFilter::By;
    line::FailureFilter f;
    const std::string by = p.Choice("by", {"status", "step", "opcode", "sense"}, "status");
    // Choice has already refused other words, so the last branch stands for "status" only.
    f.GroupBy = by == "step"     ? By::Step
                : by == "opcode" ? By::Opcode
                : by == "sense"  ? By::Sense
                                 : By::Status;
    f.Status = p.Text("status", kMaxText);
    f.Step = p.Text("step", kMaxText);
    if (const auto opcode = p.Get("opcode")) {
        if (*opcode == "none") {
            // -1 lies outside the 00 to FF a hex opcode can give, so it can stand for "none".
            f.Opcode = -1;
        } else {
            int value = 0;
            const char* end = opcode->data() + opcode->size();
            const auto [ptr, ec] = std::from_chars(opcode->data(), end, value, 16);
            // Two digits at most keep the value within FF: "2a" gives 42. "-1" does parse as hex,
            // and the sign check keeps it from passing as the marker for "none".
            if (opcode->size() > 2 || ec != std::errc() || ptr != end || value < 0) {
                throw BadParameter{"parameter \"opcode\" takes a hex opcode (00 to FF) or none"};
            }
            f.Opcode = value;
        }
    }
    return f;
}

std::optional<std::vector<int>> ParseShifts(const std::string& text) {
    std::vector<int> starts;
    size_t i = 0;
    // The `<=` gives an empty text, or the empty part after a trailing comma, one more pass, where
    // the length check refuses it. For "06:00" the next start is 6, past the size of 5, and the
    // loop ends.
    while (i <= text.size()) {
        const size_t comma = std::min(text.find(',', i), text.size());
        const std::string part = text.substr(i, comma - i);
        if (part.size() != 5 || part[2] != ':') return std::nullopt;
        const auto h = ParseInteger(part.substr(0, 2));
        const auto m = ParseInteger(part.substr(3, 2));
        if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
        // Minutes since midnight: "06:30" becomes 390.
        starts.push_back(static_cast<int>(*h * 60 + *m));
        i = comma + 1;
    }
    std::sort(starts.begin(), starts.end());
    // Once sorted, equal starts are neighbours, so one pass finds a repeated time.
    if (starts.empty() || std::adjacent_find(starts.begin(), starts.end()) != starts.end()) {
        return std::nullopt;
    }
    return starts;
}

// Needs a sorted list with at least one start, as ParseShifts returns. With starts 06:00, 14:00
// and 22:00, a time of 15:00 gives today's 14:00, and 05:00 gives yesterday's 22:00.
int64_t ShiftStart(const std::vector<int>& startsMinutes, int64_t nowMs) {
    // Integer division rounds toward zero, so a time before 1970 is first moved down by a day less
    // one millisecond: -1 then lands on -86400000, the midnight before it, and not on 0.
    const int64_t day =
        nowMs >= 0 ? nowMs / kDayMs * kDayMs : (nowMs - kDayMs + 1) / kDayMs * kDayMs;
    // The latest start at or before now: today's, or yesterday's last.
    int64_t start = day - kDayMs + int64_t{startsMinutes.back()} * 60000;
    for (int minute : startsMinutes) {
        const int64_t t = day + int64_t{minute} * 60000;
        // The starts ascend, so the last one to pass this test is the latest.
        if (t <= nowMs) start = t;
    }
    return start;
}

}  // namespace kova::serve
