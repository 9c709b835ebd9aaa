// The settings file as a person edited it: every value checked against its allowed values
// (docs/settings.md), and every line the reader cannot make sense of. A value that cannot
// be used is replaced in the loaded settings by what the station uses instead, and noted,
// so the operator is told once at start and the close leaves that key's line as it was
// unless the operator changed the value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_file.h"
#include "settings/settings_record.h"

namespace kova {

class Platform;

// A [Line] value outside its limits: nothing stands in for it, so the station draws no serial
// number until it is fixed.
enum class LineLimit {
    None,
    Station,            // 1 to kLineNameMax units, no control characters
    Pool,               // 1 to kLineNameMax units
    Database,           // at most kDatabaseMax units
    DatabaseAttribute,  // an attribute that could carry a password (Value names it)
};

inline constexpr size_t kLineNameMax = 64;    // as the line database takes station and pool names
inline constexpr size_t kDatabaseMax = 1023;  // the connection string as the key reads it

struct RefusedSetting {
    std::u16string Section;
    std::u16string Key;
    std::u16string Value;   // the value as the file holds it (trimmed, unquoted)
    std::u16string Used;    // what the station uses instead, as the key's text
    bool NoScheme = false;  // SerialType: no scheme at all until the operator picks one
    LineLimit Line = LineLimit::None;
};

struct UnreadableLine {
    size_t Number = 0;    // 1-based, as an editor counts
    std::u16string Text;  // the line as decoded
};

struct SettingsCheck {
    std::vector<RefusedSetting> Refused;
    std::vector<UnreadableLine> Lines;
    // The file mentions a [Line] section (in any encoding) that yields nothing readable:
    // the station must not count on its own as if it were off the line.
    bool LineUnreadable = false;

    bool Empty() const { return Refused.empty() && Lines.empty() && !LineUnreadable; }
    // The value the station uses in place of a refused key, or nullptr when the key was
    // not refused.
    const RefusedSetting* Find(std::u16string_view section, std::u16string_view key) const;
    // The first [Line] value over its limits (Station, Pool, Database in this order), or
    // nullptr.
    const RefusedSetting* LineRefused() const;
};

// Checks the [System] keys of the file against `record` as LoadSettingsFile read it, and
// replaces every value that cannot be used: SerialType by -1 (no scheme), the rest by
// their defaults. Texts longer than their field's form limit are left alone (the form's
// limit check stops every pull on them).
void CheckSystemSettings(const Platform& platform, const std::filesystem::path& path,
                         SettingsRecord& record, SettingsCheck& check);
// The same for [Station] (Parallel, Verify) as LoadStationSettings read them.
void CheckStationSettings(const Platform& platform, const std::filesystem::path& path,
                          StationSettings& station, SettingsCheck& check);
// The [Line] flags (CsvRecords, AllowFixed) as LoadLineSettings read them, the limits of
// Station, Pool and Database (an empty one takes its default), the lines of the file that
// hold no key, and whether a [Line] section was meant but cannot be read. A refused Station
// is kept in `line` as the file holds it, uncut, so that records name the station as set.
void CheckLineSettings(const Platform& platform, const std::filesystem::path& path,
                       LineSettings& line, SettingsCheck& check);

// Whether the bytes hold "[Line]" (ASCII letters in any case) as 8-bit text, UTF-16 LE or
// UTF-16 BE, wherever it stands.
bool MentionsLineSection(std::string_view bytes);

// Whether `value` may be written as key `key` of `section` (a value the check would refuse
// is never written back). Texts longer than their form limit are not this check's concern.
bool SettingValueAllowed(std::u16string_view section, std::u16string_view key,
                         std::u16string_view value);

}  // namespace kova
