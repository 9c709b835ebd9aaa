#include "line/record_csv.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/utf.h"
#include "platform/durable_file.h"

namespace kova::line {

namespace {

struct UtcFields {
    int Year;
    unsigned Month, Day, Hour, Minute, Second, Milli;
};

// Splits milliseconds since 1970 into UTC calendar fields. Rounding down to the day, not toward
// zero, keeps the time of day non-negative before 1970 too: -1 gives 1969-12-31 23:59:59.999.
UtcFields SplitUtc(int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(ms)};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> time{t - day};
    return {int(ymd.year()),
            unsigned(ymd.month()),
            unsigned(ymd.day()),
            unsigned(time.hours().count()),
            unsigned(time.minutes().count()),
            unsigned(time.seconds().count()),
            unsigned(time.subseconds().count())};
}

// Two upper-case hex digits of the low byte: 5 gives "05". The mask keeps a larger or negative
// value from widening the column. FromFields reads these back in base 16.
std::string Hex2(int32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", unsigned(value) & 0xFFu);
    return text;
}

// A spreadsheet takes a cell that starts with =, +, -, @, a tab or a carriage return for a
// formula. Such a text is written with an apostrophe before it, which shows it as text; a
// text that starts with apostrophes before such a character gets one more, so that reading
// back takes exactly one off.
bool StartsLikeAFormula(std::string_view utf8) {
    // Looks past all leading apostrophes, so both "=1" and "'=1" count, while "'abc" and a text of
    // apostrophes alone do not.
    const size_t lead = utf8.find_first_not_of('\'');
    return lead != std::string_view::npos &&
           std::string_view("=+-@\t\r").find(utf8[lead]) != std::string_view::npos;
}

// The apostrophe goes in before the quoting, so it lands inside the quotes: =1,2 becomes "'=1,2"
// with the quotes around it. TextOfField expects the quotes to be gone already and takes off just
// the apostrophe.
std::string Field(const std::u16string& text) {
    std::string utf8 = Utf16ToUtf8(text);
    if (StartsLikeAFormula(utf8)) utf8.insert(0, 1, '\'');
    return CsvField(utf8);
}

// A text field as Field wrote it.
std::u16string TextOfField(std::string_view field) {
    // Tests what follows the first apostrophe, the same test Field made before adding it: '=1
    // reads back as =1 and ''=1 as '=1, but 'abc was never marked and keeps its apostrophe.
    if (!field.empty() && field.front() == '\'' && StartsLikeAFormula(field.substr(1))) {
        field.remove_prefix(1);
    }
    return Utf8ToUtf16(field);
}

std::string Reason(const std::filesystem::path& path, const char* what) {
    // Taken before anything else, since building the message may itself change errno. For the same
    // reason Reason has to be called straight after the failed call.
    const int err = errno;
    return EscapeControlChars(Utf16ToUtf8(path.u16string()) + ": " + what + ": " +
                              std::strerror(err));
}

}  // namespace

// Always three digits of milliseconds and zero-padded parts, which gives 23 characters for the
// years 0 to 9999, the exact length ParseUtcTime insists on.
std::string FormatUtcTime(int64_t timeUtcMs) {
    const UtcFields f = SplitUtc(timeUtcMs);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%03u", f.Year, f.Month, f.Day,
                  f.Hour, f.Minute, f.Second, f.Milli);
    return text;
}

std::string FormatUtcDay(int64_t timeUtcMs) {
    const UtcFields f = SplitUtc(timeUtcMs);
    char text[24];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", f.Year, f.Month, f.Day);
    return text;
}

// Quotes a field only when it holds a comma, quote or line break, or has a blank or tab at either
// end; a quote inside is doubled, so a"b becomes "a""b". An empty field stays empty, without
// quotes.
std::string CsvField(std::string_view utf8) {
    const bool quote = utf8.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!utf8.empty() && (utf8.front() == ' ' || utf8.back() == ' ' ||
                                          utf8.front() == '\t' || utf8.back() == '\t'));
    if (!quote) return std::string(utf8);
    std::string out = "\"";
    for (const char c : utf8) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvHeader() {
    return "time_utc,station,program,port,device_key,letter,action,vid,pid,manufacturer,"
           "product,version,serial,serial_pool,led,volume,status,status_code,step,command,"
           "opcode,sense_key,asc,ascq,duration_ms,detail,record_id,serial_hex\r\n";
}

std::string CsvLine(const DriveRecord& r) {
    std::string line;
    line += FormatUtcTime(r.TimeUtcMs) + ',';
    line += Field(r.Station) + ',';
    line += Field(r.Program) + ',';
    line += Field(r.Port) + ',';
    line += (r.DeviceKey >= 0 ? std::to_string(r.DeviceKey) : std::string()) + ',';
    line += Field(r.Letter) + ',';
    line += Field(r.Action) + ',';
    line += Field(r.Vid) + ',';
    line += Field(r.Pid) + ',';
    line += Field(r.Manufacturer) + ',';
    line += Field(r.Product) + ',';
    line += Field(r.Version) + ',';
    line += Field(r.Serial) + ',';
    line += Field(r.SerialPool) + ',';
    line += Field(r.Led) + ',';
    line += Field(r.Volume) + ',';
    line += Field(r.StatusText) + ',';
    line += Field(r.StatusCode) + ',';
    line += Field(r.Step) + ',';
    line += Field(r.CommandOutcome) + ',';
    const bool sense = r.CommandOutcome == u"sense";
    line += (r.Opcode >= 0 ? Hex2(r.Opcode) : std::string()) + ',';
    line += (sense ? Hex2(r.SenseKey) : std::string()) + ',';
    line += (sense ? Hex2(r.Asc) : std::string()) + ',';
    line += (sense ? Hex2(r.Ascq) : std::string()) + ',';
    line += std::to_string(r.DurationMs) + ',';
    line += Field(r.Detail) + ',';
    line += Field(r.RecordId) + ',';
    line += Field(r.SerialHex);
    line += "\r\n";
    return line;
}

namespace {

// A line of this version has serial_hex at its end; one of the version before has not.
constexpr size_t kColumns = 28;
constexpr size_t kColumnsWithoutBytes = 27;

// One record's fields from `at`, quotes undone, up to its unquoted line end. False when the
// bytes end first; `next` is then left alone. `crlf` says whether the line ended as ours do:
// a cut line is closed with a bare LF, so it cannot pass for a record however it was cut.
bool ScanFields(std::string_view bytes, size_t at, std::vector<std::string>& fields, size_t& next,
                bool& crlf) {
    fields.assign(1, std::string());
    crlf = false;
    bool quoted = false;
    for (size_t i = at; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (i + 1 == bytes.size()) {
                return false;  // a doubled quote may still follow
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\n') {
            crlf = i > at && bytes[i - 1] == '\r';
            if (crlf) fields.back().pop_back();
            next = i + 1;
            return true;
        } else {
            fields.back() += c;
        }
    }
    return false;
}

// The whole text must be the number: empty text, trailing characters and values too large for T
// are refused. After "12x" `value` may already hold 12, so use it only when this returns true.
template <typename T>
bool Number(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "2026-12-16 09:31:02.123" back to milliseconds since 1970.
bool ParseUtcTime(std::string_view text, int64_t& ms) {
    // Fixed positions first, so that the substr calls below stay within the text.
    if (text.size() != 23 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.') {
        return false;
    }
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, milli = 0;
    if (!Number(text.substr(0, 4), y, 10) || !Number(text.substr(5, 2), mo, 10) ||
        !Number(text.substr(8, 2), d, 10) || !Number(text.substr(11, 2), h, 10) ||
        !Number(text.substr(14, 2), mi, 10) || !Number(text.substr(17, 2), s, 10) ||
        !Number(text.substr(20, 3), milli, 10)) {
        return false;
    }
    using namespace std::chrono;
    const year_month_day ymd{year(y), month(mo), day(d)};
    // Refuses dates that do not exist, such as 2026-02-30, and a 60th second.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
    // Days since 1970 plus the time of day: 09:31:02.123 adds ((9 * 60 + 31) * 60 + 2) * 1000 +
    // 123 = 34262123 ms.
    ms = duration_cast<milliseconds>(sys_days(ymd).time_since_epoch()).count() +
         ((int64_t(h) * 60 + mi) * 60 + s) * 1000 + milli;
    return true;
}

bool HexDigits(std::string_view text, size_t count) {
    return text.size() == count &&
           text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A line counts only whole: its identity and the serial's bytes at full length (a cut inside
// either leaves them shorter).
std::optional<DriveRecord> FromFields(const std::vector<std::string>& f, bool crlf) {
    if (!crlf || (f.size() != kColumns && f.size() != kColumnsWithoutBytes) ||
        !HexDigits(f[26], 32) ||
        (f.size() == kColumns && !f[27].empty() && !HexDigits(f[27], 32))) {
        return std::nullopt;
    }
    DriveRecord r;
    if (!ParseUtcTime(f[0], r.TimeUtcMs)) return std::nullopt;
    auto text = [&](size_t i) { return TextOfField(f[i]); };
    r.Station = text(1);
    r.Program = text(2);
    r.Port = text(3);
    if (!f[4].empty() && !Number(f[4], r.DeviceKey, 10)) return std::nullopt;
    r.Letter = text(5);
    r.Action = text(6);
    r.Vid = text(7);
    r.Pid = text(8);
    r.Manufacturer = text(9);
    r.Product = text(10);
    r.Version = text(11);
    r.Serial = text(12);
    r.SerialPool = text(13);
    r.Led = text(14);
    r.Volume = text(15);
    r.StatusText = text(16);
    r.StatusCode = text(17);
    r.Step = text(18);
    r.CommandOutcome = text(19);
    if (!f[20].empty() && !Number(f[20], r.Opcode, 16)) return std::nullopt;
    int32_t* const sense[] = {&r.SenseKey, &r.Asc, &r.Ascq};
    for (size_t i = 0; i < 3; ++i) {
        if (!f[21 + i].empty() && !Number(f[21 + i], *sense[i], 16)) return std::nullopt;
    }
    if (!Number(f[24], r.DurationMs, 10)) return std::nullopt;
    r.Detail = text(25);
    r.RecordId = text(26);
    if (f.size() == kColumns) r.SerialHex = text(27);
    return r;
}

}  // namespace

std::optional<DriveRecord> ParseCsvLine(std::string_view line) {
    std::vector<std::string> fields;
    size_t next = 0;
    bool crlf = false;
    const std::string whole = std::string(line) + "\r\n";
    if (!ScanFields(whole, 0, fields, next, crlf) || next != whole.size()) return std::nullopt;
    return FromFields(fields, crlf);
}

std::vector<DriveRecord> ReadCsvRecords(std::string_view bytes, size_t& consumed) {
    std::vector<DriveRecord> records;
    size_t at = bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
    consumed = at;
    std::vector<std::string> fields;
    bool crlf = false;
    // Whether a record of ours starts at `from`, and where it ends.
    auto recordAt = [&](size_t from, size_t& next) -> std::optional<DriveRecord> {
        if (!ScanFields(bytes, from, fields, next, crlf)) return std::nullopt;
        return FromFields(fields, crlf);
    };
    while (at < bytes.size()) {
        size_t next = 0;
        if (std::optional<DriveRecord> record = recordAt(at, next)) {
            records.push_back(std::move(*record));
            at = consumed = next;
            continue;
        }
        const size_t lineEnd = bytes.find('\n', at);
        if (ScanFields(bytes, at, fields, next, crlf)) {
            // Complete but not ours: pass over its first physical line only, since a quote
            // a crash left open may have joined the lines after it.
            at = consumed = lineEnd + 1;
            continue;
        }
        // No end: a line still being written, or a cut one whose open quote runs on to the
        // end; in the latter a record of ours starts at a later line.
        size_t later = lineEnd;
        std::optional<size_t> resume;
        while (later != std::string_view::npos && later + 1 < bytes.size()) {
            size_t ignored = 0;
            if (recordAt(later + 1, ignored)) {
                resume = later + 1;
                break;
            }
            later = bytes.find('\n', later + 1);
        }
        if (!resume) break;
        at = consumed = *resume;
    }
    return records;
}

CsvRecordFile::CsvRecordFile(std::filesystem::path settingsPath)
    : Folder(settingsPath.parent_path()), Stem(settingsPath.stem().u16string()) {}

// For settings in /data/line.json, a record of 16 December 2026 goes to
// /data/line-records-2026-12-16.csv. The day is plain ASCII, so widening it character by character
// is enough.
std::filesystem::path CsvRecordFile::DayFile(int64_t timeUtcMs) const {
    const std::string day = FormatUtcDay(timeUtcMs);
    return Folder / (Stem + u"-records-" + std::u16string(day.begin(), day.end()) + u".csv");
}

// The error_code forms do not throw: a missing folder gives an empty list, and an error on the way
// ends the listing with what was found so far.
std::vector<std::filesystem::path> CsvRecordFile::DayFiles() const {
    std::vector<std::filesystem::path> files;
    const std::u16string lead = Stem + u"-records-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(Folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::u16string name = it->path().filename().u16string();
        // "<stem>-records-YYYY-MM-DD.csv"
        if (name.size() == lead.size() + 14 && name.compare(0, lead.size(), lead) == 0 &&
            name.compare(name.size() - 4, 4, u".csv") == 0) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified; since the dates are zero-padded, sorting by name is sorting
    // by day.
    std::sort(files.begin(), files.end());
    return files;
}

// Days in order, and within a day the order in which the lines were appended. A file that cannot
// be opened adds no records and reports no error.
std::vector<DriveRecord> CsvRecordFile::ReadAll() const {
    std::vector<DriveRecord> records;
    for (const std::filesystem::path& file : DayFiles()) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        size_t consumed = 0;
        for (DriveRecord& record : ReadCsvRecords(bytes, consumed)) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::optional<int64_t> CsvRecordFile::NewestTime() const {
    const std::vector<std::filesystem::path> files = DayFiles();
    if (files.empty()) return std::nullopt;
    // The tail is enough: a record's day names its file, and a day's records come in order
    // unless the clock went back, which the records then say.
    constexpr uint64_t kTail = 64 * 1024;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(files.back(), ec)) return std::nullopt;  // a folder
    const uint64_t size = std::filesystem::file_size(files.back(), ec);
    if (ec) return std::nullopt;
    const uint64_t from = size > kTail ? size - kTail : 0;
    std::ifstream in(files.back(), std::ios::binary);
    in.seekg(std::streamoff(from));
    std::string bytes(size_t(size - from), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(in ? bytes.size() : size_t(std::max<std::streamsize>(0, in.gcount())));
    if (from > 0) {
        const size_t lineStart = bytes.find('\n');
        bytes.erase(0, lineStart == std::string::npos ? bytes.size() : lineStart + 1);
    }
    size_t consumed = 0;
    std::optional<int64_t> newest;
    for (const DriveRecord& r : ReadCsvRecords(bytes, consumed)) {
        newest = std::max(newest.value_or(r.TimeUtcMs), r.TimeUtcMs);
    }
    return newest;
}

size_t CsvRecordFile::Append(std::span<const DriveRecord> records, std::string& error) {
    size_t stored = 0;
    while (stored < records.size()) {
        // The records of one day go in one opening of its file.
        const std::filesystem::path path = DayFile(records[stored].TimeUtcMs);
        const int fd = append_file::OpenForAppend(path);
        if (fd < 0) {
            error = Reason(path, "cannot open");
            return stored;
        }
        bool ok = true;
        const int64_t size = append_file::FileSize(fd);
        std::string lead;
        char last = '\n';
        if (size < 0) {
            ok = false;
        } else if (size == 0) {
            lead = std::string(kUtf8Bom) + CsvHeader();
        } else if (append_file::ReadLastByte(fd, size, last) && last != '\n') {
            // The line a crash or a full disk cut short ends here, and ours starts afresh. It
            // is closed so that it can never read as a record: a bare LF (ours end in CRLF),
            // or, when the cut fell just after a line's CR, one more CR that leaves a stray
            // one in its last field (the record is written again whole after it).
            lead = last == '\r' ? "\r\n" : "\n";
        }
        if (ok && !lead.empty() && !append_file::WriteAll(fd, lead)) ok = false;
        // Each line in one write; one flush for the lines of the batch: a record counts as
        // stored only once the flush after it has worked.
        size_t written = stored;
        while (ok && written < records.size() && DayFile(records[written].TimeUtcMs) == path) {
            if (!append_file::WriteAll(fd, CsvLine(records[written]))) {
                ok = false;
                break;
            }
            ++written;
        }
        if (!ok) error = Reason(path, "cannot write");
        if (append_file::Flush(fd)) {
            stored = written;
        } else if (ok) {
            ok = false;
            error = Reason(path, "cannot write");
        }
        append_file::Close(fd);
        if (!ok) return stored;
    }
    return stored;
}

}  // namespace kova::line
