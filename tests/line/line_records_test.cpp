// A station's records and the line database, against the real server: every record reaches
// the table once, also when the station was closed or killed while the server was away; the
// close counts only records no store holds.
#include <gtest/gtest.h>

#include "line_records_support.h"

namespace kova::line::test {
namespace {

TEST(StationRecords, RecordsOfAStationClosedWhileTheServerWasAwayReachTheTableOnce) {
    KOVA_REQUIRE_LINE_DB(connection);
    // The database exists at version 3 before the station starts.
    DbError error;
    ASSERT_TRUE(LineDatabase::Open(connection, error)) << error.Message;
    Folder folder;
    const std::string station = UniqueName("ST-AWAY");
    RawDb raw(connection);

    // Away: the CSV holds every record, so the close has nothing to report.
    EXPECT_TRUE(Session(folder.Path, Ini(Unreachable(connection), station), 4, true).empty());
    EXPECT_EQ(CsvIds(folder.Path).size(), 8u);  // four attaches, four writes
    EXPECT_TRUE(TableIds(raw, station).empty());

    // Back: the next start brings the table level with the CSV, its own records included.
    Session(folder.Path, Ini(connection, station), 4, false,
            [&] { EXPECT_TRUE(TableCatchesUp(raw, folder.Path, station)); });
    // And another start adds only its own records: nothing twice.
    Session(folder.Path, Ini(connection, station), 4, false,
            [&] { EXPECT_TRUE(TableCatchesUp(raw, folder.Path, station)); });
    const auto csv = CsvIds(folder.Path);
    EXPECT_EQ(csv.size(), 16u);
    EXPECT_EQ(std::set<std::string>(csv.begin(), csv.end()).size(), 16u);
    EXPECT_EQ(TableIds(raw, station), csv);
}

TEST(StationRecords, TheCloseCountsOnlyRecordsNoStoreHolds) {
    KOVA_REQUIRE_LINE_DB(connection);
    struct Case {
        const char* Name;
        bool CsvFails;
        std::vector<std::u16string> Expect;
    } cases[] = {
        {"the CSV holds them, the database is down", false, {}},
        {"the CSV fails and the database is down", true, {u"6 drive records could not be saved."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Folder folder;
        if (c.CsvFails) {
            // Today's file cannot be opened: a folder stands in its place.
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            fs::create_directories(CsvRecordFile(folder.Path / "KOVA.ini").DayFile(now));
        }
        EXPECT_EQ(
            Session(folder.Path, Ini(Unreachable(connection), UniqueName("ST-CLOSE")), 3, true),
            c.Expect);
    }
}

}  // namespace
}  // namespace kova::line::test
