#include "settings/settings_check.h"

#include <cstdint>
#include <optional>

#include "settings/ini_file.h"
#include "settings/ini_io.h"

namespace kova {
namespace {

enum class Kind {
    Flag,    // 0 or 1
    Index,   // 0 .. Max, an item of a drop-down list
    Count,   // 0 .. 2147483647
    Hex,     // hexadecimal digits, at most Limit (longer: the form's limit check)
    Digits,  // decimal digits, at most Limit (longer: the form's limit check)
    Text,    // anything
};

struct Rule {
    std::u16string_view Section;
    std::u16string_view Key;
    Kind What;
    int Max;                       // Index: the last item; Hex, Digits: the form's limit
    std::u16string_view Fallback;  // what the station uses instead of a refused value
};

constexpr int32_t kCountMax = 2147483647;

// Every key KOVA reads, with its allowed values (docs/settings.md lists the same).
constexpr Rule kRules[] = {
    {kSettingsSection, u"WriteInfo", Kind::Flag, 1, u"0"},
    {kSettingsSection, u"VID", Kind::Hex, 4, u""},
    {kSettingsSection, u"PID", Kind::Hex, 4, u""},
    {kSettingsSection, u"Manufacturer", Kind::Text, 0, u""},
    {kSettingsSection, u"Product", Kind::Text, 0, u""},
    {kSettingsSection, u"VerHi", Kind::Digits, 1, u"0"},
    {kSettingsSection, u"VerLow", Kind::Digits, 2, u"00"},
    {kSettingsSection, u"Ver", Kind::Text, 0, u""},
    {kSettingsSection, u"WriteSN", Kind::Flag, 1, u"0"},
    {kSettingsSection, u"SerialType", Kind::Index, 4, u"-1"},
    {kSettingsSection, u"SerialNumber", Kind::Text, 0, u""},
    {kSettingsSection, u"StartSN", Kind::Hex, 16, u"0000000000000000"},
    {kSettingsSection, u"EndSN", Kind::Hex, 16, u"FFFFFFFFFFFFFFFF"},
    {kSettingsSection, u"WriteLed", Kind::Flag, 1, u"0"},
    {kSettingsSection, u"Idle", Kind::Index, 1, u"0"},
    {kSettingsSection, u"Blink", Kind::Index, 3, u"0"},
    {kSettingsSection, u"WriteVolume", Kind::Flag, 1, u"0"},
    {kSettingsSection, u"Volume", Kind::Text, 0, u""},
    {kSettingsSection, u"AutoEdit", Kind::Flag, 1, u"0"},
    {kSettingsSection, u"BlkPerChip", Kind::Count, 0, u"4096"},
    {kSettingsSection, u"BlkAddrPage", Kind::Count, 0, u"128"},
    {kStationSection, u"Parallel", Kind::Flag, 1, u"0"},
    {kStationSection, u"Verify", Kind::Flag, 1, u"0"},
    {kLineSection, u"CsvRecords", Kind::Flag, 1, u"1"},
    {kLineSection, u"AllowFixed", Kind::Flag, 1, u"0"},
};

const Rule* RuleOf(std::u16string_view section, std::u16string_view key) {
    for (const Rule& rule : kRules) {
        if (EqualsIgnoringAsciiCase(rule.Section, section) &&
            EqualsIgnoringAsciiCase(rule.Key, key))
            return &rule;
    }
    return nullptr;
}

// Strict decimal: digits only (no sign, no blanks, no "0x"), at most `max`.
std::optional<int64_t> StrictDecimal(std::u16string_view text, int64_t max) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    int64_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    if (value > max) return std::nullopt;
    return value;
}

bool AllDigits(std::u16string_view text, bool hex) {
    for (const char16_t c : text) {
        const bool digit = c >= u'0' && c <= u'9';
        const bool letter = (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit && !(hex && letter)) return false;
    }
    return true;
}

// An empty number reads as its default, like a missing key; an empty text reads empty (or,
// for the serial bounds, as their defaults).
bool Allowed(const Rule& rule, std::u16string_view value) {
    if (value.empty()) return true;
    switch (rule.What) {
        case Kind::Flag:
        case Kind::Index:
            return StrictDecimal(value, rule.Max).has_value();
        case Kind::Count:
            return StrictDecimal(value, kCountMax).has_value();
        case Kind::Hex:
        case Kind::Digits:
            if (value.size() > static_cast<size_t>(rule.Max)) return true;  // the limit check
            return AllDigits(value, rule.What == Kind::Hex);
        case Kind::Text:
            return true;
    }
    return true;
}

// Checks one key of the file; on refusal notes it and returns the value used instead.
const std::u16string_view* Refuse(const IniFile& ini, const Rule& rule, SettingsCheck& check) {
    const std::optional<std::u16string> value = ini.Find(rule.Section, rule.Key);
    if (!value || Allowed(rule, *value)) return nullptr;
    check.Refused.push_back({std::u16string(rule.Section), std::u16string(rule.Key), *value,
                             std::u16string(rule.Fallback),
                             rule.Key == std::u16string_view(u"SerialType")});
    return &rule.Fallback;
}

int32_t Number(std::u16string_view text) {
    return static_cast<int32_t>(text == u"-1" ? -1 : StrictDecimal(text, kCountMax).value_or(0));
}

IniFile LoadForCheck(const Platform& platform, const std::filesystem::path& path) {
    IniFile ini;
    IniFile::Load(platform, path, ini);
    return ini;
}

std::u16string_view TrimBlanks(std::u16string_view text) {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == 0x0B || c == 0x0C; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A header's name as the reader takes it, or nothing for a line that is no header.
std::optional<std::u16string_view> SectionHeaderName(std::u16string_view line) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() != u'[') return std::nullopt;
    line.remove_prefix(1);
    const size_t close = line.find(u']');
    return TrimBlanks(close == std::u16string_view::npos ? line : line.substr(0, close));
}

// Text in another encoding than the file's decodes to NULs or replacement characters, or
// to a run of letters without '=' (8-bit text read as UTF-16).
bool CannotBeRead(std::u16string_view line) {
    if (line.find(u'\0') != std::u16string_view::npos) return true;
    if (line.find(u'\xFFFD') != std::u16string_view::npos) return true;
    const std::u16string_view text = TrimBlanks(line);
    if (text.empty() || text.front() == u';' || text.front() == u'[') return false;
    return text.find(u'=') == std::u16string_view::npos;
}

// C0, DEL and C1: nothing a name shown on the line's page and in records may hold.
bool LineControlCharacter(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

const RefusedSetting* SettingsCheck::Find(std::u16string_view section,
                                          std::u16string_view key) const {
    for (const RefusedSetting& refused : Refused) {
        if (EqualsIgnoringAsciiCase(refused.Section, section) &&
            EqualsIgnoringAsciiCase(refused.Key, key))
            return &refused;
    }
    return nullptr;
}

const RefusedSetting* SettingsCheck::LineRefused() const {
    for (const LineLimit limit : {LineLimit::Station, LineLimit::Pool, LineLimit::Database}) {
        for (const RefusedSetting& refused : Refused) {
            if (refused.Line == limit) return &refused;
        }
    }
    return nullptr;
}

bool SettingValueAllowed(std::u16string_view section, std::u16string_view key,
                         std::u16string_view value) {
    const Rule* rule = RuleOf(section, key);
    return !rule || Allowed(*rule, value);
}

void CheckSystemSettings(const Platform& platform, const std::filesystem::path& path,
                         SettingsRecord& record, SettingsCheck& check) {
    const IniFile ini = LoadForCheck(platform, path);
    const auto flag = [&](std::u16string_view key, int32_t SettingsRecord::*field) {
        if (const auto* used = Refuse(ini, *RuleOf(kSettingsSection, key), check)) {
            record.*field = Number(*used);
        }
    };
    const auto text = [&](std::u16string_view key, std::u16string SettingsRecord::*field) {
        if (const auto* used = Refuse(ini, *RuleOf(kSettingsSection, key), check)) {
            record.*field = std::u16string(*used);
        }
    };
    flag(u"WriteInfo", &SettingsRecord::WriteInfo);
    text(u"VID", &SettingsRecord::VID);
    text(u"PID", &SettingsRecord::PID);
    text(u"VerHi", &SettingsRecord::VerHi);
    text(u"VerLow", &SettingsRecord::VerLow);
    flag(u"WriteSN", &SettingsRecord::WriteSN);
    flag(u"SerialType", &SettingsRecord::SerialType);
    text(u"StartSN", &SettingsRecord::StartSN);
    text(u"EndSN", &SettingsRecord::EndSN);
    flag(u"WriteLed", &SettingsRecord::WriteLed);
    flag(u"Idle", &SettingsRecord::Idle);
    flag(u"Blink", &SettingsRecord::Blink);
    flag(u"WriteVolume", &SettingsRecord::WriteVolume);
    flag(u"AutoEdit", &SettingsRecord::AutoEdit);
    if (const auto* used = Refuse(ini, *RuleOf(kSettingsSection, u"BlkPerChip"), check)) {
        record.BlkPerChip = static_cast<uint32_t>(Number(*used));
    }
    if (const auto* used = Refuse(ini, *RuleOf(kSettingsSection, u"BlkAddrPage"), check)) {
        record.BlkAddrPage = static_cast<uint16_t>(Number(*used));
    }
}

void CheckStationSettings(const Platform& platform, const std::filesystem::path& path,
                          StationSettings& station, SettingsCheck& check) {
    const IniFile ini = LoadForCheck(platform, path);
    if (const auto* used = Refuse(ini, *RuleOf(kStationSection, u"Parallel"), check)) {
        station.Parallel = Number(*used);
    }
    if (const auto* used = Refuse(ini, *RuleOf(kStationSection, u"Verify"), check)) {
        station.Verify = Number(*used);
    }
}

bool MentionsLineSection(std::string_view bytes) {
    constexpr std::string_view kName = "[line]";
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    // Stride 1: 8-bit text. Stride 2 with the NUL after (LE) or before (BE) each letter.
    for (const int form : {0, 1, 2}) {
        const size_t stride = form == 0 ? 1 : 2;
        const size_t width = kName.size() * stride;
        for (size_t at = 0; at + width <= bytes.size(); ++at) {
            bool match = true;
            for (size_t i = 0; match && i < kName.size(); ++i) {
                const size_t pos = at + i * stride;
                const size_t letter = form == 2 ? pos + 1 : pos;
                match = lower(bytes[letter]) == kName[i];
                if (match && form == 1) match = bytes[pos + 1] == '\0';
                if (match && form == 2) match = bytes[pos] == '\0';
            }
            if (match) return true;
        }
    }
    return false;
}

void CheckLineSettings(const Platform& platform, const std::filesystem::path& path,
                       LineSettings& line, SettingsCheck& check) {
    std::string bytes;
    if (ReadWholeFile(path, bytes) != ReadResult::Read) return;
    const IniFile ini = IniFile::Parse(platform, bytes);
    if (const auto* used = Refuse(ini, *RuleOf(kLineSection, u"CsvRecords"), check)) {
        line.CsvRecords = Number(*used);
    }
    if (const auto* used = Refuse(ini, *RuleOf(kLineSection, u"AllowFixed"), check)) {
        line.AllowFixed = Number(*used);
    }
    // The texts as the file holds them: the reader cuts a long one, which must not pass as
    // a shorter name or connection string.
    const auto limit = [&](std::u16string_view key, LineLimit what, size_t max) {
        const std::optional<std::u16string> value = ini.Find(kLineSection, key);
        if (!value || value->empty()) return;
        bool allowed = value->size() <= max;
        if (what == LineLimit::Station) {
            for (const char16_t c : *value) allowed = allowed && !LineControlCharacter(c);
        }
        if (allowed) return;
        check.Refused.push_back(
            {std::u16string(kLineSection), std::u16string(key), *value, {}, false, what});
        if (what == LineLimit::Station) line.Station = *value;
    };
    limit(u"Station", LineLimit::Station, kLineNameMax);
    limit(u"Pool", LineLimit::Pool, kLineNameMax);
    limit(u"Database", LineLimit::Database, kDatabaseMax);

    // Line by line as the reader splits them (CR LF, LF or a lone CR).
    const std::u16string text = DecodeIniText(platform, bytes);
    bool lineHeader = false;     // a readable [Line] header
    bool inLine = false;         // the lines below it, up to the next header
    bool lineDamaged = false;    // an unreadable line inside it
    bool seenFirstLine = false;  // a section counts only the first time, as the reader does
    size_t number = 1;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string_view current(text.data() + start, end - start);
        if (CannotBeRead(current)) {
            check.Lines.push_back({number, std::u16string(current)});
            if (inLine) lineDamaged = true;
        } else if (const auto name = SectionHeaderName(current)) {
            inLine = EqualsIgnoringAsciiCase(*name, kLineSection) && !seenFirstLine;
            if (inLine) lineHeader = seenFirstLine = true;
        }
        if (end == text.size()) break;
        start =
            end + (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n' ? 2 : 1);
        ++number;
    }
    check.LineUnreadable = MentionsLineSection(bytes) && (!lineHeader || lineDamaged);
}

}  // namespace kova
