// Pieces of a drive's record that the dialog puts together.
#pragma once

#include <cstdint>
#include <string>

#include "line/drive_record.h"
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

}  // namespace kova
