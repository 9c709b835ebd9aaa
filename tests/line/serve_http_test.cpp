// kova-line serve as a web server: bad parameters answered 400 naming the parameter, only
// GET and HEAD, texts from drives and stations kept as data, the language, files served by
// the program itself, the shared answers, a dropped connection replaced, a read-only role.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "line/line_view.h"
#include "serve_params.h"
#include "serve_pool.h"
#include "serve_test_support.h"

namespace kova::serve::test {
namespace {

using line::test::RawDb;
using line::test::UniqueName;

class ServeHttp : public ServeFixture {};

TEST_F(ServeHttp, EveryBadParameterIsA400NamingIt) {
    Serve();
    const std::string longText(65, 's');
    struct Case {
        std::string Path;
        std::string Named;  // in the error
    } cases[] = {
        {"/api/v1/hourly?from=2026-13-01", "\"from\""},
        {"/api/v1/hourly?from=2026-12-01T09:30&to=yesterday", "\"to\""},
        {"/api/v1/hourly?from=" + std::string(65, '2'), "\"from\""},
        {"/api/v1/ports?from=2026-11-01&to=2026-12-03", "31 days"},
        {"/api/v1/pareto?from=2026-12-02&to=2026-12-01", "\"from\""},
        {"/api/v1/records?from=2026-01-01", "31 days"},
        {"/api/v1/records?limit=0", "\"limit\""},
        {"/api/v1/records?limit=501", "\"limit\""},
        {"/api/v1/records?limit=abc", "\"limit\""},
        {"/api/v1/records?after=12", "\"after\""},
        {"/api/v1/records?station=" + longText, "\"station\""},
        {"/api/v1/records?status=%01", "\"status\""},
        {"/api/v1/records.csv?to=junk", "\"to\""},
        {"/api/v1/records.csv?limit=5", "\"limit\""},
        {"/api/v1/pareto?by=colour", "\"by\""},
        {"/api/v1/pareto?opcode=XYZ", "\"opcode\""},
        {"/api/v1/pareto?step=" + longText, "\"step\""},
        {"/api/v1/trace?serial=" + std::string(129, 'K'), "\"serial\""},
        {"/api/v1/trace?key=abc", "\"key\""},
        {"/api/v1/trace", "\"serial\""},
        {"/api/v1/trace?serial=A&key=1", "\"serial\""},
        {"/api/v1/line?x=1", "\"x\""},
        {"/api/v1/hourly?station=a&station=b", "\"station\""},
        {"/?lang=fr", "\"lang\""},
        {"/plots?from=2026-02-30", "\"from\""},
        {"/records?page=2", "\"page\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        const json j = GetJson(c.Path, 400);
        ASSERT_TRUE(j.is_object());
        EXPECT_NE(j.value("error", "").find(c.Named), std::string::npos) << j.dump();
    }
}

TEST_F(ServeHttp, OnlyGetAndHeadAreAnsweredAndUnknownPathsAre404) {
    Serve();
    for (const std::string path :
         {"/", "/api/v1/line", "/api/v1/records.csv", "/static/common.js"}) {
        SCOPED_TRACE(path);
        const httplib::Result answers[] = {Client->Post(path.c_str(), "x", "text/plain"),
                                           Client->Put(path.c_str(), "x", "text/plain"),
                                           Client->Delete(path.c_str()),
                                           Client->Patch(path.c_str(), "x", "text/plain")};
        for (const auto& res : answers) {
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 405);
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
        auto head = Client->Head(path.c_str());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_TRUE(head->body.empty());
    }
    EXPECT_TRUE(GetJson("/api/v1/nothing", 404).contains("error"));
    auto res = Get("/static/../serve.cpp");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(Get("/nothing")->status, 404);
}

TEST_F(ServeHttp, TextsFromStationsAndDrivesStayDataAndTheShellsHoldNone) {
    const std::string station = "<script>alert(1)</script>";
    const std::string product = "\"><img src=x onerror=alert(1)>";
    Insert({{station, NowMs() - 1000, "OK", "", -1, {}, "1-1", "KVXSS", 5, "", product}});
    Serve();
    const json line = GetJson("/api/v1/line");
    ASSERT_EQ(line["stations"].size(), 1u);
    EXPECT_EQ(line["stations"][0]["station"], station);
    const json trace = GetJson("/api/v1/trace?serial=KVXSS");
    EXPECT_EQ(trace["records"][0]["product"], product);
    // The JSON itself carries no raw markup a sniffing browser could run.
    EXPECT_EQ(Get("/api/v1/line")->body.find("<script>"), std::string::npos);

    for (const std::string page : {"/", "/plots", "/trace", "/records"}) {
        SCOPED_TRACE(page);
        auto res = Get(page + "?station=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
        if (page == "/" || page == "/trace") res = Get(page);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'self'");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->body.find("alert("), std::string::npos);
        // No inline script or style for the policy to have to allow.
        const std::regex script("<script(?![^>]*src=\"/static/)");
        EXPECT_FALSE(std::regex_search(res->body, script));
        EXPECT_EQ(res->body.find("style="), std::string::npos);
        EXPECT_EQ(res->body.find("onclick"), std::string::npos);
    }
    EXPECT_EQ(Get("/api/v1/line")->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServeHttp, ThePageSpeaksTheBrowsersLanguageUnlessLangSaysOtherwise) {
    Serve();
    struct Case {
        std::string AcceptLanguage, Query, Lang;
    } cases[] = {
        {"", "", "en"},
        {"zh-CN,zh;q=0.9,en;q=0.8", "", "zh"},
        {"zh-TW", "", "zh"},
        {"en-US,en;q=0.9,zh-CN;q=0.8", "", "en"},
        {"de;q=0.5, zh;q=0.7", "", "zh"},
        {"fr", "", "en"},
        {"zh-CN", "?lang=en", "en"},
        {"en", "?lang=zh", "zh"},
    };
    for (const Case& c : cases) {
        for (const std::string page : {"/", "/plots", "/trace", "/records"}) {
            SCOPED_TRACE(c.AcceptLanguage + " " + page + c.Query);
            httplib::Headers headers;
            if (!c.AcceptLanguage.empty()) headers.emplace("Accept-Language", c.AcceptLanguage);
            auto res = Get(page + c.Query, headers);
            ASSERT_TRUE(res);
            EXPECT_NE(res->body.find("<html lang=\"" + c.Lang + "\">"), std::string::npos);
        }
    }
}

TEST_F(ServeHttp, EveryFileThePagesUseIsServedHereAndNothingComesFromElsewhere) {
    Serve();
    std::set<std::string> files;
    for (const std::string page : {"/", "/plots", "/trace", "/records"}) {
        const std::string html = Get(page)->body;
        const std::regex ref("(src|href)=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), ref);
             it != std::sregex_iterator(); ++it) {
            const std::string target = (*it)[2];
            EXPECT_EQ(target.front(), '/') << page << " refers to " << target;
            if (target.rfind("/static/", 0) == 0) files.insert(target);
        }
    }
    EXPECT_GE(files.size(), 3u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        auto res = Get(file);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        const std::string type = res->get_header_value("Content-Type");
        EXPECT_TRUE(
            type.rfind(file.substr(file.size() - 3) == ".js" ? "text/javascript" : "text/css", 0) ==
            0)
            << type;
        // No address outside the program (the SVG namespace is a name, not a fetch).
        std::string body = res->body;
        const std::string svgNs = "http://www.w3.org/2000/svg";
        for (size_t at; (at = body.find(svgNs)) != std::string::npos;) body.erase(at, svgNs.size());
        EXPECT_EQ(body.find("http:"), std::string::npos);
        EXPECT_EQ(body.find("https:"), std::string::npos);
        EXPECT_EQ(body.find("@import"), std::string::npos);
        EXPECT_EQ(body.find("innerHTML"), std::string::npos);
    }
}

TEST_F(ServeHttp, AggregateAnswersAreSharedForTheCacheTimeThenFresh) {
    ServeOptions options;
    options.CacheFor = std::chrono::milliseconds(1500);
    Serve(options);
    const json first = GetJson("/api/v1/line");
    Insert({{"NEW", NowMs(), "OK"}});
    EXPECT_EQ(GetJson("/api/v1/line"), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    const json later = GetJson("/api/v1/line");
    ASSERT_EQ(later["stations"].size(), 1u);
    EXPECT_EQ(later["stations"][0]["station"], "NEW");

    // Pages asking together once the answer is old cost one query: each gets the last answer
    // or the one new answer, never one of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    std::vector<std::thread> pages;
    std::mutex mutex;
    std::set<int64_t> made;
    for (int i = 0; i < 8; ++i) {
        pages.emplace_back([&] {
            httplib::Client client("127.0.0.1", Server->Port());
            auto res = client.Get("/api/v1/line");
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 200);
            std::lock_guard<std::mutex> lock(mutex);
            made.insert(json::parse(res->body)["now_ms"].get<int64_t>());
        });
    }
    for (auto& page : pages) page.join();
    made.erase(later["now_ms"].get<int64_t>());
    EXPECT_EQ(made.size(), 1u);
}

TEST_F(ServeHttp, AConnectionTheServerDroppedIsReplacedWithoutAFailedRequest) {
    Insert({{"A", NowMs(), "OK"}});
    // The page's sessions carry a name of this test's own, so that only they are cut.
    const std::string tag = UniqueName("kova_serve");
    ServeOptions options;
    options.Connection =
        *line::test::TestConnection() + U(";ConnSettings={SET search_path TO " + Scratch->Name +
                                          "; SET application_name TO '" + tag + "'};");
    options.CacheFor = std::chrono::milliseconds(0);
    Serve(options);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(GetJson("/api/v1/line")["stations"].size(), 1u);
        RawDb raw(Scratch->Connection);
        const auto cut = raw.Rows(
            u"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ?",
            {U(tag)});
        ASSERT_FALSE(cut.empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(GetJson("/api/v1/line")["stations"].size(), 1u);
    }
}

TEST(ServeReadOnlyOpen, NeedsTheCurrentSchemaAndRefusesEveryWrite) {
    KOVA_REQUIRE_LINE_DB(connection);
    line::DbError error;
    {
        line::test::ScratchSchema empty(connection);
        EXPECT_FALSE(line::LineDatabase::OpenReadOnly(empty.Connection, error));
        EXPECT_EQ(error.Kind, line::DbError::Kind::Refused);
        EXPECT_NE(error.Message.find("version 0"), std::string::npos) << error.Message;
        // It looked without creating anything.
        EXPECT_EQ(empty.Raw.Rows(U("SELECT to_regclass('" + empty.Name +
                                   ".kova_schema_version') IS NULL"))[0][0],
                  "1");
    }
    {
        line::test::ScratchSchema old(connection);
        ASSERT_TRUE(line::LineDatabase::Open(old.Connection, error, 4)) << error.Message;
        EXPECT_FALSE(line::LineDatabase::OpenReadOnly(old.Connection, error));
        EXPECT_NE(error.Message.find("version 4"), std::string::npos) << error.Message;
    }
    line::test::ScratchSchema current(connection);
    ASSERT_TRUE(line::LineDatabase::Open(current.Connection, error)) << error.Message;
    auto reader = line::LineDatabase::OpenReadOnly(current.Connection, error);
    ASSERT_TRUE(reader) << error.Message;
    EXPECT_FALSE(reader->InsertRecord(Make({"S", NowMs()}), error));
    EXPECT_NE(error.Message.find("read-only"), std::string::npos) << error.Message;
    EXPECT_FALSE(reader->CreatePool(u"P", u"K", 1, 1, 10, error));
}

// Every connection lent out: a request waits at most the answer limit for one to come back,
// then is told the database is busy; a connection given back in time is lent again.
TEST(ServeConnections, ARequestWaitsForAFreeConnectionAtMostTheAnswerLimit) {
    KOVA_REQUIRE_LINE_DB(connection);
    line::test::ScratchSchema current(connection);
    line::DbError error;
    ASSERT_TRUE(line::LineDatabase::Open(current.Connection, error)) << error.Message;
    const auto limit = std::chrono::milliseconds(400);
    ConnectionPool pool(current.Connection, 1, limit);
    auto held = pool.Acquire(error);
    ASSERT_TRUE(held) << error.Message;

    const auto start = std::chrono::steady_clock::now();
    auto busy = pool.Acquire(error);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(busy);
    EXPECT_EQ(error.Kind, line::DbError::Kind::Lost);
    EXPECT_NE(error.Message.find("busy"), std::string::npos) << error.Message;
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit * 10);

    // Given back while another request waits: that one gets it.
    std::thread giveBack([&] {
        std::this_thread::sleep_for(limit / 4);
        held = {};
    });
    auto next = pool.Acquire(error);
    giveBack.join();
    EXPECT_TRUE(next) << error.Message;
}

// The role docs/line-page.md makes: it may connect and read the kova_ tables, nothing else.
TEST_F(ServeHttp, ServesWithARoleThatMayOnlyRead) {
    Insert({{"RO", NowMs(), "OK", "", -1, {}, "1-1", "KVRO1", 3}});
    RawDb& admin = Scratch->Raw;
    const auto canCreateRoles =
        admin.Rows(u"SELECT rolcreaterole FROM pg_roles WHERE rolname = current_user");
    ASSERT_EQ(canCreateRoles.size(), 1u);
    ASSERT_EQ(canCreateRoles[0][0], "1")
        << "the test server's role needs CREATEROLE: restart it with scripts/line-db.sh";
    const std::string role = UniqueName("kova_reader");
    const std::string password = UniqueName("pw");
    ASSERT_TRUE(admin.Run(U("CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'")));
    ASSERT_TRUE(admin.Run(U("GRANT CONNECT ON DATABASE kova_line TO " + role)));
    ASSERT_TRUE(admin.Run(U("GRANT USAGE ON SCHEMA " + Scratch->Name + " TO " + role)));
    for (const char* table :
         {"kova_schema_version", "kova_pools", "kova_pool_texts", "kova_reservations",
          "kova_returns", "kova_serials", "kova_records"}) {
        ASSERT_TRUE(admin.Run(U("GRANT SELECT ON " + Scratch->Name + "." + table + " TO " + role)));
    }
    struct DropRole {
        RawDb& Admin;
        std::string Role, Schema;
        ~DropRole() {
            Admin.Run(U("REVOKE ALL ON ALL TABLES IN SCHEMA " + Schema + " FROM " + Role));
            Admin.Run(U("REVOKE ALL ON SCHEMA " + Schema + " FROM " + Role));
            Admin.Run(U("REVOKE ALL ON DATABASE kova_line FROM " + Role));
            Admin.Run(U("DROP ROLE " + Role));
        }
    } dropRole{admin, role, Scratch->Name};

    // Its password in a pgpass file of the test's own, beside the server's.
    const char* pgpass = std::getenv("PGPASSFILE");
    std::string lines;
    if (pgpass) {
        std::ifstream in(pgpass);
        lines.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string connection = Utf16ToUtf8(*line::test::TestConnection());
    const size_t portAt = connection.find("Port=");
    const std::string port =
        connection.substr(portAt + 5, connection.find(';', portAt) - portAt - 5);
    const std::string file = "/tmp/" + UniqueName("kova-serve-pgpass");
    {
        std::ofstream out(file);
        out << lines << (lines.empty() || lines.back() == '\n' ? "" : "\n") << "127.0.0.1:" << port
            << ":*:" << role << ":" << password << "\n";
    }
    chmod(file.c_str(), 0600);
    setenv("PGPASSFILE", file.c_str(), 1);
    struct Restore {
        std::string Old, File;
        ~Restore() {
            if (Old.empty())
                unsetenv("PGPASSFILE");
            else
                setenv("PGPASSFILE", Old.c_str(), 1);
            std::remove(File.c_str());
        }
    } restore{pgpass ? pgpass : "", file};

    const std::string uid = "Uid=kova;";
    ASSERT_NE(connection.find(uid), std::string::npos);
    connection.replace(connection.find(uid), uid.size(), "Uid=" + role + ";");
    connection += "ConnSettings={SET search_path TO " + Scratch->Name + "};";

    // A station's open finds the schema done and only reads it; whatever a station would
    // write is refused to this role.
    line::DbError error;
    if (auto station = line::LineDatabase::Open(U(connection), error)) {
        EXPECT_FALSE(station->CreatePool(u"RO", u"RO", 1, 1, 10, error));
        EXPECT_NE(error.Message.find("permission denied"), std::string::npos) << error.Message;
        EXPECT_FALSE(station->ClaimSerial(u"KVRO2", u"", u"RO", error));
    }
    ServeOptions options;
    options.Connection = U(connection);
    Serve(options);
    const json line = GetJson("/api/v1/line");
    ASSERT_EQ(line["stations"].size(), 1u);
    EXPECT_EQ(line["stations"][0]["station"], "RO");
    EXPECT_EQ(GetJson("/api/v1/trace?serial=KVRO1")["records"].size(), 1u);
    EXPECT_EQ(GetJson("/api/v1/records?limit=10")["records"].size(), 1u);
    for (const std::string path : {"/api/v1/hourly", "/api/v1/pareto?by=sense", "/api/v1/ports"}) {
        GetJson(path);
    }
    auto csv = Get("/api/v1/records.csv");
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_NE(csv->body.find("KVRO1"), std::string::npos);
    Server->Stop();
    Server.reset();
}

TEST(ServeCommandLine, BadOptionsAreUsageErrorsAndASchemaItCannotReadEndsItAtStart) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"serve", "--listen", "8470"},
                                               {"serve", "--listen", "127.0.0.1:70000"},
                                               {"serve", "--silent-after", "60"},
                                               {"serve", "--shifts", "6:00"},
                                               {"serve", "--connections", "0"},
                                               {"serve", "--port"},
                                               {"serve", "--what", "1"}}) {
        EXPECT_EQ(ServeCommand(args, "DSN=none", std::chrono::seconds(1)), 2) << args[1];
    }
    KOVA_REQUIRE_LINE_DB(connection);
    line::test::ScratchSchema empty(connection);
    EXPECT_EQ(ServeCommand({"serve", "--listen", "127.0.0.1:0"}, Utf16ToUtf8(empty.Connection),
                           std::chrono::seconds(5)),
              3);
}

TEST(ServeShifts, TheShiftStartsAreReadAndTheCurrentOneFound) {
    EXPECT_EQ(ParseShifts("06:00,14:00,22:00"), (std::vector<int>{360, 840, 1320}));
    EXPECT_EQ(ParseShifts("22:00,06:30"), (std::vector<int>{390, 1320}));
    EXPECT_EQ(ParseShifts("00:00"), (std::vector<int>{0}));
    for (const char* bad :
         {"", "6:00", "06:00,", "24:00", "06:60", "06:00,06:00", "06-00", "ab:cd"}) {
        EXPECT_FALSE(ParseShifts(bad)) << bad;
    }
    const std::vector<int> shifts = {360, 840, 1320};
    struct Case {
        int64_t Now, Start;
    } cases[] = {
        {kBaseMs + 7 * kHour, kBaseMs + 6 * kHour},
        {kBaseMs + 6 * kHour, kBaseMs + 6 * kHour},
        {kBaseMs + 14 * kHour - 1, kBaseMs + 6 * kHour},
        {kBaseMs + 23 * kHour, kBaseMs + 22 * kHour},
        {kBaseMs + 2 * kHour, kBaseMs - 2 * kHour},  // the night shift began yesterday
    };
    for (const Case& c : cases) EXPECT_EQ(ShiftStart(shifts, c.Now), c.Start) << c.Now;
}

}  // namespace
}  // namespace kova::serve::test
