// A customer's list file as `kova-line pool import` reads it: what is taken, and the first
// line refused with why.
#include "line/serial_list.h"

#include <gtest/gtest.h>

namespace kova::line {
namespace {

// Each case goes through ParseSerialList as raw bytes, so line breaks and the byte-order mark are
// part of what is tested. The comparison is by position: "B\nA" must give B, then A, not a sorted
// list.
TEST(SerialList, TakesTheTextsInTheFilesOrder) {
    struct Case {
        const char* What;
        std::string Bytes;
        std::vector<std::string> Texts;
    };
    // The last case sits exactly on the length limit: its two lines hold 16 characters each and
    // between them use punctuation from both ends of printable ASCII. In the byte-order mark case
    // the K ends the \xBF escape; a text starting with a hex digit would be read into it.
    const Case cases[] = {
        {"LF", "KV01\nKV02\nKV03\n", {"KV01", "KV02", "KV03"}},
        {"CRLF, a byte-order mark", "\xEF\xBB\xBFKV01\r\nKV02\r\n", {"KV01", "KV02"}},
        {"the last line without its break", "B\nA", {"B", "A"}},
        {"sixteen characters, every sign",
         "!\"#$%&'()*+,-./0\n~}|{`_^]\\[@?>=<;",
         {"!\"#$%&'()*+,-./0", "~}|{`_^]\\[@?>=<;"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SerialListProblem problem;
        const auto texts = ParseSerialList(c.Bytes, problem);
        // The result is dereferenced next, so a refused list has to end the test here; the cases
        // after it then do not run.
        ASSERT_TRUE(texts) << problem.Message;
        EXPECT_EQ(*texts, c.Texts);
    }
}

TEST(SerialList, RefusesTheFirstBadLineAndSaysWhy) {
    struct Case {
        const char* What;
        std::string Bytes;
        std::string Expected;  // what DescribeProblem says for the file "s.txt"
    };
    const Case cases[] = {
        {"too long", "KV01\nKV0123456789ABCDE\n",
         "s.txt:2: \"KV0123456789ABCDE\" is 17 characters long; the configuration block holds "
         "at most 16"},
        {"not ASCII", "KV01\nKV02\nKV\xC3\xA9\n",
         "s.txt:3: \"KV\\xC3\\xA9\" has a character other than printable ASCII: the drive gets "
         "the text through the station's code page, where only printable ASCII is the same "
         "everywhere"},
        {"a control character", "KV\t01\n",
         "s.txt:1: \"KV\\x0901\" has a character other than printable ASCII: the drive gets the "
         "text through the station's code page, where only printable ASCII is the same "
         "everywhere"},
        {"a space", "KV 01\n",
         "s.txt:1: \"KV 01\" has a space: a serial text is printable ASCII "
         "without spaces"},
        {"twice", "A1\nB2\nA1\n", "s.txt:3: \"A1\" is in the list twice (first at line 1)"},
        {"twice, CRLF and LF alike", "A1\r\nB2\nA1\n",
         "s.txt:3: \"A1\" is in the list twice (first at line 1)"},
        {"a blank line", "A1\n\nB2\n",
         "s.txt:2: the line is blank: every line holds one serial text"},
        {"a blank line at the end", "A1\nB2\n\n",
         "s.txt:3: the line is blank: every line holds one serial text"},
        {"a blank CRLF line", "A1\r\n\r\nB2\r\n",
         "s.txt:2: the line is blank: every line holds one serial text"},
        {"empty", "", "s.txt: the list is empty"},
        {"a byte-order mark only", "\xEF\xBB\xBF", "s.txt: the list is empty"},
        {"the earliest of two faults", "A1\nA1\nKV0123456789ABCDEF\n",
         "s.txt:2: \"A1\" is in the list twice (first at line 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        SerialListProblem problem;
        EXPECT_FALSE(ParseSerialList(c.Bytes, problem));
        // The parser sees only bytes, so the file name joins the message here. Comparing the whole
        // text pins the line number, the escaping and the wording together.
        EXPECT_EQ(DescribeProblem("s.txt", problem), c.Expected);
    }
}

}  // namespace
}  // namespace kova::line
