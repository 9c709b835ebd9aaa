// End to end on the simulated line: attach, the flash search, Run and its failure texts,
// removal, Rescan, AutoRun and an invalid form.
#include <gtest/gtest.h>

#include "app/control_ids.h"
#include "controller/vendor_commands.h"
#include "core_fixture.h"
#include "settings/hex_number.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

struct LineFixture : ::testing::Test {
    ScratchDir Dir;
    std::unique_ptr<sim::SimLine> Line;
    std::unique_ptr<HeadlessApp> App;

    void Start(sim::LineSpec spec, const std::string& ini = {},
               Language language = Language::English) {
        Line = std::make_unique<sim::SimLine>(spec);
        Dir.WriteIni(ini);  // also replaces what an earlier case of a table left
        App = std::make_unique<HeadlessApp>(*Line, AppOptions(Dir, 5, language));
        Line->SetDeviceChangeListener(App->DeviceChangeSink());
        ASSERT_TRUE(App->WaitIdle());
    }
    void TearDown() override {
        if (App) App->Close();
        if (Line) {
            EXPECT_EQ(Line->OpenHandleCount(), 0u) << "a handle was left open";
        }
    }
    std::vector<std::u16string> Statuses() {
        std::vector<std::u16string> statuses;
        for (const auto& row : App->Rows()) statuses.push_back(row.Status);
        return statuses;
    }
    void Run() {
        App->PressRun();
        ASSERT_TRUE(App->WaitIdle());
    }
    void Settle() { ASSERT_TRUE(App->WaitIdle()); }
};

TEST_F(LineFixture, DrivePresentAtStartIsListedReady) {
    Start(Station().Device({1, 2}, sim::MakeDrive("A", 1, u"E")).Build());
    const auto rows = App->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Letter, u"E:\\");
    EXPECT_EQ(rows[0].Status, u"Ready");
    EXPECT_EQ(rows[0].Background, StatusBackground::Window);
    EXPECT_TRUE(rows[0].HasRecord);
    EXPECT_EQ(rows[0].BlockAddress, 640u);
}

TEST_F(LineFixture, OnlyFamilyControllersWithAVolumeAreListed) {
    sim::DeviceSpec lower = sim::MakeDrive("lower", 1, u"E");
    lower.controller.identity = sim::MakeIdentity("kx7705 rev b");
    sim::DeviceSpec other = sim::MakeDrive("other", 2, u"F");
    other.controller.identity = sim::MakeIdentity("KX7706");
    sim::DeviceSpec foreign = sim::MakeDrive("foreign", 3, u"G");
    foreign.controller.kind = sim::ControllerKind::Foreign;
    foreign.controller.identity = sim::MakeIdentity("XY1234");
    sim::DeviceSpec noVolume = sim::MakeDrive("novol", 4, u"H");
    noVolume.disks[0].volumes.clear();
    sim::DeviceSpec noLetter = sim::MakeDrive("noletter", 5, u"");
    Start(Station(1)
              .Device({1, 1, 1}, lower)
              .Device({1, 1, 2}, other)
              .Device({1, 1, 3}, foreign)
              .Device({1, 1, 4}, noVolume)
              .Device({1, 2}, sim::MakeKeyboard())
              .Device({1, 3}, noLetter)
              .Build());
    const auto rows = App->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Letter, u"E:\\");
    EXPECT_EQ(rows[1].Letter, u"");  // first volume without a letter
    EXPECT_TRUE(rows[1].HasRecord);
}

TEST_F(LineFixture, FlashSearchOutcomes) {
    struct Case {
        const char* Name;
        std::string Ini;
        uint16_t FieldWriteMode;
        sim::BlockPlacement Placement;
        bool ReadFails;
        bool ExpectRecord;
        uint32_t ExpectAddress;
        size_t ExpectReads;
    };
    const Case cases[] = {
        {"found at i=5", "", 0, sim::BlockPlacement::AtPage, false, true, 640, 6},
        {"step from file, low 16 bits", "BlkAddrPage=65664\n", 0, sim::BlockPlacement::AtPage,
         false, true, 640, 6},
        // The first match ends the search, and one at page 0 counts as none.
        {"only at page 0", "BlkPerChip=8\n", 0, sim::BlockPlacement::OnlyAtZero, false, false, 0,
         1},
        {"nowhere", "BlkPerChip=3\n", 0, sim::BlockPlacement::Nowhere, false, false, 0, 3},
        {"BlkPerChip 0", "BlkPerChip=0\n", 0, sim::BlockPlacement::AtPage, false, false, 0, 0},
        {"read fails", "", 0, sim::BlockPlacement::AtPage, true, false, 0, 1},
        {"direct field writes", "", 1, sim::BlockPlacement::Nowhere, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (App) App->Close();
        App.reset();
        sim::ConfigFields fields;
        fields.fieldWriteMode = c.FieldWriteMode;
        sim::DeviceSpec drive = sim::MakeDrive("A", 1, u"E", fields);
        drive.controller.placement = c.Placement;
        if (c.ReadFails) drive.controller.faults.push_back({kOpReadPages, 1});
        Start(Station().Device({1, 1}, drive).Build(), c.Ini);
        const auto rows = App->Rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Status, u"Ready");
        EXPECT_EQ(rows[0].HasRecord, c.ExpectRecord);
        EXPECT_EQ(rows[0].BlockAddress, c.ExpectAddress);
        EXPECT_EQ(CountOpcode(Line->Trace(), kOpReadPages), c.ExpectReads);
    }
}

TEST_F(LineFixture, RunWritesEveryGroupAndShowsOk) {
    Start(Station().Device({1, 1}, sim::MakeDrive("A", 1, u"EF")).Build(), kAllGroupsOn);
    Run();
    const auto rows = App->Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, u"OK");
    EXPECT_EQ(rows[0].Background, StatusBackground::LightGreen);
    const auto snap = Line->Snapshot();
    const sim::DriveSnapshot* drive = snap.Find("A");
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->fields.vid, 0xABCD);
    EXPECT_EQ(drive->fields.pid, 0x12EF);
    EXPECT_EQ(drive->fields.vendor, "ACME    ");
    EXPECT_EQ(drive->fields.product, "Stick           ");
    EXPECT_EQ(drive->fields.revision, "2.10");
    EXPECT_EQ(drive->fields.serial, "SN00000000000001");
    EXPECT_EQ(drive->fields.ledIdle, 1);
    EXPECT_EQ(drive->fields.ledCycle, 3);
    EXPECT_TRUE(drive->fields.checksumOk);
    ASSERT_EQ(drive->volumes.size(), 2u);
    EXPECT_EQ(drive->volumes[0].label, u"KOVA");
    EXPECT_EQ(drive->volumes[1].label, u"KOVA");
    // The form shows the advanced number, and the file has it already.
    EXPECT_EQ(App->ControlText(IDC_START_SN), u"0000000000000002");
    // Before the close, the file already skips the number written.
    EXPECT_GT(ParseHex64OrZero(U(Dir.IniValue("StartSN"))), 1u);
}

TEST_F(LineFixture, FileCreatedDuringARunStillListsItsKeysInOrder) {
    // No settings file at start; the first issued number makes one before the close does.
    Line = std::make_unique<sim::SimLine>(
        Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build());
    std::filesystem::remove(Dir.IniPath());
    App = std::make_unique<HeadlessApp>(*Line, AppOptions(Dir));
    Line->SetDeviceChangeListener(App->DeviceChangeSink());
    Settle();
    App->ClickCheck(IDC_WRITE_SN);
    Run();
    ASSERT_EQ(Statuses(), std::vector<std::u16string>{u"OK"});
    App->Close();

    std::vector<std::string> keys;
    std::istringstream in(Dir.ReadIni());
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos)
            keys.push_back(line.substr(0, eq));
    }
    const std::vector<std::string> expected{
        "WriteInfo", "VID",     "PID",         "Manufacturer", "Product",  "VerHi", "VerLow",
        "Ver",       "WriteSN", "SerialType",  "SerialNumber", "StartSN",  "EndSN", "WriteLed",
        "Idle",      "Blink",   "WriteVolume", "Volume",       "AutoEdit", "1"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(Dir.IniValue("StartSN"), "0000000000000001");
    // Then the record of what was issued, in a section of its own.
    EXPECT_EQ(Dir.IniValue("1"), "0000000000000000-0000000000000000");
}

TEST_F(LineFixture, EachFailingStepLeavesItsTextAndStopsTheSequence) {
    struct Case {
        const char* Name;
        std::string Ini;
        int FaultOpcode;  // -1: none
        bool LabelFails;
        std::u16string Status;
        bool SerialDrawn;
    };
    const std::string all = kAllGroupsOn;
    const Case cases[] = {
        {"information write", all, kOpPrepareBlock, false, u"Fail", false},
        {"serial used up", "WriteSN=1\nStartSN=0000000000000100\nEndSN=00000000000000FF\n", -1,
         false, u"Serial number has been used up!", false},
        {"LED write", "WriteLed=1\n", kOpWritePages, false, u"Fail", false},
        {"volume label", all, -1, true, u"Faild to set Volume!", true},
        {"all groups off", "", kOpWritePages, true, u"OK", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (App) App->Close();
        App.reset();
        sim::DeviceSpec drive = sim::MakeDrive("A", 1, u"E");
        if (c.FaultOpcode >= 0) drive.controller.faults.push_back({c.FaultOpcode, 1});
        drive.disks[0].volumes[0].labelFails = c.LabelFails;
        Start(Station().Device({1, 1}, drive).Build(), c.Ini);
        Line->ClearTrace();
        Run();
        EXPECT_EQ(Statuses(), std::vector<std::u16string>{c.Status});
        EXPECT_EQ(App->Rows()[0].Background,
                  c.Status == u"OK" ? StatusBackground::LightGreen : StatusBackground::Pink);
        // A serial number is drawn only by a sequence that reaches the serial step.
        const SettingsRecord s = App->Settings();
        if (c.Ini.find("WriteSN=1") != std::string::npos) {
            const bool usedUp = c.Status == u"Serial number has been used up!";
            const std::u16string before = usedUp ? u"0000000000000100" : u"0000000000000001";
            EXPECT_EQ(s.StartSN != before, c.SerialDrawn);
        }
    }
}

TEST_F(LineFixture, VolumeLabelGoesToTheFirstThreeRecordedLettersOnly) {
    struct Case {
        std::vector<std::u16string> Letters;  // one volume each; u"" has no letter
        std::vector<std::u16string> Labels;
    };
    const Case cases[] = {
        {{u"E", u"F", u"G", u"H"}, {u"LINE", u"LINE", u"LINE", u""}},
        {{u"", u"F"}, {u"", u"LINE"}},
        {{u""}, {u""}},
    };
    for (const Case& c : cases) {
        if (App) App->Close();
        App.reset();
        sim::DeviceSpec drive = sim::MakeDrive("A", 1, u"");
        drive.disks[0].volumes.clear();
        for (const auto& letters : c.Letters)
            drive.disks[0].volumes.emplace_back().letters = letters;
        Start(Station().Device({1, 1}, drive).Build(), "WriteVolume=1\nVolume=LINE\n");
        Run();
        EXPECT_EQ(Statuses(), std::vector<std::u16string>{u"OK"});
        std::vector<std::u16string> labels;
        const auto snapshot = Line->Snapshot();  // keep it alive while its volumes are read
        for (const auto& volume : snapshot.Find("A")->volumes) labels.push_back(volume.label);
        EXPECT_EQ(labels, c.Labels);
    }
}

TEST_F(LineFixture, RunGivesRowsConsecutiveNumbersAndSkipsRecordlessRows) {
    sim::DeviceSpec broken = sim::MakeDrive("B", 2, u"F");
    broken.controller.placement = sim::BlockPlacement::Nowhere;
    Start(Station()
              .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
              .Device({1, 2}, broken)
              .Device({1, 3}, sim::MakeDrive("C", 3, u"G"))
              .Build(),
          "WriteSN=1\nSerialType=1\nStartSN=00000000000000A0\nBlkPerChip=8\n");
    Run();
    EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"OK", u"Ready", u"OK"}));
    const auto snap = Line->Snapshot();
    EXPECT_EQ(snap.Find("A")->fields.serial, "00000000000000A0");
    EXPECT_EQ(snap.Find("C")->fields.serial, "00000000000000A1");
    EXPECT_EQ(App->Settings().StartSN, u"00000000000000A2");
}

TEST_F(LineFixture, UnpluggedDriveKeepsItsTextThroughRun) {
    Start(Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build(), "WriteLed=1\n");
    // Pulled out without the removal notification reaching the dialog.
    Line->SetDeviceChangeListener({});
    ASSERT_TRUE(Line->UnplugDrive("A"));
    Run();
    EXPECT_EQ(Statuses(), std::vector<std::u16string>{u"Ready"});
}

TEST_F(LineFixture, RemovalDropsOnlyTheGoneDriveAndRecordlessRows) {
    sim::DeviceSpec broken = sim::MakeDrive("X", 4, u"H");
    broken.controller.placement = sim::BlockPlacement::Nowhere;
    Start(Station()
              .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
              .Device({1, 2}, sim::MakeDrive("B", 2, u"F"))
              .Device({1, 3}, sim::MakeDrive("C", 3, u"G"))
              .Device({1, 4}, broken)
              .Build(),
          "BlkPerChip=8\n");
    Run();  // all groups off: OK on the three good drives
    ASSERT_EQ(Statuses(), (std::vector<std::u16string>{u"OK", u"OK", u"OK", u"Ready"}));
    ASSERT_TRUE(Line->UnplugDrive("B"));
    Settle();
    const auto rows = App->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Letter, u"E:\\");
    EXPECT_EQ(rows[1].Letter, u"G:\\");
    EXPECT_EQ(rows[0].Status, u"OK");
    EXPECT_EQ(rows[1].Status, u"OK");
}

// A drive swapped into the port of a listed row before any scan ran is another drive: its
// disk is not the row's. The row goes and the new drive is attached (and, with AutoRun,
// written), instead of showing the old drive's "OK" over a blank one. The same drive
// plugged back keeps its row.
TEST_F(LineFixture, ADriveSwappedIntoAListedPortIsAttachedAsItself) {
    struct Case {
        const char* Name;
        bool SameDrive;
        std::u16string Letter, Status;
    } cases[] = {
        {"another drive", false, u"F:\\", u"OK"},
        {"the same drive back", true, u"E:\\", u"OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (App) App->Close();
        App.reset();
        Start(Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build(),
              std::string(kAllGroupsOn) + "AutoEdit=1\n");
        ASSERT_EQ(Statuses(), std::vector<std::u16string>{u"OK"});
        // Pulled and pushed in before the scan delay ran out: both notifications come after.
        Line->SetDeviceChangeListener({});
        std::optional<sim::DeviceSpec> a = Line->UnplugDrive("A");
        ASSERT_TRUE(a);
        ASSERT_TRUE(Line->Plug({1, 1}, c.SameDrive ? *a : sim::MakeDrive("B", 2, u"F")));
        App->DeviceChange(kDbtDeviceRemoveComplete);
        App->DeviceChange(kDbtDeviceArrival);
        Settle();
        const auto rows = App->Rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Letter, c.Letter);
        EXPECT_EQ(rows[0].Status, c.Status);
        if (!c.SameDrive) {
            const auto snapshot = Line->Snapshot();
            EXPECT_EQ(snapshot.Find("B")->fields.serial, "SN00000000000002");
        }
        Line->SetDeviceChangeListener(App->DeviceChangeSink());
    }
}

TEST_F(LineFixture, RescanRebuildsTheListWithFreshTexts) {
    Start(Station()
              .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
              .Device({1, 2}, sim::MakeDrive("B", 2, u"F"))
              .Build());
    Run();
    ASSERT_EQ(Statuses(), (std::vector<std::u16string>{u"OK", u"OK"}));
    App->PressRescan();
    Settle();
    EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"Ready", u"Ready"}));
    // Rescan with nothing plugged in still scans.
    ASSERT_TRUE(Line->UnplugDrive("A"));
    ASSERT_TRUE(Line->UnplugDrive("B"));
    Settle();
    App->PressRescan();
    Settle();
    EXPECT_TRUE(App->Rows().empty());
}

TEST_F(LineFixture, AutoRunWritesADrivePluggedInAtOnce) {
    Start(Station().Build(), std::string(kAllGroupsOn) + "AutoEdit=1\n");
    ASSERT_TRUE(Line->Plug({1, 1}, sim::MakeDrive("A", 1, u"E")));
    Settle();
    EXPECT_EQ(Statuses(), std::vector<std::u16string>{u"OK"});
    EXPECT_EQ(Line->Snapshot().Find("A")->fields.serial, "SN00000000000001");
    EXPECT_EQ(App->ControlText(IDC_START_SN), u"0000000000000002");
    // A used-up range shows its text straight away on the next drive.
    App->TypeText(IDC_END_SN, u"1");
    ASSERT_TRUE(Line->Plug({1, 2}, sim::MakeDrive("B", 2, u"F")));
    Settle();
    EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"OK", u"Serial number has been used up!"}));
}

TEST_F(LineFixture, RescanDuringAttachOrAutoRunIsSafeAndLosesNoNumber) {
    // Rescan deletes the row while the worker still reads the block (no record yet), or
    // while its AutoRun is writing with the record.
    for (const bool duringRun : {false, true}) {
        SCOPED_TRACE(duringRun ? "during the run" : "during the attach");
        if (App) App->Close();
        App.reset();
        Start(Station().Build(), "WriteSN=1\nWriteLed=1\nAutoEdit=1\n");
        sim::DeviceSpec slow = sim::MakeDrive("A", 1, u"E");
        slow.controller.latency = 15ms;
        ASSERT_TRUE(Line->Plug({1, 1}, slow));
        auto reached = [&] {
            const auto rows = App->Rows();
            return !rows.empty() && (!duringRun || rows[0].HasRecord);
        };
        for (int i = 0; i < 5000 && !reached(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(reached());
        App->PressRescan();
        Settle();
        // The old row's status went nowhere; the rescan listed and wrote the drive anew.
        EXPECT_EQ(Statuses(), std::vector<std::u16string>{u"OK"});
        const std::string serial = Line->Snapshot().Find("A")->fields.serial;
        EXPECT_EQ(ParseHex64OrZero(U(serial)) + 1, ParseHex64OrZero(App->Settings().StartSN));
        EXPECT_GT(ParseHex64OrZero(U(Dir.IniValue("StartSN"))), ParseHex64OrZero(U(serial)));
    }
}

TEST_F(LineFixture, InvalidFormCancelsArrivalPassesAndRun) {
    Start(Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build(),
          "VID=ABCDE\nWriteInfo=1\n");
    EXPECT_TRUE(App->Rows().empty());
    EXPECT_TRUE(Line->Trace().empty());
    ASSERT_EQ(App->MessageBoxes().size(), 1u);
    EXPECT_EQ(App->MessageBoxes()[0], u"Enter no more than 4 characters.");
    Run();
    EXPECT_EQ(App->MessageBoxes().size(), 2u);
    EXPECT_TRUE(Line->Trace().empty());
    App->PressRescan();
    Settle();
    EXPECT_TRUE(App->Rows().empty());
    // Shortened, the next arrival scan lists the drive.
    App->TypeText(IDC_VID, u"ABCD");
    App->PressRescan();
    Settle();
    EXPECT_EQ(Statuses(), std::vector<std::u16string>{u"Ready"});
}

TEST_F(LineFixture, ChineseSetWritesChineseStatusTexts) {
    Start(Station()
              .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
              .Device({1, 2}, sim::MakeDrive("B", 2, u"F"))
              .Build(),
          "WriteSN=1\nStartSN=0000000000000001\nEndSN=0000000000000001\n", Language::Chinese);
    EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"就绪", u"就绪"}));
    Run();
    EXPECT_EQ(Statuses(), (std::vector<std::u16string>{u"成功", u"序列号已用完！"}));
    const auto rows = App->Rows();
    EXPECT_EQ(rows[0].Background, StatusBackground::LightGreen);
    EXPECT_EQ(rows[1].Background, StatusBackground::Pink);
}

}  // namespace
}  // namespace kova::test
