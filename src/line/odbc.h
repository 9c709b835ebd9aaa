// A thin RAII layer over ODBC's wide (W) functions, the same code over odbc32 on Windows and
// unixODBC elsewhere (SQLWCHAR is 16 bits on both). Texts go in and come out as UTF-16;
// every value reaches the driver as a bound parameter, never inside the SQL text.
//
// A Connection and its Statements belong to one thread at a time; the driver calls run on a
// thread of the connection's own, so that every wait for the server can be bounded
// (SetAnswerLimit) or cut short from any thread (CancelAt). A call that goes unanswered is
// abandoned, not waited for: the connection is spent, and its thread ends whenever the
// driver returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

    // The connection is gone (SQLSTATE class 08, the server shutting down or terminating
    // the session, or no answer in time): the caller should connect afresh, the request
    // itself may be fine.
    bool ConnectionLost() const;
    // No answer within the connection's limit, or the wait was cancelled (HYT01).
    bool NoAnswer() const { return State == kNoAnswer; }

    static constexpr const char* kNoAnswer = "HYT01";
};

// `text` with the value of every PWD=, Password= (any case, also {braced} or quoted)
// replaced by "***". Used on connection strings and on anything a driver says.
std::string ScrubPasswords(std::string_view text);

// The key=value pairs of an ODBC connection string, keys trimmed, {braced} values unwrapped
// ("}}" inside braces stands for "}").
std::vector<std::pair<std::u16string, std::u16string>> ParseConnectionString(
    std::u16string_view connection);

// The key of the first attribute KOVA does not pass to a driver, empty when there is none.
// Only attributes that cannot carry a password are taken (DSN, Driver, Server/Servername,
// Port, Database, Uid/Username, SSLmode, ConnSettings without the word "password"), in any
// case: PWD, Password, SAVEFILE, pqopt and anything unknown are refused.
std::u16string RefusedAttribute(std::u16string_view connection);

// Waits until the threads of connections abandoned with a call unanswered have ended, at
// most `within`; false when some are still inside the driver. For a test's end, so that no
// such thread runs on into the process's exit.
bool WaitForAbandonedCalls(std::chrono::milliseconds within);

namespace detail {
struct Link;
}

class Connection {
  public:
    Connection();
    // Never waits for a call the server did not answer.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // SQLDriverConnectW without a prompt. `loginTimeoutSeconds` bounds the wait for a
    // server that does not answer (0: the driver's default). A spent connection cannot
    // connect again: make a new one.
    bool Connect(std::u16string_view connection, Diagnostic& diag, int loginTimeoutSeconds = 15);
    void Disconnect();
    bool IsOpen() const { return Open; }

    // Every later call waits at most `limit` for its answer (0, the default: as long as it
    // takes). A call that gets none fails with HYT01 and leaves the connection spent.
    void SetAnswerLimit(std::chrono::milliseconds limit);
    // Any thread: a call still waiting at `when` ends then with HYT01 (now: at once), and
    // every call after it fails at once; the connection is spent.
    void CancelAt(std::chrono::steady_clock::time_point when);
    void Cancel() { CancelAt(std::chrono::steady_clock::now()); }
    // A call went unanswered or was cancelled: every call fails from now on.
    bool Spent() const;
    // The driver's own view (SQL_ATTR_CONNECTION_DEAD) after a failure whose SQLSTATE did
    // not say.
    bool IsDead();

    bool SetAutoCommit(bool on, Diagnostic& diag);
    // SQL_TXN_* isolation for the next transactions (autocommit off).
    bool SetRepeatableRead(bool on, Diagnostic& diag);
    bool Commit(Diagnostic& diag);
    bool Rollback(Diagnostic& diag);

  private:
    friend class Statement;
    const std::shared_ptr<detail::Link> Line;
    bool Open = false;
};

class Statement {
  public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Valid() const { return Line != nullptr; }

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
    // Moves to the next row of the result and reads all its columns: `row` says whether
    // there was one. Returns false on a driver failure.
    bool Fetch(bool& row, Diagnostic& diag);
    // Column `column` (1-based) of the current row as text; nullopt for NULL. Returns
    // false when there is no such column.
    bool Get(int column, std::optional<std::u16string>& value, Diagnostic& diag);
    void CloseCursor();

  private:
    struct Param {
        enum class Kind { Text, Int64 } Type;
        std::u16string TextValue;
        int64_t IntValue = 0;
    };

    struct Handle;
    std::shared_ptr<detail::Link> Line;  // null: the connection was not open
    std::shared_ptr<Handle> Stmt;        // used on the connection's thread only
    std::vector<Param> Params;
    std::vector<std::optional<std::u16string>> Row;
};

}  // namespace kova::line::odbc
