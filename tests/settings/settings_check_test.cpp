// The file-level checks: where "[Line]" is mentioned, and which lines hold no key.
#include "settings/settings_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace kova::test {
namespace {

std::string Utf16(std::string_view ascii, bool bigEndian, bool mark = true) {
    std::string bytes = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : ascii) bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return bytes;
}

TEST(SettingsCheck, LineSectionIsFoundInEveryEncodingAndCase) {
    struct Case {
        const char* name;
        std::string bytes;
        bool mentioned;
    };
    const Case cases[] = {
        {"8-bit, lower case", "x\r\n[line]\r\n", true},
        {"UTF-16 LE, upper case", Utf16("[System]\r\n[LINE]\r\n", false), true},
        {"UTF-16 BE", Utf16("[Line]", true), true},
        {"UTF-16 LE without a mark, appended", "[System]\r\n" + Utf16("[Line]", false, false),
         true},
        {"another section's name", "[Lines]\r\n", false},
        {"the word alone", "Line=1\r\n", false},
        {"cut short", Utf16("[Line", false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MentionsLineSection(c.bytes), c.mentioned);
    }
}

TEST(SettingsCheck, ALineSectionThatCannotBeReadHoldsTheStation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool held;
        std::vector<size_t> lines;  // the numbers of the lines that cannot be read
    };
    const Case cases[] = {
        {"readable", "[Line]\r\nPool=p\r\n", false, {}},
        {"readable in UTF-16",
         Utf16("[System]\r\nWriteSN=1\r\n[Line]\r\nPool=p\r\n", false),
         false,
         {}},
        {"a line without '=' elsewhere", "[System]\r\nnote\r\n[Line]\r\nPool=p\r\n", false, {2}},
        {"a line without '=' inside it", "[Line]\r\nPool=p\r\nDatabase DSN\r\n", true, {3}},
        {"UTF-16 LE appended to a UTF-16 BE file",
         Utf16("[System]\r\n", true) + Utf16("[Line]\r\nPool=p\r\n", false, false),
         true,
         {2}},
        {"named in a comment only", "; see [Line]\r\n[System]\r\n", true, {}},
        {"bytes the code page cannot decode",
         "[System]\r\nProduct=Gr\xF6\xDF"
         "e\r\n",
         false,
         {2}},
        {"blank lines, comments and headers are no problem",
         "\r\n  \r\n; x\r\n[Other\r\n",
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder folder;
        const auto path = folder / "KOVA.ini";
        std::ofstream(path, std::ios::binary) << c.bytes;
        LineSettings line;
        SettingsCheck check;
        CheckLineSettings(kUtf8Platform, path, line, check);
        EXPECT_EQ(check.LineUnreadable, c.held);
        std::vector<size_t> numbers;
        for (const UnreadableLine& unreadable : check.Lines) numbers.push_back(unreadable.Number);
        EXPECT_EQ(numbers, c.lines);
    }
}

// A connection string may be long: the key reads up to 1023 characters.
TEST(LineSettings, DatabaseReadsUpTo1023Characters) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    std::ofstream(path, std::ios::binary)
        << "[Line]\r\nDatabase=" << std::string(1100, 'd') << "\r\n";
    LineSettings line;
    LoadLineSettings(kUtf8Platform, path, line);
    EXPECT_EQ(line.Database, std::u16string(1023, u'd'));
}

}  // namespace
}  // namespace kova::test
