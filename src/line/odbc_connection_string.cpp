// Connection strings: taking them apart, refusing what could carry a password, and
// scrubbing passwords out of anything shown. Plain text work, no ODBC call.
#include <algorithm>
#include <iterator>

#include "line/odbc.h"

namespace kova::line::odbc {

namespace {

bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool MatchesAt(std::string_view text, size_t at, std::string_view lowerWord) {
    if (text.size() - at < lowerWord.size()) return false;
    for (size_t i = 0; i < lowerWord.size(); ++i) {
        if (Lower(text[at + i]) != lowerWord[i]) return false;
    }
    return true;
}

// End of a value starting at `at` (blanks already skipped): a {braced} value ends at its
// closing brace ("}}" is an escaped brace), a quoted one at its quote, any other at ';'.
size_t ValueEnd(std::string_view text, size_t at) {
    if (at >= text.size()) return at;
    const char open = text[at];
    if (open == '{') {
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] != '}') continue;
            if (i + 1 < text.size() && text[i + 1] == '}') {
                ++i;
                continue;
            }
            return i + 1;
        }
        return text.size();
    }
    if (open == '\'' || open == '"') {
        const size_t close = text.find(open, at + 1);
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    const size_t semicolon = text.find(';', at);
    return semicolon == std::string_view::npos ? text.size() : semicolon;
}

}  // namespace

std::string ScrubPasswords(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"password", "pwd"};
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const bool wordStart = i == 0 || !IsKeyChar(text[i - 1]);
        size_t keyLength = 0;
        if (wordStart) {
            for (std::string_view key : kKeys) {
                if (MatchesAt(text, i, key) &&
                    (i + key.size() == text.size() || !IsKeyChar(text[i + key.size()]))) {
                    keyLength = key.size();
                    break;
                }
            }
        }
        if (keyLength == 0) {
            out += text[i++];
            continue;
        }
        size_t j = i + keyLength;
        while (j < text.size() && text[j] == ' ') ++j;
        if (j >= text.size() || text[j] != '=') {
            out.append(text.substr(i, keyLength));
            i += keyLength;
            continue;
        }
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        out.append(text.substr(i, keyLength));
        out += "=***";
        i = ValueEnd(text, j);
    }
    return out;
}

std::vector<std::pair<std::u16string, std::u16string>> ParseConnectionString(
    std::u16string_view connection) {
    auto trim = [](std::u16string_view s) {
        while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
        return s;
    };
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    size_t i = 0;
    while (i < connection.size()) {
        const size_t equals = connection.find(u'=', i);
        const size_t semicolon = connection.find(u';', i);
        if (equals == std::u16string_view::npos || semicolon < equals) {
            // A bare word (no '='): not an attribute; skip to the next one.
            if (semicolon == std::u16string_view::npos) break;
            i = semicolon + 1;
            continue;
        }
        std::u16string key(trim(connection.substr(i, equals - i)));
        size_t j = equals + 1;
        while (j < connection.size() && (connection[j] == u' ' || connection[j] == u'\t')) ++j;
        std::u16string value;
        if (j < connection.size() && connection[j] == u'{') {
            ++j;
            while (j < connection.size()) {
                if (connection[j] == u'}') {
                    if (j + 1 < connection.size() && connection[j + 1] == u'}') {
                        value += u'}';
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                value += connection[j++];
            }
            const size_t next = connection.find(u';', j);
            i = next == std::u16string_view::npos ? connection.size() : next + 1;
        } else {
            const size_t next = connection.find(u';', j);
            const size_t end = next == std::u16string_view::npos ? connection.size() : next;
            value = std::u16string(trim(connection.substr(j, end - j)));
            i = next == std::u16string_view::npos ? connection.size() : next + 1;
        }
        if (!key.empty()) pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

std::u16string RefusedAttribute(std::u16string_view connection) {
    auto upper = [](std::u16string s) {
        for (char16_t& c : s) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        }
        return s;
    };
    // What a station's connection names: the data source or driver, the server, the
    // database and the user. Nothing here can hand a password to the driver or store one.
    static const std::u16string_view kTaken[] = {u"DSN",        u"DRIVER",   u"SERVER",
                                                 u"SERVERNAME", u"PORT",     u"DATABASE",
                                                 u"UID",        u"USERNAME", u"SSLMODE"};
    for (const auto& [key, value] : ParseConnectionString(connection)) {
        const std::u16string k = upper(key);
        if (std::find(std::begin(kTaken), std::end(kTaken), k) != std::end(kTaken)) continue;
        // SQL run after connecting (search path, application name); a statement that sets
        // a password would keep it in the settings file.
        if (k == u"CONNSETTINGS" && upper(value).find(u"PASSWORD") == std::u16string::npos) {
            continue;
        }
        return key;
    }
    return {};
}

}  // namespace kova::line::odbc
