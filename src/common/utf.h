// UTF-8 <-> UTF-16 conversion. Malformed input never fails: each bad byte or lone
// surrogate becomes U+FFFD, so text from a file or a device can always be shown.
#pragma once

#include <string>
#include <string_view>

namespace kova {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// True when `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(std::string_view text);
// `text` with every control character (C0, DEL, C1) and the Unicode line and paragraph
// separators written as JSON writes them (\n, \u0000), so that a message quoting any
// text stays on one line and whole. Backslashes are kept, so escaping twice changes
// nothing.
std::string EscapeControlChars(std::string_view text);

}  // namespace kova
