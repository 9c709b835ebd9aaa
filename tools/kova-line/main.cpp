// kova-line: the engineer's tool for the line database. Creates, lists, reserves from and
// deletes serial pools, shows each pool's use per station, and exports drive records as CSV.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "line/iso_time.h"
#include "line/line_database.h"
#include "line/record_csv.h"
#include "line/serial_list.h"
#include "serve.h"

namespace {

using kova::Utf16ToUtf8;
using kova::Utf8ToUtf16;
using kova::line::DbError;
using kova::line::LineDatabase;
using kova::line::ParseTime;

// Scripts can tell failures apart by these values. The last lines of kUsage list the same numbers,
// so change both together.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitPoolMissing = 4;
constexpr int kExitPoolFull = 5;

constexpr const char* kUsage =
    "usage: kova-line [--connect \"<ODBC connection string or DSN=name>\"] [--wait S] <command>\n"
    "  pool create NAME --prefix P --first HEX --last HEX [--descending]\n"
    "  pool import NAME --from FILE\n"
    "  pool list\n"
    "  pool use NAME\n"
    "  pool reserve NAME --count N [--station S]\n"
    "  pool delete NAME\n"
    "  export --from TIME --to TIME [--station S] [--out FILE]\n"
    "  serve [--listen ADDR:PORT] [--silent-after S] [--shifts HH:MM,...] [--connections N]\n"
    "The connection comes from --connect or from KOVA_LINE_CONNECT. It carries no password:\n"
    "keep that in the ODBC data source or in the PostgreSQL password file (pgpass).\n"
    "--wait: seconds to wait for any one answer from the server (default 30).\n"
    "TIME: 2026-12-16, 2026-12-16T09:30, 2026-12-16 09:30:05.250+08:00 (UTC unless a zone\n"
    "is given); records from TIME up to, not including, the --to TIME.\n"
    "FILE: one serial text a line (UTF-8; printable ASCII, at most 16 characters, none\n"
    "twice, no blank line), handed out in the file's order.\n"
    "Exit codes: 0 done, 1 failed, 2 usage, 3 database unreachable or refused, 4 no such\n"
    "pool, 5 pool used up or its name or range taken.\n";

// Thrown for a mistake on the command line from wherever it is noticed, and caught in main, which
// prints the message with the usage text and exits with 2.
struct UsageError {
    std::string Message;
};

// Hands the code straight back, so a caller can report and leave in one statement: return
// Fail(...). The usage text follows just for kExitUsage, and both go to stderr, away from exported
// CSV on stdout.
int Fail(const std::string& message, int code) {
    std::cerr << "kova-line: " << message << "\n";
    if (code == kExitUsage) std::cerr << kUsage;
    return code;
}

// Turns a database error into the exit code that kUsage promises. Duplicate shares code 5 with
// PoolFull, as a taken name or range and a used-up pool are documented together.
int Fail(const DbError& error) {
    using Kind = enum DbError::Kind;
    switch (error.Kind) {
        case Kind::Refused:
        case Kind::Lost:
            return Fail(error.Message, kExitUnreachable);
        case Kind::PoolMissing:
            return Fail(error.Message, kExitPoolMissing);
        case Kind::PoolFull:
        case Kind::Duplicate:
            return Fail(error.Message, kExitPoolFull);
        case Kind::Invalid:
            // Printed here and not through the other Fail, which would add the whole usage text to
            // this exit code.
            std::cerr << "kova-line: " << error.Message << "\n";
            return kExitUsage;
        case Kind::None:
        case Kind::Other:
            break;
    }
    return Fail(error.Message, kExitFailed);
}

// Arguments after the command words: --name value pairs and flags.
class Options {
  public:
    // Walks the arguments once and throws on a name in neither list, so building an Options is
    // itself the check for stray arguments. A valued name takes the next argument whatever it
    // looks like, even one starting with "--". When a name is repeated, the last value stays.
    Options(std::vector<std::string> args, std::vector<std::string> valued,
            std::vector<std::string> flags) {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
                // A flag has no value; the empty entry is there for Has to find.
                Values[a] = "";
            } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
                if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
                Values[a] = args[++i];
            } else {
                throw UsageError{"unexpected argument \"" + a + "\""};
            }
        }
    }
    bool Has(const std::string& name) const { return Values.count(name) != 0; }
    // Checks presence alone: an empty value given on the command line is returned as it is.
    std::string Required(const std::string& name) const {
        auto it = Values.find(name);
        if (it == Values.end()) throw UsageError{name + " is required"};
        return it->second;
    }
    std::optional<std::string> Optional(const std::string& name) const {
        auto it = Values.find(name);
        if (it == Values.end()) return std::nullopt;
        return it->second;
    }

  private:
    std::map<std::string, std::string> Values;
};

// Reads 1 to 16 digits after an optional 0x, so "0x1F" gives 1 * 16 + 15 = 31. Leading zeros count
// towards the 16.
uint64_t ParseHex(const std::string& option, std::string text) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
    if (text.empty() || text.size() > 16) {
        throw UsageError{option + " takes 1 to 16 hex digits, not \"" + text + "\""};
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            throw UsageError{option + " takes hex digits, not \"" + text + "\""};
        }
        // Cannot lose high bits: 16 digits of 4 bits each fill the 64 exactly.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return value;
}

uint64_t ParseCount(const std::string& option, const std::string& text) {
    uint64_t value = 0;
    for (char c : text) {
        // The limit leaves room for one more digit, 9 at worst: 1844674407370955160 * 10 + 9 still
        // fits in 64 bits. The largest count taken is therefore 18446744073709551609, slightly
        // under UINT64_MAX.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
            throw UsageError{option + " takes a positive whole number, not \"" + text + "\""};
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // The loop lets an empty text through without a single check and accepts "0", so both are
    // refused here.
    if (text.empty() || value == 0) {
        throw UsageError{option + " takes a positive whole number, not \"" + text + "\""};
    }
    return value;
}

std::string Hex(uint64_t value) {
    // 16 hex digits and the terminating zero need 17 bytes.
    char text[20];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

// Numbers left in a pool, given back ones included, as text: a whole 64-bit range holds one
// more than fits (and then nothing has been given back).
std::string Left(const kova::line::PoolInfo& pool) {
    // Once the new numbers are used up, just the ones given back remain, and NextNew is not
    // consulted.
    if (pool.NewUsedUp) return std::to_string(pool.Returned);
    const uint64_t span = pool.Direction > 0 ? pool.Last - pool.NextNew : pool.NextNew - pool.Last;
    if (span == UINT64_MAX) return "18446744073709551616";
    // Never more than the whole range: past 64 bits only when every number is left.
    if (pool.Returned > UINT64_MAX - span - 1) return "18446744073709551616";
    // NextNew is itself still free, hence the + 1. With Last 0x1F, NextNew 0x18 and 2 given back,
    // counting up: 7 + 1 + 2 = 10 left.
    return std::to_string(span + 1 + pool.Returned);
}

// A pool's numbers (a list's texts) as text: a whole 64-bit range holds one more than fits.
std::string Count(const kova::line::PoolInfo& pool) {
    // Both ends belong to the pool: 0x10 to 0x1F is 15 + 1 = 16 numbers. For the whole 64-bit
    // range the + 1 would wrap to 0, so that count is written out as text.
    const uint64_t span = pool.Direction > 0 ? pool.Last - pool.First : pool.First - pool.Last;
    return span == UINT64_MAX ? "18446744073709551616" : std::to_string(span + 1);
}

// Numbers reserved and not given back: written, held by stations, or skipped by a crash.
std::string Used(const kova::line::PoolInfo& pool) {
    if (pool.NewUsedUp) {
        const uint64_t span = pool.Direction > 0 ? pool.Last - pool.First : pool.First - pool.Last;
        if (span == UINT64_MAX && pool.Returned == 0) return "18446744073709551616";
        // The whole range less what came back. If every number came back, the subtraction wraps
        // below zero and the + 1 brings it to 0, which unsigned arithmetic defines.
        return std::to_string(span - pool.Returned + 1);
    }
    // NextNew has not been handed out, so there is no + 1 here. First 0x10, NextNew 0x18 and 2
    // given back make 8 - 2 = 6 used, which with the 10 from Left adds up to the 16 of Count.
    const uint64_t reserved =
        pool.Direction > 0 ? pool.NextNew - pool.First : pool.First - pool.NextNew;
    // The smaller of the two is taken off, so the result stops at 0 and cannot wrap to a huge
    // number.
    return std::to_string(reserved - std::min(reserved, pool.Returned));
}

bool IsList(const kova::line::PoolInfo& pool) {
    return pool.Kind == kova::line::PoolKind::List;
}

// Columns a terminal gives the text: East Asian wide characters take two.
size_t Width(const std::string& utf8) {
    size_t n = 0;
    for (char16_t c : Utf8ToUtf16(utf8)) {
        if (c >= 0xDC00 && c <= 0xDFFF) continue;  // the second half of a pair
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        n += wide ? 2 : 1;
    }
    return n;
}

// Needs two passes: a column's width is known only after the last row has been measured. Widths
// are in terminal columns, not bytes, so names in wide characters line up too.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Grows to the longest row seen so far and never shrinks, so rows may differ in length.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the widest cell plus a gap of two. The last cell gets no padding, which
            // keeps trailing blanks out of the output. The subtraction cannot go below zero,
            // because the first pass measured this very cell.
            if (c + 1 < row.size()) line += std::string(widths[c] - Width(row[c]) + 2, ' ');
        }
        std::cout << line << "\n";
    }
}

// Pool names, prefixes, serial texts and stations go through here on their way to the terminal, so
// that control characters in them do not act on it.
std::string Text(const std::u16string& text) {
    return kova::EscapeControlChars(Utf16ToUtf8(text));
}

// Zero stands for no time and is shown as a dash, not as the first moment of 1970.
std::string Time(int64_t ms) {
    return ms == 0 ? "-" : kova::line::FormatUtcTime(ms);
}

// On failure the error is already printed, the result is null and code holds the exit code. On
// success code is left as it was.
std::unique_ptr<LineDatabase> Connect(const std::string& connection, std::chrono::seconds wait,
                                      int& code) {
    DbError error;
    auto db =
        LineDatabase::Open(Utf8ToUtf16(connection), error, LineDatabase::kSchemaVersion, wait);
    if (!db) code = Fail(error);
    return db;
}

// Reads the whole file: a list of a million texts is some 17 MB.
std::optional<std::string> ReadAll(const std::string& path) {
    // Binary mode keeps the line ends as they are in the file, so the parser sees the same bytes
    // on each platform.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The file is read and parsed in full before the database is asked to create anything, so a bad
// line leaves the database untouched.
int ImportCommand(LineDatabase& db, const std::u16string& name,
                  const std::vector<std::string>& rest) {
    const Options o(rest, {"--from"}, {});
    const std::string path = o.Required("--from");
    const std::optional<std::string> bytes = ReadAll(path);
    if (!bytes) return Fail("cannot read " + path, kExitFailed);
    kova::line::SerialListProblem problem;
    const auto texts = kova::line::ParseSerialList(*bytes, problem);
    if (!texts) return Fail(kova::line::DescribeProblem(path, problem), kExitFailed);
    DbError error;
    // Filled in when the failure concerns one particular text. Otherwise it stays empty and the
    // database's own message is printed. Either way the error's Kind is kept, so the exit code
    // does not depend on it.
    std::optional<size_t> at;
    if (!db.CreateListPool(name, *texts, error, &at)) {
        // No blank line is taken, so the text at index i is on line i + 1.
        if (at) error.Message = kova::line::DescribeProblem(path, {*at + 1, error.Message});
        return Fail(error);
    }
    std::cout << "imported list pool " << Text(name) << ": " << texts->size() << " texts, from \""
              << Text(Utf8ToUtf16(texts->front())) << "\" to \"" << Text(Utf8ToUtf16(texts->back()))
              << "\"\n";
    return 0;
}

int PoolCommand(LineDatabase& db, const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError{"pool needs a subcommand"};
    const std::string& verb = args[1];
    DbError error;
    if (verb == "list") {
        Options(std::vector<std::string>(args.begin() + 2, args.end()), {}, {});
        auto pools = db.ListPools(error);
        if (!pools) return Fail(error);
        // A list pool's NEXT is its next text; it has no prefix, first or last number.
        std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "PREFIX", "DIRECTION",
                                                       "FIRST(hex)", "LAST(hex)", "COUNT", "USED",
                                                       "NEXT(hex/text)", "LEFT"}};
        for (const auto& p : *pools) {
            const bool list = IsList(p);
            rows.push_back({Text(p.Name), list ? "list" : "range", list ? "-" : Text(p.Prefix),
                            p.Direction > 0 ? "up" : "down", list ? "-" : Hex(p.First),
                            list ? "-" : Hex(p.Last), Count(p), Used(p),
                            p.UsedUp ? "-"
                            : list   ? Text(p.NextText)
                                     : Hex(p.Next),
                            Left(p)});
        }
        PrintTable(rows);
        return 0;
    }
    if (args.size() < 3) throw UsageError{"pool " + verb + " needs a pool name"};
    const std::u16string name = Utf8ToUtf16(args[2]);
    const std::vector<std::string> rest(args.begin() + 3, args.end());
    if (verb == "create") {
        const Options o(rest, {"--prefix", "--first", "--last"}, {"--descending"});
        const int direction = o.Has("--descending") ? -1 : 1;
        const uint64_t first = ParseHex("--first", o.Required("--first"));
        const uint64_t last = ParseHex("--last", o.Required("--last"));
        if (!db.CreatePool(name, Utf8ToUtf16(o.Required("--prefix")), direction, first, last,
                           error)) {
            return Fail(error);
        }
        std::cout << "created pool " << Text(name) << ": " << Hex(first) << " to " << Hex(last)
                  << (direction > 0 ? ", counting up" : ", counting down") << "\n";
        return 0;
    }
    if (verb == "import") return ImportCommand(db, name, rest);
    if (verb == "delete") {
        Options(rest, {}, {});
        if (!db.DeletePool(name, error)) return Fail(error);
        std::cout << "deleted pool " << Text(name) << "\n";
        return 0;
    }
    if (verb == "reserve") {
        const Options o(rest, {"--count", "--station"}, {});
        const uint64_t count = ParseCount("--count", o.Required("--count"));
        const std::u16string station = Utf8ToUtf16(o.Optional("--station").value_or("kova-line"));
        auto block = db.Reserve(name, station, count, error);
        if (!block) return Fail(error);
        auto pool = db.GetPool(name, error);
        const int direction = pool ? pool->Direction : 1;
        const uint64_t end =
            direction > 0 ? block->First + (block->Count - 1) : block->First - (block->Count - 1);
        std::cout << "reserved " << block->Count << " numbers for " << Text(station) << ": "
                  << Hex(block->First) << " to " << Hex(end) << "\n";
        return 0;
    }
    if (verb == "use") {
        Options(rest, {}, {});
        auto pool = db.GetPool(name, error);
        if (!pool) return Fail(error);
        auto use = db.PoolUse(name, error);
        if (!use) return Fail(error);
        if (IsList(*pool)) {
            std::cout << "list pool " << Text(pool->Name) << ", " << Count(*pool) << " texts, "
                      << Used(*pool) << " used, next "
                      << (pool->UsedUp ? "-" : "\"" + Text(pool->NextText) + "\"") << ", "
                      << Left(*pool) << " left";
        } else {
            std::cout << "pool " << Text(pool->Name) << ", prefix " << Text(pool->Prefix) << ", "
                      << Hex(pool->First) << " to " << Hex(pool->Last)
                      << (pool->Direction > 0 ? " counting up" : " counting down") << ", next "
                      << (pool->UsedUp ? "-" : Hex(pool->Next)) << ", " << Left(*pool) << " left";
        }
        if (pool->Returned > 0) std::cout << " (" << pool->Returned << " given back)";
        std::cout << "\n";
        // Which computer runs each station now: two under one name would show as one row.
        auto running = db.RunningStations(LineDatabase::kNameFreeAfter, error);
        if (!running) return Fail(error);
        const std::map<std::u16string, std::u16string> computers(running->begin(), running->end());
        std::vector<std::vector<std::string>> rows = {{"STATION", "NUMBERS", "BLOCKS", "SERIALS",
                                                       "FIRST BLOCK (UTC)", "LAST BLOCK (UTC)",
                                                       "RUNNING ON"}};
        for (const auto& s : *use) {
            const auto computer = computers.find(s.Station);
            rows.push_back({Text(s.Station), std::to_string(s.Reserved),
                            std::to_string(s.Reservations), std::to_string(s.Claimed),
                            Time(s.FirstReservationMs), Time(s.LastReservationMs),
                            computer == computers.end() ? "-"
                            : computer->second.empty()  ? "?"
                                                        : Text(computer->second)});
        }
        PrintTable(rows);
        return 0;
    }
    throw UsageError{"unknown pool subcommand \"" + verb + "\""};
}

int ExportCommand(LineDatabase& db, const std::vector<std::string>& args) {
    const Options o(std::vector<std::string>(args.begin() + 1, args.end()),
                    {"--from", "--to", "--station", "--out"}, {});
    kova::line::RecordWindow window;
    const auto from = ParseTime(o.Required("--from"));
    const auto to = ParseTime(o.Required("--to"));
    if (!from || !to) throw UsageError{"--from and --to take ISO 8601 times"};
    window.FromMs = *from;
    window.ToMs = *to;
    window.Station = Utf8ToUtf16(o.Optional("--station").value_or(""));

    std::ofstream file;
    const auto outPath = o.Optional("--out");
    if (outPath) {
        // An existing file is emptied here, before the first record is fetched. The connection is
        // already open by then, so an unreachable database does not cost the old file. Binary mode
        // keeps the line ends that CsvLine writes.
        file.open(*outPath, std::ios::binary | std::ios::trunc);
        if (!file) return Fail("cannot write " + *outPath, kExitFailed);
    }
    // Refers to one of two streams and owns neither; file is declared outside the if so that it
    // outlives this reference.
    std::ostream& out = outPath ? static_cast<std::ostream&>(file) : std::cout;
    // The byte order mark has to be the very first bytes of the output; spreadsheet programs use
    // it to recognise UTF-8.
    out << kova::line::kUtf8Bom << kova::line::CsvHeader();

    // The progress line is rewritten in place a few times a second, not per record.
    using Clock = std::chrono::steady_clock;
    // Starting from now means an export done within 250 ms shows just its final line.
    auto lastShown = Clock::now();
    bool shown = false;
    uint64_t written = 0;
    DbError error;
    auto exported = db.ExportRecords(
        window,
        [&](const kova::line::DriveRecord& record, uint64_t total) {
            out << kova::line::CsvLine(record);
            ++written;
            if (Clock::now() - lastShown > std::chrono::milliseconds(250)) {
                // Progress goes to stderr, so it does not end up among the records when the CSV
                // goes to stdout.
                std::cerr << "\rexported " << written << " of " << total << " records"
                          << std::flush;
                lastShown = Clock::now();
                shown = true;
            }
            // False once a write has failed, on a full disk for example, which tells ExportRecords
            // that the record did not get out.
            return static_cast<bool>(out);
        },
        error);
    // Records may still sit in the stream's buffer, and a write error can first show here, so the
    // flush must come before the check.
    out.flush();
    // Looked at before the database's result, so a failed write is reported as that, however
    // ExportRecords ended.
    if (!out) {
        // The progress line has no line end of its own; without this the error would be appended
        // to it.
        if (shown) std::cerr << "\n";
        return Fail("cannot write " + outPath.value_or("the output"), kExitFailed);
    }
    if (!exported) {
        if (shown) std::cerr << "\n";
        return Fail(error);
    }
    std::cerr << "\rexported " << *exported << " of " << *exported << " records\n";
    return 0;
}

// The general options are taken off the front in a fixed order, --connect and then --wait, so
// afterwards args[0] is the command. Given the other way round, --connect is refused as an unknown
// command.
int Run(std::vector<std::string> args) {
    std::optional<std::string> connection;
    if (!args.empty() && args[0] == "--connect") {
        if (args.size() < 2) throw UsageError{"--connect needs a connection string"};
        connection = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // An export's page or a count over a long window may take the server a while; a
    // server that does not answer at all still ends the tool.
    std::chrono::seconds wait{30};
    // Remembers that --wait was typed, since its value alone cannot tell: serve uses 5 seconds
    // unless one was given, the other commands 30.
    bool waitGiven = false;
    if (!args.empty() && args[0] == "--wait") {
        waitGiven = true;
        if (args.size() < 2) throw UsageError{"--wait needs a number of seconds"};
        wait = std::chrono::seconds(ParseCount("--wait", args[1]));
        if (wait > std::chrono::hours(1)) throw UsageError{"--wait takes at most 3600 seconds"};
        args.erase(args.begin(), args.begin() + 2);
    }
    // Answered before a connection is looked for, so help works with no database set up. Asked
    // for, it goes to stdout with code 0; a missing command is a usage error.
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        if (args.empty()) throw UsageError{"no command"};
        std::cout << kUsage;
        return 0;
    }
    if (args[0] != "pool" && args[0] != "export" && args[0] != "serve") {
        throw UsageError{"unknown command \"" + args[0] + "\""};
    }
    // --connect wins over the environment, and a variable that is set but empty counts as not set.
    if (!connection) {
        const char* env = std::getenv("KOVA_LINE_CONNECT");
        if (env == nullptr || *env == '\0') {
            throw UsageError{"no database: give --connect or set KOVA_LINE_CONNECT"};
        }
        connection = env;
    }
    // Arguments are checked before connecting where they can be, so a typo does not wait
    // for the server.
    if (args[0] == "export") {
        // The parsed result is dropped and ExportCommand parses the same arguments again. A new
        // export option must be added to both lists, or one of the two will refuse it.
        const Options o(std::vector<std::string>(args.begin() + 1, args.end()),
                        {"--from", "--to", "--station", "--out"}, {});
        if (!ParseTime(o.Required("--from")) || !ParseTime(o.Required("--to"))) {
            throw UsageError{"--from and --to take ISO 8601 times"};
        }
    }
    // The page answers within a few seconds or says the database does not.
    if (args[0] == "serve") {
        // Gets the connection string rather than an open database, and returns before the Connect
        // below is reached.
        return kova::serve::ServeCommand(args, *connection,
                                         waitGiven ? wait : std::chrono::seconds(5));
    }
    int code = 0;
    auto db = Connect(*connection, wait, code);
    if (!db) return code;
    // The command was checked above and serve has returned, so what is not pool is export.
    return args[0] == "pool" ? PoolCommand(*db, args) : ExportCommand(*db, args);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // argv[0] is the program's own name, so the arguments start one further on.
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        return Fail(e.Message, kExitUsage);
    }
}
