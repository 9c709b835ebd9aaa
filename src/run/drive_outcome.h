// How one drive's attach or write sequence ended: the status its row shows, and for a
// failure the step and the command that failed, with the sense data the drive returned.
#pragma once

#include <cstdint>
#include <string>

#include "controller/transport.h"

namespace kova {

// The status of a row, independent of the language it is shown in.
enum class DriveStatus {
    Ready,
    Ok,
    Fail,
    SerialUsedUp,     // no serial number left in the count
    VolumeFailed,     // a volume label was refused
    SerialNotSaved,   // the settings file could not be made to skip the serial number
    LineUnreachable,  // the line database could not be reached: no serial number issued
    PoolMissing,      // the line's serial pool does not exist (any more)
    VerifyFailed,     // the drive took every write but its block reads back otherwise
    LineRefused,      // the line database's connection string was refused (a password in it)
    // Refused before the drive is touched: the settings do not say what to write.
    SchemeNotChosen,    // no serial scheme of the list is chosen (a value outside it in the file)
    SettingInvalid,     // a setting the drive would get is outside its allowed values
    LineUnreadable,     // KOVA.ini names a [Line] section that cannot be read
    SerialTextInvalid,  // the serial text a drive would get cannot be held by its 16 bytes
    FixedRefused,       // Fixed (one text on every drive) on a line station that does not allow it
    StationNameTaken,   // another running station holds this station's name on the line
    // A [Line] value outside its limits: the station draws nothing until it is fixed.
    StationNameInvalid,  // Station: over 64 characters, or a control character in it
    PoolNameInvalid,     // Pool: over 64 characters
    DatabaseTooLong,     // Database: over 1023 characters
};

enum class DriveStep {
    None,
    Open,          // the drive's disk could not be opened (unplugged)
    Identify,      // reading the controller's identity page
    ReadBlock,     // reading the configuration block
    FlashSearch,   // looking for the block in flash
    Information,   // USB ids, inquiry texts, version
    SerialNumber,  // drawing and writing the serial number
    Led,           // LED modes
    VolumeLabel,   // the volumes' labels
    Verify,        // reading the block back after the writes and comparing it
};

struct DriveOutcome {
    DriveStatus Status = DriveStatus::Ok;
    DriveStep Step = DriveStep::None;  // the step that failed
    CommandResult Command;             // its last command, when the step sent one
    // The serial number drawn for the drive (issued, whether or not its write then
    // succeeded), and the line pool it came from; empty when none was drawn.
    std::u16string Serial;
    std::u16string SerialPool;
    // The 16 bytes sent for the serial field, 32 upper-case hex digits; empty when none was
    // sent (nothing drawn, the text refused, or the write command failed).
    std::u16string SerialHex;
    // A failed verify: the first field that read back otherwise ("vid", "serial-number",
    // "led"...).
    std::u16string Detail;

    bool Failed() const { return Step != DriveStep::None; }
};

}  // namespace kova
