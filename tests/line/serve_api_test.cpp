// kova-line serve's API against records put in a schema of the test's own: counts per
// station and hour, failures by cause, ports, the line's stations and pools, a trace, paging
// and the CSV download.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "line/record_csv.h"
#include "serve_test_support.h"

namespace kova::serve::test {
namespace {

using line::test::RawDb;
using line::test::UniqueName;

std::string H(int hour, int minute = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-12-01T%02d:%02dZ", hour, minute);
    return text;
}

int64_t At(int hour, int minute) {
    return kBaseMs + hour * kHour + minute * 60000;
}

class ServeApi : public ServeFixture {};

// Failures of two stations over three hours, with what must stay out: a successful attach,
// a record just before the window and one at its end.
std::vector<Rec> FailureFixture() {
    return {
        {"A", At(0, 1), "OK", "", -1, {}, "1-1.1"},
        {"A", At(0, 2), "OK", "", -1, {}, "1-1.2"},
        {"A", At(0, 3), "FAIL", "serial-number", 0xFB, {3, 0x11, 0}, "1-1.2"},
        {"A", At(0, 4), "READY", "", -1, {}, "1-1.1"},
        {"A", At(1, 5), "FAIL", "read-block", 0xFA, {3, 0x11, 0}, "1-1.2"},
        {"A", At(1, 6), "VERIFY_FAILED", "verify", 0xFA, {}, "1-1.1"},
        {"A", At(1, 7), "SN_NO_LINE", "serial-number", -1, {}, "1-1.3"},
        {"B", At(0, 10), "OK", "", -1, {}, "2-1"},
        {"B", At(2, 1), "FAIL", "serial-number", 0xFB, {4, 0x44, 1}, "2-1"},
        {"B", At(0, 0) - 1, "FAIL", "open", -1, {}, "2-1"},
        {"B", At(3, 0), "FAIL", "open", -1, {}, "2-1"},
    };
}

TEST_F(ServeApi, DrivesPerHourCountOkAndFailedPerStationInTheWindowOnly) {
    Insert(FailureFixture());
    Serve();
    struct Case {
        std::string Query;
        std::set<std::tuple<std::string, int64_t, int, int>> Hours;  // station, hour, ok, failed
    } cases[] = {
        {"from=" + H(0) + "&to=" + H(3),
         {{"A", At(0, 0), 2, 1},
          {"A", At(1, 0), 0, 3},
          {"B", At(0, 0), 1, 0},
          {"B", At(2, 0), 0, 1}}},
        {"from=" + H(0) + "&to=" + H(3) + "&station=A",
         {{"A", At(0, 0), 2, 1}, {"A", At(1, 0), 0, 3}}},
        {"from=" + H(1) + "&to=" + H(2), {{"A", At(1, 0), 0, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Query);
        const json j = GetJson("/api/v1/hourly?" + c.Query);
        std::set<std::tuple<std::string, int64_t, int, int>> got;
        for (const auto& h : j["hours"]) {
            got.insert({h["station"].get<std::string>(), h["hour_ms"].get<int64_t>(),
                        h["ok"].get<int>(), h["failed"].get<int>()});
        }
        EXPECT_EQ(got, c.Hours);
    }
}

TEST_F(ServeApi, ParetoCountsFailuresByEachCauseAndDrillsDown) {
    Insert(FailureFixture());
    Serve();
    using Bars = std::vector<std::pair<std::string, int>>;
    const std::string w = "from=" + H(0) + "&to=" + H(3);
    struct Case {
        std::string Query;
        Bars Expected;  // largest first, ties by key
    } cases[] = {
        {"by=status", {{"FAIL", 3}, {"SN_NO_LINE", 1}, {"VERIFY_FAILED", 1}}},
        {"by=step", {{"serial-number", 3}, {"read-block", 1}, {"verify", 1}}},
        {"by=opcode", {{"FA", 2}, {"FB", 2}, {"none", 1}}},
        {"by=sense", {{"3/11/00", 2}, {"none", 2}, {"4/44/01", 1}}},
        {"by=step&status=FAIL", {{"serial-number", 2}, {"read-block", 1}}},
        {"by=opcode&status=FAIL&step=serial-number", {{"FB", 2}}},
        {"by=sense&status=FAIL&step=serial-number&opcode=FB", {{"3/11/00", 1}, {"4/44/01", 1}}},
        {"by=step&opcode=none", {{"serial-number", 1}}},
        {"by=status&station=B", {{"FAIL", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Query);
        const json j = GetJson("/api/v1/pareto?" + w + "&" + c.Query);
        Bars got;
        for (const auto& b : j["bars"]) got.push_back({b["key"], b["count"]});
        EXPECT_EQ(got, c.Expected);
    }
    // A status's bar carries a text the stations showed for it.
    const json j = GetJson("/api/v1/pareto?" + w + "&by=status");
    EXPECT_EQ(j["bars"][0]["text"], "Fail");
}

TEST_F(ServeApi, PortsCountDrivesAndFailuresPerStationAndPortPath) {
    Insert(FailureFixture());
    Serve();
    const json j = GetJson("/api/v1/ports?from=" + H(0) + "&to=" + H(3));
    std::set<std::tuple<std::string, std::string, int, int>> got;
    for (const auto& p : j["ports"]) {
        got.insert({p["station"].get<std::string>(), p["port"].get<std::string>(),
                    p["drives"].get<int>(), p["failed"].get<int>()});
    }
    const std::set<std::tuple<std::string, std::string, int, int>> expected = {
        {"A", "1-1.1", 2, 1}, {"A", "1-1.2", 3, 2}, {"A", "1-1.3", 1, 1}, {"B", "2-1", 2, 1}};
    EXPECT_EQ(got, expected);
}

TEST_F(ServeApi, TheLineShowsEachStationsStateCountsAndPoolAndEachPoolsRunOut) {
    const int64_t now = NowMs();
    const int64_t minute = 60000;
    Insert({
        {"run", now - 30000, "OK"},
        {"run",
         now - 20 * minute,
         "FAIL",
         "serial-number",
         0xFB,
         {3, 0x11, 0},
         "1-1.1",
         "",
         1,
         "P1"},
        {"run", now - 80 * minute, "OK"},
        {"run", now - 100 * minute, "OK"},
        {"idle", now - 10 * minute, "READY"},
        {"silent", now - 70 * minute, "FAIL", "open"},
    });
    line::DbError error;
    ASSERT_TRUE(Writer->CreatePool(u"P1", u"T", 1, 1, 1000, error)) << error.Message;
    ASSERT_TRUE(Writer->CreatePool(u"P2", u"U", 1, 1, 1000, error)) << error.Message;
    ASSERT_TRUE(Writer->CreatePool(u"P3", u"V", 1, 1, 10, error)) << error.Message;
    auto block = Writer->Reserve(u"P1", u"run", 64, error);
    ASSERT_TRUE(block) << error.Message;
    ASSERT_TRUE(Writer->GiveBack(u"P1", u"run", {block->First + 60, 4}, error)) << error.Message;
    ASSERT_TRUE(Writer->Reserve(u"P3", u"run", 10, error)) << error.Message;

    // One shift, begun 90 minutes ago (to the minute).
    ServeOptions options;
    const int64_t shiftStart = (now - 90 * minute) / minute * minute;
    options.ShiftStarts = {static_cast<int>(shiftStart % (24 * kHour) / minute)};
    Serve(options);
    const json j = GetJson("/api/v1/line");
    EXPECT_EQ(j["shift_from_ms"], shiftStart);

    struct Station {
        std::string Name, State;
        int64_t Last;
        int HourOk, HourFailed, ShiftOk, ShiftFailed;
        std::string Pool;
    } stations[] = {
        {"idle", "idle", now - 10 * minute, 0, 0, 0, 0, ""},
        {"run", "running", now - 30000, 1, 1, 2, 1, "P1"},
        {"silent", "silent", now - 70 * minute, 0, 0, 0, 1, ""},
    };
    ASSERT_EQ(j["stations"].size(), 3u) << j.dump();
    for (size_t i = 0; i < 3; ++i) {
        const Station& s = stations[i];
        const json& got = j["stations"][i];
        SCOPED_TRACE(s.Name);
        EXPECT_EQ(got["station"], s.Name);
        EXPECT_EQ(got["state"], s.State);
        EXPECT_EQ(got["last_ms"], s.Last);
        EXPECT_EQ(got["hour_ok"], s.HourOk);
        EXPECT_EQ(got["hour_failed"], s.HourFailed);
        EXPECT_EQ(got["shift_ok"], s.ShiftOk);
        EXPECT_EQ(got["shift_failed"], s.ShiftFailed);
        EXPECT_EQ(got["pool"], s.Pool);
    }

    ASSERT_EQ(j["pools"].size(), 3u) << j.dump();
    const json& p1 = j["pools"][0];
    EXPECT_EQ(p1["pool"], "P1");
    EXPECT_EQ(p1["used"], "60");
    EXPECT_EQ(p1["left"], "940");
    EXPECT_EQ(p1["used_last_hour"], 60);
    // 940 left at 60 an hour.
    const int64_t runsOut = p1["runs_out_ms"];
    EXPECT_NEAR(static_cast<double>(runsOut - j["now_ms"].get<int64_t>()), 940.0 / 60 * kHour,
                1000);
    const json& p2 = j["pools"][1];
    EXPECT_EQ(p2["used"], "0");
    EXPECT_EQ(p2["left"], "1000");
    EXPECT_TRUE(p2["runs_out_ms"].is_null());  // never, at no use
    const json& p3 = j["pools"][2];
    EXPECT_EQ(p3["left"], "0");
    EXPECT_EQ(p3["runs_out_ms"], j["now_ms"]);
}

// Stations whose clocks run ahead: a record dated beyond now (by more than two minutes) makes
// no station running and counts in no hour or shift; each station shows by how much its
// clock is off, from the record the server stored last.
TEST_F(ServeApi, ARecordFromTheFutureRunsNoStationAndCountsNowhere) {
    const int64_t now = NowMs();
    const int64_t minute = 60000;
    const int64_t ahead = 756 * kHour;
    // In the order the stations sent them (ids rise).
    Insert({
        {"ahead", now - 5 * minute, "OK"},
        {"ahead", now + ahead, "OK"},
        {"ahead", now + ahead + minute, "FAIL", "open"},
        {"only-ahead", now + ahead, "OK"},
        {"set-right", now + ahead, "FAIL", "open"},
        {"set-right", now - 30000, "OK"},
        {"just-ahead", now + 3 * minute, "OK"},
        {"within", now + minute, "FAIL", "open"},
        {"unknown", now - 10 * minute, "OK"},
    });
    // A record stored before the server noted arrival times.
    RawDb raw(Scratch->Connection);
    ASSERT_TRUE(raw.Run(u"UPDATE kova_records SET stored_utc = NULL WHERE station = 'unknown'"));

    ServeOptions options;
    const int64_t shiftStart = (now - 90 * minute) / minute * minute;
    options.ShiftStarts = {static_cast<int>(shiftStart % (24 * kHour) / minute)};
    Serve(options);
    const json j = GetJson("/api/v1/line");

    const std::optional<int64_t> none;
    struct Station {
        std::string Name, State;
        std::optional<int64_t> Last, Ahead, Offset;
        int HourOk, HourFailed, ShiftOk, ShiftFailed;
    } stations[] = {
        {"ahead", "ahead", now - 5 * minute, now + ahead + minute, ahead + minute, 1, 0, 1, 0},
        {"just-ahead", "ahead", none, now + 3 * minute, 3 * minute, 0, 0, 0, 0},
        {"only-ahead", "ahead", none, now + ahead, ahead, 0, 0, 0, 0},
        // Its clock set right again: running on its latest record, the old one still ahead.
        {"set-right", "running", now - 30000, now + ahead, -30000, 1, 0, 1, 0},
        {"unknown", "idle", now - 10 * minute, none, none, 1, 0, 1, 0},
        {"within", "running", now + minute, none, minute, 0, 1, 0, 1},
    };
    ASSERT_EQ(j["stations"].size(), std::size(stations)) << j.dump();
    for (size_t i = 0; i < std::size(stations); ++i) {
        const Station& s = stations[i];
        const json& got = j["stations"][i];
        SCOPED_TRACE(s.Name);
        EXPECT_EQ(got["station"], s.Name);
        EXPECT_EQ(got["state"], s.State);
        EXPECT_EQ(got["last_ms"], s.Last ? json(*s.Last) : json(nullptr));
        EXPECT_EQ(got["ahead_ms"], s.Ahead ? json(*s.Ahead) : json(nullptr));
        if (s.Offset) {
            // The server stored each record a moment after `now`.
            ASSERT_TRUE(got["offset_ms"].is_number()) << got.dump();
            EXPECT_NEAR(got["offset_ms"].get<double>(), static_cast<double>(*s.Offset), 10000);
        } else {
            EXPECT_TRUE(got["offset_ms"].is_null()) << got.dump();
        }
        EXPECT_EQ(got["hour_ok"], s.HourOk);
        EXPECT_EQ(got["hour_failed"], s.HourFailed);
        EXPECT_EQ(got["shift_ok"], s.ShiftOk);
        EXPECT_EQ(got["shift_failed"], s.ShiftFailed);
    }

    // Drives per hour up to now leave the future out as well.
    std::map<std::string, std::pair<int, int>> perStation;
    const json hourly = GetJson("/api/v1/hourly");
    for (const json& h : hourly["hours"]) {
        auto& [ok, failed] = perStation[h["station"].get<std::string>()];
        ok += h["ok"].get<int>();
        failed += h["failed"].get<int>();
    }
    const std::map<std::string, std::pair<int, int>> expected = {
        {"ahead", {1, 0}}, {"set-right", {1, 0}}, {"unknown", {1, 0}}};
    EXPECT_EQ(perStation, expected);
}

TEST_F(ServeApi, TraceGivesEveryRecordOfASerialOrADriveNewestFirstAtMost200) {
    Rec written{"S1", At(5, 0), "OK", "", -1, {}, "1-2.3", "KVTRACE1", 777, "P1", "Flash"};
    Rec failed{"S2", At(6, 0), "FAIL", "serial-number", 0xFB, {3, 0x11, 0}, "1-4", "KVTRACE1", 778};
    Rec sameKey{"S1", At(4, 0), "READY", "", -1, {}, "1-2.3", "", 777};
    Insert({written, failed, sameKey, {"S3", At(7, 0), "OK", "", -1, {}, "1-1", "OTHER", 1}});
    std::vector<Rec> many;
    for (int i = 0; i < 205; ++i)
        many.push_back({"S9", At(8, 0) + i, "OK", "", -1, {}, "9-9", "KVMANY", 9});
    Insert(many);
    Serve();

    json j = GetJson("/api/v1/trace?serial=KVTRACE1");
    ASSERT_EQ(j["records"].size(), 2u) << j.dump();
    EXPECT_FALSE(j["truncated"].get<bool>());
    const json& newest = j["records"][0];
    EXPECT_EQ(newest["station"], "S2");
    EXPECT_EQ(newest["port"], "1-4");
    EXPECT_EQ(newest["status_code"], "FAIL");
    EXPECT_EQ(newest["step"], "serial-number");
    EXPECT_EQ(newest["command"], "sense");
    EXPECT_EQ(newest["opcode"], "FB");
    EXPECT_EQ(newest["sense"], "3/11/00");
    const json& older = j["records"][1];
    EXPECT_EQ(older["time_ms"], At(5, 0));
    EXPECT_EQ(older["product"], "Flash");
    EXPECT_EQ(older["vid"], "1234");
    EXPECT_EQ(older["serial"], "KVTRACE1");
    EXPECT_EQ(older["serial_pool"], "P1");
    EXPECT_EQ(older["device_key"], 777);

    j = GetJson("/api/v1/trace?key=777");
    ASSERT_EQ(j["records"].size(), 2u);
    EXPECT_EQ(j["records"][0]["time_ms"], At(5, 0));
    EXPECT_EQ(j["records"][1]["action"], "attach");

    j = GetJson("/api/v1/trace?serial=KVMANY");
    EXPECT_EQ(j["records"].size(), 200u);
    EXPECT_TRUE(j["truncated"].get<bool>());
    EXPECT_EQ(j["records"][0]["time_ms"], At(8, 0) + 204);

    EXPECT_TRUE(GetJson("/api/v1/trace?serial=NOSUCH")["records"].empty());
}

class ServePaging : public ServeFixture {
  protected:
    // 40 records in the window, several sharing a time, of two stations and two statuses;
    // others outside it.
    void SetUp() override {
        ServeFixture::SetUp();
        if (IsSkipped()) return;
        std::vector<Rec> records;
        for (int i = 0; i < 40; ++i) {
            records.push_back({i % 3 == 0 ? "P" : "Q", At(10, i / 4), i % 5 == 0 ? "FAIL" : "OK",
                               i % 5 == 0 ? "open" : ""});
        }
        records.push_back({"P", At(9, 59), "OK"});
        records.push_back({"P", At(11, 0), "OK"});
        Insert(records);
        Serve();
    }

    // The ids of the window's records in (time, id) order, as the table holds them.
    std::vector<int64_t> Expected(const std::string& station, const std::string& status) {
        RawDb raw(Scratch->Connection);
        std::vector<std::u16string> params = {U(std::to_string(At(10, 0))),
                                              U(std::to_string(At(11, 0))), U(station), U(status)};
        std::vector<int64_t> ids;
        for (const auto& row :
             raw.Rows(u"SELECT id FROM kova_records WHERE time_ms >= CAST(? AS bigint)"
                      u" AND time_ms < CAST(? AS bigint) AND (? = '' OR station = ?)"
                      u" AND (? = '' OR status_code = ?) ORDER BY time_ms, id",
                      {params[0], params[1], params[2], params[2], params[3], params[3]})) {
            ids.push_back(std::stoll(row[0]));
        }
        return ids;
    }
};

TEST_F(ServePaging, PagesFollowOneAnotherWithNoRecordLostOrRepeated) {
    struct Case {
        std::string Station, Status;
        int Limit;
    } cases[] = {{"", "", 7}, {"", "", 40}, {"P", "", 5}, {"", "FAIL", 3}, {"Q", "OK", 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Station + "/" + c.Status + "/" + std::to_string(c.Limit));
        const std::string filter =
            "from=" + H(10) + "&to=" + H(11) + (c.Station.empty() ? "" : "&station=" + c.Station) +
            (c.Status.empty() ? "" : "&status=" + c.Status) + "&limit=" + std::to_string(c.Limit);
        std::vector<int64_t> ids;
        std::string after;
        for (int page = 0; page < 100; ++page) {
            const json j =
                GetJson("/api/v1/records?" + filter + (after.empty() ? "" : "&after=" + after));
            EXPECT_LE(j["records"].size(), static_cast<size_t>(c.Limit));
            for (const auto& r : j["records"]) {
                ids.push_back(r["id"]);
                if (!c.Station.empty()) {
                    EXPECT_EQ(r["station"], c.Station);
                }
                if (!c.Status.empty()) {
                    EXPECT_EQ(r["status_code"], c.Status);
                }
            }
            if (j["next"].is_null()) break;
            after = j["next"];
        }
        const std::vector<int64_t> expected = Expected(c.Station, c.Status);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(ids, expected);
    }
}

TEST_F(ServePaging, TheCsvDownloadIsKovaLineExportsBytesForTheSameWindow) {
    struct Case {
        std::string Station, Status;
    } cases[] = {{"", ""}, {"P", ""}, {"Q", "FAIL"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Station + "/" + c.Status);
        line::RecordWindow window{At(10, 0), At(11, 0), U(c.Station)};
        std::string expected = std::string(line::kUtf8Bom) + line::CsvHeader();
        line::DbError error;
        ASSERT_TRUE(Writer->ExportRecords(
            window,
            [&](const line::DriveRecord& r, uint64_t) {
                if (c.Status.empty() || r.StatusCode == U(c.Status)) expected += line::CsvLine(r);
                return true;
            },
            error))
            << error.Message;
        auto res = Get("/api/v1/records.csv?from=" + H(10) + "&to=" + H(11) +
                       (c.Station.empty() ? "" : "&station=" + c.Station) +
                       (c.Status.empty() ? "" : "&status=" + c.Status));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_NE(res->get_header_value("Content-Type").find("text/csv"), std::string::npos);
        EXPECT_EQ(res->body, expected);
    }
}

}  // namespace
}  // namespace kova::serve::test
