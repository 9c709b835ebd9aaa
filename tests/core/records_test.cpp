// The record of every drive, as the station leaves it: one line per attach and per write
// sequence in the daily CSV, naming what was written and, for a failure, the step, the
// command and its sense; the same records on a parallel station; and a record that cannot
// be stored is shown on the row and counted at the close.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/control_ids.h"
#include "controller/vendor_commands.h"
#include "core_fixture.h"
#include "line/record_csv.h"
#include "run/drive_record_builder.h"

namespace kova::test {
namespace {

using Fields = std::map<std::string, std::string>;

// The records of every CSV file of the folder, as header-named fields. The files are ours:
// no field holds a line break here, so lines split plainly.
std::vector<Fields> ReadRecords(const std::filesystem::path& folder) {
    // Files of several days are joined in the order the directory iterator gives them, which is
    // unspecified, so callers pick records by field or sort them. A folder without a CSV gives an
    // empty list.
    std::vector<Fields> records;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".csv") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The mark must be cut off before the split, or it would stick to the first header name
        // and that column could not be found by its name.
        EXPECT_EQ(text.rfind(std::string(line::kUtf8Bom), 0), 0u) << "no byte-order mark";
        text.erase(0, line::kUtf8Bom.size());
        std::vector<std::vector<std::string>> rows;
        std::istringstream lines(text);
        std::string lineText;
        while (std::getline(lines, lineText)) {
            // The file is read in binary mode and getline cuts only at the line feed, so a
            // carriage return before it would otherwise end up in the last cell.
            if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
            // Starting with one empty cell and adding one per comma keeps empty fields: "a,,b"
            // gives "a", "" and "b", and a trailing comma gives a last empty cell. Quotes have no
            // meaning here, so a comma within a value would shift the columns after it.
            std::vector<std::string> cells(1);
            for (const char c : lineText) {
                if (c == ',') {
                    cells.emplace_back();
                } else {
                    cells.back() += c;
                }
            }
            rows.push_back(cells);
        }
        // Row 0 is the header. A row of another length fails the test, but the loop below stops at
        // the shorter of the two, so the cells that do match can still be shown in later failures.
        for (size_t r = 1; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r].size(), rows[0].size());
            Fields fields;
            for (size_t i = 0; i < rows[0].size() && i < rows[r].size(); ++i) {
                fields[rows[0][i]] = rows[r][i];
            }
            records.push_back(fields);
        }
    }
    return records;
}

// Keeps the order of the records and returns copies. A key that is not in the CSV header makes
// at() throw, so a renamed column fails the test instead of matching nothing.
std::vector<Fields> Where(const std::vector<Fields>& records, const std::string& key,
                          const std::string& value) {
    std::vector<Fields> out;
    for (const Fields& f : records) {
        if (f.at(key) == value) out.push_back(f);
    }
    return out;
}

// The app works on the line by reference. App is declared after Line so that it is destroyed
// first, and a test that calls Start again must close and reset App beforehand, because Start
// replaces Line at once.
struct RecordsFixture : ::testing::Test {
    ScratchDir Dir;
    std::unique_ptr<sim::SimLine> Line;
    std::unique_ptr<HeadlessApp> App;

    // The INI must be on disk and the options filled in before the app is built, and the listener
    // needs the finished app for its sink. A failed ASSERT in here leaves only Start; the test
    // that called it carries on.
    void Start(sim::LineSpec spec, const std::string& ini, bool parallel = false,
               Language language = Language::English, std::function<void()> beforeFlush = {}) {
        Line = std::make_unique<sim::SimLine>(spec);
        std::ofstream(Dir.IniPath()) << ini;
        HeadlessApp::Options options = AppOptions(Dir, 5, language);
        options.ParallelStation = parallel;
        options.BeforeRecordFlush = std::move(beforeFlush);
        App = std::make_unique<HeadlessApp>(*Line, options);
        Line->SetDeviceChangeListener(App->DeviceChangeSink());
        ASSERT_TRUE(App->WaitIdle());
    }
    // Runs more than once in most tests, from the body and again from TearDown, and also before
    // the first Start, when there is no app yet.
    void Close() {
        if (App) App->Close();
    }
    void TearDown() override {
        Close();
        if (Line) {
            // Handles are counted only after the close, when the station should have given back
            // each one. In tests that loop over modes or cases, this sees the line of the last
            // pass only.
            EXPECT_EQ(Line->OpenHandleCount(), 0u);
        }
    }
};

// Three drives: one writes, one fails its first page write with a sense, one is pulled out
// (without a notification) before Run.
sim::LineSpec WrittenFailedPulled() {
    sim::DeviceSpec failing = sim::MakeDrive("B", 2, u"F");
    // The sense value packs three bytes: 0x030C00 is key 03, ASC 0C and ASCQ 00, which the failed
    // record must show in its separate columns. The 1 picks the first page write, so the drive
    // fails before it gets a serial number.
    failing.controller.faults.push_back({kOpWritePages, 1, sim::FaultAction::Sense, 0x030C00});
    return Station(1)
        .Device({1, 1, 1}, sim::MakeDrive("A", 1, u"E"))
        .Device({1, 1, 2}, failing)
        .Device({1, 2}, sim::MakeDrive("C", 3, u"G"))
        .Build();
}

const std::string kLineIni = std::string("[System]\n") + kAllGroupsOn + "[Line]\nStation=LINE-7\n";

TEST_F(RecordsFixture, EveryAttachAndWriteLeavesOneRecordInBothModes) {
    std::vector<std::vector<Fields>> byMode;
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "one at a time");
        // The old app goes first, while its line still exists. Then the folder is emptied, since
        // records left from the first mode would be counted again in the second.
        Close();
        App.reset();
        for (const auto& entry : std::filesystem::directory_iterator(Dir.IniPath().parent_path())) {
            std::filesystem::remove(entry.path());
        }
        Start(WrittenFailedPulled(), kLineIni, parallel);
        // Without a listener the station is not told of the unplugging. It still lists drive C and
        // finds it gone only when Run tries to open it, hence the GONE code with the step "open"
        // below.
        Line->SetDeviceChangeListener(nullptr);
        ASSERT_TRUE(Line->UnplugDrive("C"));
        App->PressRun();
        ASSERT_TRUE(App->WaitIdle());
        Close();

        std::vector<Fields> records = ReadRecords(Dir.IniPath().parent_path());
        const auto attaches = Where(records, "action", "attach");
        ASSERT_EQ(attaches.size(), 3u);
        for (const Fields& f : attaches) {
            EXPECT_EQ(f.at("status"), "Ready");
            EXPECT_EQ(f.at("status_code"), "READY");
            EXPECT_EQ(f.at("serial"), "");
        }
        const auto writes = Where(records, "action", "write");
        ASSERT_EQ(writes.size(), 3u);

        // Each drive has one write record, found by its letter; at(0) throws if there is none.
        const Fields ok = Where(writes, "letter", "E:\\").at(0);
        EXPECT_EQ(ok.at("station"), "LINE-7");
        EXPECT_EQ(ok.at("port"), "1-1.1");
        EXPECT_EQ(ok.at("device_key"), "1");
        EXPECT_EQ(ok.at("status"), "OK");
        EXPECT_EQ(ok.at("status_code"), "OK");
        EXPECT_EQ(ok.at("vid"), "ABCD");
        EXPECT_EQ(ok.at("product"), "Stick");
        EXPECT_EQ(ok.at("version"), "2.10");
        EXPECT_EQ(ok.at("serial"), "SN00000000000001");
        EXPECT_EQ(ok.at("led"), "idle=ON blink=1.000s");
        EXPECT_EQ(ok.at("volume"), "KOVA");
        EXPECT_EQ(ok.at("step"), "");
        EXPECT_EQ(ok.at("opcode"), "");
        EXPECT_EQ(ok.at("time_utc").size(), 23u);

        const Fields failed = Where(writes, "letter", "F:\\").at(0);
        EXPECT_EQ(failed.at("status"), "Fail");
        EXPECT_EQ(failed.at("status_code"), "FAIL");
        EXPECT_EQ(failed.at("step"), "information");
        EXPECT_EQ(failed.at("command"), "sense");
        EXPECT_EQ(failed.at("opcode"), "FB");
        EXPECT_EQ(failed.at("sense_key"), "03");
        EXPECT_EQ(failed.at("asc"), "0C");
        EXPECT_EQ(failed.at("ascq"), "00");
        EXPECT_EQ(failed.at("serial"), "");  // it stopped before its serial number

        const Fields gone = Where(writes, "letter", "G:\\").at(0);
        EXPECT_EQ(gone.at("status_code"), "GONE");
        EXPECT_EQ(gone.at("step"), "open");
        EXPECT_EQ(gone.at("port"), "1-2");

        // What may differ between the modes: when, how long, and the identity, which is
        // every record's own.
        std::set<std::string> ids;
        for (Fields& f : records) {
            EXPECT_EQ(f.at("record_id").size(), 32u);
            ids.insert(f.at("record_id"));
            f.erase("time_utc");
            f.erase("duration_ms");
            f.erase("record_id");
        }
        // The set drops duplicates, so equal sizes mean that the six records, three attaches and
        // three writes, have six different identities.
        EXPECT_EQ(ids.size(), records.size());
        // Drives side by side may finish in another order than one at a time. Sorting by content
        // leaves only real differences for the comparison after the loop.
        std::sort(records.begin(), records.end());
        byMode.push_back(records);
    }
    EXPECT_EQ(byMode[0], byMode[1]);
}

// A drive that takes its block writes and keeps its old block: with [Station] Verify=1 the
// row and the record say so; without it the drive passes as it always did.
TEST_F(RecordsFixture, ADriveKeepingItsOldBlockFailsItsVerifyInBothLanguages) {
    struct Case {
        const char* name;
        bool verify;
        Language language;
        const char16_t* status;
        const char* code;
        const char* step;
    };
    const Case cases[] = {
        {"verify off: the fault is invisible", false, Language::English, u"OK", "OK", ""},
        {"verify on", true, Language::English, u"Verify failed!", "VERIFY_FAILED", "verify"},
        {"verify on, Chinese", true, Language::Chinese, u"校验失败！", "VERIFY_FAILED", "verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Close();
        App.reset();
        for (const auto& entry : std::filesystem::directory_iterator(Dir.IniPath().parent_path())) {
            std::filesystem::remove(entry.path());
        }
        sim::DeviceSpec keeping = sim::MakeDrive("A", 1, u"E");
        // Count 0 applies the fault to every page write, not to a single one, so no write can slip
        // through and change the block.
        keeping.controller.faults.push_back({kOpWritePages, 0, sim::FaultAction::Ignore});
        Start(Station().Device({1, 1}, keeping).Build(),
              std::string("[System]\n") + kAllGroupsOn +
                  "[Station]\nVerify=" + (c.verify ? "1" : "0") + "\n",
              false, c.language);
        App->PressRun();
        ASSERT_TRUE(App->WaitIdle());
        const HeadlessRow row = App->Rows().at(0);
        EXPECT_EQ(row.Status, c.status);
        EXPECT_EQ(row.Background, c.verify ? StatusBackground::Pink : StatusBackground::LightGreen);
        Close();
        // The block still has its old serial number, with zeros where a written one starts with
        // "SN". This holds in all three cases, also where the row says OK.
        EXPECT_EQ(Line->Snapshot().Find("A")->fields.serial, "0000000000000001");

        const auto writes = Where(ReadRecords(Dir.IniPath().parent_path()), "action", "write");
        ASSERT_EQ(writes.size(), 1u);
        // The status text follows the language of the window, while the code and the step stay the
        // same in both languages.
        EXPECT_EQ(writes[0].at("status"), N(c.status));
        EXPECT_EQ(writes[0].at("status_code"), c.code);
        EXPECT_EQ(writes[0].at("step"), c.step);
        EXPECT_EQ(writes[0].at("serial"), "SN00000000000001");  // drawn, hence spent
        if (c.verify) {
            // The read-back worked; what it read was wrong.
            EXPECT_EQ(writes[0].at("command"), "good");
            EXPECT_EQ(writes[0].at("opcode"), "F9");
        }
    }
}

// The texts a record carries are the rows' texts: each status has its own string.
TEST(RecordTexts, EveryStatusHasTheRowsString) {
    const std::pair<DriveStatus, int> cases[] = {
        {DriveStatus::Ready, IDS_STATUS_READY},
        {DriveStatus::Ok, IDS_STATUS_OK},
        {DriveStatus::Fail, IDS_STATUS_FAIL},
        {DriveStatus::SerialUsedUp, IDS_STATUS_SN_USED_UP},
        {DriveStatus::VolumeFailed, IDS_STATUS_VOLUME_FAILED},
        {DriveStatus::SerialNotSaved, IDS_STATUS_SN_NOT_SAVED},
        {DriveStatus::LineUnreachable, IDS_STATUS_LINE_UNREACHABLE},
        {DriveStatus::PoolMissing, IDS_STATUS_POOL_MISSING},
        {DriveStatus::VerifyFailed, IDS_STATUS_VERIFY_FAILED},
        {DriveStatus::LineRefused, IDS_STATUS_LINE_PASSWORD},
        {DriveStatus::SchemeNotChosen, IDS_STATUS_NO_SCHEME},
        {DriveStatus::SettingInvalid, IDS_STATUS_SETTING_INVALID},
        {DriveStatus::LineUnreadable, IDS_STATUS_LINE_UNREADABLE},
        {DriveStatus::SerialTextInvalid, IDS_STATUS_SN_TEXT_INVALID},
        {DriveStatus::FixedRefused, IDS_STATUS_FIXED_REFUSED},
        {DriveStatus::StationNameTaken, IDS_STATUS_STATION_TAKEN},
        {DriveStatus::StationNameInvalid, IDS_STATUS_STATION_INVALID},
        {DriveStatus::PoolNameInvalid, IDS_STATUS_POOL_INVALID},
        {DriveStatus::DatabaseTooLong, IDS_STATUS_DATABASE_TOO_LONG},
    };
    ASSERT_EQ(std::size(cases), std::size(kDriveStatuses));
    for (const auto& [status, id] : cases) EXPECT_EQ(StatusStringId(status), id);
}

// Holds the CSV store's flushes while closed: a disk that takes its time.
struct FlushGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Closed = false;
    int Held = 0;  // flushes waiting at the gate
    std::function<void()> Hook() {
        return [this] {
            // Held is raised and lowered under the lock, and an open gate never releases it in
            // between. Another thread can therefore see Held above zero only if a flush really had
            // to wait.
            std::unique_lock lock(Lock);
            ++Held;
            // One condition variable serves both the flushes and WaitHeld, so every change wakes
            // all waiters and each checks its own condition again.
            Changed.notify_all();
            Changed.wait(lock, [&] { return !Closed; });
            --Held;
        };
    }
    void Set(bool closed) {
        std::lock_guard lock(Lock);
        Closed = closed;
        Changed.notify_all();
    }
    // Has no time limit, so call it only when the gate is closed and a flush is sure to come.
    void WaitHeld() {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return Held > 0; });
    }
};

TEST_F(RecordsFixture, ARowShowsItsResultOnlyOnceItsRecordIsInTheCsv) {
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "one at a time");
        Close();
        App.reset();
        for (const auto& entry : std::filesystem::directory_iterator(Dir.IniPath().parent_path())) {
            std::filesystem::remove(entry.path());
        }
        FlushGate gate;
        Start(Station()
                  .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
                  .Device({1, 2}, sim::MakeDrive("B", 2, u"F"))
                  .Build(),
              kLineIni, parallel, Language::English, gate.Hook());
        // The attach records must be through before the gate closes, or the flush caught below
        // could be one of theirs and not that of a write.
        App->Dialog().WaitRecordsTried();  // the attaches' records are out
        gate.Set(true);
        // Run is pressed on a second thread so that this one stays free to look at the rows and
        // open the gate. Until the join only EXPECT checks are used: an ASSERT would return with
        // the thread still joinable, and its destructor would end the process.
        std::thread run([&] { App->PressRun(); });
        gate.WaitHeld();
        // Drive A is written and its record is on its way to the disk: its row still shows
        // what it showed, and so does every other.
        auto shown = [&] {
            std::vector<std::u16string> statuses;
            // The rows are read on the dialog's thread. The lambda fills a local vector by
            // reference, which relies on SendToDialog returning only after it has run.
            App->Window().SendToDialog([&]() -> intptr_t {
                for (const auto& row : App->Window().ListRows()) statuses.push_back(row.Status);
                return 0;
            });
            return statuses;
        };
        EXPECT_FALSE(Line->Snapshot().drives.at(0).fields.serial.empty());
        EXPECT_EQ(shown(), std::vector<std::u16string>(2, u"Ready"));
        EXPECT_TRUE(Where(ReadRecords(Dir.IniPath().parent_path()), "action", "write").empty());

        // The gate has to open before the join, since the pressing thread may be waiting for the
        // held flush.
        gate.Set(false);
        run.join();
        ASSERT_TRUE(App->WaitIdle());
        EXPECT_EQ(shown(), std::vector<std::u16string>(2, u"OK"));
        EXPECT_EQ(Where(ReadRecords(Dir.IniPath().parent_path()), "action", "write").size(), 2u);
    }
}

TEST_F(RecordsFixture, ARecordThatCannotBeStoredIsShownOnTheRowAndAtTheClose) {
    // Today's file cannot be opened: a folder stands in its place.
    line::CsvRecordFile files(Dir.IniPath());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A folder with the day file's name makes every attempt to open that file for writing fail, on
    // any platform and with any user rights.
    std::filesystem::create_directories(files.DayFile(now));
    Start(Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build(),
          std::string("[System]\n") + kAllGroupsOn);
    // The writer marks the row through the dialog thread, a moment after the attach.
    std::u16string status;
    // Polls for about ten seconds at most, 2000 times 5 ms, and stops as soon as the text appears.
    for (int i = 0; i < 2000 && status != u"Record cannot be saved!"; ++i) {
        status = App->Rows().at(0).Status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(status, u"Record cannot be saved!");

    App->PressRun();
    ASSERT_TRUE(App->WaitIdle());
    Close();
    const auto messages = App->MessageBoxes();
    ASSERT_FALSE(messages.empty());
    // Two records were lost: the one of the attach and the one of the write. The count comes in
    // the last message box, after the close.
    EXPECT_EQ(messages.back(), u"2 drive records could not be saved.");
}

TEST_F(RecordsFixture, StationNameAndTheCsvSwitch) {
    struct Case {
        const char* Name;
        std::string LineSection;
        bool ExpectCsv;
    } cases[] = {
        {"the computer's name by default", "", true},
        {"records off", "[Line]\nCsvRecords=0\n", false},
    };
    // Neither case names a station. Only the attach leaves a record, as Run is never pressed: one
    // record by default, none with CsvRecords=0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Close();
        App.reset();
        for (const auto& entry : std::filesystem::directory_iterator(Dir.IniPath().parent_path())) {
            std::filesystem::remove(entry.path());
        }
        Start(Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build(),
              "[System]\n" + c.LineSection);
        Close();
        const auto records = ReadRecords(Dir.IniPath().parent_path());
        EXPECT_EQ(records.size(), c.ExpectCsv ? 1u : 0u);
        if (!records.empty()) {
            EXPECT_EQ(records[0].at("station"), N(Line->ComputerName()));
            // Checked on its own, because two empty names would also pass the comparison above.
            EXPECT_FALSE(records[0].at("station").empty());
        }
    }
}

}  // namespace
}  // namespace kova::test
