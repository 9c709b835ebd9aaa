// What a serial text shared by the stations of a line may hold. The stations of one line may
// run in different code pages, and a drive holds its serial as 16 bytes converted through
// the station's: only printable ASCII without the space (0x21 to 0x7E) comes out as the same
// bytes everywhere and reads back as the same text. A range pool's texts are its prefix and
// then the number in upper-case hex, zero-filled to 16 characters, so the digits of the
// range's largest number must fit behind the prefix. One rule for kova-line, the database
// and the station, so that nothing makes or writes a pool that a drive cannot hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova::line {

inline constexpr size_t kSerialTextBytes = 16;

// Printable ASCII without the space.
bool IsLineSerialChar(char16_t c);
// How many hex digits `number` takes (1 for 0).
size_t HexDigits(uint64_t number);

// Empty when every number from `first` to `last` (either order) written behind `prefix`
// makes a serial text a drive holds; otherwise the rule broken, one line:
//   prefix "序列" is not printable ASCII
//   prefix of 15 characters leaves 1 digit; the range needs 2
std::string PoolSerialProblem(std::u16string_view prefix, uint64_t first, uint64_t last);
// The same for one text of a list pool: 1 to 16 characters, printable ASCII without the space.
std::string ListTextProblem(std::u16string_view text);

}  // namespace kova::line
