// kova-line as the engineer runs it: the built program, its output, files and exit codes,
// against the real server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "line/line_database.h"
#include "line/record_csv.h"
#include "line_test_db.h"

namespace kova::line {
namespace {

using test::U;
using test::UniqueName;

struct Result {
    int Code = -1;
    std::string Out, Err;
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ShellQuote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class KovaLineTool : public ::testing::Test {
  protected:
    void SetUp() override {
        Dir = std::filesystem::temp_directory_path() / UniqueName("kova-line-test");
        std::filesystem::create_directories(Dir);
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }

    // Runs kova-line with `args`; KOVA_LINE_CONNECT is `environment` (unset when empty).
    Result Run(const std::vector<std::string>& args, const std::string& environment = "") {
        std::string command;
        command += environment.empty() ? "env -u KOVA_LINE_CONNECT "
                                       : "env KOVA_LINE_CONNECT=" + ShellQuote(environment) + " ";
        command += ShellQuote(KOVA_LINE_TOOL);
        for (const auto& a : args) command += " " + ShellQuote(a);
        command +=
            " >" + ShellQuote((Dir / "out").string()) + " 2>" + ShellQuote((Dir / "err").string());
        const int status = std::system(command.c_str());
        Result r;
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.Out = ReadFile(Dir / "out");
        r.Err = ReadFile(Dir / "err");
        return r;
    }

    std::filesystem::path Dir;
};

TEST_F(KovaLineTool, UsageErrorsNeedNoServer) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"--connect"},
        {"pool", "list"},  // no connection given anywhere
        {"--connect", "DSN=x", "export", "--from", "yesterday", "--to", "2026-01-01"},
        {"--connect", "DSN=x", "export", "--from", "2026-02-30", "--to", "2026-03-01"},
        {"--connect", "DSN=x", "export", "--to", "2026-01-01"},
    };
    for (const auto& args : cases) {
        const Result r = Run(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.Code, 2) << joined << r.Err;
        EXPECT_EQ(r.Err.rfind("kova-line: ", 0), 0u) << joined << r.Err;
    }
}

TEST_F(KovaLineTool, PoolsFromCreateToFullAndMissing) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string c = Utf16ToUtf8(connection);
    const std::string pool = UniqueName("线,\"A\"");
    const std::string prefix = UniqueName("K").substr(0, 12);

    Result r = Run({"--connect", c, "pool", "create", pool, "--prefix", prefix, "--first", "0x1F0",
                    "--last", "2EF"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // The connection from the environment, and a range that overlaps.
    r = Run({"pool", "create", UniqueName("other"), "--prefix", prefix, "--first", "2EF", "--last",
             "300"},
            c);
    EXPECT_EQ(r.Code, 5) << r.Err;
    EXPECT_NE(r.Err.find("overlaps"), std::string::npos) << r.Err;
    r = Run({"--connect", c, "pool", "create", pool, "--prefix", prefix, "--first", "F"});
    EXPECT_EQ(r.Code, 2) << r.Err;

    r = Run({"--connect", c, "pool", "reserve", pool, "--count", "200", "--station", "站 1"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("1F0 to 2B7"), std::string::npos) << r.Out;
    r = Run({"--connect", c, "pool", "reserve", pool, "--count", "200", "--station", "站 2"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("reserved 56 numbers"), std::string::npos) << r.Out;
    r = Run({"--connect", c, "pool", "reserve", pool, "--count", "1"});
    EXPECT_EQ(r.Code, 5) << r.Err;
    EXPECT_NE(r.Err.find("no number left"), std::string::npos) << r.Err;

    // A station running under a name shows its computer; a name nobody runs now shows "-".
    const std::u16string session = Utf8ToUtf16(UniqueName("session"));
    {
        kova::line::DbError error;
        auto db = kova::line::LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        const auto holder = db->ClaimStation(u"站 1", u"PC-7", session,
                                             kova::line::LineDatabase::kNameFreeAfter, error);
        ASSERT_TRUE(holder) << error.Message;
    }
    r = Run({"--connect", c, "pool", "use", pool});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("0 left"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("RUNNING ON"), std::string::npos) << r.Out;
    {
        std::istringstream lines(r.Out);
        std::string line;
        std::map<std::string, std::string> lastColumn;
        while (std::getline(lines, line)) {
            for (const char* station : {"站 1", "站 2"}) {
                if (line.rfind(station, 0) != 0) continue;
                lastColumn[station] = line.substr(line.find_last_of(' ') + 1);
            }
        }
        EXPECT_EQ(lastColumn["站 1"], "PC-7") << r.Out;
        EXPECT_EQ(lastColumn["站 2"], "-") << r.Out;
        kova::line::DbError error;
        auto db = kova::line::LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        EXPECT_TRUE(db->ReleaseStation(u"站 1", session, error)) << error.Message;
    }
    r = Run({"--connect", c, "pool", "list"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find(pool), std::string::npos);

    // Numbers a station gives back count as left, and are the next handed out.
    {
        kova::line::DbError error;
        auto db = kova::line::LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->GiveBack(Utf8ToUtf16(pool), u"站 2", {0x2C0, 6}, error)) << error.Message;
    }
    r = Run({"--connect", c, "pool", "use", pool});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("next 2C0, 6 left (6 given back)"), std::string::npos) << r.Out;
    r = Run({"--connect", c, "pool", "list"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    {
        // The pool's row ends with its NEXT and LEFT columns.
        std::istringstream lines(r.Out);
        std::string line, next, left;
        while (std::getline(lines, line)) {
            if (line.rfind(pool, 0) != 0) continue;
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                next = left;
                left = word;
            }
        }
        EXPECT_EQ(next + " " + left, "2C0 6") << r.Out;
    }
    r = Run({"--connect", c, "pool", "reserve", pool, "--count", "10", "--station", "站 3"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("reserved 6 numbers for 站 3: 2C0 to 2C5"), std::string::npos) << r.Out;

    ASSERT_EQ(Run({"--connect", c, "pool", "delete", pool}).Code, 0);
    for (const char* verb : {"use", "delete"}) {
        r = Run({"--connect", c, "pool", verb, pool});
        EXPECT_EQ(r.Code, 4) << verb << r.Err;
    }
    EXPECT_EQ(Run({"--connect", c, "pool", "reserve", pool, "--count", "1"}).Code, 4);
}

// A pool whose texts no drive could hold is never made: the refusal names the rule, exits 2
// as any refused request, and leaves no pool behind. A prefix and range that just fit are made.
TEST_F(KovaLineTool, CreateRefusesAPrefixOrRangeNoDriveCanHold) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string c = Utf16ToUtf8(connection);
    const std::string tag = UniqueName("").substr(1, 6);  // prefixes of this run only
    const std::string fifteen = "ABCDEFGHI" + tag;
    struct Case {
        std::string Prefix, First, Last;
        bool Descending;
        std::string Refusal;  // empty: created
    };
    const Case cases[] = {
        {"序列" + tag, "10", "20", false, "prefix \"序列" + tag + "\" is not printable ASCII"},
        {"Серия" + tag, "10", "20", false, "is not printable ASCII"},
        {"Caf\xC3\xA9" + tag, "10", "20", false, "is not printable ASCII"},
        {"K\x01" + tag, "10", "20", false, "holds a control character"},
        {"K\t" + tag, "10", "20", false, "holds a control character"},
        {"K V" + tag, "10", "20", false, "holds a space"},
        {fifteen, "10", "20", false, "prefix of 15 characters leaves 1 digit; the range needs 2"},
        {fifteen, "F", "1", true, ""},
        {fifteen + "P", "0", "1", false,
         "prefix of 16 characters leaves 0 digits; the range needs 1"},
        {fifteen + "PQ", "0", "1", false, "prefix of 17 characters leaves 0 digits"},
        {"KV" + tag, "100", "FFFFFFFF", false, ""},
        {"KV" + tag, "1", "100000000", false,
         "prefix of 8 characters leaves 8 digits; the range needs 9"},
        {"KW" + tag, "100000000", "1", true, "the range needs 9"},
        {"KX" + tag, "1", "2", true,
         "the first number must be at least the last for a descending pool"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Prefix + " " + k.First + " " + k.Last);
        const std::string pool = UniqueName("rule");
        std::vector<std::string> args = {"--connect", c,          "pool",   "create",
                                         pool,        "--prefix", k.Prefix, "--first",
                                         k.First,     "--last",   k.Last};
        if (k.Descending) args.push_back("--descending");
        const Result r = Run(args);
        if (k.Refusal.empty()) {
            EXPECT_EQ(r.Code, 0) << r.Err;
            continue;
        }
        EXPECT_EQ(r.Code, 2) << r.Err;
        EXPECT_NE(r.Err.find(k.Refusal), std::string::npos) << r.Err;
        EXPECT_EQ(Run({"--connect", c, "pool", "use", pool}).Code, 4) << "the pool was made";
    }
    // Which columns are hexadecimal is said in the header.
    const Result list = Run({"--connect", c, "pool", "list"});
    ASSERT_EQ(list.Code, 0) << list.Err;
    EXPECT_NE(list.Out.find("FIRST(hex)"), std::string::npos) << list.Out;
    EXPECT_NE(list.Out.find("LAST(hex)"), std::string::npos) << list.Out;
}

// A list imported from a file: every fault names the file's line, and changes nothing.
TEST_F(KovaLineTool, ImportTakesAListWholeOrNamesTheLineItRefuses) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string c = Utf16ToUtf8(connection);
    const std::string stem = UniqueName("I").substr(2, 8);  // texts of this test only
    const auto write = [&](const std::string& bytes) {
        std::ofstream(Dir / "serials.txt", std::ios::binary) << bytes;
        return (Dir / "serials.txt").string();
    };
    const std::string listed = UniqueName("listed");
    Result r = Run({"--connect", c, "pool", "import", listed, "--from",
                    write("\xEF\xBB\xBF" + stem + "A1\r\n" + stem + "A2\r\n" + stem + "A3")});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Out, "imported list pool " + listed + ": 3 texts, from \"" + stem + "A1\" to \"" +
                         stem + "A3\"\n");
    {
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->ClaimSerial(U(stem + "C1"), u"", u"站 9", error)) << error.Message;
    }
    const std::string pool = UniqueName("list");
    struct Case {
        const char* What;
        std::string Bytes;
        int Code;
        std::string Says;  // after the file's name
    };
    const Case cases[] = {
        {"too long", stem + "N1\n" + stem + "N2-0123456789\n", 1,
         ":2: \"" + stem +
             "N2-0123456789\" is 21 characters long; the configuration block holds "
             "at most 16"},
        {"not ASCII", stem + "N1\n" + stem + "N2\n" + stem + "\xC3\xA9\n", 1,
         ":3: \"" + stem + "\\xC3\\xA9\" has a character other than printable ASCII"},
        {"twice in the list", stem + "N1\n" + stem + "N2\n" + stem + "N1\n", 1,
         ":3: \"" + stem + "N1\" is in the list twice (first at line 1)"},
        {"claimed on the line", stem + "N1\n" + stem + "C1\n", 5,
         ":2: \"" + stem + "C1\" is claimed on the line already (station \"站 9\")"},
        {"in another list", stem + "A2\n" + stem + "N1\n", 5,
         ":1: \"" + stem + "A2\" is in the list pool \"" + listed + "\" already"},
        {"empty", "", 1, ": the list is empty"},
        {"a blank line", stem + "N1\r\n\r\n" + stem + "N2\r\n", 1,
         ":2: the line is blank: every line holds one serial text"},
    };
    test::RawDb raw(connection);
    const auto textsOfTest = [&] {
        return raw.Rows(u"SELECT count(*) FROM kova_pool_texts WHERE serial LIKE ?",
                        {U(stem + "%")});
    };
    const auto before = textsOfTest();
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.What);
        const std::string file = write(bad.Bytes);
        r = Run({"--connect", c, "pool", "import", pool, "--from", file});
        EXPECT_EQ(r.Code, bad.Code) << r.Err;
        EXPECT_EQ(r.Err.rfind("kova-line: " + file + bad.Says, 0), 0u) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
        EXPECT_EQ(Run({"--connect", c, "pool", "use", pool}).Code, 4);
        EXPECT_EQ(textsOfTest(), before);
    }
    r = Run({"--connect", c, "pool", "import", pool, "--from", (Dir / "none.txt").string()});
    EXPECT_EQ(r.Code, 1) << r.Err;
    EXPECT_NE(r.Err.find("cannot read"), std::string::npos) << r.Err;
    r = Run({"--connect", c, "pool", "import", listed, "--from", write(stem + "N9\n")});
    EXPECT_EQ(r.Code, 5) << r.Err;
    EXPECT_NE(r.Err.find("exists already"), std::string::npos) << r.Err;

    // pool list and pool use show the list's kind, count, use and next text.
    {
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        ASSERT_TRUE(db->Reserve(U(listed), u"站 9", 1, error)) << error.Message;
    }
    r = Run({"--connect", c, "pool", "use", listed});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Out.substr(0, r.Out.find('\n')),
              "list pool " + listed + ", 3 texts, 1 used, next \"" + stem + "A2\", 2 left");
    r = Run({"--connect", c, "pool", "list"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    std::istringstream lines(r.Out);
    std::string line;
    std::vector<std::string> row;
    while (std::getline(lines, line)) {
        if (line.rfind(listed, 0) != 0) continue;
        std::istringstream words(line);
        for (std::string word; words >> word;) row.push_back(word);
    }
    EXPECT_EQ(row, (std::vector<std::string>{listed, "list", "-", "up", "-", "-", "3", "1",
                                             stem + "A2", "2"}));
}

TEST_F(KovaLineTool, WrongDataSourceOrPasswordInTheStringExitThree) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::string c = Utf16ToUtf8(connection);
    for (const std::string& bad :
         {std::string("DSN=kova_no_such_source"), c + ";PWD=hunter2-secret;"}) {
        const Result r = Run({"--connect", bad, "pool", "list"});
        EXPECT_EQ(r.Code, 3) << r.Err;
        EXPECT_EQ(r.Err.find("hunter2"), std::string::npos) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    }
}

TEST_F(KovaLineTool, AFrozenServerOrAStringThatCouldCarryAPasswordExitThreeWithOneLine) {
    KOVA_REQUIRE_FREEZABLE_LINE_DB(connection);
    const std::string c = Utf16ToUtf8(connection);
    {
        test::FrozenServer frozen;
        const auto start = std::chrono::steady_clock::now();
        const Result r = Run({"--connect", c, "--wait", "2", "pool", "list"});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(r.Code, 3) << r.Err;
        EXPECT_NE(r.Err.find("no answer"), std::string::npos) << r.Err;
        EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    }
    const Result r = Run({"--connect", c + ";pqopt={password=hunter2-secret}", "pool", "list"});
    EXPECT_EQ(r.Code, 3) << r.Err;
    EXPECT_NE(r.Err.find("pgpass"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("hunter2"), std::string::npos) << r.Err;
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
}

TEST_F(KovaLineTool, ExportWritesTheStationsRecordsAsCsv) {
    KOVA_REQUIRE_LINE_DB(connection);
    const std::u16string station = U(UniqueName("站,\"引号\"\n行"));
    std::vector<DriveRecord> records;
    {
        DbError error;
        auto db = LineDatabase::Open(connection, error);
        ASSERT_TRUE(db) << error.Message;
        // 2026-12-16 09:30:00.250 UTC and the day's last millisecond; one outside.
        const int64_t t = 1797413400250;
        for (int64_t time : {t, t + 52199749, t + 52199750}) {
            DriveRecord r;
            r.TimeUtcMs = time;
            r.Station = station;
            r.Product = u"优盘, \"32GB\"";
            r.Serial = U(UniqueName("SN"));
            r.StatusText = u"OK";
            r.StatusCode = u"OK";
            ASSERT_TRUE(db->InsertRecord(r, error)) << error.Message;
            records.push_back(r);
        }
        // Another station in the same window stays out.
        DriveRecord other = records[0];
        other.Station = U(UniqueName("other"));
        ASSERT_TRUE(db->InsertRecord(other, error)) << error.Message;
    }
    const std::filesystem::path file = Dir / "records.csv";
    const Result r = Run({"export", "--from", "2026-12-16T17:30:00.250+08:00", "--to", "2026-12-17",
                          "--station", Utf16ToUtf8(station), "--out", file.string()},
                         Utf16ToUtf8(connection));
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Err.find("exported 2 of 2 records\n"), std::string::npos) << r.Err;
    const std::string expected =
        std::string(kUtf8Bom) + CsvHeader() + CsvLine(records[0]) + CsvLine(records[1]);
    EXPECT_EQ(ReadFile(file), expected);
}

}  // namespace
}  // namespace kova::line
