#include "run/drive_record_builder.h"

namespace kova {

namespace {

std::u16string TextOf(const RecordOrigin& origin, DriveStatus status) {
    const auto it = origin.StatusTexts.find(status);
    return it == origin.StatusTexts.end() ? std::u16string() : it->second;
}

}  // namespace

std::u16string FormatPortPath(const uint8_t (&path)[10]) {
    std::u16string text;
    for (size_t i = 0; i < 10 && path[i] != 0xFF; ++i) {
        if (i == 1) text += u'-';
        if (i > 1) text += u'.';
        const std::string number = std::to_string(path[i]);
        text.append(number.begin(), number.end());
    }
    return text;
}

std::u16string StepName(DriveStep step) {
    switch (step) {
        case DriveStep::None:
            return u"";
        case DriveStep::Open:
            return u"open";
        case DriveStep::Identify:
            return u"identify";
        case DriveStep::ReadBlock:
            return u"read-block";
        case DriveStep::FlashSearch:
            return u"flash-search";
        case DriveStep::Information:
            return u"information";
        case DriveStep::SerialNumber:
            return u"serial-number";
        case DriveStep::Led:
            return u"led";
        case DriveStep::VolumeLabel:
            return u"volume-label";
        case DriveStep::Verify:
            return u"verify";
    }
    return u"";
}

std::u16string StatusCode(const DriveOutcome& outcome) {
    // A drive that went away between the scan and the write, or in the middle of it.
    if (outcome.Step == DriveStep::Open) return u"GONE";
    switch (outcome.Status) {
        case DriveStatus::Ready:
            return u"READY";
        case DriveStatus::Ok:
            return outcome.Failed() ? u"FAIL" : u"OK";
        case DriveStatus::Fail:
            return u"FAIL";
        case DriveStatus::SerialUsedUp:
            return u"SN_USED_UP";
        case DriveStatus::VolumeFailed:
            return u"VOLUME_FAILED";
        case DriveStatus::SerialNotSaved:
            return u"SN_NOT_SAVED";
        case DriveStatus::LineUnreachable:
            return u"SN_NO_LINE";
        case DriveStatus::PoolMissing:
            return u"SN_NO_POOL";
        case DriveStatus::VerifyFailed:
            return u"VERIFY_FAILED";
        case DriveStatus::LineRefused:
            return u"SN_LINE_REFUSED";
        case DriveStatus::SchemeNotChosen:
            return u"SN_NO_SCHEME";
        case DriveStatus::SettingInvalid:
            return u"SETTING_INVALID";
        case DriveStatus::LineUnreadable:
            return u"SN_LINE_UNREADABLE";
        case DriveStatus::SerialTextInvalid:
            return u"SN_TEXT_INVALID";
        case DriveStatus::FixedRefused:
            return u"SN_FIXED_REFUSED";
        case DriveStatus::StationNameTaken:
            return u"STATION_NAME_TAKEN";
        case DriveStatus::StationNameInvalid:
            return u"STATION_NAME_INVALID";
        case DriveStatus::PoolNameInvalid:
            return u"SN_POOL_NAME_INVALID";
        case DriveStatus::DatabaseTooLong:
            return u"SN_DATABASE_TOO_LONG";
    }
    return u"FAIL";
}

void FillWritten(const RunSettings& run, const DriveOutcome& outcome, line::DriveRecord& record) {
    const SettingsRecord& s = run.Settings;
    if (s.WriteInfo) {
        record.Vid = s.VID;
        record.Pid = s.PID;
        record.Manufacturer = s.Manufacturer;
        record.Product = s.Product;
        record.Version = WrittenVersion(run);
    }
    record.Serial = outcome.Serial;
    record.SerialPool = outcome.SerialPool;
    record.SerialHex = outcome.SerialHex;
    // A LED mode outside its list was refused before the drive was touched: nothing to state.
    if (s.WriteLed && s.Idle >= 0 && s.Idle <= 1 && s.Blink >= 0 && s.Blink <= 3) {
        static const char16_t* const blink[] = {u"0.125s", u"0.250s", u"0.500s", u"1.000s"};
        record.Led = std::u16string(u"idle=") + (s.Idle == 1 ? u"ON" : u"OFF");
        record.Led += u" blink=";
        record.Led += blink[s.Blink];
    }
    if (s.WriteVolume) record.Volume = s.Volume;
}

void FillFailure(const DriveOutcome& outcome, line::DriveRecord& record) {
    record.Step = StepName(outcome.Step);
    record.Detail = outcome.Detail;
    if (!outcome.Failed()) return;
    const CommandResult& command = outcome.Command;
    switch (command.Outcome) {
        case CommandResult::Kind::NotSent:
            // Steps without a command of their own (a serial number refused, a label)
            // leave nothing to show.
            if (command.Opcode == 0) return;
            record.CommandOutcome = u"not-sent";
            break;
        case CommandResult::Kind::Good:
            record.CommandOutcome = u"good";
            break;
        case CommandResult::Kind::Sense:
            record.CommandOutcome = u"sense";
            record.SenseKey = command.SenseKey();
            record.Asc = command.Asc();
            record.Ascq = command.Ascq();
            break;
        case CommandResult::Kind::CallFailed:
            record.CommandOutcome = u"call-failed";
            break;
    }
    record.Opcode = command.Opcode;
}

DriveOutcome GoneBeforeWrite() {
    DriveOutcome gone;
    gone.Status = DriveStatus::Fail;
    gone.Step = DriveStep::Open;
    return gone;
}

line::DriveRecord BuildDriveRecord(const RecordOrigin& origin, const DriveItemData& item,
                                   RecordAction action, const DriveOutcome& outcome,
                                   const RunSettings& run,
                                   std::chrono::steady_clock::time_point started) {
    using namespace std::chrono;
    line::DriveRecord record;
    record.TimeUtcMs = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    record.DurationMs = duration_cast<milliseconds>(steady_clock::now() - started).count();
    record.Station = origin.Station;
    record.Program = origin.Program;
    record.Port = item.PortPath;
    record.DeviceKey = item.DeviceKey;
    if (item.DriveLetters[0] != 0) record.Letter = {item.DriveLetters[0], u':', u'\\'};
    record.Action = action == RecordAction::Attach ? u"attach" : u"write";
    if (action == RecordAction::Write) FillWritten(run, outcome, record);
    record.StatusCode = StatusCode(outcome);
    // The row's text: an attach that could not read the block leaves the row "Ready"; a
    // drive gone before its write leaves the row as it was.
    if (action == RecordAction::Attach) {
        record.StatusText = TextOf(origin, DriveStatus::Ready);
    } else if (outcome.Step != DriveStep::Open) {
        record.StatusText = TextOf(origin, outcome.Status);
    }
    FillFailure(outcome, record);
    return record;
}

}  // namespace kova
