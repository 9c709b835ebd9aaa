// kova-line serve while its database server is frozen (its processes stopped): a request
// that needs the database answers 503 with a clear error within the answer limit, the page's
// files and other requests are still answered meanwhile, and once the server is back the
// page answers again without a restart.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "serve_test_support.h"

namespace kova::serve::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ServeFrozen : public ServeFixture {
  protected:
    std::optional<std::u16string> Base() override { return line::test::FreezableConnection(); }
};

TEST_F(ServeFrozen, AFrozenDatabaseIsAClear503WithinTheLimitWhileFilesAndOtherRequestsAnswer) {
    Insert({{"F", NowMs(), "OK"}});
    ServeOptions options;
    options.Wait = milliseconds(2000);
    options.CacheFor = milliseconds(0);
    Serve(options);
    ASSERT_EQ(GetJson("/api/v1/line")["stations"].size(), 1u);

    line::test::FrozenServer frozen;
    const auto start = Clock::now();
    // The first request waits for the database on a connection of the pool ...
    auto waiting = std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", Server->Port());
        client.set_read_timeout(30, 0);
        auto res = client.Get("/api/v1/line");
        return std::make_pair(res ? res->status : -1, res ? res->body : std::string());
    });
    std::this_thread::sleep_for(milliseconds(300));
    // ... while the page's files and pages answer at once.
    for (const char* path : {"/static/common.js", "/static/style.css", "/", "/records"}) {
        SCOPED_TRACE(path);
        const auto asked = Clock::now();
        auto res = Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_LT(Clock::now() - asked, milliseconds(1000));
    }
    const auto [status, body] = waiting.get();
    const auto took = Clock::now() - start;
    EXPECT_EQ(status, 503);
    const json error = json::parse(body, nullptr, false);
    EXPECT_NE(error.value("error", "").find("answer"), std::string::npos) << body;
    EXPECT_LT(took, milliseconds(2000 + 2500));

    // Other requests needing the database say so at once: the page does not wait on a
    // silent server again within the answer limit.
    struct Case {
        const char* Path;
    } cases[] = {{"/api/v1/records?limit=5"}, {"/api/v1/hourly"}, {"/api/v1/trace?serial=X"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        const auto asked = Clock::now();
        const json j = GetJson(c.Path, 503);
        EXPECT_NE(j.value("error", "").find("answer"), std::string::npos) << j.dump();
        EXPECT_LT(Clock::now() - asked, milliseconds(1000));
    }
    frozen.Resume();

    // Back: the page answers again by itself.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int last = 0;
    while (Clock::now() < deadline) {
        auto res = Get("/api/v1/line");
        last = res ? res->status : -1;
        if (last == 200) break;
        std::this_thread::sleep_for(milliseconds(250));
    }
    EXPECT_EQ(last, 200);
}

}  // namespace
}  // namespace kova::serve::test
