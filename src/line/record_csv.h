// The station's own record store: one CSV file a day beside the settings file, UTF-8 with a
// byte-order mark (so a spreadsheet reads Chinese texts right), one line per drive record,
// each line written and flushed to disk on its own.
//
// A line cut short by a crash or a full disk spoils nothing before it, never reads as a
// record, and the next record starts on a line of its own after it. Files are opened for each batch
// of records, never held open, so a spreadsheet may read today's file while the station writes it,
// and the day rolls over by itself (days are UTC days, like the records' times).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "line/drive_record.h"

namespace kova::line {

// "2026-12-16 09:31:02.123": milliseconds since 1970 UTC, as the record's time column shows it.
std::string FormatUtcTime(int64_t timeUtcMs);
// "2026-12-16": the UTC day of a time.
std::string FormatUtcDay(int64_t timeUtcMs);

// One CSV field: as it stands, or quoted (quotes doubled) when it holds a comma, a quote, a
// line break or leading/trailing blanks.
std::string CsvField(std::string_view utf8);
// The header line and one record's line, each ending in CRLF (no byte-order mark).
std::string CsvHeader();
std::string CsvLine(const DriveRecord& record);

// Reading our own lines back (the line database catches up from the CSV). `bytes` starts at
// the start of a day file or of a line in it. Returns the records of the complete lines and
// sets `consumed` to the bytes they span; what follows is a line still being written. A line
// that is no record of this program's (the header, a line a crash or a full disk cut short,
// a line of an older version) is passed over, also when a quote it left open runs on into
// later lines. A record is taken only whole: its line ends in CRLF, has the columns of this
// version or the one before, and its identity is 32 hex digits (the serial's bytes, when
// there, too).
std::vector<DriveRecord> ReadCsvRecords(std::string_view bytes, size_t& consumed);
// One record from its line (without the line end); none when it is not one of ours.
std::optional<DriveRecord> ParseCsvLine(std::string_view line);

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

class CsvRecordFile {
  public:
    // Files are "<stem>-records-<UTC day>.csv" in `folder`; the settings file KOVA.ini in
    // D:\Tools gives D:\Tools\KOVA-records-2026-12-16.csv.
    explicit CsvRecordFile(std::filesystem::path settingsPath);

    std::filesystem::path DayFile(int64_t timeUtcMs) const;
    // The day files that exist, oldest first.
    std::vector<std::filesystem::path> DayFiles() const;
    // Every record of ours the day files hold, oldest file first (ReadCsvRecords on each
    // whole file); a file that cannot be read counts as empty.
    std::vector<DriveRecord> ReadAll() const;
    // The time of the newest record among the last lines of the newest day file; none when
    // there is none.
    std::optional<int64_t> NewestTime() const;

    // Appends the records, each to the file of its day, a line at a time, flushed to disk.
    // Returns how many were stored (from the front); on a failure `error` says why (the file
    // and the system's reason, one line) and the rest are not stored.
    size_t Append(std::span<const DriveRecord> records, std::string& error);

  private:
    std::filesystem::path Folder;
    std::u16string Stem;
};

}  // namespace kova::line
