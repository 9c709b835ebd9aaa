#include "line/record_csv.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/utf.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kova::line {

namespace {

struct UtcFields {
    int Year;
    unsigned Month, Day, Hour, Minute, Second, Milli;
};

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

std::string Hex2(int32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", unsigned(value) & 0xFFu);
    return text;
}

std::string Field(const std::u16string& text) {
    return CsvField(Utf16ToUtf8(text));
}

// The file layer: plain descriptors, so the write of one line is one system call.
#if defined(_WIN32)
int OpenForAppend(const std::filesystem::path& path) {
    int fd = -1;
    // Shared for reading and writing: a spreadsheet that only reads the file does not stop
    // us; one that locks it against writers makes the open fail, which is reported.
    if (_wsopen_s(&fd, path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY, _SH_DENYNO,
                  _S_IREAD | _S_IWRITE) != 0) {
        return -1;
    }
    return fd;
}
int64_t FileSize(int fd) {
    return _lseeki64(fd, 0, SEEK_END);
}
bool ReadLastByte(int fd, int64_t size, char& byte) {
    return _lseeki64(fd, size - 1, SEEK_SET) >= 0 && _read(fd, &byte, 1) == 1;
}
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = _write(fd, bytes.data(), unsigned(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}
bool Flush(int fd) {
    // _commit is FlushFileBuffers on the descriptor's handle: the line is on the disk before
    // the record counts as stored.
    return _commit(fd) == 0;
}
void Close(int fd) {
    _close(fd);
}
#else
int OpenForAppend(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
int64_t FileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
}
bool ReadLastByte(int fd, int64_t size, char& byte) {
    return ::pread(fd, &byte, 1, off_t(size - 1)) == 1;
}
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}
bool Flush(int fd) {
    // A character device (a test's /dev/full) takes no fsync; its write already failed.
    return ::fsync(fd) == 0 || errno == EINVAL;
}
void Close(int fd) {
    ::close(fd);
}
#endif

std::string Reason(const std::filesystem::path& path, const char* what) {
    const int err = errno;
    return EscapeControlChars(Utf16ToUtf8(path.u16string()) + ": " + what + ": " +
                              std::strerror(err));
}

}  // namespace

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
           "opcode,sense_key,asc,ascq,duration_ms\r\n";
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
    line += std::to_string(r.DurationMs);
    line += "\r\n";
    return line;
}

CsvRecordFile::CsvRecordFile(std::filesystem::path settingsPath)
    : Folder(settingsPath.parent_path()), Stem(settingsPath.stem().u16string()) {}

std::filesystem::path CsvRecordFile::DayFile(int64_t timeUtcMs) const {
    const std::string day = FormatUtcDay(timeUtcMs);
    return Folder / (Stem + u"-records-" + std::u16string(day.begin(), day.end()) + u".csv");
}

size_t CsvRecordFile::Append(std::span<const DriveRecord> records, std::string& error) {
    size_t stored = 0;
    while (stored < records.size()) {
        // The records of one day go in one opening of its file.
        const std::filesystem::path path = DayFile(records[stored].TimeUtcMs);
        const int fd = OpenForAppend(path);
        if (fd < 0) {
            error = Reason(path, "cannot open");
            return stored;
        }
        bool ok = true;
        const int64_t size = FileSize(fd);
        std::string lead;
        char last = '\n';
        if (size < 0) {
            ok = false;
        } else if (size == 0) {
            lead = std::string(kUtf8Bom) + CsvHeader();
        } else if (ReadLastByte(fd, size, last) && last != '\n') {
            lead = "\r\n";  // the line a crash cut short ends here; ours starts afresh
        }
        if (ok && !lead.empty() && !(WriteAll(fd, lead) && Flush(fd))) ok = false;
        while (ok && stored < records.size() && DayFile(records[stored].TimeUtcMs) == path) {
            if (!WriteAll(fd, CsvLine(records[stored])) || !Flush(fd)) {
                ok = false;
                break;
            }
            ++stored;
        }
        if (!ok) error = Reason(path, "cannot write");
        Close(fd);
        if (!ok) return stored;
    }
    return stored;
}

}  // namespace kova::line
