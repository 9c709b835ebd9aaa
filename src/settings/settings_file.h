// The settings file: where it lies, and loading and saving SettingsRecord through it.
// All keys lie in the section "System".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/issued_numbers.h"
#include "settings/settings_record.h"

namespace kova {

class Platform;
struct SettingsCheck;

inline constexpr std::u16string_view kSettingsSection = u"System";
// The station's own settings, beyond the dialog's form: a section of their own.
inline constexpr std::u16string_view kStationSection = u"Station";

struct StationSettings {
    int32_t Parallel = 0;         // write every drive of a run or pass at the same time
    bool ParallelInFile = false;  // the file holds the key (it is written back then)
    int32_t Verify = 0;           // read each written block back and compare it
    bool VerifyInFile = false;
};

// The line's settings: the record of every drive and the line database. KOVA only reads
// this section; the engineer who sets up the line writes it.
inline constexpr std::u16string_view kLineSection = u"Line";

struct LineSettings {
    std::u16string Station;   // the station's name in records; empty: the computer's name
    int32_t CsvRecords = 1;   // the daily CSV beside the settings file (0: off)
    std::u16string Database;  // ODBC connection string ("DSN=line" ...); empty: no database
    std::u16string Pool;      // the line's serial pool the counting schemes draw from
    // Fixed gives every drive one text: on a line, whose promise is one text once, only
    // when the engineer allows it here (1).
    int32_t AllowFixed = 0;
};

// The settings file beside the executable, from the executable's full path. Only the
// file name changes (the folder is kept as it is, even when a folder name holds ".exe"):
//   - every ".exe" in the file name (lower case, left to right) becomes ".ini":
//     D:\Tools\KOVA.exe -> D:\Tools\KOVA.ini;
//   - a file name without ".exe" gets its last extension, of any case, replaced by
//     ".ini" (D:\Tools\KOVA.EXE -> D:\Tools\KOVA.ini), or ".ini" appended when it has
//     no extension or its extension already is ".ini" (any case).
// So the result never equals the module path, and the settings are never written into
// the executable. Both '\' and '/' separate folders.
std::u16string SettingsPathFromModulePath(std::u16string_view modulePath);

// Reads keys WriteInfo .. BlkAddrPage into `record`. A missing or unreadable file is not an
// error: missing keys take their defaults (SerialType 1, VerHi "0", VerLow "00", Ver
// "0.00", BlkPerChip 4096, BlkAddrPage 128, the rest empty or 0). Texts are cut to 259
// units; a key present with an empty value reads as empty, except that an empty StartSN
// becomes "0000000000000000" and an empty EndSN "FFFFFFFFFFFFFFFF". BlkAddrPage keeps the
// low 16 bits of the number read. Nothing else is validated here: CheckSystemSettings
// (settings_check.h) refuses the values outside their allowed values afterwards.
void LoadSettingsFile(const Platform& platform, const std::filesystem::path& path,
                      SettingsRecord& record);

// Rewrites StartSN and EndSN as 16 upper-case hexadecimal digits through one scratch
// number that starts at 0: StartSN's leading hex digits (see ParseHex64Prefix) go into it,
// then EndSN's, and each bound is replaced by the scratch value. A bound without a
// readable digit therefore takes the value before it: an empty EndSN becomes the
// normalised StartSN, and an empty StartSN becomes 0.
void NormaliseSerialBounds(SettingsRecord& record);

// Reads the "Station" section: Parallel and Verify (0 when missing).
void LoadStationSettings(const Platform& platform, const std::filesystem::path& path,
                         StationSettings& station);

// Reads the "Line" section (Station, CsvRecords, Database, Pool, AllowFixed); missing keys keep the
// defaults above. Never written back.
void LoadLineSettings(const Platform& platform, const std::filesystem::path& path,
                      LineSettings& line);

// Normalises the serial bounds in `record`, then writes keys WriteInfo .. AutoEdit (never
// BlkPerChip or BlkAddrPage), keeping every other line of the file. With `station`, also
// its Parallel and Verify keys, in the "Station" section, each when the file holds it
// already or it is not 0 (a station that never used it keeps the file it had). Returns
// false when the file could not be written, and also when it exists but cannot be read
// (rewriting it from scratch would drop its other lines); the file is then unchanged.
// A value outside its allowed values (settings_check.h) is never written; with `check`, a
// key refused at load keeps its line as well while its value is still the one used instead.
// With `issued`, also the "Issued" section (see IssuedNumbers::Write).
bool SaveSettingsFile(const Platform& platform, const std::filesystem::path& path,
                      SettingsRecord& record, const StationSettings* station = nullptr,
                      const SettingsCheck* check = nullptr, const IssuedNumbers* issued = nullptr);

// Writes the serial state a restart counts from (SerialType, SerialNumber, StartSN and
// EndSN, as they stand in `record`) in one atomic replace, with the same preservation as
// SaveSettingsFile. Keys WriteInfo .. AutoEdit that the file does not hold yet are added
// from `record` as well, so the file keeps its keys in their usual order after the close's
// save. With `issued`, the "Issued" section goes in the same replace. False when the file
// could not be written (or read); it is then unchanged.
bool SaveSerialKeys(const Platform& platform, const std::filesystem::path& path,
                    const SettingsRecord& record, const IssuedNumbers* issued = nullptr);

// The "Issued" section; nothing issued when the file or the section is missing.
IssuedNumbers LoadIssuedNumbers(const Platform& platform, const std::filesystem::path& path);

}  // namespace kova
