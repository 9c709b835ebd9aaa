// Hand-edited settings files on a station with two drives: what the operator is told at
// start, what reaches the drives on Run and what the close leaves in the file. Whatever
// the file holds, no drive ends with a serial its record does not state, and no two drives
// with one serial.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "core_fixture.h"

namespace kova::test {
namespace {

using Fields = std::map<std::string, std::string>;

// The write records of the folder's CSV files (no field of these holds a comma).
std::vector<Fields> WriteRecords(const std::filesystem::path& folder) {
    std::vector<Fields> records;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".csv") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream lines(text.substr(3));  // the byte-order mark
        std::vector<std::string> header;
        for (std::string row; std::getline(lines, row);) {
            if (!row.empty() && row.back() == '\r') row.pop_back();
            std::vector<std::string> cells(1);
            for (const char c : row) {
                if (c == ',') {
                    cells.emplace_back();
                } else {
                    cells.back().push_back(c);
                }
            }
            if (header.empty()) {
                header = cells;
                continue;
            }
            Fields fields;
            for (size_t i = 0; i < header.size() && i < cells.size(); ++i)
                fields[header[i]] = cells[i];
            if (fields["action"] == "write") records.push_back(fields);
        }
    }
    return records;
}

std::string Utf16(std::string_view utf8, bool bigEndian = false) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t c : U(utf8)) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}

const char* const kOriginal[] = {"ORIG00000000000A", "ORIG00000000000B"};
const std::string kNoScheme = "Choose a serial number scheme!";

struct Case {
    const char* name;
    std::string file;                        // the settings file's bytes
    std::vector<std::string> told;           // in the start message; empty: no start message
    std::vector<std::string> rows;           // the two rows after Run
    std::vector<std::string> serials;        // the two drives' serials after Run
    std::vector<std::string> kept = {};      // in the file after the close (decoded, or its bytes)
    std::vector<std::string> notSaved = {};  // never in the file after the close
    std::optional<std::pair<int, int>> led = {};  // drive E's LED bytes after Run
    Language language = Language::English;
    const char* code = nullptr;     // both write records' status_code, when given
    size_t stationUnits = 0;        // the length of both write records' station, when given
    const char* notTold = nullptr;  // never in the start message
};

const std::string kSerialOn = "[System]\r\nWriteSN=1\r\nSerialNumber=KV\r\n";

const Case kCases[] = {
    {"list indexes outside their lists",
     kSerialOn + "SerialType=7\r\nWriteLed=1\r\nIdle=5\r\nBlink=9\r\n",
     {"[System] SerialType=7 is no scheme of the list: no serial number is written until one "
      "is chosen.",
      "[System] Idle=5 is not allowed: 0 is used instead.",
      "[System] Blink=9 is not allowed: 0 is used instead."},
     {kNoScheme, kNoScheme},
     {kOriginal[0], kOriginal[1]},
     {"SerialType=7\r\n", "Idle=5\r\n", "Blink=9\r\n"},
     {"=-1"},
     std::pair{1, 2},  // the LED group is not reached either
     Language::English,
     "SN_NO_SCHEME"},
    {"negative indexes, in Chinese",
     kSerialOn + "SerialType=-1\r\nWriteLed=1\r\nIdle=-1\r\nBlink=-3\r\n",
     {"[System] SerialType=-1 不是列表中的序列号方式：选择方式之前不写入序列号。",
      "[System] Idle=-1 不允许：改用 0。", "[System] Blink=-3 不允许：改用 0。"},
     {"请选择序列号方式！", "请选择序列号方式！"},
     {kOriginal[0], kOriginal[1]},
     {"SerialType=-1\r\n", "Idle=-1\r\n", "Blink=-3\r\n"},
     {},
     std::pair{1, 2},
     Language::Chinese},
    {"hex and junk where a decimal is asked",
     "[System]\r\nWriteSN=1\r\nSerialType=0x1\r\nWriteLed=1a\r\nWriteInfo= 1 2\r\n"
     "BlkAddrPage=0x80\r\nBlkPerChip=4k\r\n",
     {"SerialType=0x1 is no scheme", "WriteLed=1a is not allowed: 0 is used instead.",
      "WriteInfo=1 2 is not allowed: 0 is used instead.",
      "BlkAddrPage=0x80 is not allowed: 128 is used instead.",
      "BlkPerChip=4k is not allowed: 4096 is used instead."},
     {kNoScheme, kNoScheme},
     {kOriginal[0], kOriginal[1]},
     {"SerialType=0x1\r\n", "WriteLed=1a\r\n", "WriteInfo= 1 2\r\n"},
     {"=-1"},
     std::pair{1, 2}},
    {"flags other than 0 and 1 in every section",
     "[System]\r\nWriteSN=2\r\nAutoEdit=7\r\nWriteVolume=-1\r\nWriteLed=1\r\nIdle=1\r\n"
     "Blink=3\r\n[Station]\r\nParallel=3\r\nVerify=2\r\n[Line]\r\nCsvRecords=5\r\n"
     "AllowFixed=9\r\n",
     {"[System] WriteSN=2 is not allowed: 0 is used instead.", "[System] AutoEdit=7",
      "[System] WriteVolume=-1", "[Station] Parallel=3 is not allowed: 0 is used instead.",
      "[Station] Verify=2", "[Line] CsvRecords=5 is not allowed: 1 is used instead.",
      "[Line] AllowFixed=9 is not allowed: 0 is used instead."},
     {"OK", "OK"},
     {kOriginal[0], kOriginal[1]},
     {"WriteSN=2\r\n", "AutoEdit=7\r\n", "Parallel=3\r\n", "Verify=2\r\n"},
     {},
     std::pair{1, 3}},
    {"hex and digit texts that are neither",
     "[System]\r\nWriteInfo=1\r\nVID=XY\r\nPID=12G4\r\nVerHi=a\r\nVerLow=x1\r\nWriteSN=1\r\n"
     "SerialType=1\r\nStartSN=ZZ\r\nEndSN=-5\r\n",
     {"[System] VID=XY is not allowed: it is left empty.", "PID=12G4",
      "VerHi=a is not allowed: 0 is used instead.", "VerLow=x1 is not allowed: 00 is used",
      "StartSN=ZZ is not allowed: 0000000000000000 is used instead.",
      "EndSN=-5 is not allowed: FFFFFFFFFFFFFFFF is used instead."},
     {"OK", "OK"},
     {"0000000000000000", "0000000000000001"},
     // The count moved: the serial keys hold what it counted with; the rest keep their lines.
     {"VID=XY\r\n", "PID=12G4\r\n", "VerHi=a\r\n", "StartSN=0000000000000002",
      "EndSN=FFFFFFFFFFFFFFFF"}},
    {"a text over its form limit is the limit check's alone",
     kSerialOn + "SerialType=1\r\nVID=12345\r\n",
     {},
     {},  // every pull stops at the VID: nothing is listed
     {kOriginal[0], kOriginal[1]},
     {"VID=12345\r\n"}},
    {"documented quirks are no problem",
     kSerialOn +
         "SerialType=1\r\nBlkAddrPage=65664\r\nVerHi=\r\nStartSN=\r\nEndSN=\r\nWriteLed=\r\n",
     {},
     {"OK", "OK"},
     {"KV00000000000000", "KV00000000000001"},
     {"StartSN=0000000000000002"}},
    {"UTF-16 file with an ASCII [Line] section appended",
     Utf16("[System]\r\nWriteSN=1\r\nSerialType=1\r\nSerialNumber=KV\r\n") +
         "[Line]\r\nDatabase=DSN=line\r\nPool=order-1\r\n",
     {"Line 5 cannot be read: ",
      "The file names a [Line] section that cannot be read: no serial number is written "
      "until it is fixed."},
     {"Line settings cannot be read!", "Line settings cannot be read!"},
     {kOriginal[0], kOriginal[1]},
     {"[Line]\r\nDatabase=DSN=line\r\n"},
     {},
     std::nullopt,
     Language::English,
     "SN_LINE_UNREADABLE"},
    {"UTF-8 file with a UTF-16 [Line] section appended",
     kSerialOn + "SerialType=1\r\n" + Utf16("[Line]\r\nPool=order-1\r\n").substr(2),
     {"Line 5 cannot be read: [?L?i?n?e?]?", "The file names a [Line] section"},
     {"Line settings cannot be read!", "Line settings cannot be read!"},
     {kOriginal[0], kOriginal[1]},
     {}},
    {"UTF-8 file with a byte-order mark",
     "\xEF\xBB\xBF" + kSerialOn +
         "SerialType=2\r\nStartSN=20\r\nEndSN=0\r\nWriteInfo=1\r\n"
         "Manufacturer=Gr\xC3\xB6\xC3\x9F"
         "e\r\n",
     {},
     {"OK", "OK"},
     {"KV00000000000020", "KV0000000000001F"},
     {"Manufacturer=Gr\xC3\xB6\xC3\x9F"
      "e\r\n",
      "StartSN=000000000000001E"}},
    {"truncated UTF-16 file",
     Utf16("[System]\r\nWriteSN=1\r\nSerialType=1\r\nStartSN=7\r\nBli") + "\x6E",
     {"Line 5 cannot be read: Bli"},
     {"OK", "OK"},
     {"0000000000000007", "0000000000000008"},
     {"StartSN=0000000000000009"}},
    {"more lines without a key than the message shows",
     kSerialOn + "SerialType=1\r\n" +
         [] {
             std::string lines;
             for (char c = 'a'; c < 'a' + 12; ++c) lines += std::string("note ") + c + "\r\n";
             return lines;
         }(),
     {"Line 5 cannot be read: note a", "Line 14 cannot be read: note j",
      "2 more lines cannot be read."},
     {"OK", "OK"},
     {"KV00000000000000", "KV00000000000001"},
     {"note l\r\n"}},
    {"mixed line endings and a line without '='",
     "[System]\nWriteSN=1\r\nSerialType=1\rSerialNumber=MX\r\nStartSN=30\nEndSN 40\r\n",
     {"Line 6 cannot be read: EndSN 40"},
     {"OK", "OK"},
     {"MX00000000000030", "MX00000000000031"},
     {"StartSN=0000000000000032"}},
    // [Line] values outside their limits: said at start, and no serial number is drawn,
    // from the line or the station's own count, until they are fixed.
    {"a station name over its limit, with a database set",
     kSerialOn + "SerialType=1\r\n[Line]\r\nStation=" + std::string(300, 's') +
         "\r\nDatabase=DSN=kova_nowhere\r\n",
     {"[Line] Station=" + std::string(40, 's') +
      "... is not allowed (300 characters): a station name takes 1 to 64 characters, no "
      "control characters. No serial number is written until it is fixed."},
     {"Station name cannot be used on the line!", "Station name cannot be used on the line!"},
     {kOriginal[0], kOriginal[1]},
     {},
     {},
     std::nullopt,
     Language::English,
     "STATION_NAME_INVALID",
     300},
    {"a tab in the station name, in Chinese",
     kSerialOn + "SerialType=3\r\n[Line]\r\nStation=ST\t1\r\n",
     {"[Line] Station=ST?1 不允许（4 个字符）：站名须为 1 至 64 个字符，不能有控制字符。"
      "修正之前不写入序列号。"},
     {"站名无法在生产线上使用！", "站名无法在生产线上使用！"},
     {kOriginal[0], kOriginal[1]},
     {},
     {},
     std::nullopt,
     Language::Chinese,
     "STATION_NAME_INVALID"},
    {"a pool name over its limit",
     kSerialOn + "SerialType=2\r\nStartSN=20\r\n[Line]\r\nPool=" + std::string(65, 'p') + "\r\n",
     {"[Line] Pool=" + std::string(40, 'p') +
      "... is not allowed (65 characters): a pool name takes 1 to 64 characters."},
     {"Serial pool name cannot be used!", "Serial pool name cannot be used!"},
     {kOriginal[0], kOriginal[1]},
     {"StartSN=0000000000000020"},
     {},
     std::nullopt,
     Language::English,
     "SN_POOL_NAME_INVALID"},
    {"a connection string over its limit is never shown",
     kSerialOn + "SerialType=0\r\n[Line]\r\nDatabase=DSN=line;PWD=hunter2;" +
         std::string(1100, 'd') + "\r\n",
     {"[Line] Database is not allowed (1121 characters): a connection string takes at most 1023 "
      "characters. No serial number is written until it is fixed."},
     {"Line database setting is too long!", "Line database setting is too long!"},
     {kOriginal[0], kOriginal[1]},
     {},
     {},
     std::nullopt,
     Language::English,
     "SN_DATABASE_TOO_LONG",
     0,
     "hunter2"},
    {"a connection string that could carry a password",
     kSerialOn + "SerialType=1\r\n[Line]\r\nDatabase=DSN=line;PWD=hunter2\r\n",
     {"[Line] Database is not allowed: its attribute PWD could carry a password. No counting or "
      "Auto serial number is written until it is removed."},
     {"Database setting refused: keep the password in the ODBC data source or pgpass file!",
      "Database setting refused: keep the password in the ODBC data source or pgpass file!"},
     {kOriginal[0], kOriginal[1]},
     {},
     {},
     std::nullopt,
     Language::English,
     "SN_LINE_REFUSED",
     0,
     "hunter2"},
    {"names at their limits are no problem",
     kSerialOn + "SerialType=1\r\n[Line]\r\nStation=" + std::string(64, 's') +
         "\r\nPool=" + std::string(64, 'p') + "\r\n",
     {},
     {"OK", "OK"},
     {"KV00000000000000", "KV00000000000001"},
     {},
     {},
     std::nullopt,
     Language::English,
     "OK",
     64},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

struct SettingsFileTable : ::testing::TestWithParam<Case> {};

TEST_P(SettingsFileTable, ToldOnceWrittenRightAndKept) {
    const Case& c = GetParam();
    ScratchDir dir;
    std::ofstream(dir.IniPath(), std::ios::binary) << c.file;
    sim::ConfigFields e, f;
    e.serial = kOriginal[0];
    f.serial = kOriginal[1];
    sim::SimLine line(Station()
                          .Device({1, 1}, sim::MakeDrive("E", 1, u"E", e))
                          .Device({1, 2}, sim::MakeDrive("F", 2, u"F", f))
                          .Build());
    auto app = std::make_unique<HeadlessApp>(line, AppOptions(dir, 5, c.language));
    ASSERT_TRUE(app->WaitIdle());
    app->PressRun();
    ASSERT_TRUE(app->WaitIdle());
    std::vector<std::string> rows;
    for (const HeadlessRow& row : app->Rows()) rows.push_back(N(row.Status));
    const std::vector<std::u16string> boxes = app->MessageBoxes();
    app->Close();

    // Told once, at start, every problem in one message.
    const std::string head =
        c.language == Language::Chinese ? "中的设置无法按原样使用" : "cannot be used as they stand";
    std::vector<std::string> starts;
    for (const std::u16string& box : boxes) {
        if (N(box).find(head) != std::string::npos) starts.push_back(N(box));
    }
    if (c.told.empty()) {
        EXPECT_TRUE(starts.empty()) << starts.front();
    } else {
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(N(boxes.front()), starts.front());
        for (const std::string& text : c.told) {
            EXPECT_NE(starts.front().find(text), std::string::npos) << text << "\n"
                                                                    << starts.front();
        }
    }

    EXPECT_EQ(rows, c.rows);
    const sim::LineSnapshot after = line.Snapshot();
    const std::vector<Fields> records = WriteRecords(dir.IniPath().parent_path());
    std::set<std::string> held;
    for (size_t d = 0; d < 2; ++d) {
        const sim::DriveSnapshot& drive = *after.Find(d == 0 ? "E" : "F");
        const std::string serial = drive.fields.serial;
        EXPECT_EQ(serial, c.serials[d]) << drive.id;
        EXPECT_TRUE(held.insert(serial).second) << "two drives hold " << serial;
        if (serial == kOriginal[d]) continue;
        bool stated = false;
        for (const Fields& record : records) {
            stated |= record.at("letter").starts_with(drive.id) && record.at("serial") == serial;
        }
        EXPECT_TRUE(stated) << drive.id << " holds " << serial << " that no record states";
    }
    if (c.code) {
        ASSERT_EQ(records.size(), 2u);
        for (const Fields& record : records) {
            EXPECT_EQ(record.at("status_code"), c.code);
            if (std::string(c.code) != "OK") {
                EXPECT_EQ(record.at("serial"), "");
            }
            if (c.stationUnits != 0) {
                EXPECT_EQ(record.at("station").size(), c.stationUnits);
            }
        }
    }
    if (c.notTold) {
        for (const std::u16string& box : boxes)
            EXPECT_EQ(N(box).find(c.notTold), std::string::npos);
    }
    if (c.led) {
        const sim::DriveSnapshot& drive = *after.Find("E");
        EXPECT_EQ(drive.fields.ledIdle, c.led->first);
        EXPECT_EQ(drive.fields.ledCycle, c.led->second);
    }

    std::ifstream in(dir.IniPath(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string saved = dir.ReadIni();
    for (const std::string& text : c.kept) {
        EXPECT_TRUE(saved.find(text) != std::string::npos || bytes.find(text) != std::string::npos)
            << text << " is not in\n"
            << saved;
    }
    for (const std::string& text : c.notSaved)
        EXPECT_EQ(saved.find(text), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(HandEdited, SettingsFileTable, ::testing::ValuesIn(kCases),
                         [](const auto& test) {
                             std::string name;
                             for (const char ch : std::string(test.param.name)) {
                                 if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             }
                             return name;
                         });

}  // namespace
}  // namespace kova::test
