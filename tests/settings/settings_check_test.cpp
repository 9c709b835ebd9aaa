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

// Station, Pool and Database are checked as the file holds them, before the reader cuts them.
TEST(SettingsCheck, LineValuesOutsideTheirLimitsAreRefused) {
    const std::string name64(64, 'n'), name65(65, 'n');
    struct Case {
        const char* name;
        std::string lines;  // of the [Line] section
        std::vector<LineLimit> refused;
    };
    const Case cases[] = {
        {"at their limits",
         "Station=" + name64 + "\r\nPool=" + name64 + "\r\nDatabase=" + std::string(1023, 'd') +
             "\r\n",
         {}},
        {"empty: their defaults", "Station=\r\nPool=\r\nDatabase=\r\n", {}},
        {"a station name one over", "Station=" + name65 + "\r\n", {LineLimit::Station}},
        {"a station name over the reader's buffer",
         "Station=" + std::string(300, 's') + "\r\n",
         {LineLimit::Station}},
        {"a tab inside a station name", "Station=ST\t1\r\n", {LineLimit::Station}},
        {"DEL", "Station=ST\x7F\r\n", {LineLimit::Station}},
        {"a C1 control", "Station=ST\xC2\x85\r\n", {LineLimit::Station}},
        {"letters beyond ASCII are no control", "Station=\xE5\xB7\xA5\xE4\xBD\x8D\r\n", {}},
        {"a tab inside a pool name is its own", "Pool=order\t1\r\n", {}},
        {"a pool name one over", "Pool=" + name65 + "\r\n", {LineLimit::Pool}},
        {"a connection string one over",
         "Database=" + std::string(1024, 'd') + "\r\n",
         {LineLimit::Database}},
        {"all three",
         "Station=" + name65 + "\r\nPool=" + name65 + "\r\nDatabase=" + std::string(2000, 'd') +
             "\r\n",
         {LineLimit::Station, LineLimit::Pool, LineLimit::Database}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder folder;
        const auto path = folder / "KOVA.ini";
        std::ofstream(path, std::ios::binary) << "[Line]\r\n" << c.lines;
        LineSettings line;
        LoadLineSettings(kUtf8Platform, path, line);
        SettingsCheck check;
        CheckLineSettings(kUtf8Platform, path, line, check);
        std::vector<LineLimit> refused;
        for (const RefusedSetting& r : check.Refused) refused.push_back(r.Line);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(check.LineRefused() != nullptr, !c.refused.empty());
        if (!c.refused.empty()) {
            EXPECT_EQ(check.LineRefused()->Line, c.refused.front());
        }
    }

    // A refused station name stays whole: the records name the station as it was set.
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    std::ofstream(path, std::ios::binary) << "[Line]\r\nStation=" << std::string(300, 's');
    LineSettings line;
    LoadLineSettings(kUtf8Platform, path, line);
    SettingsCheck check;
    CheckLineSettings(kUtf8Platform, path, line, check);
    EXPECT_EQ(line.Station, std::u16string(300, u's'));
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
