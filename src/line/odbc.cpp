/*
 * Runs the ODBC calls of a connection on a thread of its own, so that a caller can stop waiting
 * when the driver does not return. A Statement gathers parameters, Execute hands them with the SQL
 * to that thread as a job, and Fetch brings back one row as text, which Get then reads without
 * another hand-over. Link carries the shared state: its lock guards the job queue and the limits,
 * while the handles are used on the thread alone. Jobs run in the order queued, which the clean-up
 * relies on. Once a call goes unanswered the connection is spent, and later calls fail at once
 * with the same reason.
 */
#include "line/odbc.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/utf.h"
#include "platform/odbc_headers.h"

namespace kova::line::odbc {

namespace {

// The extra element is the terminator that SQL_NTS calls need: "ab" gives three elements, and an
// empty text still gives a valid pointer to one zero.
std::vector<SQLWCHAR> ToSql(std::u16string_view text) {
    std::vector<SQLWCHAR> out(text.size() + 1, 0);
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char16_t c) { return static_cast<SQLWCHAR>(c); });
    return out;
}

// Goes by the length alone and does not stop at a zero, so the caller must keep the length within
// the buffer.
std::u16string FromSql(const SQLWCHAR* text, size_t length) {
    std::u16string out(length, u'\0');
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(text[i]);
    return out;
}

// ODBC takes integer attributes in its pointer argument: the number itself is passed, not an
// address.
SQLPOINTER IntAttribute(uintptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// Driver messages may span lines (libpq's hints do): one line keeps logs and rows readable.
void AppendOneLine(std::string& out, std::string_view text) {
    for (char c : text) {
        const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (blank) {
            // A run of blanks becomes one space, and looking at the end of `out` avoids a second
            // one after the state's prefix: "a\r\n b" becomes "a b".
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Must follow the failed call directly, on the same handle and before that handle is freed,
// because the next ODBC call on it replaces the records. The first record gives the State, and the
// texts are joined into one message.
Diagnostic ReadDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic diag;
    if (handle == SQL_NULL_HANDLE) {
        diag.Message = "the ODBC driver manager could not allocate a handle";
        return diag;
    }
    std::string message;
    // A few records say all there is; a driver can chain many near-copies.
    for (SQLSMALLINT record = 1; record <= 4; ++record) {
        // Five characters of SQLSTATE and the terminator.
        std::array<SQLWCHAR, 6> state{};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> text(1024, 0);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state.data(), &native, text.data(),
                                      static_cast<SQLSMALLINT>(text.size()), &length);
        // The length does not count the terminator, so 1024 or more means the text was cut. A text
        // of 1500 is read again into 1501 elements; reading a record does not use it up.
        if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
            text.assign(static_cast<size_t>(length) + 1, 0);
            rc = SQLGetDiagRecW(type, handle, record, state.data(), &native, text.data(),
                                static_cast<SQLSMALLINT>(text.size()), &length);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        const std::string stateText = Utf16ToUtf8(FromSql(state.data(), 5));
        if (diag.State.empty()) diag.State = stateText;
        // Keeps a negative or too large length reported by the driver from reading outside the
        // buffer.
        const size_t chars =
            std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), text.size() - 1);
        std::string one = "[" + stateText + "] ";
        AppendOneLine(one, Utf16ToUtf8(FromSql(text.data(), chars)));
        // Compared with its state in front, so the same words under another state are kept.
        if (message.find(one) != std::string::npos) continue;
        if (!message.empty()) message += " / ";
        message += one;
    }
    diag.Message = message.empty() ? "the ODBC call failed without a diagnostic record"
                                   : ScrubPasswords(message);
    return diag;
}

}  // namespace

// Class 08 holds the connection errors, and rfind at position 0 tests for that prefix only. The
// three 57P codes are PostgreSQL shutting down, having crashed or not accepting connections yet. A
// cancelled statement, 57014, is not included, since the session survives it.
bool Diagnostic::ConnectionLost() const {
    if (State.rfind("08", 0) == 0 || NoAnswer()) return true;
    return State == "57P01" || State == "57P02" || State == "57P03";
}

namespace detail {

// The connection's own thread and what it owns: the handles, used on that thread only, and
// the calls queued for it. Shared by the Connection, its Statements and the thread, so an
// abandoned call can finish whenever the driver returns.
struct Link {
    std::mutex Lock;
    // Serves both directions, jobs for the thread and answers for the callers, hence notify_all
    // throughout: a single wake-up could reach the wrong waiter.
    std::condition_variable Changed;
    std::deque<std::function<void()>> Jobs;
    bool Closing = false;
    // Zero means that calls wait without a limit.
    std::chrono::milliseconds Limit{0};
    std::chrono::steady_clock::time_point CancelBy = std::chrono::steady_clock::time_point::max();
    // Set in Call and not cleared again, not even by Connect: a spent Connection has to be
    // replaced by a new object.
    bool Spent = false;
    std::string SpentWhy;
    std::thread Worker;

    // The connection's thread only.
    SQLHANDLE Env = SQL_NULL_HANDLE;
    SQLHANDLE Dbc = SQL_NULL_HANDLE;

    void Main() {
        std::unique_lock lock(Lock);
        for (;;) {
            // Closing alone does not end the loop while jobs are queued. Statement handles waiting
            // to be freed are thus freed before the disconnect.
            Changed.wait(lock, [&] { return Closing || !Jobs.empty(); });
            if (Jobs.empty()) break;
            std::function<void()> job = std::move(Jobs.front());
            Jobs.pop_front();
            // The lock is not held while the driver works; otherwise a waiting caller could
            // neither time out nor be cancelled.
            lock.unlock();
            job();
            // Drops what the job captured while the lock is still free.
            job = nullptr;
            lock.lock();
            // This is what wakes the waiting Call: the job itself only marks its answer as done.
            Changed.notify_all();
        }
        lock.unlock();
        Disconnect();
    }

    // ODBC wants this order: disconnect, free the connection, then free the environment. Handles
    // already null are skipped, so calling it twice or before a connect does nothing.
    void Disconnect() {
        if (Dbc != SQL_NULL_HANDLE) {
            SQLDisconnect(Dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
            Dbc = SQL_NULL_HANDLE;
        }
        if (Env != SQL_NULL_HANDLE) {
            SQLFreeHandle(SQL_HANDLE_ENV, Env);
            Env = SQL_NULL_HANDLE;
        }
    }

    // Queues a job and does not wait for it.
    void Post(std::function<void()> job) {
        std::lock_guard lock(Lock);
        // The thread may have left its loop by now and would not run the job. A statement handle
        // not freed for this reason goes with the connection, as SQLDisconnect frees its
        // statements.
        if (Closing) return;
        Jobs.push_back(std::move(job));
        Changed.notify_all();
    }

    // Runs `work` on the connection's thread and waits for its answer within the limit and
    // the cancel time. No answer: nullopt, `diag` says why, and the connection is spent;
    // the job keeps its own copy of everything it uses.
    template <typename T>
    std::optional<T> Call(std::function<T(Link&)> work, Diagnostic& diag) {
        struct Answer {
            bool Done = false;
            std::optional<T> Value;
        };
        // On the heap and shared, because a caller that gives up returns while the job may still
        // write its answer.
        auto answer = std::make_shared<Answer>();
        std::unique_lock lock(Lock);
        if (!Spent) {
            // The plain `this` stays valid because the thread running the job holds the link. The
            // work runs without the lock, which is taken only to store the answer.
            Jobs.push_back([this, answer, work = std::move(work)] {
                T value = work(*this);
                std::lock_guard guard(Lock);
                answer->Value = std::move(value);
                answer->Done = true;
            });
            Changed.notify_all();
            // The clock starts when the job is queued, so time spent behind earlier jobs counts
            // against the limit too.
            const auto start = std::chrono::steady_clock::now();
            for (;;) {
                // Looked at before the limits, so an answer that arrives just as the time runs out
                // is still used.
                if (answer->Done) return std::move(answer->Value);
                const auto now = std::chrono::steady_clock::now();
                const auto limitEnd = Limit.count() > 0
                                          ? start + Limit
                                          : std::chrono::steady_clock::time_point::max();
                if (now >= CancelBy) {
                    Spent = true;
                    SpentWhy = "the call to the database was cancelled";
                    break;
                }
                if (now >= limitEnd) {
                    Spent = true;
                    // Whole seconds are shown as such: 30000 ms reads "30 s", while 1500 reads
                    // "1500 ms".
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Limit);
                    SpentWhy = "no answer from the database within " +
                               (ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                                       : std::to_string(ms.count()) + " ms");
                    break;
                }
                // Other jobs and CancelAt wake this wait as well, so each turn checks the answer
                // and both end times afresh.
                Changed.wait_until(lock, std::min(limitEnd, CancelBy));
            }
        }
        diag = Diagnostic{Diagnostic::kNoAnswer, SpentWhy};
        return std::nullopt;
    }
};

}  // namespace detail

namespace {

using detail::Link;

// A call answered with a plain success flag and a diagnostic.
struct Outcome {
    // Starts as a failure, so a path that returns early without setting it is not taken for a
    // success.
    bool Ok = false;
    Diagnostic Diag;
};

// There are two ways to fail: without an outcome Call has already filled `diag`, otherwise the
// outcome brings its own. On success `diag` is left as it was.
bool Finish(std::optional<Outcome> outcome, Diagnostic& diag) {
    if (!outcome) return false;
    if (!outcome->Ok) diag = std::move(outcome->Diag);
    return outcome->Ok;
}

// For use in jobs only. It reads the diagnostic in the same job as the failed call, before another
// call on the handle can replace it.
Outcome DbcCall(Link& link, const std::function<SQLRETURN(SQLHANDLE)>& call) {
    if (link.Dbc == SQL_NULL_HANDLE)
        return {false, Diagnostic{"08003", "no connection to the database"}};
    if (SQL_SUCCEEDED(call(link.Dbc))) return {true, {}};
    return {false, ReadDiagnostic(SQL_HANDLE_DBC, link.Dbc)};
}

}  // namespace

Connection::Connection() : Line(std::make_shared<Link>()) {
    // The thread holds the link: it may outlive this object when a call went unanswered.
    Line->Worker = std::thread([link = Line] { link->Main(); });
}

Connection::~Connection() {
    bool spent;
    {
        std::lock_guard lock(Line->Lock);
        Line->Closing = true;
        spent = Line->Spent;
        Line->Changed.notify_all();
    }
    // A thread whose call got no answer may be inside the driver for as long as the server
    // is away: it ends on its own. Otherwise the disconnect is at hand and short.
    if (spent) {
        // The detached thread holds its own reference to the link, so the queue and the handles
        // outlive this object; Main disconnects once the driver returns.
        Line->Worker.detach();
    } else {
        Line->Worker.join();
    }
}

// To be set before the call it should bound: a caller already asleep in Call is not woken by it.
void Connection::SetAnswerLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(Line->Lock);
    Line->Limit = limit;
}

// The time can only move earlier, and a later one has no effect. Waiting callers are woken to look
// at it again, so a time already past ends their wait at once.
void Connection::CancelAt(std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(Line->Lock);
    Line->CancelBy = std::min(Line->CancelBy, when);
    Line->Changed.notify_all();
}

bool Connection::Spent() const {
    std::lock_guard lock(Line->Lock);
    return Line->Spent;
}

bool Connection::Connect(std::u16string_view connection, Diagnostic& diag,
                         int loginTimeoutSeconds) {
    // Queues the close of an open connection first; the queue's order makes it run before the new
    // connect.
    Disconnect();
    // The job needs its own copy, as it may still run after the caller has given up and its text
    // is gone.
    std::u16string text(connection);
    auto outcome = Line->Call<Outcome>(
        [text, loginTimeoutSeconds](Link& link) -> Outcome {
            link.Disconnect();
            SQLHANDLE env = SQL_NULL_HANDLE;
            // Without an environment there is no handle to read a diagnostic from, so the message
            // is a fixed one with an empty state.
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
                return {false, Diagnostic{"",
                                          "the ODBC driver manager could not start "
                                          "(SQLAllocHandle)"}};
            }
            link.Env = env;
            // The ODBC version has to be set before a connection handle can be allocated from the
            // environment.
            if (!SQL_SUCCEEDED(
                    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, IntAttribute(SQL_OV_ODBC3), 0))) {
                Outcome failed{false, ReadDiagnostic(SQL_HANDLE_ENV, env)};
                link.Disconnect();
                return failed;
            }
            SQLHANDLE dbc = SQL_NULL_HANDLE;
            if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
                Outcome failed{false, ReadDiagnostic(SQL_HANDLE_ENV, env)};
                link.Disconnect();
                return failed;
            }
            if (loginTimeoutSeconds > 0) {
                // Takes effect only if set before connecting. Its result is not checked, so a
                // driver that refuses it still gets to connect.
                SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                                   IntAttribute(static_cast<uintptr_t>(loginTimeoutSeconds)), 0);
            }
            std::vector<SQLWCHAR> chars = ToSql(text);
            // No output buffer: the completed string could carry a password from the data
            // source.
            const SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, chars.data(), SQL_NTS, nullptr, 0,
                                                   nullptr, SQL_DRIVER_NOPROMPT);
            if (!SQL_SUCCEEDED(rc)) {
                // The diagnostic is read before the handle is freed. link.Dbc is not set yet, so
                // link.Disconnect would not free this handle and it is done here.
                Outcome failed{false, ReadDiagnostic(SQL_HANDLE_DBC, dbc)};
                SQLFreeHandle(SQL_HANDLE_DBC, dbc);
                link.Disconnect();
                return failed;
            }
            // Stored even when the caller has given up by now, so that Main can still disconnect a
            // connection that came up late.
            link.Dbc = dbc;
            return {true, {}};
        },
        diag);
    Open = Finish(std::move(outcome), diag);
    return Open;
}

void Connection::Disconnect() {
    if (!Open) return;
    Open = false;
    // Does not wait, so it returns at once even when the driver is stuck.
    Line->Post([link = Line.get()] { link->Disconnect(); });
}

bool Connection::IsDead() {
    if (!Open) return true;
    Diagnostic ignored;
    const auto dead = Line->Call<bool>(
        [](Link& link) {
            if (link.Dbc == SQL_NULL_HANDLE) return true;
            SQLUINTEGER value = SQL_CD_FALSE;
            const SQLRETURN rc =
                SQLGetConnectAttrW(link.Dbc, SQL_ATTR_CONNECTION_DEAD, &value, 0, nullptr);
            // A failed query of the attribute counts as alive, so a driver without it does not
            // make every connection look dead.
            return SQL_SUCCEEDED(rc) && value == SQL_CD_TRUE;
        },
        ignored);
    // No answer counts as dead: the connection is spent then and of no further use.
    return dead.value_or(true);
}

// With autocommit off, the next statement opens a transaction that lasts until Commit or Rollback.
// Turning it on again commits one that is still open.
bool Connection::SetAutoCommit(bool on, Diagnostic& diag) {
    return Finish(Line->Call<Outcome>(
                      [on](Link& link) {
                          return DbcCall(link, [on](SQLHANDLE dbc) {
                              return SQLSetConnectAttrW(
                                  dbc, SQL_ATTR_AUTOCOMMIT,
                                  IntAttribute(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
                          });
                      },
                      diag),
                  diag);
}

// Switching off means read committed. ODBC wants no transaction to be open when the level changes,
// so call it before the first statement or after Commit or Rollback.
bool Connection::SetRepeatableRead(bool on, Diagnostic& diag) {
    return Finish(
        Line->Call<Outcome>(
            [on](Link& link) {
                return DbcCall(link, [on](SQLHANDLE dbc) {
                    return SQLSetConnectAttrW(
                        dbc, SQL_ATTR_TXN_ISOLATION,
                        IntAttribute(on ? SQL_TXN_REPEATABLE_READ : SQL_TXN_READ_COMMITTED), 0);
                });
            },
            diag),
        diag);
}

// A failure for want of an answer does not tell whether the commit took place: the abandoned job
// may still complete it on the server.
bool Connection::Commit(Diagnostic& diag) {
    return Finish(Line->Call<Outcome>(
                      [](Link& link) {
                          return DbcCall(link, [](SQLHANDLE dbc) {
                              return SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
                          });
                      },
                      diag),
                  diag);
}

// With no transaction open, SQLEndTran succeeds and changes nothing.
bool Connection::Rollback(Diagnostic& diag) {
    return Finish(Line->Call<Outcome>(
                      [](Link& link) {
                          return DbcCall(link, [](SQLHANDLE dbc) {
                              return SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
                          });
                      },
                      diag),
                  diag);
}

// Shared by the Statement and its jobs, because the handle is allocated later, on the connection's
// thread. Only jobs look inside; the caller's side just passes the pointer on.
struct Statement::Handle {
    SQLHANDLE Stmt = SQL_NULL_HANDLE;
};

// On a connection that is not open, Line stays null and the methods answer for themselves instead
// of queuing a job. The Connection must therefore be connected before its Statements are made.
Statement::Statement(Connection& connection) {
    if (!connection.IsOpen()) return;
    Line = connection.Line;
    Stmt = std::make_shared<Handle>();
    // Allocated on the connection's thread before any call that uses it; no round trip.
    Line->Post([link = Line.get(), stmt = Stmt] {
        SQLHANDLE handle = SQL_NULL_HANDLE;
        // A failed allocation is not reported here: the handle stays null, and Execute then
        // answers with 08003.
        if (link->Dbc != SQL_NULL_HANDLE &&
            SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, link->Dbc, &handle))) {
            stmt->Stmt = handle;
        }
    });
}

// The free is queued behind the calls already made, so it cannot overtake one still using the
// handle.
Statement::~Statement() {
    if (!Line) return;
    Line->Post([stmt = Stmt] {
        if (stmt->Stmt != SQL_NULL_HANDLE) SQLFreeHandle(SQL_HANDLE_STMT, stmt->Stmt);
        stmt->Stmt = SQL_NULL_HANDLE;
    });
}

// Values are matched to the markers by the order of these calls; there are no names or numbers to
// go by.
Statement& Statement::Text(std::u16string_view value) {
    Params.push_back(Param{Param::Kind::Text, std::u16string(value), 0});
    return *this;
}

Statement& Statement::Int64(int64_t value) {
    Params.push_back(Param{Param::Kind::Int64, {}, value});
    return *this;
}

// Sent as decimal text because SQL_BIGINT is signed: a value above 9223372036854775807 would not
// fit.
Statement& Statement::UInt64(uint64_t value) {
    const std::string digits = std::to_string(value);
    return Text(std::u16string(digits.begin(), digits.end()));
}

bool Statement::Execute(std::u16string_view sql, Diagnostic& diag) {
    Row.clear();
    std::vector<Param> params;
    // Takes the parameters whatever the outcome, so the next Execute starts with none. To run the
    // same SQL again, also after a failure, they must be bound again.
    params.swap(Params);
    if (!Line) {
        diag = Diagnostic{"08003", "no connection to the database"};
        return false;
    }
    auto work = [stmt = Stmt, params = std::move(params), text = std::u16string(sql)](Link&) {
        const SQLHANDLE h = stmt->Stmt;
        if (h == SQL_NULL_HANDLE) return Outcome{false, {"08003", "no connection to the database"}};
        // A cursor left open by the last run would make the driver refuse the next one.
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
        // The buffers live until the statement has run; reserve() keeps their addresses put.
        std::vector<std::vector<SQLWCHAR>> texts;
        texts.reserve(params.size());
        // Sized in full beforehand, because the driver is given the addresses of single elements
        // and reads them only when the statement runs.
        std::vector<SQLBIGINT> ints(params.size(), 0);
        std::vector<SQLLEN> lengths(params.size(), 0);
        for (size_t i = 0; i < params.size(); ++i) {
            const Param& p = params[i];
            const auto number = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN rc;
            if (p.Type == Param::Kind::Text) {
                texts.push_back(ToSql(p.TextValue));
                // Counted in bytes and without the terminator: with two-byte characters "OK" has
                // length 4.
                lengths[i] = static_cast<SQLLEN>(p.TextValue.size() * sizeof(SQLWCHAR));
                // An empty text is declared with column size 1, as drivers may refuse 0; its
                // length stays 0, so the value is still empty and not NULL.
                rc = SQLBindParameter(
                    h, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                    std::max<SQLULEN>(p.TextValue.size(), 1), 0, texts.back().data(),
                    static_cast<SQLLEN>(texts.back().size() * sizeof(SQLWCHAR)), &lengths[i]);
            } else {
                ints[i] = p.IntValue;
                // The length stays 0, which is ignored for a fixed-size integer; only
                // SQL_NULL_DATA would change the meaning.
                rc = SQLBindParameter(h, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                      &ints[i], 0, &lengths[i]);
            }
            if (!SQL_SUCCEEDED(rc)) {
                Outcome failed{false, ReadDiagnostic(SQL_HANDLE_STMT, h)};
                SQLFreeStmt(h, SQL_RESET_PARAMS);
                return failed;
            }
        }
        std::vector<SQLWCHAR> chars = ToSql(text);
        const SQLRETURN rc = SQLExecDirectW(h, chars.data(), SQL_NTS);
        // An UPDATE or DELETE that touched no row answers SQL_NO_DATA: not a failure.
        Outcome outcome{SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA, {}};
        if (!outcome.Ok) outcome.Diag = ReadDiagnostic(SQL_HANDLE_STMT, h);
        // The handle must not keep addresses of buffers that end with this job. It comes after
        // reading the diagnostic, which this call would clear.
        SQLFreeStmt(h, SQL_RESET_PARAMS);
        return outcome;
    };
    return Finish(Line->Call<Outcome>(std::move(work), diag), diag);
}

// Answers -1 when there is no statement, no answer or an error, and also when the driver itself
// reports the count as unknown.
int64_t Statement::RowCount() {
    if (!Line) return -1;
    Diagnostic ignored;
    return Line
        ->Call<int64_t>(
            [stmt = Stmt](Link&) -> int64_t {
                SQLLEN count = 0;
                if (stmt->Stmt == SQL_NULL_HANDLE ||
                    !SQL_SUCCEEDED(SQLRowCount(stmt->Stmt, &count))) {
                    return -1;
                }
                return static_cast<int64_t>(count);
            },
            ignored)
        .value_or(-1);
}

// Zero stands for a statement without a result set as well as for a failure, so it cannot tell the
// two apart.
int Statement::ColumnCount() {
    if (!Line) return 0;
    Diagnostic ignored;
    return Line
        ->Call<int>(
            [stmt = Stmt](Link&) -> int {
                SQLSMALLINT columns = 0;
                if (stmt->Stmt == SQL_NULL_HANDLE ||
                    !SQL_SUCCEEDED(SQLNumResultCols(stmt->Stmt, &columns))) {
                    return 0;
                }
                return columns;
            },
            ignored)
        .value_or(0);
}

namespace {

// Column `column` of the current row as text, in pieces when it is long.
bool ReadColumn(SQLHANDLE stmt, int column, std::optional<std::u16string>& value,
                Diagnostic& diag) {
    // With two-byte characters a piece holds 511 of them and the terminator. A value of 1200
    // arrives as 511, 511 and 178, the driver reporting 2400, 1378 and 356 bytes left.
    std::array<SQLWCHAR, 512> buffer{};
    constexpr auto kBytes = static_cast<SQLLEN>(sizeof(buffer));
    std::u16string text;
    for (;;) {
        SQLLEN length = 0;
        const SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_WCHAR,
                                        buffer.data(), kBytes, &length);
        // The driver has nothing left after the last piece, which can happen when it could not
        // tell the total length.
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
            diag = ReadDiagnostic(SQL_HANDLE_STMT, stmt);
            return false;
        }
        // NULL leaves `value` without a text, while an empty column gives an empty text.
        if (length == SQL_NULL_DATA) {
            value.reset();
            return true;
        }
        // A longer value comes in pieces, each filling the buffer but for its terminator.
        const bool cut = length == SQL_NO_TOTAL || length >= kBytes;
        // A length equal to the buffer's size also means a cut, because the terminator needs room
        // too.
        const size_t chars =
            cut ? buffer.size() - 1 : static_cast<size_t>(length) / sizeof(SQLWCHAR);
        text += FromSql(buffer.data(), chars);
        if (!cut) break;
    }
    value = std::move(text);
    return true;
}

// Ok and Found are separate because the end of the rows is a success without a row.
struct Fetched {
    Outcome Result;
    bool Found = false;
    std::vector<std::optional<std::u16string>> Row;
};

}  // namespace

// Loop while it returns true and `row` is set: true with `row` false is the end of the result,
// false is an error told in `diag`.
bool Statement::Fetch(bool& row, Diagnostic& diag) {
    row = false;
    Row.clear();
    if (!Line) {
        diag = Diagnostic{"08003", "no connection to the database"};
        return false;
    }
    // The whole row in one call: one hand-over to the connection's thread per row.
    auto fetched = Line->Call<Fetched>(
        [stmt = Stmt](Link&) {
            Fetched f;
            const SQLHANDLE h = stmt->Stmt;
            if (h == SQL_NULL_HANDLE) {
                f.Result = {false, {"08003", "no connection to the database"}};
                return f;
            }
            const SQLRETURN rc = SQLFetch(h);
            if (rc == SQL_NO_DATA) {
                f.Result.Ok = true;
                return f;
            }
            if (!SQL_SUCCEEDED(rc)) {
                f.Result.Diag = ReadDiagnostic(SQL_HANDLE_STMT, h);
                return f;
            }
            SQLSMALLINT columns = 0;
            if (!SQL_SUCCEEDED(SQLNumResultCols(h, &columns))) columns = 0;
            f.Row.resize(static_cast<size_t>(std::max<SQLSMALLINT>(columns, 0)));
            for (int c = 1; c <= columns; ++c) {
                // Columns are read from left to right, the order that ODBC drivers can be relied
                // on to support. If one fails, the row is given up and Ok stays false.
                if (!ReadColumn(h, c, f.Row[static_cast<size_t>(c - 1)], f.Result.Diag)) return f;
            }
            f.Found = true;
            f.Result.Ok = true;
            return f;
        },
        diag);
    if (!fetched) return false;
    if (!fetched->Result.Ok) {
        diag = std::move(fetched->Result.Diag);
        return false;
    }
    row = fetched->Found;
    Row = std::move(fetched->Row);
    return true;
}

// Reads the copy made by Fetch, so a column can be read in whatever order and repeatedly. Columns
// count from 1; before a Fetch or past the last row there are none, and the answer is 07009.
bool Statement::Get(int column, std::optional<std::u16string>& value, Diagnostic& diag) {
    if (column < 1 || static_cast<size_t>(column) > Row.size()) {
        diag = Diagnostic{"07009", "no column " + std::to_string(column) + " in the current row"};
        return false;
    }
    value = Row[static_cast<size_t>(column - 1)];
    return true;
}

// Gives up the rows not yet read but keeps the statement for another Execute, which is queued
// behind this job.
void Statement::CloseCursor() {
    Row.clear();
    if (!Line) return;
    Line->Post([stmt = Stmt] {
        if (stmt->Stmt != SQL_NULL_HANDLE) SQLFreeStmt(stmt->Stmt, SQL_CLOSE);
    });
}

}  // namespace kova::line::odbc
