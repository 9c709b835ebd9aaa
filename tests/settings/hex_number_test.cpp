#include "settings/hex_number.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace kova {
namespace {

TEST(HexNumber, ParsesLeadingHexDigitsLikeAFixedWidthScan) {
    struct Case {
        std::u16string_view text;
        std::optional<uint64_t> value;  // nothing: no digit could be read
    };
    const Case cases[] = {
        {u"1A2B", 0x1A2B},
        {u"1a2b", 0x1A2B},
        {u"  \t\r\n7FFF", 0x7FFF},
        {u"00000000000000FF", 0xFF},
        {u"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {u"123456789ABCDEF0FF", 0x123456789ABCDEF0},  // only 16 digits are read
        {u"12G4", 0x12},
        {u"0x1A", 0},  // no "0x" prefix: reading stops at the x
        {u"", std::nullopt},
        {u"   ", std::nullopt},
        {u"-5", std::nullopt},
        {u"+5", std::nullopt},
        {u"G", std::nullopt},
        {u"\uFF11", std::nullopt},  // a full-width digit is no hex digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::Narrow(c.text));
        uint64_t value = 0xDEADBEEF;
        EXPECT_EQ(ParseHex64Prefix(c.text, value), c.value.has_value());
        EXPECT_EQ(value, c.value.value_or(0xDEADBEEF));  // untouched without a digit
        EXPECT_EQ(ParseHex64OrZero(c.text), c.value.value_or(0));
    }
}

TEST(HexNumber, FormatsUpperCaseZeroFilled) {
    EXPECT_EQ(FormatHex64(0, 16), u"0000000000000000");
    EXPECT_EQ(FormatHex64(0x1a2b, 16), u"0000000000001A2B");
    EXPECT_EQ(FormatHex64(UINT64_MAX, 16), u"FFFFFFFFFFFFFFFF");
    EXPECT_EQ(FormatHex64(0, 1), u"0");
    EXPECT_EQ(FormatHex64(0, 0), u"0");
    EXPECT_EQ(FormatHex64(0xABC, 1), u"ABC");
    EXPECT_EQ(FormatHex64(0x8000000000000000, 1), u"8000000000000000");
}

}  // namespace
}  // namespace kova
