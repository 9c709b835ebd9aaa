// A drive's record as the run layer builds it from the sequence's outcome: the port path
// text, the language-independent codes, what the enabled groups wrote, and for a failure the
// step, the command and its sense split into key, ASC and ASCQ.
#include "run/drive_record_builder.h"

#include <gtest/gtest.h>

#include <set>

#include "controller/vendor_commands.h"

namespace kova {
namespace {

TEST(DriveRecordText, PortPaths) {
    struct Case {
        const char* name;
        uint8_t path[10];
        const char16_t* text;
    };
    const Case cases[] = {
        {"nothing", {0xFF}, u""},
        {"a root port", {1, 2, 0xFF}, u"1-2"},
        {"behind one hub", {1, 2, 4, 0xFF}, u"1-2.4"},
        {"numbers of several digits", {12, 254, 100, 0xFF}, u"12-254.100"},
        {"the terminator ends the path", {1, 2, 0xFF, 7, 7, 7, 7, 7, 7, 7}, u"1-2"},
        {"all ten places used", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, u"1-2.3.4.5.6.7.8.9.10"},
        {"a controller alone", {3, 0xFF}, u"3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatPortPath(c.path), c.text);
    }
}

TEST(DriveRecordText, StatusCodes) {
    struct Case {
        DriveStatus status;
        DriveStep step;
        const char16_t* code;
    };
    const Case cases[] = {
        {DriveStatus::Ready, DriveStep::None, u"READY"},
        {DriveStatus::Ok, DriveStep::None, u"OK"},
        // An attach whose block cannot be read keeps its row "Ready"; its record fails.
        {DriveStatus::Ok, DriveStep::ReadBlock, u"FAIL"},
        {DriveStatus::Fail, DriveStep::Information, u"FAIL"},
        {DriveStatus::SerialUsedUp, DriveStep::SerialNumber, u"SN_USED_UP"},
        {DriveStatus::VolumeFailed, DriveStep::VolumeLabel, u"VOLUME_FAILED"},
        {DriveStatus::SerialNotSaved, DriveStep::SerialNumber, u"SN_NOT_SAVED"},
        {DriveStatus::LineUnreachable, DriveStep::SerialNumber, u"SN_NO_LINE"},
        {DriveStatus::PoolMissing, DriveStep::SerialNumber, u"SN_NO_POOL"},
        {DriveStatus::VerifyFailed, DriveStep::Verify, u"VERIFY_FAILED"},
        {DriveStatus::LineRefused, DriveStep::SerialNumber, u"SN_LINE_REFUSED"},
        {DriveStatus::SchemeNotChosen, DriveStep::SerialNumber, u"SN_NO_SCHEME"},
        {DriveStatus::SettingInvalid, DriveStep::Led, u"SETTING_INVALID"},
        {DriveStatus::LineUnreadable, DriveStep::SerialNumber, u"SN_LINE_UNREADABLE"},
        {DriveStatus::SerialTextInvalid, DriveStep::SerialNumber, u"SN_TEXT_INVALID"},
        {DriveStatus::FixedRefused, DriveStep::SerialNumber, u"SN_FIXED_REFUSED"},
        {DriveStatus::StationNameTaken, DriveStep::SerialNumber, u"STATION_NAME_TAKEN"},
        {DriveStatus::StationNameInvalid, DriveStep::SerialNumber, u"STATION_NAME_INVALID"},
        {DriveStatus::PoolNameInvalid, DriveStep::SerialNumber, u"SN_POOL_NAME_INVALID"},
        {DriveStatus::DatabaseTooLong, DriveStep::SerialNumber, u"SN_DATABASE_TOO_LONG"},
        // A drive that could not be opened is gone, whatever status it carries.
        {DriveStatus::Fail, DriveStep::Open, u"GONE"},
        {DriveStatus::Ok, DriveStep::Open, u"GONE"},
    };
    std::set<DriveStatus> covered;
    for (const Case& c : cases) {
        DriveOutcome outcome;
        outcome.Status = c.status;
        outcome.Step = c.step;
        SCOPED_TRACE(std::string(c.code, c.code + std::char_traits<char16_t>::length(c.code)));
        EXPECT_EQ(StatusCode(outcome), c.code);
        covered.insert(c.status);
    }
    // A status added later needs its own code (and a case here).
    EXPECT_EQ(covered, std::set<DriveStatus>(std::begin(kDriveStatuses), std::end(kDriveStatuses)));
}

TEST(DriveRecordText, StepNames) {
    const std::pair<DriveStep, const char16_t*> cases[] = {
        {DriveStep::None, u""},
        {DriveStep::Open, u"open"},
        {DriveStep::Identify, u"identify"},
        {DriveStep::ReadBlock, u"read-block"},
        {DriveStep::FlashSearch, u"flash-search"},
        {DriveStep::Information, u"information"},
        {DriveStep::SerialNumber, u"serial-number"},
        {DriveStep::Led, u"led"},
        {DriveStep::VolumeLabel, u"volume-label"},
        {DriveStep::Verify, u"verify"},
    };
    for (const auto& [step, name] : cases) EXPECT_EQ(StepName(step), name);
}

TEST(DriveRecordFields, WhatTheFailureSays) {
    struct Case {
        const char* name;
        DriveStep step;
        CommandResult command;
        const char16_t* outcome;
        int32_t opcode, key, asc, ascq;
    };
    using K = CommandResult::Kind;
    const Case cases[] = {
        {"sense: key, ASC and ASCQ each in its own field",
         DriveStep::Information,
         {K::Sense, kOpWritePages, 0x052401},
         u"sense",
         0xFB,
         0x05,
         0x24,
         0x01},
        {"the call itself failed: no sense shown",
         DriveStep::Identify,
         {K::CallFailed, kOpReadControllerInfo, 0x052401},
         u"call-failed",
         0xA1,
         0,
         0,
         0},
        {"a command that worked and said the wrong thing",
         DriveStep::Verify,
         {K::Good, kOpReadPages, 0},
         u"good",
         0xF9,
         0,
         0,
         0},
        {"refused before it went out",
         DriveStep::Led,
         {K::NotSent, kOpWritePages, 0},
         u"not-sent",
         0xFB,
         0,
         0,
         0},
        {"a step without a command of its own",
         DriveStep::VolumeLabel,
         {K::NotSent, 0, 0},
         u"",
         -1,
         0,
         0,
         0},
        {"no failure: a command's sense is not the record's",
         DriveStep::None,
         {K::Sense, kOpWritePages, 0x052401},
         u"",
         -1,
         0,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveOutcome outcome;
        outcome.Status = c.step == DriveStep::None ? DriveStatus::Ok : DriveStatus::Fail;
        outcome.Step = c.step;
        outcome.Command = c.command;
        line::DriveRecord record;
        FillFailure(outcome, record);
        EXPECT_EQ(record.Step, StepName(c.step));
        EXPECT_EQ(record.CommandOutcome, c.outcome);
        EXPECT_EQ(record.Opcode, c.opcode);
        EXPECT_EQ(record.SenseKey, c.key);
        EXPECT_EQ(record.Asc, c.asc);
        EXPECT_EQ(record.Ascq, c.ascq);
    }
}

TEST(DriveRecordFields, AFailedVerifyNamesItsStepCodeAndField) {
    DriveOutcome outcome;
    outcome.Status = DriveStatus::VerifyFailed;
    outcome.Step = DriveStep::Verify;
    outcome.Detail = u"serial-number";
    outcome.Command = CommandResult{CommandResult::Kind::Good, kOpReadPages, 0};
    line::DriveRecord record;
    FillFailure(outcome, record);
    EXPECT_EQ(StatusCode(outcome), u"VERIFY_FAILED");
    EXPECT_EQ(record.Step, u"verify");
    EXPECT_EQ(record.Detail, u"serial-number");
    EXPECT_EQ(record.CommandOutcome, u"good");
    EXPECT_EQ(record.Opcode, kOpReadPages);
}

TEST(DriveRecordFields, WhatTheGroupsWrote) {
    struct Case {
        const char* name;
        bool info, led, volume, split;
        int32_t idle, blink;
        const char16_t *vid, *version, *led_text, *volume_text;
    };
    const Case cases[] = {
        {"every group, one version edit", true, true, true, false, 1, 2, u"ABCD", u"2.10",
         u"idle=ON blink=0.500s", u"KOVA"},
        {"two version edits", true, false, false, true, 0, 0, u"ABCD", u"3.45", u"", u""},
        {"LED off, the fastest blink", false, true, false, false, 0, 0, u"", u"",
         u"idle=OFF blink=0.125s", u""},
        // Refused before the drive was touched: nothing is stated as written.
        {"LED values outside the lists", false, true, false, false, 5, 4, u"", u"", u"", u""},
        {"a negative blink", false, true, false, false, 1, -1, u"", u"", u"", u""},
        {"no group", false, false, false, false, 1, 1, u"", u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunSettings run;
        SettingsRecord& s = run.Settings;
        s.WriteInfo = c.info;
        s.WriteLed = c.led;
        s.WriteVolume = c.volume;
        s.VID = u"ABCD";
        s.PID = u"1234";
        s.Manufacturer = u"Maker";
        s.Product = u"Stick";
        s.Ver = u"2.10";
        s.VerHi = u"3";
        s.VerLow = u"45";
        s.Idle = c.idle;
        s.Blink = c.blink;
        s.Volume = u"KOVA";
        run.SplitVersion = c.split;
        DriveOutcome outcome;
        outcome.Serial = u"KV0001";
        outcome.SerialPool = u"order-4711";
        line::DriveRecord record;
        FillWritten(run, outcome, record);
        EXPECT_EQ(record.Vid, c.vid);
        EXPECT_EQ(record.Pid, c.info ? u"1234" : u"");
        EXPECT_EQ(record.Manufacturer, c.info ? u"Maker" : u"");
        EXPECT_EQ(record.Product, c.info ? u"Stick" : u"");
        EXPECT_EQ(record.Version, c.version);
        EXPECT_EQ(record.Led, c.led_text);
        EXPECT_EQ(record.Volume, c.volume_text);
        // A serial drawn is spent whether or not its group is on the form.
        EXPECT_EQ(record.Serial, u"KV0001");
        EXPECT_EQ(record.SerialPool, u"order-4711");
    }
}

// The station's side of every record, and the row text as the operator saw it: handed in,
// in the language in use.
TEST(DriveRecordBuild, TheRowTextAndTheDrivesPlace) {
    RecordOrigin origin{u"LINE-A-03", u"1.0.2.5", {}};
    origin.StatusTexts = {{DriveStatus::Ready, u"就绪"},
                          {DriveStatus::Ok, u"OK"},
                          {DriveStatus::Fail, u"失败"},
                          {DriveStatus::VerifyFailed, u"校验失败！"}};
    DriveItemData item;
    item.DeviceKey = 7;
    item.PortPath = u"1-2.4";
    item.DriveLetters = {u'E', u'F', 0};
    RunSettings run;
    run.Settings.WriteInfo = 1;
    run.Settings.VID = u"ABCD";

    struct Case {
        const char* name;
        RecordAction action;
        DriveStatus status;
        DriveStep step;
        const char16_t *text, *code, *action_text, *vid;
    };
    const Case cases[] = {
        {"attach", RecordAction::Attach, DriveStatus::Ready, DriveStep::None, u"就绪", u"READY",
         u"attach", u""},
        {"an attach that could not read its block still shows Ready", RecordAction::Attach,
         DriveStatus::Ok, DriveStep::ReadBlock, u"就绪", u"FAIL", u"attach", u""},
        {"a write", RecordAction::Write, DriveStatus::Ok, DriveStep::None, u"OK", u"OK", u"write",
         u"ABCD"},
        {"a failed verify", RecordAction::Write, DriveStatus::VerifyFailed, DriveStep::Verify,
         u"校验失败！", u"VERIFY_FAILED", u"write", u"ABCD"},
        {"a drive gone before its write leaves its row as it was", RecordAction::Write,
         DriveStatus::Fail, DriveStep::Open, u"", u"GONE", u"write", u"ABCD"},
        {"a status without a loaded text", RecordAction::Write, DriveStatus::PoolMissing,
         DriveStep::SerialNumber, u"", u"SN_NO_POOL", u"write", u"ABCD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveOutcome outcome;
        outcome.Status = c.status;
        outcome.Step = c.step;
        const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(40);
        const auto before = std::chrono::system_clock::now();
        const line::DriveRecord r = BuildDriveRecord(origin, item, c.action, outcome, run, started);
        EXPECT_EQ(r.StatusText, c.text);
        EXPECT_EQ(r.StatusCode, c.code);
        EXPECT_EQ(r.Action, c.action_text);
        EXPECT_EQ(r.Vid, c.vid);
        EXPECT_EQ(r.Step, StepName(c.step));
        EXPECT_EQ(r.Station, u"LINE-A-03");
        EXPECT_EQ(r.Program, u"1.0.2.5");
        EXPECT_EQ(r.Port, u"1-2.4");
        EXPECT_EQ(r.DeviceKey, 7);
        EXPECT_EQ(r.Letter, u"E:\\");
        EXPECT_GE(r.DurationMs, 40);
        EXPECT_GE(r.TimeUtcMs,
                  std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch())
                      .count());
        EXPECT_TRUE(r.RecordId.empty());  // given by the record writer
    }

    const line::DriveRecord gone =
        BuildDriveRecord(origin, item, RecordAction::Write, GoneBeforeWrite(), run, {});
    EXPECT_EQ(gone.StatusCode, u"GONE");
    EXPECT_EQ(gone.Step, u"open");
    EXPECT_EQ(gone.StatusText, u"");

    item.DriveLetters = {0, u'F', 0};  // the first volume has no letter
    DriveOutcome ok;
    EXPECT_EQ(BuildDriveRecord(origin, item, RecordAction::Write, ok, run, {}).Letter, u"");
}

}  // namespace
}  // namespace kova
