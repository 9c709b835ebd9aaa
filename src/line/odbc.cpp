#include "line/odbc.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/utf.h"

namespace kova::line::odbc {

namespace {

std::vector<SQLWCHAR> ToSql(std::u16string_view text) {
    std::vector<SQLWCHAR> out(text.size() + 1, 0);
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char16_t c) { return static_cast<SQLWCHAR>(c); });
    return out;
}

std::u16string FromSql(const SQLWCHAR* text, size_t length) {
    std::u16string out(length, u'\0');
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(text[i]);
    return out;
}

SQLPOINTER IntAttribute(uintptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// Driver messages may span lines (libpq's hints do): one line keeps logs and rows readable.
void AppendOneLine(std::string& out, std::string_view text) {
    for (char c : text) {
        const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (blank) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
}

Diagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic diag;
    if (handle == SQL_NULL_HANDLE) {
        diag.Message = "the ODBC driver manager could not allocate a handle";
        return diag;
    }
    std::string message;
    // A few records say all there is; a driver can chain many near-copies.
    for (SQLSMALLINT record = 1; record <= 4; ++record) {
        std::array<SQLWCHAR, 6> state{};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> text(1024, 0);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state.data(), &native, text.data(),
                                      static_cast<SQLSMALLINT>(text.size()), &length);
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
            text.assign(static_cast<size_t>(length) + 1, 0);
            rc = SQLGetDiagRecW(type, handle, record, state.data(), &native, text.data(),
                                static_cast<SQLSMALLINT>(text.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        const std::string stateText = Utf16ToUtf8(FromSql(state.data(), 5));
        if (diag.State.empty()) diag.State = stateText;
        const size_t chars =
            std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), text.size() - 1);
        std::string one = "[" + stateText + "] ";
        AppendOneLine(one, Utf16ToUtf8(FromSql(text.data(), chars)));
        if (message.find(one) != std::string::npos) continue;
        if (!message.empty()) message += " / ";
        message += one;
    }
    diag.Message = message.empty() ? "the ODBC call failed without a diagnostic record"
                                   : ScrubPasswords(message);
    return diag;
}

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

bool Diagnostic::ConnectionLost() const {
    if (State.rfind("08", 0) == 0) return true;
    return State == "57P01" || State == "57P02" || State == "57P03";
}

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

std::u16string PasswordAttribute(std::u16string_view connection) {
    auto upper = [](std::u16string s) {
        for (char16_t& c : s) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        }
        return s;
    };
    for (const auto& [key, value] : ParseConnectionString(connection)) {
        const std::u16string k = upper(key);
        if (k == u"PWD" || k == u"PASSWORD" || k == u"SAVEFILE") return key;
    }
    return {};
}

Connection::~Connection() {
    Disconnect();
}

bool Connection::Connect(std::u16string_view connection, Diagnostic& diag,
                         int loginTimeoutSeconds) {
    Disconnect();
    SQLHANDLE env = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        diag = Diagnostic{"", "the ODBC driver manager could not start (SQLAllocHandle)"};
        return false;
    }
    Env = env;
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, IntAttribute(SQL_OV_ODBC3), 0))) {
        diag = ReadDiagnostic(SQL_HANDLE_ENV, env);
        Disconnect();
        return false;
    }
    SQLHANDLE dbc = SQL_NULL_HANDLE;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
        diag = ReadDiagnostic(SQL_HANDLE_ENV, env);
        Disconnect();
        return false;
    }
    if (loginTimeoutSeconds > 0) {
        SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                           IntAttribute(static_cast<uintptr_t>(loginTimeoutSeconds)), 0);
    }
    std::vector<SQLWCHAR> text = ToSql(connection);
    // No output buffer: the completed string could carry a password from the data source.
    const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, text.data(), SQL_NTS, nullptr, 0, nullptr,
                                           SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        diag = ReadDiagnostic(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        Disconnect();
        return false;
    }
    Dbc = dbc;
    return true;
}

void Connection::Disconnect() {
    if (Dbc != nullptr) {
        SQLDisconnect(Dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
        Dbc = nullptr;
    }
    if (Env != nullptr) {
        SQLFreeHandle(SQL_HANDLE_ENV, Env);
        Env = nullptr;
    }
}

bool Connection::IsDead() {
    if (Dbc == nullptr) return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttrW(Dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

bool Connection::SetAutoCommit(bool on, Diagnostic& diag) {
    const SQLRETURN rc = SQLSetConnectAttrW(
        Dbc, SQL_ATTR_AUTOCOMMIT, IntAttribute(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
    if (SQL_SUCCEEDED(rc)) return true;
    diag = ReadDiagnostic(SQL_HANDLE_DBC, Dbc);
    return false;
}

bool Connection::SetRepeatableRead(bool on, Diagnostic& diag) {
    const SQLRETURN rc =
        SQLSetConnectAttrW(Dbc, SQL_ATTR_TXN_ISOLATION,
                           IntAttribute(on ? SQL_TXN_REPEATABLE_READ : SQL_TXN_READ_COMMITTED), 0);
    if (SQL_SUCCEEDED(rc)) return true;
    diag = ReadDiagnostic(SQL_HANDLE_DBC, Dbc);
    return false;
}

bool Connection::Commit(Diagnostic& diag) {
    if (SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT))) return true;
    diag = ReadDiagnostic(SQL_HANDLE_DBC, Dbc);
    return false;
}

bool Connection::Rollback(Diagnostic& diag) {
    if (SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_ROLLBACK))) return true;
    diag = ReadDiagnostic(SQL_HANDLE_DBC, Dbc);
    return false;
}

Statement::Statement(Connection& connection) {
    SQLHANDLE stmt = SQL_NULL_HANDLE;
    if (connection.Handle() != nullptr &&
        SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection.Handle(), &stmt))) {
        Stmt = stmt;
    }
}

Statement::~Statement() {
    if (Stmt != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
}

Statement& Statement::Text(std::u16string_view value) {
    Params.push_back(Param{Param::Kind::Text, std::u16string(value), 0});
    return *this;
}

Statement& Statement::Int64(int64_t value) {
    Params.push_back(Param{Param::Kind::Int64, {}, value});
    return *this;
}

Statement& Statement::UInt64(uint64_t value) {
    const std::string digits = std::to_string(value);
    return Text(std::u16string(digits.begin(), digits.end()));
}

bool Statement::Execute(std::u16string_view sql, Diagnostic& diag) {
    if (Stmt == nullptr) {
        Params.clear();
        diag = Diagnostic{"08003", "no connection to the database"};
        return false;
    }
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    // The buffers live until the statement has run; reserve() keeps their addresses put.
    std::vector<std::vector<SQLWCHAR>> texts;
    texts.reserve(Params.size());
    std::vector<SQLBIGINT> ints(Params.size(), 0);
    std::vector<SQLLEN> lengths(Params.size(), 0);
    for (size_t i = 0; i < Params.size(); ++i) {
        const Param& p = Params[i];
        const auto number = static_cast<SQLUSMALLINT>(i + 1);
        SQLRETURN rc;
        if (p.Type == Param::Kind::Text) {
            texts.push_back(ToSql(p.TextValue));
            lengths[i] = static_cast<SQLLEN>(p.TextValue.size() * sizeof(SQLWCHAR));
            rc = SQLBindParameter(Stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                  std::max<SQLULEN>(p.TextValue.size(), 1), 0, texts.back().data(),
                                  static_cast<SQLLEN>(texts.back().size() * sizeof(SQLWCHAR)),
                                  &lengths[i]);
        } else {
            ints[i] = p.IntValue;
            rc = SQLBindParameter(Stmt, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                  &ints[i], 0, &lengths[i]);
        }
        if (!SQL_SUCCEEDED(rc)) {
            diag = ReadDiagnostic(SQL_HANDLE_STMT, Stmt);
            Params.clear();
            SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
            return false;
        }
    }
    std::vector<SQLWCHAR> text = ToSql(sql);
    const SQLRETURN rc = SQLExecDirectW(Stmt, text.data(), SQL_NTS);
    Params.clear();
    // An UPDATE or DELETE that touched no row answers SQL_NO_DATA: not a failure.
    const bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    if (!ok) diag = ReadDiagnostic(SQL_HANDLE_STMT, Stmt);
    SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
    return ok;
}

int64_t Statement::RowCount() {
    SQLLEN count = 0;
    if (Stmt == nullptr || !SQL_SUCCEEDED(SQLRowCount(Stmt, &count))) return -1;
    return static_cast<int64_t>(count);
}

int Statement::ColumnCount() {
    SQLSMALLINT columns = 0;
    if (Stmt == nullptr || !SQL_SUCCEEDED(SQLNumResultCols(Stmt, &columns))) return 0;
    return columns;
}

bool Statement::Fetch(bool& row, Diagnostic& diag) {
    row = false;
    const SQLRETURN rc = SQLFetch(Stmt);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
        diag = ReadDiagnostic(SQL_HANDLE_STMT, Stmt);
        return false;
    }
    row = true;
    return true;
}

bool Statement::Get(int column, std::optional<std::u16string>& value, Diagnostic& diag) {
    std::array<SQLWCHAR, 512> buffer{};
    constexpr auto kBytes = static_cast<SQLLEN>(sizeof(buffer));
    std::u16string text;
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN rc = SQLGetData(Stmt, static_cast<SQLUSMALLINT>(column), SQL_C_WCHAR,
                                        buffer.data(), kBytes, &length);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
            diag = ReadDiagnostic(SQL_HANDLE_STMT, Stmt);
            return false;
        }
        if (length == SQL_NULL_DATA) {
            value.reset();
            return true;
        }
        // A longer value comes in pieces, each filling the buffer but for its terminator.
        const bool cut = length == SQL_NO_TOTAL || length >= kBytes;
        const size_t chars =
            cut ? buffer.size() - 1 : static_cast<size_t>(length) / sizeof(SQLWCHAR);
        text += FromSql(buffer.data(), chars);
        if (!cut) break;
    }
    value = std::move(text);
    return true;
}

void Statement::CloseCursor() {
    if (Stmt != nullptr) SQLFreeStmt(Stmt, SQL_CLOSE);
}

}  // namespace kova::line::odbc
