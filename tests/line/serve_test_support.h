// What the tests of kova-line serve share: a page server on an ephemeral port over a schema of
// the test's own, an HTTP client, and records made to order.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "line/line_database.h"
#include "line_test_db.h"
#include "serve.h"

namespace kova::serve::test {

using line::test::U;
using nlohmann::json;

// 2026-12-01T00:00:00Z: the fixed hours the counting tests put their records in.
inline constexpr int64_t kBaseMs = 1796083200000;
inline constexpr int64_t kHour = 3600000;

inline int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct Rec {
    Rec(std::string station, int64_t timeMs, std::string status = "OK", std::string step = "",
        int opcode = -1, std::array<int, 3> sense = {}, std::string port = "1-1.1",
        std::string serial = "", int64_t key = 1, std::string pool = "",
        std::string product = "Disk")
        : Station(std::move(station)),
          TimeMs(timeMs),
          Status(std::move(status)),
          Step(std::move(step)),
          Opcode(opcode),
          Sense(sense),
          Port(std::move(port)),
          Serial(std::move(serial)),
          Key(key),
          Pool(std::move(pool)),
          Product(std::move(product)) {}
    std::string Station;
    int64_t TimeMs;
    std::string Status;
    std::string Step;
    int Opcode;
    std::array<int, 3> Sense;  // key, ASC, ASCQ; "sense" when the key is set
    std::string Port;
    std::string Serial;
    int64_t Key;
    std::string Pool;
    std::string Product;
};

inline line::DriveRecord Make(const Rec& r) {
    line::DriveRecord d;
    d.TimeUtcMs = r.TimeMs;
    d.RecordId = line::NewRecordId();
    d.Station = U(r.Station);
    d.Program = u"1.0.2.5";
    d.Port = U(r.Port);
    d.DeviceKey = r.Key;
    d.Letter = u"E:\\";
    d.Action = r.Status == "READY" ? u"attach" : u"write";
    d.Vid = u"1234";
    d.Pid = u"5678";
    d.Manufacturer = u"KOVA";
    d.Product = U(r.Product);
    d.Version = u"1.00";
    d.Serial = U(r.Serial);
    d.SerialPool = U(r.Pool);
    d.StatusCode = U(r.Status);
    d.StatusText = r.Status == "OK" ? u"OK" : r.Status == "READY" ? u"Ready" : u"Fail";
    d.Step = U(r.Step);
    d.Opcode = r.Opcode;
    if (r.Sense[0] != 0) {
        d.CommandOutcome = u"sense";
        d.SenseKey = r.Sense[0];
        d.Asc = r.Sense[1];
        d.Ascq = r.Sense[2];
    } else if (r.Opcode >= 0) {
        d.CommandOutcome = u"good";
    }
    d.DurationMs = 1200;
    return d;
}

// A schema of the test's own (the line's tables made there by a station's Open) and a page
// server over it.
class ServeFixture : public ::testing::Test {
  protected:
    // The server the test's schema lies on.
    virtual std::optional<std::u16string> Base() { return line::test::TestConnection(); }

    void SetUp() override {
        const auto connection = Base();
        if (!connection) GTEST_SKIP() << line::test::kNoServer;
        Scratch = std::make_unique<line::test::ScratchSchema>(*connection);
        line::DbError error;
        Writer = line::LineDatabase::Open(Scratch->Connection, error);
        ASSERT_TRUE(Writer) << error.Message;
    }

    void TearDown() override {
        if (Server) Server->Stop();
        Server.reset();
    }

    void Insert(const std::vector<Rec>& records) {
        for (const Rec& r : records) {
            line::DbError error;
            ASSERT_TRUE(Writer->InsertRecord(Make(r), error)) << error.Message;
        }
    }

    void Serve(ServeOptions options = {}) {
        if (options.Connection.empty()) options.Connection = Scratch->Connection;
        options.Port = 0;
        Server = std::make_unique<LineServer>(options);
        std::string error;
        ASSERT_TRUE(Server->Start(error)) << error;
        Client = std::make_unique<httplib::Client>("127.0.0.1", Server->Port());
        Client->set_read_timeout(30, 0);
    }

    // GET, with the answer's JSON when it is JSON.
    httplib::Result Get(const std::string& path, const httplib::Headers& headers = {}) {
        return Client->Get(path.c_str(), headers);
    }

    json GetJson(const std::string& path, int status = 200) {
        auto res = Get(path);
        EXPECT_TRUE(res) << path;
        if (!res) return {};
        EXPECT_EQ(res->status, status) << path << ": " << res->body;
        EXPECT_NE(res->get_header_value("Content-Type").find("application/json"),
                  std::string::npos);
        return json::parse(res->body, nullptr, false);
    }

    std::unique_ptr<line::test::ScratchSchema> Scratch;
    std::unique_ptr<line::LineDatabase> Writer;
    std::unique_ptr<LineServer> Server;
    std::unique_ptr<httplib::Client> Client;
};

}  // namespace kova::serve::test
