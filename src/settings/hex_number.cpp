#include "settings/hex_number.h"

namespace kova {
namespace {

int HexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

bool IsScanBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

}  // namespace

bool ParseHex64Prefix(std::u16string_view text, uint64_t& value) {
    size_t i = 0;
    while (i < text.size() && IsScanBlank(text[i])) ++i;
    uint64_t result = 0;
    size_t digits = 0;
    // Sixteen digits fill the 64 bits exactly, so the shifts below never lose a digit.
    for (; i < text.size() && digits < 16; ++i, ++digits) {
        const int d = HexDigitValue(text[i]);
        if (d < 0) break;
        result = (result << 4) | static_cast<uint64_t>(d);
    }
    if (digits == 0) return false;
    value = result;
    return true;
}

uint64_t ParseHex64OrZero(std::u16string_view text) {
    uint64_t value = 0;
    ParseHex64Prefix(text, value);
    return value;
}

std::u16string FormatHex64(uint64_t value, size_t minDigits) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() < minDigits) digits.insert(0, minDigits - digits.size(), u'0');
    return digits;
}

}  // namespace kova
