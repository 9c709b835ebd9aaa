// The record of one drive's attach or write sequence, built from how it ended: the drive's
// port and letter, what the enabled groups wrote, the status code, and for a failure the
// step, the command and its sense. The record goes from here to the record stores
// (src/line); the front end only shows the row.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "line/drive_record.h"
#include "run/drive_item.h"
#include "run/drive_outcome.h"
#include "run/drive_sequence.h"

namespace kova {

// "1-2.4" from a port path (host controller, root port, hub ports..., then 0xFF): the
// controller and its root port joined by '-', the hub ports after them by '.'.
std::u16string FormatPortPath(const uint8_t (&path)[10]);

// The language-independent code of how a sequence ended ("OK", "FAIL", "GONE"...), and the
// names of the steps.
std::u16string StatusCode(const DriveOutcome& outcome);
std::u16string StepName(DriveStep step);

// What the enabled groups of `run` write, filled into `record` (texts as the form holds
// them; LED as "idle=ON blink=0.500s").
void FillWritten(const RunSettings& run, const DriveOutcome& outcome, line::DriveRecord& record);

// The step, command and sense of a failure, and the field a verify found different.
void FillFailure(const DriveOutcome& outcome, line::DriveRecord& record);

enum class RecordAction { Attach, Write };

// How a write ended whose drive could not be opened: unplugged since the last scan. Its
// record says "GONE" at step "open".
DriveOutcome GoneBeforeWrite();

// Every status a row can show, for a front end loading their texts.
inline constexpr DriveStatus kDriveStatuses[] = {
    DriveStatus::Ready,
    DriveStatus::Ok,
    DriveStatus::Fail,
    DriveStatus::SerialUsedUp,
    DriveStatus::VolumeFailed,
    DriveStatus::SerialNotSaved,
    DriveStatus::LineUnreachable,
    DriveStatus::PoolMissing,
    DriveStatus::VerifyFailed,
    DriveStatus::LineRefused,
    DriveStatus::SchemeNotChosen,
    DriveStatus::SettingInvalid,
    DriveStatus::LineUnreadable,
    DriveStatus::SerialTextInvalid,
    DriveStatus::FixedRefused,
    DriveStatus::StationNameTaken,
    DriveStatus::StationNameInvalid,
    DriveStatus::PoolNameInvalid,
    DriveStatus::DatabaseTooLong,
};

// What the station says of itself in every record: its name, the program's version, and
// the row texts of the language in use (loaded by the front end at start), so a record
// keeps the text the operator saw without asking the window.
struct RecordOrigin {
    std::u16string Station;
    std::u16string Program;
    std::map<DriveStatus, std::u16string> StatusTexts;
};

// The record of a sequence on `item` that started at `started` and ends now. An attach
// carries the "Ready" text whatever its code (a block that cannot be read leaves the row
// "Ready"); a write that could not open its drive carries no text (its row stays as it
// was); `run` is read for a write only.
line::DriveRecord BuildDriveRecord(const RecordOrigin& origin, const DriveItemData& item,
                                   RecordAction action, const DriveOutcome& outcome,
                                   const RunSettings& run,
                                   std::chrono::steady_clock::time_point started);

}  // namespace kova
