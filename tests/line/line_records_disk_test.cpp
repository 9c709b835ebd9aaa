// The table following the CSV when the disk fills and when the clock goes back: every record
// reaches the CSV and the table once, whole; a mark that a full disk could not write, or that
// is empty, does not send the day files again; a day file dated before the others is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <regex>

#include "line/record_stores.h"
#include "line_records_support.h"

namespace kova::line::test {
namespace {

// 2026-12-16 09:31:02.123 UTC
constexpr int64_t kDay = 1797413462123;

bool Whole(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9a-f]{32}"));
}

std::vector<DriveRecord> Records(const std::string& station, int count, int64_t timeMs) {
    std::vector<DriveRecord> records;
    for (int i = 0; i < count; ++i) {
        DriveRecord r;
        r.TimeUtcMs = timeMs + i;
        r.Station = U(station);
        r.Action = u"write";
        r.StatusCode = u"OK";
        r.Serial = U("KV" + std::to_string(i));
        r.SerialHex = u"4B5600000000000000000000000000" + std::u16string(u"00");
        r.RecordId = NewRecordId();
        records.push_back(std::move(r));
    }
    return records;
}

// A filesystem of 2 MB of the test's own (tmpfs; we run as root), which Fill makes full.
struct SmallDisk {
    Folder Where;
    bool Mounted = false;
    SmallDisk() { Mounted = ::mount("tmpfs", Where.Path.c_str(), "tmpfs", 0, "size=2m") == 0; }
    ~SmallDisk() {
        if (Mounted) ::umount2(Where.Path.c_str(), MNT_DETACH);
    }
    fs::path Filler() const { return Where.Path / "filler"; }
    // Writes until the disk says it is full.
    void Fill() const {
        const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "x", 1) > 0) {
        }
        ::close(fd);
    }
    void Free() const { fs::remove(Filler()); }
};

#define KOVA_REQUIRE_SMALL_DISK(disk) \
    SmallDisk disk;                   \
    if (!disk.Mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)"

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(RecordFaults, ADiskFilledAgainAndAgainLeavesEachRecordOnceWholeInTheCsvAndTheTable) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    const std::u16string& connection = schema.Connection;
    KOVA_REQUIRE_SMALL_DISK(disk);
    const fs::path ini = disk.Where.Path / "KOVA.ini";
    const std::string station = UniqueName("ST-FULL");
    DatabaseStore table(connection, ini);  // follows the CSV from its start
    CsvRecordFile csv(ini);
    std::set<std::string> submitted;
    for (int round = 0; round < 30; ++round) {
        const std::vector<DriveRecord> batch = Records(station, 60, kDay + round * 100);
        for (const DriveRecord& r : batch) submitted.insert(Utf16ToUtf8(r.RecordId));
        disk.Fill();
        std::string error;
        size_t stored = csv.Append(batch, error);
        EXPECT_LT(stored, batch.size());
        disk.Free();
        // The record writer tries again with what was not stored.
        stored += csv.Append(std::span(batch).subspan(stored), error);
        ASSERT_EQ(stored, batch.size()) << error;
    }
    // The full disk did cut lines (each closed by a bare LF).
    const std::string bytes = ReadFile(csv.DayFile(kDay));
    size_t cuts = 0;
    for (size_t i = 1; i < bytes.size(); ++i) cuts += bytes[i] == '\n' && bytes[i - 1] != '\r';
    EXPECT_GT(cuts, 0u);

    const std::multiset<std::string> inCsv = CsvIds(disk.Where.Path);
    EXPECT_EQ(inCsv, std::multiset<std::string>(submitted.begin(), submitted.end()));
    std::string error;
    ASSERT_TRUE(table.CatchUp([] { return false; }, error)) << error;
    RawDb raw(connection);
    const std::multiset<std::string> inTable = TableIds(raw, station);
    EXPECT_EQ(inTable, inCsv);
    for (const std::string& id : inTable) EXPECT_TRUE(Whole(id)) << id;
}

TEST(RecordFaults, AMarkTheFullDiskCouldNotWriteKeepsTheOldOne) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    const std::u16string& connection = schema.Connection;
    KOVA_REQUIRE_SMALL_DISK(disk);
    const fs::path ini = disk.Where.Path / "KOVA.ini";
    const fs::path mark = DatabaseStore::MarkFile(ini);
    const std::string station = UniqueName("ST-MARK");
    CsvRecordFile csv(ini);
    std::string error;
    {
        DatabaseStore table(connection, ini);
        ASSERT_EQ(csv.Append(Records(station, 300, kDay), error), 300u) << error;
        ASSERT_TRUE(table.CatchUp([] { return false; }, error)) << error;
        ASSERT_EQ(csv.Append(Records(station, 50, kDay + 1000), error), 50u) << error;
        const std::string before = ReadFile(mark);
        ASSERT_FALSE(before.empty());
        disk.Fill();
        ASSERT_TRUE(table.CatchUp([] { return false; }, error)) << error;
        EXPECT_EQ(ReadFile(mark), before);
        disk.Free();
    }
    // The next start sends again only what came after the old mark.
    DatabaseStore table(connection, ini);
    ASSERT_TRUE(table.CatchUp([] { return false; }, error)) << error;
    EXPECT_LE(table.Sent(), 50u);
    RawDb raw(connection);
    EXPECT_EQ(TableIds(raw, station), CsvIds(disk.Where.Path));
}

// A mark left empty or damaged (by an older version on a full disk, by hand): the table is
// asked what it lacks, and only that is sent.
TEST(RecordFaults, AnEmptyOrUnreadableMarkSendsOnlyWhatTheTableLacks) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    const std::u16string& connection = schema.Connection;
    struct Case {
        const char* Name;
        std::string Mark;
    } cases[] = {
        {"empty", ""},
        {"cut short", "kova-records-m"},
        {"not a mark", "\x01\x02 garbage\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Folder folder;
        const fs::path ini = folder.Path / "KOVA.ini";
        const std::string station = UniqueName("ST-LOST");
        const std::vector<DriveRecord> records = Records(station, 200, kDay);
        std::string error;
        ASSERT_EQ(CsvRecordFile(ini).Append(records, error), 200u) << error;
        DbError dbError;
        const auto db = LineDatabase::Open(connection, dbError);
        ASSERT_TRUE(db) << dbError.Message;
        for (size_t i = 0; i < 150; ++i) ASSERT_TRUE(db->InsertRecord(records[i], dbError));
        std::ofstream(DatabaseStore::MarkFile(ini), std::ios::binary) << c.Mark;
        // A start killed before its catch-up: the next one still asks the table.
        { DatabaseStore killed(connection, ini); }

        DatabaseStore table(connection, ini);
        ASSERT_TRUE(table.CatchUp([] { return false; }, error)) << error;
        EXPECT_EQ(table.Sent(), 50u);
        RawDb raw(connection);
        EXPECT_EQ(TableIds(raw, station), CsvIds(folder.Path));
        // Found again: the next start sends nothing.
        DatabaseStore again(connection, ini);
        ASSERT_TRUE(again.CatchUp([] { return false; }, error)) << error;
        EXPECT_EQ(again.Sent(), 0u);
    }
}

// A clock set back to an earlier day starts a day file that sorts before the others; a mark
// an older version wrote (its newest files only) still counts the files before them as done.
TEST(RecordFaults, EveryDayFileIsReadWhateverItsDate) {
    KOVA_REQUIRE_LINE_DB(base);
    ScratchSchema schema(base);
    const std::u16string& connection = schema.Connection;
    constexpr int64_t kOneDay = 24 * 3600 * 1000;
    struct Case {
        const char* Name;
        bool OlderMark;
    } cases[] = {{"a mark of this version", false}, {"a mark of the version before", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Folder folder;
        const fs::path ini = folder.Path / "KOVA.ini";
        const std::string station = UniqueName("ST-BACK");
        CsvRecordFile csv(ini);
        std::string error;
        ASSERT_EQ(csv.Append(Records(station, 5, kDay - 4 * kOneDay), error), 5u);
        ASSERT_EQ(csv.Append(Records(station, 5, kDay), error), 5u);
        { DatabaseStore first(connection, ini); }  // the table starts after these
        if (c.OlderMark) {
            std::ofstream(DatabaseStore::MarkFile(ini), std::ios::binary)
                << fs::file_size(csv.DayFile(kDay)) << ' ' << csv.DayFile(kDay).filename().string()
                << "\r\n";
        }
        { DatabaseStore next(connection, ini); }  // a start with that mark
        // In that run the clock goes back six days: before the oldest file.
        const std::vector<DriveRecord> back = Records(station, 7, kDay - 6 * kOneDay);
        ASSERT_EQ(csv.Append(back, error), 7u);

        DatabaseStore table(connection, ini);
        ASSERT_TRUE(table.CatchUp([] { return false; }, error)) << error;
        EXPECT_EQ(table.Sent(), 7u);
        RawDb raw(connection);
        std::multiset<std::string> expected;
        for (const DriveRecord& r : back) expected.insert(Utf16ToUtf8(r.RecordId));
        EXPECT_EQ(TableIds(raw, station), expected);
        DatabaseStore again(connection, ini);
        ASSERT_TRUE(again.CatchUp([] { return false; }, error)) << error;
        EXPECT_EQ(again.Sent(), 0u);
    }
}

// The station's clock a day behind its last record (set back between two starts): the
// operator is told once, in the dialog's language, and every record it dates before that one
// says so.
TEST(RecordFaults, AClockSetBackIsToldOnceAndTheRecordsSaySo) {
    Folder folder;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t tomorrow = now + 24 * 3600 * 1000;
    CsvRecordFile csv(folder.Path / "KOVA.ini");
    std::string error;
    ASSERT_EQ(csv.Append(Records("ST-CLOCK", 1, tomorrow), error), 1u) << error;

    const std::vector<std::u16string> messages =
        Session(folder.Path, "[System]\nWriteSN=1\nSerialType=0\nSerialNumber=FIX\n", 2, true);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(U(FormatUtcTime(tomorrow))), std::u16string::npos)
        << Utf16ToUtf8(messages[0]);
    const std::vector<DriveRecord> records = csv.ReadAll();
    ASSERT_EQ(records.size(), 5u);  // two attaches, two writes, the one of "tomorrow"
    for (const DriveRecord& r : records) {
        EXPECT_EQ(r.Detail, r.TimeUtcMs < tomorrow ? u"clock-back" : u"");
    }
}

}  // namespace
}  // namespace kova::line::test
