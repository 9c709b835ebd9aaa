#include "line/line_db_support.h"

#include <algorithm>
#include <charconv>

#include "common/utf.h"

namespace kova::line::db {

std::string Quote(std::u16string_view text) {
    return "\"" + EscapeControlChars(Utf16ToUtf8(text)) + "\"";
}

std::string Hex(uint64_t value) {
    // 64 bits take at most 16 hexadecimal digits, so to_chars cannot run out of room. There is no
    // prefix or padding: 255 gives FF and 0 gives 0.
    char digits[17] = {};
    const auto end = std::to_chars(digits, digits + 16, value, 16).ptr;
    std::string out(digits, end);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
    return out;
}

std::optional<uint64_t> ParseU64(const std::optional<std::u16string>& text) {
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    for (char16_t c : *text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        const uint64_t digit = c - u'0';
        // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
        // still fits and gives UINT64_MAX, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<int64_t> ParseI64(const std::optional<std::u16string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const bool negative = (*text)[0] == u'-';
    // A lone "-" leaves an empty text and "--5" leaves "-5"; ParseU64 refuses both.
    const auto magnitude =
        ParseU64(negative ? std::optional<std::u16string>(text->substr(1)) : text);
    if (!magnitude) return std::nullopt;
    if (negative) {
        // INT64_MIN has a magnitude one above INT64_MAX, so 9223372036854775808 passes with a
        // minus sign only. The negation below is done unsigned because negating that value as
        // signed would overflow.
        if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - *magnitude);
    }
    if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
}

bool HasNul(std::u16string_view text) {
    return text.find(u'\0') != std::u16string_view::npos;
}

std::u16string Storable(std::u16string_view text) {
    std::u16string out(text);
    std::replace(out.begin(), out.end(), u'\0', u'\uFFFD');
    return out;
}

bool CheckName(std::u16string_view name, const char* what, DbError& error) {
    if (name.empty() || name.size() > LineDatabase::kMaxName || HasNul(name)) {
        error = {Kind::Invalid, std::string(what) + " must be 1 to " +
                                    std::to_string(LineDatabase::kMaxName) +
                                    " characters without NUL: " + Quote(name)};
        return false;
    }
    return true;
}

DriveRecord RecordFromRow(const Row& c, int64_t& id) {
    auto text = [&](int i) { return c[static_cast<size_t>(i)].value_or(u""); };
    auto integer = [&](int i) { return ParseI64(c[static_cast<size_t>(i)]).value_or(0); };
    DriveRecord r;
    id = integer(0);
    r.TimeUtcMs = integer(1);
    r.Station = text(2);
    r.Program = text(3);
    r.Port = text(4);
    r.DeviceKey = integer(5);
    r.Letter = text(6);
    r.Action = text(7);
    r.Vid = text(8);
    r.Pid = text(9);
    r.Manufacturer = text(10);
    r.Product = text(11);
    r.Version = text(12);
    r.Serial = text(13);
    r.SerialPool = text(14);
    r.Led = text(15);
    r.Volume = text(16);
    r.StatusText = text(17);
    r.StatusCode = text(18);
    r.Step = text(19);
    r.CommandOutcome = text(20);
    r.Opcode = static_cast<int32_t>(integer(21));
    r.SenseKey = static_cast<int32_t>(integer(22));
    r.Asc = static_cast<int32_t>(integer(23));
    r.Ascq = static_cast<int32_t>(integer(24));
    r.DurationMs = integer(25);
    r.Detail = text(26);
    r.RecordId = text(27);
    r.SerialHex = text(28);
    return r;
}

Transaction::~Transaction() {
    if (!Open) return;
    odbc::Diagnostic ignored;
    Conn.Rollback(ignored);
    Conn.SetAutoCommit(true, ignored);
}

bool Transaction::Begin(odbc::Diagnostic& diag) {
    Open = Conn.SetAutoCommit(false, diag);
    return Open;
}

bool Transaction::Commit(odbc::Diagnostic& diag) {
    // On failure Open stays true, so the destructor still rolls back and restores autocommit.
    if (!Conn.Commit(diag)) return false;
    Open = false;
    odbc::Diagnostic ignored;
    Conn.SetAutoCommit(true, ignored);
    return true;
}

bool FetchRows(odbc::Statement& st, std::u16string_view sql, int columns,
               const std::function<bool(const Row& row)>& each, odbc::Diagnostic& diag) {
    if (!st.Execute(sql, diag)) return false;
    // One buffer serves every row, so a callback must copy the cells it wants to keep.
    Row row(static_cast<size_t>(columns));
    for (;;) {
        bool found = false;
        if (!st.Fetch(found, diag)) return false;
        if (!found) break;
        // ODBC numbers columns from 1, the Row from 0.
        for (int c = 1; c <= columns; ++c) {
            if (!st.Get(c, row[static_cast<size_t>(c - 1)], diag)) return false;
        }
        if (!each(row)) break;
    }
    st.CloseCursor();
    return true;
}

bool QueryRow(odbc::Statement& st, std::u16string_view sql, int columns, Row& row, bool& found,
              odbc::Diagnostic& diag) {
    // Callers reuse one Row for several queries; resetting it keeps an earlier query's cells from
    // passing for this one's.
    row.assign(static_cast<size_t>(columns), std::nullopt);
    found = false;
    return FetchRows(
        st, sql, columns,
        [&](const Row& first) {
            row = first;
            found = true;
            return false;
        },
        diag);
}

}  // namespace kova::line::db
