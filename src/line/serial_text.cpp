#include "line/serial_text.h"

#include <algorithm>

#include "common/utf.h"

namespace kova::line {

namespace {

std::string Quoted(std::u16string_view text) {
    return "\"" + EscapeControlChars(Utf16ToUtf8(text)) + "\"";
}

std::string Plural(size_t count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

// The first character that no station could write the same, as a rule: empty when none.
std::string CharacterProblem(const char* what, std::u16string_view text) {
    for (const char16_t c : text) {
        if (c == u' ') return std::string(what) + " " + Quoted(text) + " holds a space";
        if (c < 0x20 || c == 0x7F) {
            return std::string(what) + " " + Quoted(text) + " holds a control character";
        }
        if (!IsLineSerialChar(c))
            return std::string(what) + " " + Quoted(text) + " is not printable ASCII";
    }
    return {};
}

}  // namespace

bool IsLineSerialChar(char16_t c) {
    return c >= 0x21 && c <= 0x7E;
}

size_t HexDigits(uint64_t number) {
    size_t digits = 1;
    while (number >>= 4) ++digits;
    return digits;
}

std::string PoolSerialProblem(std::u16string_view prefix, uint64_t first, uint64_t last) {
    if (std::string problem = CharacterProblem("prefix", prefix); !problem.empty()) return problem;
    const size_t room = prefix.size() < kSerialTextBytes ? kSerialTextBytes - prefix.size() : 0;
    const size_t needed = HexDigits(std::max(first, last));
    if (needed > room) {
        return "prefix of " + Plural(prefix.size(), "character") + " leaves " +
               Plural(room, "digit") + "; the range needs " + std::to_string(needed);
    }
    return {};
}

std::string ListTextProblem(std::u16string_view text) {
    if (text.empty() || text.size() > kSerialTextBytes) {
        return "list text " + Quoted(text) + " is not 1 to 16 characters";
    }
    return CharacterProblem("list text", text);
}

}  // namespace kova::line
