// What the station's own texts must be for a drive to hold them as typed. A drive gets each
// text as bytes of the station's ANSI code page: a text that does not come back from them
// unchanged, or whose bytes do not fit its field, would be cut or replaced on the drive
// while the record claims the whole text. The form refuses such a text when it is pulled
// (Run, the start of an arrival pass), before any drive is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "run/drive_sequence.h"

namespace kova {

// Which rule a text broke.
enum class StationTextRule {
    PrefixCharacters,    // the prefix does not survive the code page, or holds a space or control
    PrefixLeavesNoRoom,  // prefix bytes plus the digits of First exceed 16
    PrefixTooManyBytes,  // a scheme that does not count: the prefix alone exceeds 16 bytes
    Manufacturer,        // not in the code page, or over 8 bytes
    Product,             // not in the code page, or over 16 bytes
    Version,             // not in the code page, or over 4 bytes
};

struct StationTextProblem {
    StationTextRule Rule = StationTextRule::PrefixCharacters;
    size_t PrefixBytes = 0;  // the prefix in the code page
    size_t Room = 0;         // the digits it leaves
    std::u16string First;    // First as the count reads it, in hex
    size_t FirstDigits = 0;  // the digits First needs
};

// True when WideToAnsi then AnsiToWide gives `text` back.
bool SurvivesCodePage(const Platform& platform, std::u16string_view text);

// The first text of `run` that a drive could not hold as it stands; none when all can.
// The serial prefix is checked when the serial group is written and the station draws with
// it (not for Not set, and not for counting on a line, where the pool's prefix is used); the
// information texts when the information group is written.
std::optional<StationTextProblem> CheckStationTexts(const Platform& platform,
                                                    const RunSettings& run, bool onLine);

}  // namespace kova
