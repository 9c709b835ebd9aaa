#include "settings/settings_file.h"

#include <cstdint>
#include <string>

#include "settings/hex_number.h"
#include "settings/ini_file.h"
#include "settings/settings_check.h"

namespace kova {
namespace {

constexpr size_t kTextBufferChars = 260;  // the read buffer of every text key

std::u16string Decimal(int32_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

std::u16string SettingsPathFromModulePath(std::u16string_view modulePath) {
    const size_t slash = modulePath.find_last_of(u"\\/");
    const size_t nameStart = slash == std::u16string_view::npos ? 0 : slash + 1;
    const std::u16string_view folder = modulePath.substr(0, nameStart);
    const std::u16string_view name = modulePath.substr(nameStart);

    std::u16string newName;
    bool replaced = false;
    for (size_t i = 0; i < name.size();) {
        if (name.substr(i, 4) == u".exe") {
            newName += u".ini";
            i += 4;
            replaced = true;
        } else {
            newName += name[i++];
        }
    }
    if (!replaced) {
        const size_t dot = name.rfind(u'.');
        // A leading dot (".profile") or a trailing one ("KOVA.") is no extension.
        const bool hasExtension =
            dot != std::u16string_view::npos && dot > 0 && dot + 1 < name.size();
        if (hasExtension && !EqualsIgnoringAsciiCase(name.substr(dot), u".ini")) {
            newName = std::u16string(name.substr(0, dot)) + u".ini";
        } else {
            newName = std::u16string(name) + u".ini";
        }
    }
    return std::u16string(folder) + newName;
}

void LoadSettingsFile(const Platform& platform, const std::filesystem::path& path,
                      SettingsRecord& record) {
    // A missing or unreadable file leaves an empty document: every key takes its default.
    IniFile ini;
    IniFile::Load(platform, path, ini);
    const auto text = [&](std::u16string_view key, std::u16string_view defaultValue) {
        return ini.GetString(kSettingsSection, key, defaultValue, kTextBufferChars);
    };
    const auto integer = [&](std::u16string_view key, int32_t defaultValue) {
        return ini.GetInt(kSettingsSection, key, defaultValue);
    };

    record.WriteInfo = static_cast<int32_t>(integer(u"WriteInfo", 0));
    record.VID = text(u"VID", u"");
    record.PID = text(u"PID", u"");
    record.Manufacturer = text(u"Manufacturer", u"");
    record.Product = text(u"Product", u"");
    record.VerHi = text(u"VerHi", u"0");
    record.VerLow = text(u"VerLow", u"00");
    record.Ver = text(u"Ver", u"0.00");
    record.WriteSN = static_cast<int32_t>(integer(u"WriteSN", 0));
    record.SerialType = static_cast<int32_t>(integer(u"SerialType", 1));
    record.SerialNumber = text(u"SerialNumber", u"");
    record.StartSN = text(u"StartSN", u"");
    record.EndSN = text(u"EndSN", u"");
    if (record.StartSN.empty()) record.StartSN = u"0000000000000000";
    if (record.EndSN.empty()) record.EndSN = u"FFFFFFFFFFFFFFFF";
    record.WriteLed = static_cast<int32_t>(integer(u"WriteLed", 0));
    record.Idle = static_cast<int32_t>(integer(u"Idle", 0));
    record.Blink = static_cast<int32_t>(integer(u"Blink", 0));
    record.WriteVolume = static_cast<int32_t>(integer(u"WriteVolume", 0));
    record.Volume = text(u"Volume", u"");
    record.AutoEdit = static_cast<int32_t>(integer(u"AutoEdit", 0));
    record.BlkPerChip = integer(u"BlkPerChip", 4096);
    record.BlkAddrPage = static_cast<uint16_t>(integer(u"BlkAddrPage", 128) & 0xFFFFu);
}

void NormaliseSerialBounds(SettingsRecord& record) {
    uint64_t scratch = 0;
    ParseHex64Prefix(record.StartSN, scratch);
    record.StartSN = FormatHex64(scratch, 16);
    ParseHex64Prefix(record.EndSN, scratch);
    record.EndSN = FormatHex64(scratch, 16);
}

namespace {

// Keys WriteInfo .. AutoEdit in the order they are written, each with its value's text.
struct WrittenKey {
    std::u16string_view Name;
    std::u16string (*Value)(const SettingsRecord&);
    bool Serial;  // part of the serial state a restart counts from
};

const WrittenKey kWrittenKeys[] = {
    {u"WriteInfo", [](const SettingsRecord& r) { return Decimal(r.WriteInfo); }, false},
    {u"VID", [](const SettingsRecord& r) { return r.VID; }, false},
    {u"PID", [](const SettingsRecord& r) { return r.PID; }, false},
    {u"Manufacturer", [](const SettingsRecord& r) { return r.Manufacturer; }, false},
    {u"Product", [](const SettingsRecord& r) { return r.Product; }, false},
    {u"VerHi", [](const SettingsRecord& r) { return r.VerHi; }, false},
    {u"VerLow", [](const SettingsRecord& r) { return r.VerLow; }, false},
    {u"Ver", [](const SettingsRecord& r) { return r.Ver; }, false},
    {u"WriteSN", [](const SettingsRecord& r) { return Decimal(r.WriteSN); }, false},
    {u"SerialType", [](const SettingsRecord& r) { return Decimal(r.SerialType); }, true},
    {u"SerialNumber", [](const SettingsRecord& r) { return r.SerialNumber; }, true},
    {u"StartSN", [](const SettingsRecord& r) { return r.StartSN; }, true},
    {u"EndSN", [](const SettingsRecord& r) { return r.EndSN; }, true},
    {u"WriteLed", [](const SettingsRecord& r) { return Decimal(r.WriteLed); }, false},
    {u"Idle", [](const SettingsRecord& r) { return Decimal(r.Idle); }, false},
    {u"Blink", [](const SettingsRecord& r) { return Decimal(r.Blink); }, false},
    {u"WriteVolume", [](const SettingsRecord& r) { return Decimal(r.WriteVolume); }, false},
    {u"Volume", [](const SettingsRecord& r) { return r.Volume; }, false},
    {u"AutoEdit", [](const SettingsRecord& r) { return Decimal(r.AutoEdit); }, false},
};

}  // namespace

void LoadStationSettings(const Platform& platform, const std::filesystem::path& path,
                         StationSettings& station) {
    IniFile ini;
    IniFile::Load(platform, path, ini);
    station.ParallelInFile = ini.Find(kStationSection, u"Parallel").has_value();
    station.Parallel = static_cast<int32_t>(ini.GetInt(kStationSection, u"Parallel", 0));
    station.VerifyInFile = ini.Find(kStationSection, u"Verify").has_value();
    station.Verify = static_cast<int32_t>(ini.GetInt(kStationSection, u"Verify", 0));
}

void LoadLineSettings(const Platform& platform, const std::filesystem::path& path,
                      LineSettings& line) {
    IniFile ini;
    IniFile::Load(platform, path, ini);
    // A connection string may be long; 1024 units leave room for a full one.
    line.Station = ini.GetString(kLineSection, u"Station", line.Station);
    line.CsvRecords =
        static_cast<int32_t>(ini.GetInt(kLineSection, u"CsvRecords", line.CsvRecords));
    line.Database = ini.GetString(kLineSection, u"Database", line.Database, 1024);
    line.Pool = ini.GetString(kLineSection, u"Pool", line.Pool);
    line.AllowFixed =
        static_cast<int32_t>(ini.GetInt(kLineSection, u"AllowFixed", line.AllowFixed));
}

bool SaveSettingsFile(const Platform& platform, const std::filesystem::path& path,
                      SettingsRecord& record, const StationSettings* station,
                      const SettingsCheck* check, const IssuedNumbers* issued) {
    NormaliseSerialBounds(record);
    IniFile ini;
    if (IniFile::Load(platform, path, ini) == IniFile::LoadResult::Unreadable) return false;
    // A value refused at load and not changed since keeps the file's line, so the next start
    // says so again; and a value that cannot be used (no list item chosen) is never saved.
    const auto keep = [&](std::u16string_view section, std::u16string_view name,
                          const std::u16string& value) {
        if (!SettingValueAllowed(section, name, value)) return true;
        const RefusedSetting* refused = check ? check->Find(section, name) : nullptr;
        return refused && refused->Used == value;
    };
    for (const WrittenKey& key : kWrittenKeys) {
        const std::u16string value = key.Value(record);
        if (keep(kSettingsSection, key.Name, value)) continue;
        if (!ini.Set(kSettingsSection, key.Name, value)) return false;
    }
    const auto stationKey = [&](std::u16string_view name, int32_t value, bool inFile) {
        if (!inFile && value == 0) return true;  // a station that never used it
        if (keep(kStationSection, name, Decimal(value))) return true;
        return ini.Set(kStationSection, name, Decimal(value));
    };
    if (station && !stationKey(u"Parallel", station->Parallel, station->ParallelInFile)) {
        return false;
    }
    if (station && !stationKey(u"Verify", station->Verify, station->VerifyInFile)) return false;
    if (issued && !issued->Write(ini)) return false;
    return ini.Save(platform, path);
}

bool SaveSerialKeys(const Platform& platform, const std::filesystem::path& path,
                    const SettingsRecord& record, const IssuedNumbers* issued) {
    IniFile ini;
    if (IniFile::Load(platform, path, ini) == IniFile::LoadResult::Unreadable) return false;
    for (const WrittenKey& key : kWrittenKeys) {
        // A key the file lacks is added now, in its place among the others, even when it is
        // not a serial key: a later save appends missing keys at the end of the section, so
        // adding the serial keys alone would leave them out of order.
        if (!key.Serial && ini.Find(kSettingsSection, key.Name)) continue;
        if (!ini.Set(kSettingsSection, key.Name, key.Value(record))) return false;
    }
    if (issued && !issued->Write(ini)) return false;
    return ini.Save(platform, path);
}

IssuedNumbers LoadIssuedNumbers(const Platform& platform, const std::filesystem::path& path) {
    IniFile ini;
    IniFile::Load(platform, path, ini);
    return IssuedNumbers::Read(ini);
}

}  // namespace kova
