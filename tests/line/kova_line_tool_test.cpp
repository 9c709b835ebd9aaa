// kova-line as the engineer runs it: the built program, its output, files and exit codes,
// against the real server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

    r = Run({"--connect", c, "pool", "use", pool});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_NE(r.Out.find("0 left"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("站 1"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("站 2"), std::string::npos) << r.Out;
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
