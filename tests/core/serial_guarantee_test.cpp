// Counting serial numbers on the whole dialog: the settings file on disk, at any moment,
// restarts the count past every number issued; a stalled settings folder never freezes the
// form; a file that cannot be written issues no counting number.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "app/control_ids.h"
#include "app/strings.h"
#include "controller/vendor_commands.h"
#include "core_fixture.h"
#include "settings/hex_number.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

sim::LineSpec ThreeDrives() {
    return Station()
        .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
        .Device({1, 2}, sim::MakeDrive("B", 2, u"F"))
        .Device({1, 3}, sim::MakeDrive("C", 3, u"G"))
        .Build();
}

struct TestStation {
    std::unique_ptr<sim::SimLine> Line;
    std::unique_ptr<HeadlessApp> App;

    TestStation(const ScratchDir& dir, sim::LineSpec spec, HeadlessApp::Options options = {}) {
        Line = std::make_unique<sim::SimLine>(spec);
        HeadlessApp::Options o = AppOptions(dir, 2, options.Lang);
        o.BeforeSerialWrite = options.BeforeSerialWrite;
        App = std::make_unique<HeadlessApp>(*Line, o);
        Line->SetDeviceChangeListener(App->DeviceChangeSink());
        EXPECT_TRUE(App->WaitIdle());
    }
    ~TestStation() {
        App->Close();
        EXPECT_EQ(Line->OpenHandleCount(), 0u);
    }
    void Run() {
        App->PressRun();
        EXPECT_TRUE(App->WaitIdle());
    }
    std::vector<std::u16string> Statuses() {
        std::vector<std::u16string> statuses;
        for (const auto& row : App->Rows()) statuses.push_back(row.Status);
        return statuses;
    }
    std::vector<std::string> Serials() {
        std::vector<std::string> serials;
        for (const auto& drive : Line->Snapshot().drives) serials.push_back(drive.fields.serial);
        return serials;
    }
};

// Holds the reservation's writes back until opened: a settings folder on a stalled share.
struct StalledFolder {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = true;
    int Arrivals = 0;

    std::function<void()> Hook() {
        return [this] {
            std::unique_lock lock(Lock);
            ++Arrivals;
            Changed.notify_all();
            Changed.wait(lock, [this] { return Open; });
        };
    }
    void Stall() {
        std::lock_guard lock(Lock);
        Open = false;
    }
    void Release() {
        {
            std::lock_guard lock(Lock);
            Open = true;
        }
        Changed.notify_all();
    }
    bool WaitForWriteAfter(int arrivals) {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 20s, [&] { return Arrivals > arrivals; });
    }
    int ArrivalCount() {
        std::lock_guard lock(Lock);
        return Arrivals;
    }
};

TEST(SerialGuarantee, TheFileOnDiskRestartsPastEveryNumberAfterTheOperatorChangesTheCount) {
    // The file counts down from 0100; in the session the operator chooses Ascending and
    // a Last of FFFF and writes three drives. A kill now leaves the file as it is on disk:
    // a restart from it must not hand out 0100 .. 0102 again.
    ScratchDir first, second;
    first.WriteIni("WriteSN=1\nSerialType=2\nStartSN=0100\nEndSN=0\n");
    std::set<std::string> issued;
    std::string fileAtKill;
    {
        TestStation station(first, ThreeDrives());
        station.App->Choose(IDC_SERIAL_TYPE, 1);
        station.App->TypeText(IDC_END_SN, u"FFFF");
        station.Run();
        ASSERT_EQ(station.Statuses(), std::vector<std::u16string>(3, u"OK"));
        for (const std::string& serial : station.Serials()) issued.insert(serial);
        EXPECT_EQ(issued, (std::set<std::string>{"0000000000000100", "0000000000000101",
                                                 "0000000000000102"}));
        // The restart works on a copy of the file as a kill now would leave it.
        fileAtKill = first.ReadIni();
        std::filesystem::copy_file(first.IniPath(), second.IniPath());
        EXPECT_EQ(first.IniValue("SerialType"), "1");
        EXPECT_EQ(first.IniValue("EndSN"), "000000000000FFFF");
        EXPECT_GT(ParseHex64OrZero(U(first.IniValue("StartSN"))), 0x102u);
    }
    ASSERT_EQ(second.ReadIni(), fileAtKill);
    TestStation restarted(second, ThreeDrives());
    restarted.Run();
    ASSERT_EQ(restarted.Statuses(), std::vector<std::u16string>(3, u"OK"));
    for (const std::string& serial : restarted.Serials()) {
        EXPECT_TRUE(issued.insert(serial).second) << serial << " issued twice";
    }
}

TEST(SerialGuarantee, AStalledSettingsFolderNeverFreezesTheForm) {
    ScratchDir dir;
    dir.WriteIni("WriteSN=1\nSerialType=1\nStartSN=0000000000000010\nAutoEdit=1\n");
    StalledFolder folder;
    HeadlessApp::Options options;
    options.BeforeSerialWrite = folder.Hook();
    TestStation station(dir, Station().Build(), options);

    // AutoRun: the worker draws the first number of the session, which needs a write.
    folder.Stall();
    const int before = folder.ArrivalCount();
    ASSERT_TRUE(station.Line->Plug({1, 1}, sim::MakeDrive("A", 1, u"E")));
    ASSERT_TRUE(folder.WaitForWriteAfter(before));

    // The operator works the form meanwhile: every exchange returns while the write is
    // still held (each runs off the test thread, so a freeze fails instead of hanging).
    auto longest = 0ms;
    const std::function<void()> actions[] = {
        [&] { station.App->ClickCheck(IDC_WRITE_LED); },
        [&] { station.App->TypeText(IDC_VOLUME, u"LINE4"); },
        [&] { station.App->Choose(IDC_LED_BLINK, 2); },
        [&] {
            station.App->OnDialogThread([](CKOVADlg& dlg, HeadlessWindow&) {
                dlg.UpdateData(1);
                dlg.UpdateData(0);
            });
        },
    };
    // The write stays held for two seconds while the operator keeps working the form.
    const auto stallEnds = std::chrono::steady_clock::now() + 2s;
    int exchanges = 0;
    while (std::chrono::steady_clock::now() < stallEnds && !HasFailure()) {
        for (const auto& action : actions) {
            const auto start = std::chrono::steady_clock::now();
            auto done = std::async(std::launch::async, action);
            const bool returned = done.wait_for(10s) == std::future_status::ready;
            EXPECT_TRUE(returned) << "the form froze while the settings folder stalled";
            if (!returned) folder.Release();
            done.get();
            ++exchanges;
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start));
        }
    }
    ::testing::Test::RecordProperty("form_actions_during_stall", exchanges);
    ::testing::Test::RecordProperty("longest_form_action_ms", static_cast<int>(longest.count()));
    // Nothing was issued while the file did not skip the number.
    EXPECT_EQ(station.Statuses(), std::vector<std::u16string>{u"Ready"});
    EXPECT_EQ(CountOpcode(station.Line->Trace(), kOpWriteConfigField), 0u) << "a field was written";
    folder.Release();
    ASSERT_TRUE(station.App->WaitIdle());
    EXPECT_EQ(station.Statuses(), std::vector<std::u16string>{u"OK"});
    EXPECT_EQ(station.Serials(), std::vector<std::string>{"0000000000000010"});
    EXPECT_GT(ParseHex64OrZero(U(dir.IniValue("StartSN"))), 0x10u);

    // Run draws on the dialog thread: with the write held it waits serving the window, and
    // ends once the folder answers.
    folder.Stall();
    station.App->TypeText(IDC_SERIAL_PREFIX, u"NEW");  // a new count: a write is needed
    const int beforeRun = folder.ArrivalCount();
    auto run = std::async(std::launch::async, [&] { station.App->PressRun(); });
    ASSERT_TRUE(folder.WaitForWriteAfter(beforeRun));
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
    folder.Release();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(station.App->WaitIdle());
    EXPECT_EQ(station.Statuses(), std::vector<std::u16string>{u"OK"});
    EXPECT_EQ(station.Serials(), std::vector<std::string>{"NEW0000000000011"});
    EXPECT_EQ(dir.IniValue("SerialNumber"), "NEW");
}

TEST(SerialGuarantee, AnUnwritableSettingsFileIssuesNoCountingNumber) {
    struct Case {
        Language Lang;
        std::u16string_view Status;
    };
    const Case cases[] = {{Language::English, u"Serial number cannot be saved!"},
                          {Language::Chinese, u"序列号无法保存！"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Lang == Language::English ? "English" : "Chinese");
        ScratchDir dir;
        dir.WriteIni("WriteSN=1\nSerialType=1\nStartSN=0000000000000001\n");
        namespace fs = std::filesystem;
        fs::permissions(dir.IniPath(), fs::perms::owner_write | fs::perms::group_write,
                        fs::perm_options::remove);
        HeadlessApp::Options options;
        options.Lang = c.Lang;
        TestStation station(dir, ThreeDrives(), options);
        const auto serialsBefore = station.Serials();
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, std::u16string(c.Status)));
        EXPECT_EQ(station.Serials(), serialsBefore);
        EXPECT_EQ(station.App->Settings().StartSN, u"0000000000000001");  // nothing stepped

        // A scheme that does not count needs no reservation.
        station.App->Choose(IDC_SERIAL_TYPE, 0);
        station.Run();
        const std::u16string ok(StringTableText(c.Lang, IDS_STATUS_OK));
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, ok));

        // Writable again (the share is back): counting resumes by itself.
        fs::permissions(dir.IniPath(), fs::perms::owner_write, fs::perm_options::add);
        station.App->Choose(IDC_SERIAL_TYPE, 1);
        station.Run();
        EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, ok));
        EXPECT_EQ(
            station.Serials(),
            (std::vector<std::string>{"0000000000000001", "0000000000000002", "0000000000000003"}));
    }
}

}  // namespace
}  // namespace kova::test
