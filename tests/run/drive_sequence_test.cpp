// The run layer on one simulated drive: the outcome of a write sequence names the step that
// failed and the command with its sense data, and the row's status goes through the host.
#include "run/drive_sequence.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "controller/vendor_commands.h"
#include "platform/sim/sim_line.h"
#include "usb/enum_usb.h"

namespace kova {
namespace {

struct RecordingHost : RunHost {
    std::vector<std::u16string> Serials;  // handed out in turn; empty = refused
    DriveStatus Refusal = DriveStatus::SerialUsedUp;
    std::vector<DriveStatus> Shown;
    int Drawn = 0;

    SerialDraw DrawSerialNumber() override {
        if (Serials.empty()) return SerialDraw{{}, Refusal, {}};
        SerialDraw draw{Serials.front(), Refusal, {}};
        Serials.erase(Serials.begin());
        return draw;
    }
    void SerialNumberDrawn() override { ++Drawn; }
    void ShowStatus(const DriveItemData&, DriveStatus status) override { Shown.push_back(status); }
};

RunSettings AllGroups() {
    RunSettings run;
    SettingsRecord& s = run.Settings;
    s.WriteInfo = s.WriteSN = s.WriteLed = s.WriteVolume = 1;
    s.VID = u"ABCD";
    s.PID = u"1234";
    s.Manufacturer = u"ACME";
    s.Product = u"Stick";
    s.Ver = u"1.00";
    s.Volume = u"KOVA";
    s.BlkPerChip = 4096;
    s.BlkAddrPage = 128;
    return run;
}

TEST(DriveSequence, OutcomeNamesTheFailingStepAndCommand) {
    struct Case {
        const char* name;
        std::vector<sim::CommandFault> faults;
        bool labelFails = false;
        std::vector<std::u16string> serials{u"SN00000000000001"};
        DriveStatus refusal = DriveStatus::SerialUsedUp;
        DriveStatus status;
        DriveStep step;
        uint8_t opcode;
        CommandResult::Kind kind;
        uint32_t sense;
    };
    using K = CommandResult::Kind;
    const Case cases[] = {
        {"every step passes",
         {},
         false,
         {u"SN00000000000001"},
         DriveStatus::SerialUsedUp,
         DriveStatus::Ok,
         DriveStep::None,
         0,
         K::NotSent,
         0},
        {"information rewrite refused at prepare",
         {{kOpPrepareBlock, 1, sim::FaultAction::Sense, 0x030C02}},
         false,
         {u"SN00000000000001"},
         DriveStatus::SerialUsedUp,
         DriveStatus::Fail,
         DriveStep::Information,
         kOpPrepareBlock,
         K::Sense,
         0x030C02},
        {"serial rewrite call fails",
         {{kOpWritePages, 2, sim::FaultAction::CallFails}},
         false,
         {u"SN00000000000001"},
         DriveStatus::SerialUsedUp,
         DriveStatus::Fail,
         DriveStep::SerialNumber,
         kOpWritePages,
         K::CallFailed,
         0},
        {"serial used up",
         {},
         false,
         {},
         DriveStatus::SerialUsedUp,
         DriveStatus::SerialUsedUp,
         DriveStep::SerialNumber,
         0,
         K::NotSent,
         0},
        {"serial not saved",
         {},
         false,
         {},
         DriveStatus::SerialNotSaved,
         DriveStatus::SerialNotSaved,
         DriveStep::SerialNumber,
         0,
         K::NotSent,
         0},
        {"led rewrite with sense",
         {{kOpWritePages, 3, sim::FaultAction::Sense, 0x052400}},
         false,
         {u"SN00000000000001"},
         DriveStatus::SerialUsedUp,
         DriveStatus::Fail,
         DriveStep::Led,
         kOpWritePages,
         K::Sense,
         0x052400},
        {"volume label refused",
         {},
         true,
         {u"SN00000000000001"},
         DriveStatus::SerialUsedUp,
         DriveStatus::VolumeFailed,
         DriveStep::VolumeLabel,
         0,
         K::NotSent,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceSpec drive = sim::MakeDrive("A", 1, u"E");
        drive.disks[0].volumes[0].labelFails = c.labelFails;
        sim::LineBuilder builder;
        builder.HostController().Device({1, 1}, drive);
        sim::SimLine line(builder.Build());
        CEnumUSB usb(line);
        usb.Enumerate();
        UsbDeviceInfo device{};
        CEnumUSB::DeviceCursor cursor = usb.GetFirstDevice();
        ASSERT_TRUE(cursor);
        usb.GetNextDevice(device, cursor);

        const RunSettings run = AllGroups();
        Handle handle = usb.OpenDeviceByKey(device.DeviceKey);
        ASSERT_NE(handle, kInvalidHandle);
        ASSERT_TRUE(IsFamilyController(line, handle));
        DriveItemData item;
        item.DeviceKey = device.DeviceKey;
        item.DriveLetters[0] = u'E';
        DriveOutcome attach;
        ASSERT_TRUE(ReadDriveBlock(line, handle, run.Settings, {}, item, attach));
        EXPECT_FALSE(attach.Failed());
        for (const auto& fault : c.faults) ASSERT_TRUE(line.AddFault("A", fault));

        RecordingHost host;
        host.Serials = c.serials;
        host.Refusal = c.refusal;
        const DriveOutcome outcome = WriteDrive(line, handle, item, run, host);
        EXPECT_EQ(outcome.Status, c.status);
        EXPECT_EQ(outcome.Step, c.step);
        EXPECT_EQ(host.Shown, std::vector<DriveStatus>{c.status}) << "one status per sequence";
        if (c.step != DriveStep::None) {
            EXPECT_EQ(outcome.Command.Outcome, c.kind);
            EXPECT_EQ(outcome.Command.Opcode, c.opcode);
            EXPECT_EQ(outcome.Command.Sense, c.sense);
        }
        EXPECT_EQ(line.OpenHandleCount(), 0u) << "the sequence closes its handle";
    }
}

TEST(DriveSequence, AttachOutcomeNamesTheStepAndCommandThatFailed) {
    struct Case {
        const char* name;
        std::optional<sim::CommandFault> fault;
        bool foreign;
        DriveStep step;
        uint8_t opcode;
        CommandResult::Kind kind;
    };
    using K = CommandResult::Kind;
    const Case cases[] = {
        {"identity read fails",
         sim::CommandFault{kOpReadControllerInfo, 1, sim::FaultAction::CallFails}, false,
         DriveStep::Identify, kOpReadControllerInfo, K::CallFailed},
        // The page reads fine but names another family: no command failed.
        {"foreign controller", std::nullopt, true, DriveStep::Identify, kOpReadControllerInfo,
         K::Good},
        {"block read fails",
         sim::CommandFault{kOpReadControllerInfo, 2, sim::FaultAction::CallFails}, false,
         DriveStep::ReadBlock, kOpReadControllerInfo, K::CallFailed},
        {"page read with sense",
         sim::CommandFault{kOpReadPages, 2, sim::FaultAction::Sense, 0x031100}, false,
         DriveStep::FlashSearch, kOpReadPages, K::Sense},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::DeviceSpec drive = sim::MakeDrive("A", 1, u"E");
        if (c.foreign) {
            drive.controller.kind = sim::ControllerKind::Foreign;
            drive.controller.identity = sim::MakeIdentity("XY1234");
        }
        sim::LineBuilder builder;
        builder.HostController().Device({1, 1}, drive);
        sim::SimLine line(builder.Build());
        if (c.fault) {
            ASSERT_TRUE(line.AddFault("A", *c.fault));
        }
        CEnumUSB usb(line);
        usb.Enumerate();
        UsbDeviceInfo device{};
        CEnumUSB::DeviceCursor cursor = usb.GetFirstDevice();
        usb.GetNextDevice(device, cursor);
        const Handle handle = usb.OpenDeviceByKey(device.DeviceKey);
        DriveItemData item;
        DriveOutcome outcome;
        const bool identified = IsFamilyController(line, handle, &outcome) != 0;
        EXPECT_EQ(identified, c.step != DriveStep::Identify);
        if (identified) {
            EXPECT_FALSE(ReadDriveBlock(line, handle, AllGroups().Settings, {}, item, outcome));
        }
        EXPECT_EQ(outcome.Step, c.step);
        EXPECT_EQ(outcome.Status, DriveStatus::Fail);
        EXPECT_EQ(outcome.Command.Opcode, c.opcode);
        EXPECT_EQ(outcome.Command.Outcome, c.kind);
        line.CloseHandle(handle);
    }
}

}  // namespace
}  // namespace kova
