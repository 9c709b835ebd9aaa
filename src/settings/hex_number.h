// Hexadecimal serial-number text, shared by the settings normalisation and the serial
// number generator so that both read and print the numbers the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

// Reads a hexadecimal number from the start of `text` the way a "%16X" scan does: leading
// blanks (space, tab, CR, LF, VT, FF) are skipped, then at most 16 hexadecimal digits of
// either case are read, stopping at the first other character. No sign and no "0x"
// prefix are accepted. Returns false and leaves `value` untouched when no digit is read.
bool ParseHex64Prefix(std::u16string_view text, uint64_t& value);

// Same reading; a text without a digit reads as 0.
uint64_t ParseHex64OrZero(std::u16string_view text);

// Upper-case hexadecimal digits of `value`, zero-filled on the left to at least
// `minDigits` digits (16 gives the fixed-width serial form, 1 the shortest form; 0 is
// treated as 1 so that zero still prints one digit).
std::u16string FormatHex64(uint64_t value, size_t minDigits);

}  // namespace kova
