// What the run layer needs from the dialog it works for: a serial number from the dialog's
// count, the form refreshed after a draw, and a status shown on a drive's row.
#pragma once

#include <string>

#include "run/drive_item.h"
#include "run/drive_outcome.h"

namespace kova {

class RunHost {
  public:
    virtual ~RunHost() = default;

    struct SerialDraw {
        std::u16string Text;                              // empty: no number was issued
        DriveStatus Refusal = DriveStatus::SerialUsedUp;  // why, when Text is empty
        std::u16string Pool;  // the line pool the number came from; empty: the station's own
    };
    // The next serial number of the dialog's scheme (any thread).
    virtual SerialDraw DrawSerialNumber() = 0;
    // A number was drawn: the form shows the advanced count (any thread).
    virtual void SerialNumberDrawn() = 0;
    // Shows `status` on the row that holds `item`, if a row still does (any thread).
    virtual void ShowStatus(const DriveItemData& item, DriveStatus status) = 0;
};

}  // namespace kova
