// The daily CSV: what a spreadsheet reads back is what was recorded, a crash-cut line spoils
// nothing, and a file that cannot be written says so.
#include "line/record_csv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf.h"

namespace kova::line {
namespace {

namespace fs = std::filesystem;

// 2026-12-16 09:31:02.123 UTC
constexpr int64_t kNoon = 1797413462123;

// A reader of the CSV dialect a spreadsheet accepts: quoted fields with doubled quotes and
// line breaks inside, CRLF (or a bare LF) between records.
std::vector<std::vector<std::string>> ParseCsv(std::string_view text) {
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::string& field = rows.back().back();
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            rows.emplace_back(1);
        } else if (c == '\n') {
            rows.emplace_back(1);
        } else {
            field += c;
        }
    }
    if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
    return rows;
}

std::string ReadAll(const fs::path& path) {
    // Binary mode keeps CRLF and the byte order mark as they are on disk, which the byte-for-byte
    // comparisons need. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder that lasts as long as the test, named by a clock reading to keep runs apart. Tests
// declare it before their CsvRecordFile, so the file object is destroyed first and the folder
// removed after it.
struct TempFolder {
    fs::path Path;
    TempFolder() {
        Path = fs::temp_directory_path() /
               ("kova-csv-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(Path);
    }
    ~TempFolder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(Path, ec);
    }
};

// A failed write with most fields set. Pid, Version, SerialPool, Detail and RecordId are left at
// their defaults; as ParseCsvLine refuses a line without an identity, a test that reads records
// back must set RecordId first.
DriveRecord Failure() {
    DriveRecord r;
    r.TimeUtcMs = kNoon;
    r.Station = u"LINE-3";
    r.Program = u"1.0.2.5";
    r.Port = u"1-2.4";
    r.DeviceKey = 7;
    r.Letter = u"E:\\";
    r.Action = u"write";
    r.Vid = u"0D7D";
    r.Manufacturer = u"Say \"hi\"";  // a quote
    r.Product = u"Disk, 32GB";       // a comma
    r.Serial = u"KV00000000000102";
    r.Led = u"idle=ON blink=0.500s";
    r.Volume = u"盘\r\n二";  // Chinese and a line break
    r.StatusText = u"失败";
    r.StatusCode = u"FAIL";
    r.Step = u"information";
    r.CommandOutcome = u"sense";
    r.Opcode = 0xF9;
    r.SenseKey = 5;
    r.Asc = 0x24;
    r.Ascq = 0;
    r.DurationMs = 1234;
    return r;
}

TEST(RecordCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {" padded", "\" padded\""},
        {"中文", "中文"},
    };
    for (const auto& c : cases) EXPECT_EQ(CsvField(c.In), c.Out) << c.In;
}

// A spreadsheet opening the file must show texts from drives, operators and stations as
// text, never run them as formulas; our own reader gets every text back exactly.
TEST(RecordCsv, TextsThatLookLikeFormulasShowAsTextAndReadBackExactly) {
    const struct {
        std::u16string Text;
        std::string Cell;  // what a spreadsheet's CSV reader finds in the cell
    } cases[] = {
        {u"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
        {u"+1+2", "'+1+2"},
        {u"-2+3", "'-2+3"},
        {u"@SUM(A1)", "'@SUM(A1)"},
        {u"\t=1", "'\t=1"},
        {u"\r=1", "'\r=1"},
        {u"'=1", "''=1"},  // already an apostrophe before it: one more, taken off on reading
        {u"'plain", "'plain"},
        {u"a=1", "a=1"},
        {u"KV-0001", "KV-0001"},
        {u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kova::Utf16ToUtf8(c.Text));
        DriveRecord r = Failure();
        // One text goes into four columns at once, so a column that skipped the apostrophe rule
        // would show up by name.
        r.Station = r.Volume = r.Product = r.Serial = c.Text;
        r.RecordId = u"0123456789abcdef0123456789abcdef";
        const auto rows = ParseCsv(CsvHeader() + CsvLine(r));
        ASSERT_EQ(rows.size(), 2u);
        std::map<std::string, std::string> field;
        // Cells are looked up by header name, so the test does not depend on the order of the
        // columns.
        for (size_t i = 0; i < rows[0].size(); ++i) field[rows[0][i]] = rows[1][i];
        for (const char* column : {"station", "volume", "product", "serial"}) {
            // The apostrophe is part of the cell's content, not of the CSV quoting, so it is still
            // there after ParseCsv has taken the quotes off. Only ParseCsvLine, below, removes it.
            EXPECT_EQ(field[column], c.Cell) << column;
        }
        const std::string line = CsvLine(r);
        // ParseCsvLine takes a line without its end, so the two bytes of CRLF are cut off.
        // Comparing with the original text also proves that 'plain, which got no extra apostrophe,
        // does not lose its own.
        const auto back = ParseCsvLine(line.substr(0, line.size() - 2));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->Station, c.Text);
        EXPECT_EQ(back->Volume, c.Text);
        EXPECT_EQ(back->Product, c.Text);
        EXPECT_EQ(back->Serial, c.Text);
    }
}

TEST(RecordCsv, TimesAreUtcWithMilliseconds) {
    EXPECT_EQ(FormatUtcTime(kNoon), "2026-12-16 09:31:02.123");
    EXPECT_EQ(FormatUtcTime(0), "1970-01-01 00:00:00.000");
    EXPECT_EQ(FormatUtcDay(kNoon), "2026-12-16");
    // The last millisecond of a day is still that day.
    EXPECT_EQ(FormatUtcDay(1797465599999), "2026-12-16");
    // 1797465600000 is exactly 20804 days of 86400000 ms, so it is the first instant of the next
    // day and belongs in the next file.
    EXPECT_EQ(FormatUtcDay(1797465600000), "2026-12-17");
}

TEST(RecordCsv, ASpreadsheetReadsBackEveryField) {
    const DriveRecord r = Failure();
    const auto rows = ParseCsv(CsvHeader() + CsvLine(r));
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), rows[1].size());
    std::map<std::string, std::string> field;
    for (size_t i = 0; i < rows[0].size(); ++i) field[rows[0][i]] = rows[1][i];
    EXPECT_EQ(field["time_utc"], "2026-12-16 09:31:02.123");
    EXPECT_EQ(field["station"], "LINE-3");
    EXPECT_EQ(field["device_key"], "7");
    EXPECT_EQ(field["letter"], "E:\\");
    EXPECT_EQ(field["manufacturer"], "Say \"hi\"");
    EXPECT_EQ(field["product"], "Disk, 32GB");
    EXPECT_EQ(field["volume"], Utf16ToUtf8(u"盘\r\n二"));
    EXPECT_EQ(field["status"], Utf16ToUtf8(u"失败"));
    EXPECT_EQ(field["status_code"], "FAIL");
    EXPECT_EQ(field["step"], "information");
    EXPECT_EQ(field["command"], "sense");
    EXPECT_EQ(field["opcode"], "F9");
    EXPECT_EQ(field["sense_key"], "05");
    EXPECT_EQ(field["asc"], "24");
    EXPECT_EQ(field["ascq"], "00");
    EXPECT_EQ(field["duration_ms"], "1234");
    EXPECT_EQ(field["pid"], "");
    EXPECT_EQ(rows[0].back(), "serial_hex");  // added at the end, after record_id

    // No command, no sense: the columns stay empty rather than showing zeros.
    DriveRecord ok = r;
    ok.StatusCode = u"OK";
    ok.Step.clear();
    ok.CommandOutcome.clear();
    ok.Opcode = -1;
    ok.DeviceKey = -1;
    const auto okRows = ParseCsv(CsvHeader() + CsvLine(ok));
    for (size_t i = 0; i < okRows[0].size(); ++i) field[okRows[0][i]] = okRows[1][i];
    EXPECT_EQ(field["opcode"], "");
    EXPECT_EQ(field["sense_key"], "");
    EXPECT_EQ(field["device_key"], "");
}

TEST(RecordCsv, AFileADayWithByteOrderMarkAndHeaderOnce) {
    TempFolder folder;
    // The path given is not itself written to here: its folder and its name without the extension
    // give the day files, such as KOVA-records-2026-12-16.csv.
    CsvRecordFile file(folder.Path / "KOVA.ini");
    DriveRecord first = Failure();
    DriveRecord second = first;
    second.TimeUtcMs += 1000;
    DriveRecord nextDay = first;
    nextDay.TimeUtcMs += 24 * 3600 * 1000;
    std::string error;
    const std::vector<DriveRecord> batch{first, second, nextDay};
    // One batch may span days. Append sorts its records into two files by their UTC day and
    // returns the number stored over both.
    EXPECT_EQ(file.Append(batch, error), 3u) << error;
    // Appending to a day file that already exists must add the line alone, without a second mark
    // or header. The record is a repeat on purpose: Append does not drop duplicates, so the text
    // below holds it twice.
    EXPECT_EQ(file.Append(std::span(&second, 1), error), 1u) << error;

    const fs::path today = folder.Path / "KOVA-records-2026-12-16.csv";
    EXPECT_EQ(file.DayFile(kNoon), today);
    const std::string text = ReadAll(today);
    ASSERT_EQ(text.substr(0, 3), kUtf8Bom);
    EXPECT_EQ(text, std::string(kUtf8Bom) + CsvHeader() + CsvLine(first) + CsvLine(second) +
                        CsvLine(second));
    EXPECT_EQ(ReadAll(folder.Path / "KOVA-records-2026-12-17.csv"),
              std::string(kUtf8Bom) + CsvHeader() + CsvLine(nextDay));
}

TEST(RecordCsv, ALineCutByACrashSpoilsNothingBeforeOrAfterIt) {
    TempFolder folder;
    CsvRecordFile file(folder.Path / "KOVA.ini");
    const DriveRecord r = Failure();
    std::string error;
    ASSERT_EQ(file.Append(std::span(&r, 1), error), 1u);
    const fs::path path = file.DayFile(r.TimeUtcMs);
    const std::string cut = CsvLine(r).substr(0, 40);
    std::ofstream(path, std::ios::binary | std::ios::app) << cut;  // the crash

    ASSERT_EQ(file.Append(std::span(&r, 1), error), 1u) << error;
    EXPECT_EQ(ReadAll(path),
              std::string(kUtf8Bom) + CsvHeader() + CsvLine(r) + cut + "\n" + CsvLine(r));
    // The complete lines still read back whole around the cut one.
    const auto rows = ParseCsv(ReadAll(path).substr(3));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1], rows[3]);
    EXPECT_EQ(rows[1].size(), rows[0].size());
}

// What the table store and the soak's check read back: every record of the station's day
// files, oldest day first; another station's files, a file of another name and a line a
// crash cut short give nothing.
TEST(RecordCsv, ReadAllTakesTheStationsDayFilesOldestFirst) {
    TempFolder folder;
    CsvRecordFile file(folder.Path / "KOVA.ini");
    DriveRecord today = Failure();
    today.RecordId = u"0000000000000000000000000000000a";
    DriveRecord yesterday = today;
    yesterday.TimeUtcMs -= 24 * 3600 * 1000;
    yesterday.RecordId = u"0000000000000000000000000000000b";
    DriveRecord later = today;
    later.TimeUtcMs += 1000;
    later.RecordId = u"0000000000000000000000000000000c";
    std::string error;
    ASSERT_EQ(file.Append(std::span(&today, 1), error), 1u) << error;
    // Yesterday's record is written after today's, so the expected order can only come from the
    // days of the files, not from the order of writing.
    ASSERT_EQ(file.Append(std::span(&yesterday, 1), error), 1u) << error;
    std::ofstream(file.DayFile(today.TimeUtcMs), std::ios::binary | std::ios::app)
        << CsvLine(today).substr(0, 40);  // a crash
    ASSERT_EQ(file.Append(std::span(&later, 1), error), 1u) << error;
    // Both files hold a complete, valid line, so only their names can keep them out: one has
    // another station's stem, the other no date. Reading either would add today's identity a
    // second time.
    for (const char* other : {"OTHER-records-2026-12-16.csv", "KOVA-records-old.csv"}) {
        std::ofstream(folder.Path / other, std::ios::binary)
            << kUtf8Bom << CsvHeader() << CsvLine(today);
    }

    std::vector<std::u16string> ids;
    for (const DriveRecord& r : file.ReadAll()) ids.push_back(r.RecordId);
    EXPECT_EQ(ids,
              (std::vector<std::u16string>{yesterday.RecordId, today.RecordId, later.RecordId}));
    // A station without day files gives an empty list, even with other stations' files in the same
    // folder.
    EXPECT_TRUE(CsvRecordFile(folder.Path / "NONE.ini").ReadAll().empty());
}

// Every field set, each text with what the format must carry through.
DriveRecord Everything() {
    DriveRecord r = Failure();
    r.Pid = u"1234";
    r.Version = u" 2.10 ";  // blanks at both ends
    r.SerialPool = u"order-4711";
    r.Detail = u"serial: \"KV1\", read \"KV2\"\n第二行";
    r.RecordId = u"0123456789abcdef0123456789abcdef";
    r.SerialHex = u"E5BA8FE588973030303030303030311A";
    return r;
}

void ExpectSameRecord(const DriveRecord& a, const DriveRecord& b) {
    EXPECT_EQ(a.TimeUtcMs, b.TimeUtcMs);
    EXPECT_EQ(a.RecordId, b.RecordId);
    EXPECT_EQ(a.Station, b.Station);
    EXPECT_EQ(a.Program, b.Program);
    EXPECT_EQ(a.Port, b.Port);
    EXPECT_EQ(a.DeviceKey, b.DeviceKey);
    EXPECT_EQ(a.Letter, b.Letter);
    EXPECT_EQ(a.Action, b.Action);
    EXPECT_EQ(a.Vid, b.Vid);
    EXPECT_EQ(a.Pid, b.Pid);
    EXPECT_EQ(a.Manufacturer, b.Manufacturer);
    EXPECT_EQ(a.Product, b.Product);
    EXPECT_EQ(a.Version, b.Version);
    EXPECT_EQ(a.Serial, b.Serial);
    EXPECT_EQ(a.SerialPool, b.SerialPool);
    EXPECT_EQ(a.SerialHex, b.SerialHex);
    EXPECT_EQ(a.Led, b.Led);
    EXPECT_EQ(a.Volume, b.Volume);
    EXPECT_EQ(a.StatusText, b.StatusText);
    EXPECT_EQ(a.StatusCode, b.StatusCode);
    EXPECT_EQ(a.Step, b.Step);
    EXPECT_EQ(a.CommandOutcome, b.CommandOutcome);
    EXPECT_EQ(a.Opcode, b.Opcode);
    EXPECT_EQ(a.SenseKey, b.SenseKey);
    EXPECT_EQ(a.Asc, b.Asc);
    EXPECT_EQ(a.Ascq, b.Ascq);
    EXPECT_EQ(a.DurationMs, b.DurationMs);
    EXPECT_EQ(a.Detail, b.Detail);
}

// A full disk cuts a line anywhere, the writer is told and writes the record again whole:
// whatever the cut kept, the file then holds that record once, whole.
TEST(RecordCsv, ALineCutAnywhereNeverReadsAsARecord) {
    DriveRecord withBytes = Everything();
    DriveRecord noBytes = Everything();
    noBytes.RecordId = u"fedcba9876543210fedcba9876543210";
    noBytes.SerialHex.clear();
    for (const DriveRecord& r : {withBytes, noBytes}) {
        const std::string line = CsvLine(r);
        for (size_t cut = 1; cut < line.size(); ++cut) {
            SCOPED_TRACE(cut);
            TempFolder folder;
            CsvRecordFile file(folder.Path / "KOVA.ini");
            std::ofstream(file.DayFile(r.TimeUtcMs), std::ios::binary)
                << kUtf8Bom << CsvHeader() << line.substr(0, cut);
            std::string error;
            ASSERT_EQ(file.Append(std::span(&r, 1), error), 1u) << error;
            const std::vector<DriveRecord> back = file.ReadAll();
            ASSERT_EQ(back.size(), 1u);
            ExpectSameRecord(back[0], r);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(RecordCsv, OurOwnLinesReadBackIntoTheSameRecords) {
    DriveRecord noCommand = Everything();
    noCommand.RecordId = u"ffffffffffffffffffffffffffffffff";
    noCommand.StatusCode = u"OK";
    noCommand.Step.clear();
    noCommand.CommandOutcome.clear();
    noCommand.Opcode = -1;
    noCommand.SenseKey = noCommand.Asc = noCommand.Ascq = 0;
    noCommand.DeviceKey = -1;
    noCommand.TimeUtcMs = 0;
    const DriveRecord all = Everything();

    for (const DriveRecord& r : {all, noCommand}) {
        const auto parsed = ParseCsvLine(CsvLine(r).substr(0, CsvLine(r).size() - 2));
        ASSERT_TRUE(parsed);
        ExpectSameRecord(*parsed, r);
    }

    // A file as a crash and a restart leave it: a line cut short (here inside a quoted field,
    // whose quote runs on into the next lines), then the records after it.
    const std::string cutInQuote = CsvLine(all).substr(0, CsvLine(all).find("Say") + 2);
    const std::string cutPlain = CsvLine(all).substr(0, 40);
    struct Case {
        const char* Name;
        std::string Cut;
    } cases[] = {{"cut inside a quote", cutInQuote}, {"cut between fields", cutPlain}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string file = std::string(kUtf8Bom) + CsvHeader() + CsvLine(all) + c.Cut +
                                 "\r\n" + CsvLine(noCommand) + CsvLine(all);
        size_t consumed = 0;
        const auto records = ReadCsvRecords(file, consumed);
        ASSERT_EQ(records.size(), 3u);
        ExpectSameRecord(records[0], all);
        ExpectSameRecord(records[1], noCommand);
        ExpectSameRecord(records[2], all);
        EXPECT_EQ(consumed, file.size());

        // A line still being written is left for the next read, the complete ones are not.
        const std::string partial = file.substr(0, file.size() - 5);
        const auto before = ReadCsvRecords(partial, consumed);
        EXPECT_EQ(before.size(), 2u);
        EXPECT_EQ(consumed, file.size() - CsvLine(all).size());
    }

    // A line of the version before ends at its record_id: read, without the serial's bytes.
    DriveRecord older = all;
    older.SerialHex.clear();
    const std::string olderLine = CsvLine(older).substr(0, CsvLine(older).size() - 3);
    ASSERT_EQ(olderLine.back(), 'f');
    const auto parsedOlder = ParseCsvLine(olderLine);
    ASSERT_TRUE(parsedOlder);
    ExpectSameRecord(*parsedOlder, older);

    // Not ours: the header, another version's shorter line, a line without an identity.
    DriveRecord noId = all;
    noId.RecordId.clear();
    for (const std::string& line :
         {CsvHeader(), CsvLine(all).substr(0, CsvLine(all).rfind(",\"serial")) + "\r\n",
          CsvLine(noId)}) {
        EXPECT_FALSE(ParseCsvLine(line.substr(0, line.size() - 2))) << line;
    }
}

TEST(RecordCsv, AFileThatCannotBeWrittenSaysWhichAndWhy) {
    TempFolder folder;
    CsvRecordFile file(folder.Path / "KOVA.ini");
    const DriveRecord r = Failure();
    const fs::path path = file.DayFile(r.TimeUtcMs);

    // The two cases fail at different steps: a folder cannot be opened as a file, while the link
    // to /dev/full opens normally and refuses the data only when it is written.
    struct Case {
        const char* Name;
        std::function<void()> Make;
        const char* Reason;
    } cases[] = {
        {"a folder in its place", [&] { fs::create_directories(path); }, "cannot open"},
        // A full disk: every write fails with "No space left on device".
        {"a full disk", [&] { fs::create_symlink("/dev/full", path); }, "cannot write"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Clears what the case before left at the path, so that the next obstacle can be put
        // there. For a symbolic link this removes the link, not its target.
        fs::remove_all(path, ec);
        c.Make();
        std::string error;
        // A record that did not reach the file must not be counted as stored, also when the file
        // opened and only the write failed.
        EXPECT_EQ(file.Append(std::span(&r, 1), error), 0u) << c.Name;
        EXPECT_NE(error.find(path.filename().string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
        // The message has to stay on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace kova::line
