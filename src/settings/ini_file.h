// A small INI reader/writer with the behaviour KOVA relies on from the Windows
// private-profile functions, so that a settings file moves freely between this program
// and the Windows calls.
//
// Reading
// - Encoding: a file starting with FF FE is UTF-16 LE, FE FF UTF-16 BE, EF BB BF UTF-8;
//   anything else is text in the system's 8-bit code page (Platform::AnsiToWide; UTF-8 by
//   default off Windows, where malformed bytes decode to U+FFFD). A stray odd byte at the
//   end of a UTF-16 file is ignored.
// - Lines end at CR LF, LF or a lone CR.
// - "[name]" starts a section (a missing ']' takes the rest of the line as the name).
//   Section and key names compare case-insensitively (ASCII letters) after trimming.
//   Only the first section of a given name is used, and in it the first line of a key.
// - "key=value" is a key line (the key is the text before the first '='). Lines that
//   start with ';' are comments; lines without '=' are kept but hold no key; lines
//   before the first section belong to no section.
// - Values are trimmed of blanks (space, tab, VT, FF) and one pair of matching surrounding
//   quotes (" or ') is removed, as the Windows service does. A value reads up to its
//   first NUL, like the C string the Windows call returns.
//
// Writing
// - Set() changes only the value of its key, keeping the text before the value (key
//   spelling, blanks around '=') and every other line byte for byte. A new key goes
//   after the last key line of its section (or right after the header); a missing
//   section is appended at the end of the file. New lines end with CR LF.
// - A value is cut at its first CR, LF or NUL (a value can never start a new line), and
//   is wrapped in double quotes when it has surrounding blanks or surrounding matching
//   quotes, so that reading it back (here or through Windows) gives the same text.
// - The file keeps its encoding while every character is representable in it. A new
//   file, and a code-page or UTF-8 file that must now hold a character the encoding
//   cannot represent, is written as UTF-16 LE with BOM, which Windows reads as well; the
//   switch re-encodes every line from its decoded text.
// - Save() is atomic: the text goes to a temporary file beside the target, is flushed to
//   disk, then renamed over the target, so the target is always the whole old file or
//   the whole new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova {

class Platform;

enum class IniEncoding { Ansi, Utf8Bom, Utf16LeBom, Utf16BeBom };

// Equal but for the case of ASCII letters: how section and key names compare.
bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

// The whole text of a settings file's bytes, decoded as the reader decodes it (see Reading
// above), for showing the file as it stands.
std::u16string DecodeIniText(const Platform& platform, std::string_view bytes);

class IniFile {
  public:
    enum class LoadResult {
        Loaded,      // the file was read
        Missing,     // there is no file: an empty document, written as UTF-16 LE
        Unreadable,  // the path exists but cannot be read (or is not a regular file)
    };

    // An empty document, as for a file that does not exist yet.
    IniFile() = default;

    static IniFile Parse(const Platform& platform, std::string_view bytes);
    // On anything but Loaded, `out` is an empty document.
    static LoadResult Load(const Platform& platform, const std::filesystem::path& path,
                           IniFile& out);

    // The value of a key (trimmed, unquoted, cut at NUL), or nothing when the section or
    // the key is missing.
    std::optional<std::u16string> Find(std::u16string_view section, std::u16string_view key) const;

    // Every key of the section (its first line, as Find reads it) with its value, in file
    // order; empty when the section is missing.
    std::vector<std::pair<std::u16string, std::u16string>> Keys(std::u16string_view section) const;

    // GetPrivateProfileStringW with a buffer of `bufferChars` units: the value, or
    // `defaultValue` when the key is missing, cut to bufferChars - 1 units. A key that is
    // present with an empty value reads as empty.
    std::u16string GetString(std::u16string_view section, std::u16string_view key,
                             std::u16string_view defaultValue, size_t bufferChars = 260) const;

    // GetPrivateProfileIntW: `defaultValue` when the key is missing or its value is empty.
    // Otherwise an optional sign and the leading decimal digits (stopping at the first
    // other character), modulo 2^32; a value without leading digits reads as 0.
    uint32_t GetInt(std::u16string_view section, std::u16string_view key,
                    int32_t defaultValue) const;

    // Sets one key (see Writing above). Returns false, changing nothing, for a key name that
    // cannot be stored: empty, or holding '=', '[', ';' at its start, CR, LF or NUL, or
    // surrounding blanks. The same rule applies to the section name (with ']').
    bool Set(std::u16string_view section, std::u16string_view key, std::u16string_view value);

    IniEncoding Encoding() const { return FileEncoding; }

    // The bytes of the document in the encoding it will be saved with.
    std::string Serialize(const Platform& platform) const;

    // Atomic write of Serialize(). False when the file could not be written; then the
    // target is unchanged and no temporary file is left behind. A target that exists
    // and is marked read-only is not replaced.
    bool Save(const Platform& platform, const std::filesystem::path& path) const;

  private:
    enum class Eol : uint8_t { None, CrLf, Lf, Cr };
    struct Line {
        std::string raw;      // the line's bytes as read (without the line end)
        std::u16string text;  // the decoded text
        Eol eol = Eol::CrLf;
        bool dirty = false;  // text changed or new: encode `text` instead of copying `raw`
    };

    // Index of the first section header named `section`, or npos.
    size_t FindSection(std::u16string_view section) const;
    // Index of the key line in the section starting at `header`, or npos.
    size_t FindKey(size_t header, std::u16string_view key) const;

    std::vector<Line> Lines;
    IniEncoding FileEncoding = IniEncoding::Utf16LeBom;
    bool FromFile = false;  // Lines came from an existing file (else: new document)
};

}  // namespace kova
