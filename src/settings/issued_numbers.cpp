#include "settings/issued_numbers.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "settings/hex_number.h"
#include "settings/ini_file.h"

namespace kova {
namespace {

constexpr size_t kTextLength = 16;
constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();

bool IsDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

// Where the trailing run of hex digits of `text` starts.
size_t DigitsStart(std::u16string_view text) {
    size_t at = text.size();
    while (at > 0 && IsDigit(text[at - 1])) --at;
    return at;
}

// A count's numbers as the record keeps them: the head of its texts, and the offset its
// numbers have there (the prefix's own trailing digits, shifted past the count's digits).
struct Mapping {
    std::u16string Head;
    uint64_t Offset = 0;
    uint64_t Max = 0;  // the highest number whose digits fit behind the prefix
};

std::optional<Mapping> MappingOf(std::u16string_view prefix) {
    if (prefix.size() >= kTextLength) return std::nullopt;  // no digit fits
    const size_t room = kTextLength - prefix.size();
    const size_t start = DigitsStart(prefix);
    Mapping mapping;
    mapping.Head = std::u16string(prefix.substr(0, start));
    mapping.Max = room >= 16 ? kTop : (uint64_t{1} << (4 * room)) - 1;
    if (start < prefix.size()) {
        mapping.Offset = ParseHex64OrZero(prefix.substr(start)) << (4 * room);
    }
    return mapping;
}

std::u16string TextOf(const std::u16string& head, uint64_t number) {
    return head + FormatHex64(number, kTextLength - head.size());
}

// A 16-unit text that ends in hex digits: its head and its number.
std::optional<std::pair<std::u16string, uint64_t>> ParseText(std::u16string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    const size_t start = DigitsStart(text);
    if (start == text.size()) return std::nullopt;
    return std::pair{std::u16string(text.substr(0, start)), ParseHex64OrZero(text.substr(start))};
}

}  // namespace

void IssuedNumbers::Add(std::u16string_view prefix, uint64_t low, uint64_t high) {
    if (low > high) std::swap(low, high);
    const std::optional<Mapping> mapping = MappingOf(prefix);
    if (!mapping || low > mapping->Max) return;
    high = std::min(high, mapping->Max);
    AddCanonical(mapping->Head, mapping->Offset + low, mapping->Offset + high);
}

void IssuedNumbers::Add(const IssuedNumbers& other) {
    for (const Head& head : other.Entries) {
        for (const Range& range : head.Ranges) {
            AddCanonical(head.Text, range.Low, range.High, head.Key);
        }
    }
}

void IssuedNumbers::AddCanonical(std::u16string text, uint64_t low, uint64_t high,
                                 std::u16string key) {
    auto entry = std::find_if(Entries.begin(), Entries.end(),
                              [&](const Head& head) { return head.Text == text; });
    if (entry == Entries.end()) {
        Entries.push_back(Head{std::move(text), {}, {}});
        entry = Entries.end() - 1;
    }
    if (entry->Key.empty()) entry->Key = std::move(key);
    std::vector<Range>& ranges = entry->Ranges;
    ranges.push_back(Range{low, high});
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.Low < b.Low; });
    std::vector<Range> merged;
    for (const Range& range : ranges) {
        // Overlapping or adjacent: one range (the top value has no neighbour above).
        if (!merged.empty() &&
            (merged.back().High == kTop || range.Low <= merged.back().High + 1)) {
            merged.back().High = std::max(merged.back().High, range.High);
        } else {
            merged.push_back(range);
        }
    }
    while (merged.size() > kMaxRanges) {
        // Too many: the closest two become one over their gap.
        size_t closest = 0;
        for (size_t i = 1; i + 1 < merged.size(); ++i) {
            if (merged[i + 1].Low - merged[i].High <
                merged[closest + 1].Low - merged[closest].High) {
                closest = i;
            }
        }
        merged[closest].High = merged[closest + 1].High;
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
    }
    ranges = std::move(merged);
}

bool IssuedNumbers::Contains(std::u16string_view prefix, uint64_t number) const {
    return Within(prefix, number, number).has_value();
}

std::optional<IssuedNumbers::Overlap> IssuedNumbers::Within(std::u16string_view prefix,
                                                            uint64_t low, uint64_t high) const {
    if (low > high) std::swap(low, high);
    const std::optional<Mapping> mapping = MappingOf(prefix);
    if (!mapping || low > mapping->Max) return std::nullopt;
    high = std::min(high, mapping->Max);
    const uint64_t from = mapping->Offset + low;
    const uint64_t to = mapping->Offset + high;
    const auto entry = std::find_if(Entries.begin(), Entries.end(),
                                    [&](const Head& head) { return head.Text == mapping->Head; });
    if (entry == Entries.end()) return std::nullopt;
    std::optional<Overlap> overlap;
    for (const Range& range : entry->Ranges) {
        const uint64_t a = std::max(range.Low, from);
        const uint64_t b = std::min(range.High, to);
        if (a > b) continue;
        if (!overlap) overlap = Overlap{0, a - mapping->Offset, 0};
        overlap->High = b - mapping->Offset;
        const uint64_t size = b - a;  // one less than the count, which may not fit
        overlap->Count = overlap->Count >= kTop - size ? kTop : overlap->Count + size + 1;
    }
    return overlap;
}

IssuedNumbers IssuedNumbers::Read(const IniFile& ini) {
    IssuedNumbers issued;
    for (const auto& [key, value] : ini.Keys(kIssuedSection)) {
        // Every range of a value is read before any is taken: a damaged value adds nothing.
        std::vector<std::pair<std::u16string, Range>> ranges;
        std::u16string_view rest = value;
        bool readable = !rest.empty();
        while (readable && !rest.empty()) {
            const auto low = ParseText(rest.substr(0, kTextLength));
            const auto high = rest.size() > kTextLength
                                  ? ParseText(rest.substr(kTextLength + 1, kTextLength))
                                  : std::nullopt;
            readable = low && high && rest[kTextLength] == u'-' && low->first == high->first &&
                       low->second <= high->second;
            if (!readable) break;
            ranges.emplace_back(low->first, Range{low->second, high->second});
            rest.remove_prefix(std::min(rest.size(), 2 * kTextLength + 1));
            if (!rest.empty()) {
                readable = rest.front() == u',' && rest.size() > 1;
                rest.remove_prefix(1);
            }
        }
        if (!readable) {
            issued.UnreadableKeys.push_back(key);
            continue;
        }
        for (auto& [head, range] : ranges) issued.AddCanonical(head, range.Low, range.High, key);
    }
    return issued;
}

bool IssuedNumbers::Write(IniFile& ini) const {
    // Every key the section holds, so that a new head never takes one of them.
    std::vector<std::u16string> taken;
    for (const auto& [key, value] : ini.Keys(kIssuedSection)) taken.push_back(key);
    for (const Head& head : Entries) taken.push_back(head.Key);
    const auto isTaken = [&](const std::u16string& key) {
        return std::find(taken.begin(), taken.end(), key) != taken.end();
    };
    // A head this record has not read may be in the file already (an earlier write of
    // this session): it keeps that key, so that the close can narrow it.
    const IssuedNumbers onFile = Read(ini);
    const auto keyOnFile = [&](const std::u16string& text) {
        for (const Head& head : onFile.Entries) {
            if (head.Text == text) return head.Key;
        }
        return std::u16string();
    };
    uint64_t number = 0;
    for (const Head& head : Entries) {
        std::u16string value;
        for (const Range& range : head.Ranges) {
            if (!value.empty()) value += u',';
            value += TextOf(head.Text, range.Low) + u'-' + TextOf(head.Text, range.High);
        }
        std::u16string key = head.Key.empty() ? keyOnFile(head.Text) : head.Key;
        while (key.empty()) {
            const std::string digits = std::to_string(++number);
            key.assign(digits.begin(), digits.end());
            if (isTaken(key)) key.clear();
        }
        if (head.Key.empty()) taken.push_back(key);
        if (!ini.Set(kIssuedSection, key, value)) return false;
    }
    return true;
}

}  // namespace kova
