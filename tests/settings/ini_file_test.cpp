#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace kova {
namespace {

using test::kUtf8Platform;
using test::Latin1Platform;
using test::Narrow;
using test::Utf16LeFile;

IniFile Parsed(std::string_view bytes, const Platform& platform = kUtf8Platform) {
    return IniFile::Parse(platform, bytes);
}

TEST(IniFileRead, FindsKeysTheWayThePrivateProfileServiceDoes) {
    // An array, not a C string: the file holds a NUL.
    static constexpr char kFile[] =
        "Loose=before any section\r\n"
        "[Other]\r\n"
        "Key=other\r\n"
        "  [ system ]  \r\n"
        "; Key=comment\r\n"
        "NoEquals\r\n"
        "  KEY  =   spaced value  \r\n"
        "Key=second line of the same key\r\n"
        "Empty=\r\n"
        "Blanks=   \t\r\n"
        "Dq=\"  quoted  \"\r\n"
        "Sq='single'\r\n"
        "Mixed=\"half'\r\n"
        "OneQuote=\"\r\n"
        "Eq=a=b\r\n"
        "Nul=ab\0cd\r\n"
        "[SYSTEM]\r\n"
        "Later=in a repeated section\r\n"
        "[Open\r\n"
        "Bracket=yes\r\n";
    const IniFile ini = Parsed(std::string_view(kFile, sizeof kFile - 1));
    struct Case {
        std::u16string_view section, key;
        std::optional<std::u16string> value;
    };
    const Case cases[] = {
        {u"System", u"key", u"spaced value"},  // names match case-insensitively, trimmed
        {u"system", u"Empty", u""},
        {u"System", u"Blanks", u""},
        {u"System", u"Dq", u"  quoted  "},
        {u"System", u"Sq", u"single"},
        {u"System", u"Mixed", u"\"half'"},
        {u"System", u"OneQuote", u"\""},
        {u"System", u"Eq", u"a=b"},
        {u"System", u"Nul", u"ab"},
        {u"Other", u"Key", u"other"},
        {u"Open", u"Bracket", u"yes"},
        {u"System", u"Loose", std::nullopt},     // before any section
        {u"System", u"; Key", std::nullopt},     // comment
        {u"System", u"NoEquals", std::nullopt},  // no '='
        {u"System", u"Later", std::nullopt},     // only the first [System] counts
        {u"System", u"Missing", std::nullopt},
        {u"Absent", u"Key", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.key));
        EXPECT_EQ(ini.Find(c.section, c.key), c.value);
    }
}

TEST(IniFileRead, AcceptsEveryLineEnd) {
    for (const std::string_view file :
         {"[S]\nA=1\nB=2", "[S]\rA=1\rB=2\r", "[S]\r\nA=1\n\rB=2\r\n", "\n\n[S]\r\r\nA=1\rB=2"}) {
        SCOPED_TRACE(std::string(file));
        const IniFile ini = Parsed(file);
        EXPECT_EQ(ini.Find(u"S", u"A"), u"1");
        EXPECT_EQ(ini.Find(u"S", u"B"), u"2");
    }
}

TEST(IniFileRead, GetStringCutsToTheBufferAndDefaultsOnlyAMissingKey) {
    const std::string longValue(300, 'x');
    const IniFile ini = Parsed("[S]\r\nLong=" + longValue + "\r\nEmpty=\r\n");
    EXPECT_EQ(ini.GetString(u"S", u"Long", u"d").size(), 259u);
    EXPECT_EQ(ini.GetString(u"S", u"Long", u"d", 5), u"xxxx");
    EXPECT_EQ(ini.GetString(u"S", u"Empty", u"d"), u"");
    EXPECT_EQ(ini.GetString(u"S", u"Missing", u"default"), u"default");
    EXPECT_EQ(ini.GetString(u"S", u"Missing", u"default", 4), u"def");
    EXPECT_EQ(ini.GetString(u"S", u"Missing", u"default", 0), u"");
}

TEST(IniFileRead, GetIntReadsLeadingDecimalDigits) {
    struct Case {
        std::string_view value;
        bool present;  // false: the key is not in the file
        uint32_t expected;
    };
    const Case cases[] = {
        {"12", true, 12},
        {"  12  ", true, 12},
        {"+7", true, 7},
        {"-3", true, static_cast<uint32_t>(-3)},
        {"12abc", true, 12},
        {"1 2", true, 1},
        {"abc", true, 0},  // present but not a number: 0, not the default
        {"-", true, 0},
        {"0x10", true, 0},
        {"65664", true, 65664},
        {"4294967297", true, 1},  // wraps modulo 2^32
        {"99999999999999999999999999999999", true, 4294967295u},
        {"", true, 77},  // present and empty: the default
        {"", false, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        const std::string file = c.present ? "[S]\nK=" + std::string(c.value) + "\n" : "[S]\n";
        EXPECT_EQ(Parsed(file).GetInt(u"S", u"K", 77), c.expected);
    }
}

TEST(IniFileRead, DecodesEachEncoding) {
    const Latin1Platform latin1;
    struct Case {
        const char* name;
        std::string bytes;
        const Platform& platform;
        IniEncoding encoding;
        std::u16string product;
    };
    const Case cases[] = {
        {"utf16le", Utf16LeFile(u"[System]\r\nProduct=产品\r\n"), kUtf8Platform,
         IniEncoding::Utf16LeBom, u"产品"},
        {"utf16be", std::string("\xFE\xFF\0[\0S\0]\0\n\0P\0=\x4E\xA7", 16), kUtf8Platform,
         IniEncoding::Utf16BeBom, u"\u4EA7"},
        {"utf8 bom", "\xEF\xBB\xBF[System]\nProduct=\xE4\xBA\xA7\n", latin1, IniEncoding::Utf8Bom,
         u"\u4EA7"},
        {"ansi utf8", "[System]\nProduct=\xE4\xBA\xA7\n", kUtf8Platform, IniEncoding::Ansi,
         u"\u4EA7"},
        {"ansi latin1", "[System]\nProduct=caf\xE9\n", latin1, IniEncoding::Ansi, u"caf\u00E9"},
        {"bad utf8", "[System]\nProduct=a\xFF\xC0z\n", kUtf8Platform, IniEncoding::Ansi,
         u"a\uFFFD\uFFFDz"},
        {"odd utf16 tail", Utf16LeFile(u"[System]\r\nProduct=x") + "\x41", kUtf8Platform,
         IniEncoding::Utf16LeBom, u"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IniFile ini = Parsed(c.bytes, c.platform);
        EXPECT_EQ(ini.Encoding(), c.encoding);
        const std::u16string_view section =
            c.encoding == IniEncoding::Utf16BeBom ? u"S" : u"System";
        const std::u16string_view key = c.encoding == IniEncoding::Utf16BeBom ? u"P" : u"Product";
        EXPECT_EQ(ini.Find(section, key), c.product);
        // The whole text as shown elsewhere: decoded alike, without the byte-order mark.
        const std::u16string text = DecodeIniText(c.platform, c.bytes);
        EXPECT_EQ(text.substr(0, 1), u"[");
        EXPECT_NE(text.find(u"=" + c.product), std::u16string::npos);
    }
}

TEST(IniFileWrite, ReplacesOnlyTheValueAndKeepsEveryOtherByte) {
    const std::string before =
        "; settings written by hand\n"
        "[Other]\n"
        "Product=not this one\n"
        "\n"
        "[System]   ; trailing text\n"
        "  product =  Old  \n"
        "BlkPerChip=2048\n"
        "\n"
        "; comment before the next section\n"
        "[Tail]\r"
        "x=1";
    IniFile ini = Parsed(before);
    ASSERT_TRUE(ini.Set(u"SYSTEM", u"Product", u"New"));
    ASSERT_TRUE(ini.Set(u"System", u"BlkPerChip", u"2048"));  // same value: untouched line
    const std::string expected =
        "; settings written by hand\n"
        "[Other]\n"
        "Product=not this one\n"
        "\n"
        "[System]   ; trailing text\n"
        "  product =  New\n"
        "BlkPerChip=2048\n"
        "\n"
        "; comment before the next section\n"
        "[Tail]\r"
        "x=1";
    EXPECT_EQ(ini.Serialize(kUtf8Platform), expected);
}

TEST(IniFileWrite, AddsKeysAfterTheSectionsLastKeyAndAppendsMissingSections) {
    IniFile ini = Parsed(
        "[System]\n"
        "A=1\n"
        "\n"
        "; about Tail\n"
        "[Tail]\n"
        "x=1");
    ASSERT_TRUE(ini.Set(u"System", u"B", u"2"));
    ASSERT_TRUE(ini.Set(u"System", u"C", u"3"));
    ASSERT_TRUE(ini.Set(u"New", u"K", u"v"));
    ASSERT_TRUE(ini.Set(u"Tail", u"y", u"2"));
    EXPECT_EQ(ini.Serialize(kUtf8Platform),
              "[System]\n"
              "A=1\n"
              "B=2\r\n"
              "C=3\r\n"
              "\n"
              "; about Tail\n"
              "[Tail]\n"
              "x=1\r\n"
              "y=2\r\n"
              "[New]\r\n"
              "K=v\r\n");
}

TEST(IniFileWrite, AddsAKeyRightAfterAHeaderWithoutKeys) {
    IniFile ini = Parsed("[System]\n; nothing yet\n[Next]\n");
    ASSERT_TRUE(ini.Set(u"System", u"A", u"1"));
    EXPECT_EQ(ini.Serialize(kUtf8Platform), "[System]\nA=1\r\n; nothing yet\n[Next]\n");
}

TEST(IniFileWrite, ValuesReadBackAsWritten) {
    // Values the reader would otherwise trim or unquote are quoted; line breaks and NUL
    // end a value so that it can never inject a line.
    struct Case {
        std::u16string_view written;
        std::u16string_view readBack;
    };
    const Case cases[] = {
        {u"plain", u"plain"},
        {u"", u""},
        {u" lead", u" lead"},
        {u"trail\t", u"trail\t"},
        {u"\"quoted\"", u"\"quoted\""},
        {u"'q'", u"'q'"},
        {u"\"", u"\""},
        {u"a\"b", u"a\"b"},
        {u"a=b;c", u"a=b;c"},
        {u"x\r\n[Other]\r\nEvil=1", u"x"},
        {std::u16string_view(u"ab\0cd", 5), u"ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.written));
        IniFile ini;
        ASSERT_TRUE(ini.Set(u"System", u"Key", c.written));
        const IniFile reread = Parsed(ini.Serialize(kUtf8Platform));
        EXPECT_EQ(reread.Find(u"System", u"Key"), std::u16string(c.readBack));
        EXPECT_FALSE(reread.Find(u"Other", u"Evil"));
    }
}

TEST(IniFileWrite, RefusesNamesThatCannotBeStored) {
    for (const std::u16string_view key :
         {std::u16string_view(u""), std::u16string_view(u"a=b"), std::u16string_view(u"[x"),
          std::u16string_view(u";x"), std::u16string_view(u" x"), std::u16string_view(u"x\n"),
          std::u16string_view(u"x\0", 2)}) {
        SCOPED_TRACE(Narrow(key));
        IniFile ini = Parsed("[System]\nA=1\n");
        EXPECT_FALSE(ini.Set(u"System", key, u"v"));
        EXPECT_EQ(ini.Serialize(kUtf8Platform), "[System]\nA=1\n");
    }
    IniFile ini;
    EXPECT_FALSE(ini.Set(u"Sys]tem", u"A", u"1"));
    EXPECT_FALSE(ini.Set(u"", u"A", u"1"));
}

TEST(IniFileWrite, KeepsTheEncodingWhileItCanHoldTheText) {
    const Latin1Platform latin1;
    struct Case {
        const char* name;
        std::string before;
        const Platform& platform;
        std::u16string value;
        IniEncoding savedAs;
    };
    const Case cases[] = {
        {"new file", "", kUtf8Platform, u"v", IniEncoding::Utf16LeBom},
        {"utf16le", Utf16LeFile(u"[System]\r\nA=1\r\n"), kUtf8Platform, u"v",
         IniEncoding::Utf16LeBom},
        {"utf16be", std::string("\xFE\xFF\0[\0S\0]\0\n", 10), kUtf8Platform, u"\u4EA7",
         IniEncoding::Utf16BeBom},
        {"utf8 bom", "\xEF\xBB\xBF[System]\n", latin1, u"\u4EA7", IniEncoding::Utf8Bom},
        {"ansi utf8 chinese", "[System]\n", kUtf8Platform, u"\u4EA7", IniEncoding::Ansi},
        {"ansi latin1 e-acute", "[System]\n", latin1, u"caf\u00E9", IniEncoding::Ansi},
        {"ansi latin1 chinese", "[System]\n; caf\xE9\n", latin1, u"\u4EA7",
         IniEncoding::Utf16LeBom},
        {"ansi utf8 lone surrogate", "[System]\n", kUtf8Platform, std::u16string(1, 0xD800),
         IniEncoding::Utf16LeBom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IniFile ini = c.before.empty() ? IniFile() : Parsed(c.before, c.platform);
        ASSERT_TRUE(ini.Set(u"S", u"K", c.value));
        const std::string saved = ini.Serialize(c.platform);
        const IniFile reread = Parsed(saved, c.platform);
        EXPECT_EQ(reread.Encoding(), c.savedAs);
        EXPECT_EQ(reread.Find(u"S", u"K"), c.value);
    }
}

TEST(IniFileWrite, SwitchingToUtf16KeepsTheOtherLinesText) {
    const Latin1Platform latin1;
    IniFile ini = Parsed("; caf\xE9\n[System]\nA=\xE9t\xE9\n", latin1);
    ASSERT_TRUE(ini.Set(u"System", u"Product", u"\u4EA7\u54C1"));
    EXPECT_EQ(ini.Serialize(latin1),
              Utf16LeFile(u"; caf\u00E9\n[System]\nA=\u00E9t\u00E9\nProduct=\u4EA7\u54C1\r\n"));
}

TEST(IniFileWrite, UnchangedLinesKeepUndecodableBytes) {
    const std::string before = "; \xFF\xFE broken \xC0\n[System]\nA=1\n";
    IniFile ini = Parsed(before);
    ASSERT_TRUE(ini.Set(u"System", u"A", u"2"));
    EXPECT_EQ(ini.Serialize(kUtf8Platform), "; \xFF\xFE broken \xC0\n[System]\nA=2\n");
}

TEST(IniFileWrite, Utf16FileFromWindowsKeepsItsBytes) {
    const std::string before = Utf16LeFile(
        u"[System]\r\nWriteInfo=1\r\nProduct=\u4EA7\u54C1\r\nBlkPerChip=1024\r\n[Extra]\r\nk="
        u"v\r\n");
    IniFile ini = Parsed(before);
    ASSERT_TRUE(ini.Set(u"System", u"WriteInfo", u"0"));
    ASSERT_TRUE(ini.Set(u"System", u"Volume", u"KOVA"));
    EXPECT_EQ(ini.Serialize(kUtf8Platform),
              Utf16LeFile(u"[System]\r\nWriteInfo=0\r\nProduct=\u4EA7\u54C1\r\nBlkPerChip=1024\r\n"
                          u"Volume=KOVA\r\n[Extra]\r\nk=v\r\n"));
}

}  // namespace
}  // namespace kova
