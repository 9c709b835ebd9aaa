#include "settings/ini_file.h"

#include "common/utf.h"
#include "platform/platform.h"
#include "settings/ini_io.h"

namespace kova {
namespace {

constexpr size_t npos = static_cast<size_t>(-1);

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool IsQuote(char16_t c) {
    return c == u'"' || c == u'\'';
}

// Section name of a header line, or nothing when the line is not a header.
std::optional<std::u16string_view> HeaderName(std::u16string_view line) {
    const std::u16string_view t = Trim(line);
    if (t.empty() || t.front() != u'[') return std::nullopt;
    std::u16string_view name = t.substr(1);
    const size_t close = name.find(u']');
    if (close != std::u16string_view::npos) name = name.substr(0, close);
    return Trim(name);
}

// Key name of a key line, or nothing when the line holds no key.
std::optional<std::u16string_view> KeyName(std::u16string_view line) {
    const std::u16string_view t = Trim(line);
    if (t.empty() || t.front() == u';' || t.front() == u'[') return std::nullopt;
    const size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) return std::nullopt;
    return Trim(line.substr(0, eq));
}

std::u16string ValueOf(std::u16string_view line) {
    std::u16string_view v = Trim(line.substr(line.find(u'=') + 1));
    if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    const size_t nul = v.find(u'\0');
    if (nul != std::u16string_view::npos) v = v.substr(0, nul);
    return std::u16string(v);
}

// The stored form of a value: cut before any CR, LF or NUL, quoted when reading would
// otherwise drop its surrounding blanks or quotes.
std::u16string StoredValue(std::u16string_view value) {
    const size_t cut = value.find_first_of(std::u16string_view(u"\r\n\0", 3));
    if (cut != std::u16string_view::npos) value = value.substr(0, cut);
    const bool needsQuotes =
        !value.empty() &&
        (IsBlank(value.front()) || IsBlank(value.back()) ||
         (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front()));
    if (!needsQuotes) return std::u16string(value);
    std::u16string quoted = u"\"";
    quoted += value;
    quoted += u'"';
    return quoted;
}

bool NameStorable(std::u16string_view name, std::u16string_view forbidden) {
    if (name.empty() || Trim(name).size() != name.size()) return false;
    if (name.front() == u'[' || name.front() == u';') return false;
    return name.find_first_of(forbidden) == std::u16string_view::npos;
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<uint8_t>(bytes[i]);
        const auto b = static_cast<uint8_t>(bytes[i + 1]);
        out.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
    }
    return out;
}

void AppendUtf16(std::string& out, std::u16string_view text, bool bigEndian) {
    for (const char16_t c : text) {
        const auto hi = static_cast<char>(c >> 8);
        const auto lo = static_cast<char>(c & 0xFF);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    }
}

// The encoding a file's byte-order mark names; the mark is removed from `bytes`.
IniEncoding TakeByteOrderMark(std::string_view& bytes) {
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        return IniEncoding::Utf16LeBom;
    }
    if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        return IniEncoding::Utf16BeBom;
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        return IniEncoding::Utf8Bom;
    }
    return IniEncoding::Ansi;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    const auto upper = [](char16_t c) -> char16_t {
        return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c;
    };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

std::u16string DecodeIniText(const Platform& platform, std::string_view bytes) {
    switch (TakeByteOrderMark(bytes)) {
        case IniEncoding::Utf16LeBom:
            return DecodeUtf16(bytes, false);
        case IniEncoding::Utf16BeBom:
            return DecodeUtf16(bytes, true);
        case IniEncoding::Utf8Bom:
            return Utf8ToUtf16(bytes);
        case IniEncoding::Ansi:
            break;
    }
    return platform.AnsiToWide(bytes);
}

IniFile IniFile::Parse(const Platform& platform, std::string_view bytes) {
    IniFile file;
    file.FromFile = true;
    file.FileEncoding = TakeByteOrderMark(bytes);
    const bool bigEndian = file.FileEncoding == IniEncoding::Utf16BeBom;
    const size_t unit = bigEndian || file.FileEncoding == IniEncoding::Utf16LeBom ? 2 : 1;
    if (unit == 2 && bytes.size() % 2 != 0) bytes.remove_suffix(1);

    // Code unit at byte offset i (the value of a byte, or of a UTF-16 unit).
    const auto unitAt = [&](size_t i) -> char16_t {
        if (unit == 1) return static_cast<uint8_t>(bytes[i]);
        const auto a = static_cast<uint8_t>(bytes[i]);
        const auto b = static_cast<uint8_t>(bytes[i + 1]);
        return static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    };
    const auto decode = [&](std::string_view raw) -> std::u16string {
        switch (file.FileEncoding) {
            case IniEncoding::Utf8Bom:
                return Utf8ToUtf16(raw);
            case IniEncoding::Ansi:
                return platform.AnsiToWide(raw);
            default:
                return DecodeUtf16(raw, bigEndian);
        }
    };

    size_t start = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const char16_t c = unitAt(i);
        if (c != u'\r' && c != u'\n') {
            i += unit;
            continue;
        }
        Line line;
        line.raw.assign(bytes.substr(start, i - start));
        line.text = decode(line.raw);
        if (c == u'\n') {
            line.eol = Eol::Lf;
            i += unit;
        } else if (i + unit < bytes.size() && unitAt(i + unit) == u'\n') {
            line.eol = Eol::CrLf;
            i += 2 * unit;
        } else {
            line.eol = Eol::Cr;
            i += unit;
        }
        file.Lines.push_back(std::move(line));
        start = i;
    }
    if (start < bytes.size()) {
        Line line;
        line.raw.assign(bytes.substr(start));
        line.text = decode(line.raw);
        line.eol = Eol::None;
        file.Lines.push_back(std::move(line));
    }
    return file;
}

IniFile::LoadResult IniFile::Load(const Platform& platform, const std::filesystem::path& path,
                                  IniFile& out) {
    out = IniFile();
    std::string bytes;
    switch (ReadWholeFile(path, bytes)) {
        case ReadResult::Missing:
            return LoadResult::Missing;
        case ReadResult::Failed:
            return LoadResult::Unreadable;
        case ReadResult::Read:
            break;
    }
    out = Parse(platform, bytes);
    return LoadResult::Loaded;
}

size_t IniFile::FindSection(std::u16string_view section) const {
    for (size_t i = 0; i < Lines.size(); ++i) {
        const auto name = HeaderName(Lines[i].text);
        if (name && EqualsIgnoringAsciiCase(*name, section)) return i;
    }
    return npos;
}

size_t IniFile::FindKey(size_t header, std::u16string_view key) const {
    for (size_t i = header + 1; i < Lines.size(); ++i) {
        if (HeaderName(Lines[i].text)) break;
        const auto name = KeyName(Lines[i].text);
        if (name && EqualsIgnoringAsciiCase(*name, key)) return i;
    }
    return npos;
}

std::optional<std::u16string> IniFile::Find(std::u16string_view section,
                                            std::u16string_view key) const {
    const size_t header = FindSection(section);
    if (header == npos) return std::nullopt;
    const size_t line = FindKey(header, key);
    if (line == npos) return std::nullopt;
    return ValueOf(Lines[line].text);
}

std::vector<std::pair<std::u16string, std::u16string>> IniFile::Keys(
    std::u16string_view section) const {
    std::vector<std::pair<std::u16string, std::u16string>> keys;
    const size_t header = FindSection(section);
    if (header == npos) return keys;
    for (size_t i = header + 1; i < Lines.size(); ++i) {
        if (HeaderName(Lines[i].text)) break;
        const auto name = KeyName(Lines[i].text);
        if (!name) continue;
        // Only the first line of a key counts, as Find reads it.
        if (FindKey(header, *name) != i) continue;
        keys.emplace_back(std::u16string(*name), ValueOf(Lines[i].text));
    }
    return keys;
}

std::u16string IniFile::GetString(std::u16string_view section, std::u16string_view key,
                                  std::u16string_view defaultValue, size_t bufferChars) const {
    std::u16string value = Find(section, key).value_or(std::u16string(defaultValue));
    const size_t room = bufferChars == 0 ? 0 : bufferChars - 1;
    if (value.size() > room) value.resize(room);
    return value;
}

uint32_t IniFile::GetInt(std::u16string_view section, std::u16string_view key,
                         int32_t defaultValue) const {
    const auto value = Find(section, key);
    if (!value || value->empty()) return static_cast<uint32_t>(defaultValue);
    std::u16string_view v = *value;
    bool negative = false;
    if (!v.empty() && (v.front() == u'+' || v.front() == u'-')) {
        negative = v.front() == u'-';
        v.remove_prefix(1);
    }
    uint32_t result = 0;  // wraps modulo 2^32 like the Windows conversion
    for (const char16_t c : v) {
        if (c < u'0' || c > u'9') break;
        result = result * 10u + static_cast<uint32_t>(c - u'0');
    }
    return negative ? 0u - result : result;
}

bool IniFile::Set(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    if (!NameStorable(section, std::u16string_view(u"]\r\n\0", 4)) ||
        !NameStorable(key, std::u16string_view(u"=\r\n\0", 4))) {
        return false;
    }
    const std::u16string stored = StoredValue(value);

    size_t header = FindSection(section);
    if (header == npos) {
        // A last line without a line end must get one before anything follows it.
        if (!Lines.empty() && Lines.back().eol == Eol::None) {
            Lines.back().eol = Eol::CrLf;
        }
        Line head;
        // Appended piece by piece: GCC 12 (MinGW, -O2) reports a bogus -Wrestrict for
        // u"[" + std::u16string(...).
        head.text = u"[";
        head.text += section;
        head.text += u']';
        head.dirty = true;
        Lines.push_back(std::move(head));
        header = Lines.size() - 1;
    }

    const size_t at = FindKey(header, key);
    if (at != npos) {
        Line& line = Lines[at];
        // Keep everything up to the value: the key's spelling and the blanks around '='.
        size_t valueStart = line.text.find(u'=') + 1;
        while (valueStart < line.text.size() && IsBlank(line.text[valueStart])) ++valueStart;
        std::u16string text = line.text.substr(0, valueStart) + stored;
        if (text != line.text) {
            line.text = std::move(text);
            line.dirty = true;
        }
        return true;
    }

    size_t insertAfter = header;
    for (size_t i = header + 1; i < Lines.size(); ++i) {
        if (HeaderName(Lines[i].text)) break;
        if (KeyName(Lines[i].text)) insertAfter = i;
    }
    if (Lines[insertAfter].eol == Eol::None) Lines[insertAfter].eol = Eol::CrLf;
    Line line;
    line.text = std::u16string(key) + u"=" + stored;
    line.dirty = true;
    // A line inserted before others ends like a new line; one appended at the very end too.
    Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(insertAfter + 1), std::move(line));
    return true;
}

std::string IniFile::Serialize(const Platform& platform) const {
    const auto representable = [&](IniEncoding e, std::u16string_view text) {
        switch (e) {
            case IniEncoding::Ansi:
                return platform.AnsiToWide(platform.WideToAnsi(text)) == text;
            case IniEncoding::Utf8Bom:
                return Utf8ToUtf16(Utf16ToUtf8(text)) == text;
            default:
                return true;
        }
    };
    IniEncoding encoding = FromFile ? FileEncoding : IniEncoding::Utf16LeBom;
    bool reencode = false;
    for (const Line& line : Lines) {
        if (line.dirty && !representable(encoding, line.text)) {
            encoding = IniEncoding::Utf16LeBom;
            reencode = true;
            break;
        }
    }

    const bool bigEndian = encoding == IniEncoding::Utf16BeBom;
    const auto encode = [&](std::string& out, std::u16string_view text) {
        switch (encoding) {
            case IniEncoding::Ansi:
                out += platform.WideToAnsi(text);
                break;
            case IniEncoding::Utf8Bom:
                out += Utf16ToUtf8(text);
                break;
            default:
                AppendUtf16(out, text, bigEndian);
        }
    };

    std::string out;
    switch (encoding) {
        case IniEncoding::Utf16LeBom:
            out = "\xFF\xFE";
            break;
        case IniEncoding::Utf16BeBom:
            out = "\xFE\xFF";
            break;
        case IniEncoding::Utf8Bom:
            out = "\xEF\xBB\xBF";
            break;
        case IniEncoding::Ansi:
            break;
    }
    for (const Line& line : Lines) {
        if (line.dirty || reencode) {
            encode(out, line.text);
        } else {
            out += line.raw;
        }
        switch (line.eol) {
            case Eol::CrLf:
                encode(out, u"\r\n");
                break;
            case Eol::Lf:
                encode(out, u"\n");
                break;
            case Eol::Cr:
                encode(out, u"\r");
                break;
            case Eol::None:
                break;
        }
    }
    return out;
}

bool IniFile::Save(const Platform& platform, const std::filesystem::path& path) const {
    return ReplaceFileAtomically(path, Serialize(platform));
}

}  // namespace kova
