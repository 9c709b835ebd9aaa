// One record of the line: what happened to one drive in one attach or one write sequence.
// It is plain data in language-independent form (plus the status text as the operator saw
// it), so that the daily CSV and the line database store the same thing.
#pragma once

#include <cstdint>
#include <string>

namespace kova::line {

struct DriveRecord {
    // When the sequence ended: milliseconds since 1970-01-01 UTC.
    int64_t TimeUtcMs = 0;
    // The record's identity, 32 lowercase hex digits (128 random bits): a store that is
    // handed the same record twice (a retry after a lost reply, a replay of the CSV) keeps
    // one. Given by RecordLog::Submit when empty.
    std::u16string RecordId;
    std::u16string Station;  // the station's name
    std::u16string Program;  // the program's version, "1.0.2.5"
    std::u16string Port;     // the drive's USB port path, "1-2.4" (controller-root port.hub ports)
    int64_t DeviceKey = -1;
    std::u16string Letter;  // "E:\", empty when the volume has no letter
    std::u16string Action;  // "attach" or "write"

    // What was written; empty for a group that was not written (or an attach).
    std::u16string Vid;
    std::u16string Pid;
    std::u16string Manufacturer;
    std::u16string Product;
    std::u16string Version;
    std::u16string Serial;
    std::u16string SerialPool;  // the line pool the serial came from, empty: the station's own
    // The 16 bytes of the serial field as written, 32 upper-case hex digits; empty when no
    // serial was written. What the drive holds, whatever its code page made of the text.
    std::u16string SerialHex;
    std::u16string Led;  // "idle=ON blink=0.500s"
    std::u16string Volume;

    // How it ended: the row's text, and a code that does not depend on the language
    // ("READY", "OK", "FAIL", "SN_USED_UP", "VOLUME_FAILED", "SN_NOT_SAVED", "SN_NO_LINE",
    // "GONE").
    std::u16string StatusText;
    std::u16string StatusCode;
    // For a failure: the step ("identify", "read-block", "flash-search", "information",
    // "serial-number", "led", "volume-label", "open"), how its last command ended ("sense",
    // "call-failed", "not-sent", empty when no command was sent), the opcode and the sense
    // key / ASC / ASCQ (0 when none).
    std::u16string Step;
    std::u16string CommandOutcome;
    int32_t Opcode = -1;  // -1: no command
    int32_t SenseKey = 0;
    int32_t Asc = 0;
    int32_t Ascq = 0;
    int64_t DurationMs = 0;
    std::u16string Detail;  // beyond the step: the field a verify after write found different
};

// A fresh RecordId from the system's random source.
std::u16string NewRecordId();

}  // namespace kova::line
