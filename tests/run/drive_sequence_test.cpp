// The run layer on one simulated drive: the outcome of a write sequence names the step that
// failed and the command with its sense data, and the row's status goes through the host.
#include "run/drive_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/utf.h"
#include "controller/config_block.h"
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
    std::optional<DriveStatus> Ahead;  // what SerialRefusedAhead says

    std::optional<DriveStatus> SerialRefusedAhead() override { return Ahead; }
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

// One drive on a line of its own, attached as the dialog attaches it: a controller that
// takes direct field writes, or one whose block lies in flash at page 640.
class AttachedDrive {
  public:
    explicit AttachedDrive(bool fieldWrites) : FieldWrites(fieldWrites) {
        sim::ConfigFields fields;
        fields.fieldWriteMode = fieldWrites ? 1 : 0;
        sim::LineBuilder builder;
        builder.HostController().Device({1, 1}, sim::MakeDrive("A", 1, u"E", fields));
        Line = std::make_unique<sim::SimLine>(builder.Build());
        Usb = std::make_unique<CEnumUSB>(*Line);
        Usb->Enumerate();
        UsbDeviceInfo device{};
        CEnumUSB::DeviceCursor cursor = Usb->GetFirstDevice();
        Usb->GetNextDevice(device, cursor);
        Item.DeviceKey = device.DeviceKey;
        Item.DriveLetters[0] = u'E';
        Disk = Usb->OpenDeviceByKey(device.DeviceKey);
        DriveOutcome attach;
        EXPECT_TRUE(ReadDriveBlock(*Line, Disk, AllGroups().Settings, {}, Item, attach));
    }
    // The block writes the writers send: 0xF2 on the first kind, 0xFB on the second.
    uint8_t WriteOpcode() const { return FieldWrites ? kOpWriteConfigField : kOpWritePages; }
    // The read-back: the configuration page, or the flash page at the block's address.
    uint8_t ReadOpcode() const { return FieldWrites ? kOpReadControllerInfo : kOpReadPages; }
    std::array<uint8_t, 16> ReadBackCdb() const {
        if (FieldWrites) return {0xA1, 0x01, 0x00, 0x02, 0x00};
        return {0xF9, 0x01, 0x00, 0x00, 0x02, 0x80, 0x00, 0x01, 0x01, 0, 0, 0, 0, 0x01};
    }
    DriveOutcome Write(const RunSettings& run, RecordingHost& host) {
        return WriteDrive(*Line, Disk, Item, run, host);
    }

    const bool FieldWrites;
    std::unique_ptr<sim::SimLine> Line;
    std::unique_ptr<CEnumUSB> Usb;
    DriveItemData Item;
    Handle Disk = kInvalidHandle;
};

// Settings whose every field equals the simulated drive's block as it comes: a write that
// changes nothing still reads back as written, until a case changes one field.
RunSettings AsTheDriveHolds() {
    RunSettings run = AllGroups();
    SettingsRecord& s = run.Settings;
    s.WriteVolume = 0;
    s.VID = u"1234";
    s.PID = u"5678";
    s.Manufacturer = u"KOVA";
    s.Product = u"Flash Disk";
    s.Ver = u"1.00";
    s.Idle = 1;
    s.Blink = 2;
    run.Verify = true;
    return run;
}
const std::u16string kDriveSerial = u"0000000000000001";

// A LED mode that is no item of its list (no selection pulls -1) says nothing a drive could
// be given: the drive is refused before any group is written, on both kinds of controller.
TEST(DriveSequence, LedModeOutsideItsListRefusesTheDriveBeforeAnyWrite) {
    const std::pair<int32_t, int32_t> modes[] = {{-1, 0}, {0, -1}, {2, 0}, {1, 4}};
    for (const bool fieldWrites : {false, true}) {
        for (const auto& [idle, blink] : modes) {
            SCOPED_TRACE(std::to_string(idle) + "/" + std::to_string(blink) +
                         (fieldWrites ? ", field writes" : ", flash"));
            AttachedDrive drive(fieldWrites);
            drive.Line->ClearTrace();
            RunSettings run = AllGroups();
            run.Settings.Idle = idle;
            run.Settings.Blink = blink;
            RecordingHost host;
            host.Serials = {u"SN00000000000001"};
            const DriveOutcome outcome = drive.Write(run, host);
            EXPECT_EQ(outcome.Status, DriveStatus::SettingInvalid);
            EXPECT_EQ(outcome.Step, DriveStep::Led);
            EXPECT_EQ(host.Shown, std::vector<DriveStatus>{DriveStatus::SettingInvalid});
            EXPECT_EQ(host.Serials.size(), 1u) << "no serial drawn";
            EXPECT_TRUE(drive.Line->Trace().empty()) << "the drive was sent a command";
            EXPECT_EQ(drive.Line->OpenHandleCount(), 0u);
        }
    }
}

// A serial group the desk already knows it will refuse (no scheme, Fixed on a line that does
// not allow it, the station's name held by another...) refuses the drive before any group is
// written: the information group goes first otherwise, and the drive would hold half a
// configuration under a failure. With Write SN off the same desk refuses nothing.
TEST(DriveSequence, ASerialRefusedAheadRefusesTheDriveBeforeAnyWrite) {
    const DriveStatus refusals[] = {DriveStatus::SchemeNotChosen, DriveStatus::FixedRefused,
                                    DriveStatus::StationNameTaken, DriveStatus::LineUnreadable};
    for (const bool fieldWrites : {false, true}) {
        for (const DriveStatus refusal : refusals) {
            SCOPED_TRACE(std::to_string(static_cast<int>(refusal)) +
                         (fieldWrites ? ", field writes" : ", flash"));
            AttachedDrive drive(fieldWrites);
            drive.Line->ClearTrace();
            RecordingHost host;
            host.Serials = {u"SN00000000000001"};
            host.Ahead = refusal;
            const DriveOutcome outcome = drive.Write(AllGroups(), host);
            EXPECT_EQ(outcome.Status, refusal);
            EXPECT_EQ(outcome.Step, DriveStep::SerialNumber);
            EXPECT_EQ(host.Shown, std::vector<DriveStatus>{refusal});
            EXPECT_EQ(host.Serials.size(), 1u) << "a serial was drawn";
            EXPECT_TRUE(drive.Line->Trace().empty()) << "the drive was sent a command";

            AttachedDrive again(fieldWrites);
            RunSettings noSerial = AllGroups();
            noSerial.Settings.WriteSN = 0;
            RecordingHost other;
            other.Ahead = refusal;
            EXPECT_EQ(again.Write(noSerial, other).Status, DriveStatus::Ok);
        }
    }
}

// The writer's last word: a text whose bytes (the simulated code page is UTF-8) do not fit
// the 16 of the field, or do not read back as the same text, is never sent; the text that
// is sent is kept as its bytes, which are what the drive then holds and what verify compares.
TEST(DriveSequence, ASerialTextTheDriveCannotHoldIsNeverSent) {
    struct Case {
        const char* name;
        std::u16string serial;
        const char* hex;  // nullptr: refused
    };
    const Case cases[] = {
        {"ASCII, 16 bytes", u"KV00000000000001", "4B563030303030303030303030303031"},
        {"Han, 16 bytes", u"序列0000000001",
         "E5BA8FE58897303030303030303030"
         "31"},
        {"a short text, zeros after it", u"KV1", "4B563100000000000000000000000000"},
        {"Han, 20 bytes", u"序列00000000000001", nullptr},
        {"a lone surrogate, not read back the same",
         u"\xD800"
         u"000000000000001",
         nullptr},
        {"a NUL inside",
         std::u16string(u"KV\0"
                        u"0000000000001",
                        16),
         nullptr},
    };
    for (const bool verify : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(verify ? "verify, " : "") + c.name);
            AttachedDrive drive(false);
            RunSettings run = AsTheDriveHolds();
            run.Settings.WriteInfo = run.Settings.WriteLed = 0;
            run.Verify = verify;
            RecordingHost host;
            host.Serials = {c.serial};
            const size_t before = drive.Line->Trace().size();
            const DriveOutcome outcome = drive.Write(run, host);
            const auto snapshot = drive.Line->Snapshot();
            const auto& block = snapshot.drives.at(0).config;
            std::string held;
            for (size_t i = 0; i < kSerialTextLength; ++i) {
                static const char digits[] = "0123456789ABCDEF";
                held += digits[block[kSerialTextOffset + i] >> 4];
                held += digits[block[kSerialTextOffset + i] & 15];
            }
            EXPECT_EQ(outcome.Serial, c.serial) << "drawn, hence spent either way";
            if (c.hex) {
                EXPECT_EQ(outcome.Status, DriveStatus::Ok);
                EXPECT_EQ(Utf16ToUtf8(outcome.SerialHex), c.hex);
                EXPECT_EQ(held, c.hex);
                continue;
            }
            EXPECT_EQ(outcome.Status, DriveStatus::SerialTextInvalid);
            EXPECT_EQ(outcome.Step, DriveStep::SerialNumber);
            EXPECT_TRUE(outcome.SerialHex.empty());
            EXPECT_EQ(drive.Line->Trace().size(), before) << "a command reached the drive";
            EXPECT_EQ(snapshot.drives.at(0).fields.serial, "0000000000000001");
        }
    }
}

TEST(VerifyAfterWrite, EachWrittenFieldThatReadsBackOtherwiseIsNamed) {
    struct Case {
        const char* name;
        bool info, sn, led;
        std::function<void(SettingsRecord&)> change;
        std::u16string serial;
        const char16_t* detail;  // nullptr: the block holds what was written
    };
    const auto none = [](SettingsRecord&) {};
    const Case cases[] = {
        {"info only: vid", true, false, false, [](SettingsRecord& s) { s.VID = u"ABCD"; },
         kDriveSerial, u"vid"},
        {"info only: pid", true, false, false, [](SettingsRecord& s) { s.PID = u"5679"; },
         kDriveSerial, u"pid"},
        {"info only: manufacturer", true, false, false,
         [](SettingsRecord& s) { s.Manufacturer = u"KOVB"; }, kDriveSerial, u"manufacturer"},
        {"info only: product, its last character", true, false, false,
         [](SettingsRecord& s) { s.Product = u"Flash Disk     X"; }, kDriveSerial, u"product"},
        {"info only: version", true, false, false, [](SettingsRecord& s) { s.Ver = u"1.01"; },
         kDriveSerial, u"version"},
        {"SN only", false, true, false, none, u"0000000000000002", u"serial-number"},
        {"SN only, a shorter number", false, true, false, none, u"000000000000000",
         u"serial-number"},
        {"LED only: idle mode", false, false, true, [](SettingsRecord& s) { s.Idle = 0; },
         kDriveSerial, u"led"},
        {"LED only: blink cycle", false, false, true, [](SettingsRecord& s) { s.Blink = 3; },
         kDriveSerial, u"led"},
        {"all: only the LED differs", true, true, true, [](SettingsRecord& s) { s.Blink = 0; },
         kDriveSerial, u"led"},
        {"all: only the serial differs", true, true, true, none, u"SN00000000000009",
         u"serial-number"},
        {"all: everything differs, the first in the block is named", true, true, true,
         [](SettingsRecord& s) {
             s.VID = u"ABCD";
             s.Product = u"Stick";
             s.Idle = 0;
         },
         u"SN00000000000009", u"vid"},
        {"all: nothing differs", true, true, true, none, kDriveSerial, nullptr},
    };
    for (const bool fieldWrites : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fieldWrites ? "field writes, " : "block rewrite, ") + c.name);
            AttachedDrive drive(fieldWrites);
            // Every block write ends GOOD and changes nothing.
            ASSERT_TRUE(
                drive.Line->AddFault("A", {drive.WriteOpcode(), 0, sim::FaultAction::Ignore, 0}));
            RunSettings run = AsTheDriveHolds();
            run.Settings.WriteInfo = c.info;
            run.Settings.WriteSN = c.sn;
            run.Settings.WriteLed = c.led;
            c.change(run.Settings);
            RecordingHost host;
            host.Serials = {c.serial};
            const DriveOutcome outcome = drive.Write(run, host);
            if (c.detail == nullptr) {
                EXPECT_EQ(outcome.Status, DriveStatus::Ok);
                EXPECT_FALSE(outcome.Failed());
                continue;
            }
            EXPECT_EQ(outcome.Status, DriveStatus::VerifyFailed);
            EXPECT_EQ(outcome.Step, DriveStep::Verify);
            EXPECT_EQ(outcome.Detail, c.detail);
            EXPECT_EQ(host.Shown, std::vector<DriveStatus>{DriveStatus::VerifyFailed});
            // The read-back itself went well.
            EXPECT_EQ(outcome.Command.Outcome, CommandResult::Kind::Good);
            EXPECT_EQ(outcome.Command.Opcode, drive.ReadOpcode());
            EXPECT_EQ(drive.Line->Trace().back().cdb, drive.ReadBackCdb());
        }
    }
}

TEST(VerifyAfterWrite, OutcomeOfTheReadBack) {
    enum class Fault { None, WritesIgnored, ReadSense, ReadCallFails };
    struct Case {
        const char* name;
        bool verify;
        Fault fault;
        DriveStatus status;
        DriveStep step;
        CommandResult::Kind kind;
        uint32_t sense;
    };
    using K = CommandResult::Kind;
    const Case cases[] = {
        {"healthy drive", true, Fault::None, DriveStatus::Ok, DriveStep::None, K::Good, 0},
        {"writes kept out, verify off: nobody notices", false, Fault::WritesIgnored,
         DriveStatus::Ok, DriveStep::None, K::Good, 0},
        {"writes kept out, verify on", true, Fault::WritesIgnored, DriveStatus::VerifyFailed,
         DriveStep::Verify, K::Good, 0},
        {"read-back ends with sense", true, Fault::ReadSense, DriveStatus::Fail, DriveStep::Verify,
         K::Sense, 0x031100},
        {"read-back call fails", true, Fault::ReadCallFails, DriveStatus::Fail, DriveStep::Verify,
         K::CallFailed, 0},
    };
    for (const bool fieldWrites : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fieldWrites ? "field writes, " : "block rewrite, ") + c.name);
            AttachedDrive drive(fieldWrites);
            // Added after the attach, so a fault on the read opcode hits only the read-back.
            switch (c.fault) {
                case Fault::None:
                    break;
                case Fault::WritesIgnored:
                    drive.Line->AddFault("A", {drive.WriteOpcode(), 0, sim::FaultAction::Ignore});
                    break;
                case Fault::ReadSense:
                    drive.Line->AddFault("A",
                                         {drive.ReadOpcode(), 0, sim::FaultAction::Sense, c.sense});
                    break;
                case Fault::ReadCallFails:
                    drive.Line->AddFault("A", {drive.ReadOpcode(), 0, sim::FaultAction::CallFails});
                    break;
            }
            RunSettings run = AllGroups();
            run.Verify = c.verify;
            RecordingHost host;
            host.Serials = {u"SN00000000000001"};
            const DriveOutcome outcome = drive.Write(run, host);
            EXPECT_EQ(outcome.Status, c.status);
            EXPECT_EQ(outcome.Step, c.step);
            EXPECT_EQ(host.Shown, std::vector<DriveStatus>{c.status});
            if (c.step == DriveStep::Verify) {
                EXPECT_EQ(outcome.Command.Outcome, c.kind);
                EXPECT_EQ(outcome.Command.Opcode, drive.ReadOpcode());
                EXPECT_EQ(outcome.Command.Sense, c.sense);
                EXPECT_EQ(outcome.Detail.empty(), c.status != DriveStatus::VerifyFailed);
            }
            EXPECT_EQ(drive.Line->OpenHandleCount(), 0u);
        }
    }
}

TEST(VerifyAfterWrite, AddsExactlyTheReadBackToTheTraceOfAHealthyDrive) {
    struct Case {
        const char* name;
        bool info, sn, led, volume;
        bool readBack;
    };
    const Case cases[] = {
        {"every group", true, true, true, true, true},
        {"info only", true, false, false, false, true},
        {"SN only", false, true, false, false, true},
        {"LED only", false, false, true, false, true},
        // Nothing of the block was written: nothing to read back.
        {"volume label only", false, false, false, true, false},
        {"no group", false, false, false, false, false},
    };
    for (const bool fieldWrites : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fieldWrites ? "field writes, " : "block rewrite, ") + c.name);
            std::vector<sim::CommandRecord> traces[2];
            for (const bool verify : {false, true}) {
                AttachedDrive drive(fieldWrites);
                const size_t attach = drive.Line->Trace().size();
                RunSettings run = AllGroups();
                run.Settings.WriteInfo = c.info;
                run.Settings.WriteSN = c.sn;
                run.Settings.WriteLed = c.led;
                run.Settings.WriteVolume = c.volume;
                run.Verify = verify;
                RecordingHost host;
                host.Serials = {u"SN00000000000001"};
                EXPECT_EQ(drive.Write(run, host).Status, DriveStatus::Ok);
                const auto trace = drive.Line->Trace();
                traces[verify].assign(trace.begin() + static_cast<std::ptrdiff_t>(attach),
                                      trace.end());
                if (verify && c.readBack && !traces[1].empty()) {
                    EXPECT_EQ(traces[1].back().cdb, drive.ReadBackCdb());
                    EXPECT_TRUE(traces[1].back().dataIn);
                    EXPECT_EQ(traces[1].back().dataLength, 512u);
                    traces[1].pop_back();
                }
            }
            EXPECT_EQ(traces[1].size(), traces[0].size());
            for (size_t i = 0; i < std::min(traces[0].size(), traces[1].size()); ++i) {
                EXPECT_EQ(traces[1][i].cdb, traces[0][i].cdb) << "command " << i;
            }
        }
    }
}

}  // namespace
}  // namespace kova
