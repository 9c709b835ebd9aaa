// What the run layer needs while it writes a drive: a serial number (from the serial desk,
// src/run/serial_desk.h), the form refreshed after a draw, and a status shown on the drive's
// row. The last two are the dialog's (RunView); the draw never reaches the dialog.
#pragma once

#include <optional>
#include <string>

#include "run/drive_item.h"
#include "run/drive_outcome.h"

namespace kova {

// What a drive's sequence shows through the dialog it works for (any thread).
class RunView {
  public:
    virtual ~RunView() = default;

    // A number was drawn: the form shows the advanced count.
    virtual void SerialNumberDrawn() = 0;
    // Shows `status` on the row that holds `item`, if a row still does.
    virtual void ShowStatus(const DriveItemData& item, DriveStatus status) = 0;
};

class RunHost : public RunView {
  public:
    struct SerialDraw {
        std::u16string Text;                              // empty: no number was issued
        DriveStatus Refusal = DriveStatus::SerialUsedUp;  // why, when Text is empty
        std::u16string Pool;         // the line pool the number came from; empty: the station's own
        std::u16string Detail = {};  // why, in the line's own words (the ODBC diagnostic), if known
    };
    // The next serial number for this drive (any thread).
    virtual SerialDraw DrawSerialNumber() = 0;
    // Why a serial draw would be refused whatever it draws, when that is known without
    // drawing or waiting (no scheme chosen, Fixed not allowed on the line, the station's name
    // held by another...): the drive is then refused before anything is written to it.
    virtual std::optional<DriveStatus> SerialRefusedAhead() { return std::nullopt; }
};

}  // namespace kova
