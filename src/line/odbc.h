// A thin RAII layer over ODBC's wide (W) functions, the same code over odbc32 on Windows and
// unixODBC elsewhere (SQLWCHAR is 16 bits on both). Texts go in and come out as UTF-16;
// every value reaches the driver as a bound parameter, never inside the SQL text.
//
// Handles are not shared between threads: a Connection and its Statements belong to one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::line::odbc {

// What the driver said about a failed call: the first record's SQLSTATE and the messages,
// on one line, with any password value scrubbed out.
struct Diagnostic {
    std::string State;  // "08001", "23505"; empty when the call failed without a record
    std::string Message;

    // The connection is gone (SQLSTATE class 08, or the server shutting down or
    // terminating the session): the caller should connect afresh, the request itself may
    // be fine.
    bool ConnectionLost() const;
};

// `text` with the value of every PWD=, Password= (any case, also {braced} or quoted)
// replaced by "***". Used on connection strings and on anything a driver says.
std::string ScrubPasswords(std::string_view text);

// The key=value pairs of an ODBC connection string, keys trimmed, {braced} values unwrapped
// ("}}" inside braces stands for "}").
std::vector<std::pair<std::u16string, std::u16string>> ParseConnectionString(
    std::u16string_view connection);

// The key of the first attribute that would hand over or store a password (PWD, Password,
// SAVEFILE), empty when there is none.
std::u16string PasswordAttribute(std::u16string_view connection);

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // SQLDriverConnectW without a prompt. `loginTimeoutSeconds` bounds the wait for a
    // server that does not answer (0: the driver's default).
    bool Connect(std::u16string_view connection, Diagnostic& diag, int loginTimeoutSeconds = 15);
    void Disconnect();
    bool IsOpen() const { return Dbc != nullptr; }
    // The driver's own view (SQL_ATTR_CONNECTION_DEAD) after a failure whose SQLSTATE did
    // not say.
    bool IsDead();

    bool SetAutoCommit(bool on, Diagnostic& diag);
    // SQL_TXN_* isolation for the next transactions (autocommit off).
    bool SetRepeatableRead(bool on, Diagnostic& diag);
    bool Commit(Diagnostic& diag);
    bool Rollback(Diagnostic& diag);

    void* Handle() const { return Dbc; }

  private:
    void* Env = nullptr;
    void* Dbc = nullptr;
};

class Statement {
  public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Valid() const { return Stmt != nullptr; }

    // Parameters, in the order of the markers (?) in the SQL. Values are copied.
    Statement& Text(std::u16string_view value);
    Statement& Int64(int64_t value);
    // As decimal text, since ODBC has no unsigned 64-bit SQL type: the SQL casts it
    // (CAST(? AS numeric)).
    Statement& UInt64(uint64_t value);
    void ClearParameters() { Params.clear(); }

    // Runs `sql` once with the parameters given so far (SQLExecDirectW); they are
    // cleared afterwards, as is any open result.
    bool Execute(std::u16string_view sql, Diagnostic& diag);
    // Rows the last INSERT/UPDATE/DELETE touched.
    int64_t RowCount();

    // Columns of the current result (0 when the statement returns no rows).
    int ColumnCount();
    // Moves to the next row of the result: `row` says whether there was one. Returns false
    // on a driver failure.
    bool Fetch(bool& row, Diagnostic& diag);
    // Column `column` (1-based) of the current row as text; nullopt for NULL. Returns
    // false on a driver failure.
    bool Get(int column, std::optional<std::u16string>& value, Diagnostic& diag);
    void CloseCursor();

  private:
    struct Param {
        enum class Kind { Text, Int64 } Type;
        std::u16string TextValue;
        int64_t IntValue = 0;
    };

    void* Stmt = nullptr;
    std::vector<Param> Params;
};

}  // namespace kova::line::odbc
