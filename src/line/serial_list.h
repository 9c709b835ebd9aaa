// A customer's list of serial texts, as a file hands it to `kova-line pool import`: one
// text a line, UTF-8 (a byte-order mark taken), lines ending in CRLF or LF (the last one may
// end without). Every text is checked here, before anything reaches the database:
//  - 1 to 16 characters, as the configuration block holds it (16 bytes);
//  - printable ASCII without the space (0x21 to 0x7E): the drive gets the text through the
//    station's ANSI code page, and only these characters come out the same on every station;
//  - no line blank: a blank line is refused, not skipped, so that a list with a serial
//    missing is not imported one line off;
//  - no text twice in the list.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::line {

inline constexpr size_t kMaxListText = 16;

struct SerialListProblem {
    size_t Line = 0;  // 1-based; 0 for the file as a whole (an empty file)
    std::string Message;
};

// The texts in the file's order, or the first problem (the lowest line).
std::optional<std::vector<std::string>> ParseSerialList(std::string_view bytes,
                                                        SerialListProblem& problem);

// "file:17: message" (or "file: message" for the file as a whole).
std::string DescribeProblem(std::string_view file, const SerialListProblem& problem);

}  // namespace kova::line
