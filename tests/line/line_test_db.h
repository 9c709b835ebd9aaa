// The real line database for tests: KOVA_TEST_ODBC names it (scripts/line-db.sh start prints
// it, CI sets it). Every test makes its own names, so test programs may run side by side on
// one database; schema tests get a PostgreSQL schema of their own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf.h"
#include "line/odbc.h"

namespace kova::line::test {

inline constexpr const char* kNoServer =
    "no line database: run `eval \"$(bash scripts/line-db.sh start)\"` first (it exports "
    "KOVA_TEST_ODBC and PGPASSFILE)";

inline std::optional<std::u16string> TestConnection() {
    const char* text = std::getenv("KOVA_TEST_ODBC");
    if (text == nullptr || *text == '\0') return std::nullopt;
    return Utf8ToUtf16(text);
}

#define KOVA_REQUIRE_LINE_DB(var)                                                           \
    const std::optional<std::u16string> var##_maybe = ::kova::line::test::TestConnection(); \
    if (!var##_maybe) GTEST_SKIP() << ::kova::line::test::kNoServer;                        \
    const std::u16string& var = *var##_maybe

// "<stem>_<16 hex digits>": unique across the test programs sharing the database.
inline std::string UniqueName(const std::string& stem) {
    static std::mt19937_64 random{std::random_device{}()};
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llx", static_cast<unsigned long long>(random()));
    return stem + "_" + digits;
}

inline std::u16string U(const std::string& utf8) {
    return Utf8ToUtf16(utf8);
}

// A plain connection beside the code under test, for looking at tables and for
// interfering (terminating a session).
class RawDb {
  public:
    explicit RawDb(const std::u16string& connection) {
        odbc::Diagnostic diag;
        Ok = Conn.Connect(connection, diag);
        if (!Ok) ADD_FAILURE() << "raw connection: " << diag.Message;
    }

    // All rows of a query, every column as UTF-8 text ("NULL" for NULL).
    std::vector<std::vector<std::string>> Rows(const std::u16string& sql,
                                               const std::vector<std::u16string>& params = {}) {
        std::vector<std::vector<std::string>> rows;
        odbc::Statement st(Conn);
        odbc::Diagnostic diag;
        for (const auto& p : params) st.Text(p);
        if (!st.Execute(sql, diag)) {
            ADD_FAILURE() << Utf16ToUtf8(sql) << ": " << diag.Message;
            return rows;
        }
        for (;;) {
            bool found = false;
            if (!st.Fetch(found, diag)) {
                ADD_FAILURE() << diag.Message;
                break;
            }
            if (!found) break;
            std::vector<std::string> row;
            for (int c = 1; c <= st.ColumnCount(); ++c) {
                std::optional<std::u16string> value;
                if (!st.Get(c, value, diag)) ADD_FAILURE() << diag.Message;
                row.push_back(value ? Utf16ToUtf8(*value) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    bool Run(const std::u16string& sql, const std::vector<std::u16string>& params = {}) {
        odbc::Statement st(Conn);
        odbc::Diagnostic diag;
        for (const auto& p : params) st.Text(p);
        if (st.Execute(sql, diag)) return true;
        ADD_FAILURE() << Utf16ToUtf8(sql) << ": " << diag.Message;
        return false;
    }

    bool Ok = false;
    odbc::Connection Conn;
};

// A PostgreSQL schema of the test's own, first on the search path of ConnectionString():
// the line's tables are created there from nothing. Dropped at the end.
class ScratchSchema {
  public:
    explicit ScratchSchema(const std::u16string& base) : Raw(base) {
        Name = UniqueName("kova_t");
        Raw.Run(U("CREATE SCHEMA " + Name));
        Connection = base;
        if (!Connection.empty() && Connection.back() != u';') Connection += u';';
        Connection += U("ConnSettings={SET search_path TO " + Name + "};");
    }
    ~ScratchSchema() { Raw.Run(U("DROP SCHEMA " + Name + " CASCADE")); }

    std::string Name;
    std::u16string Connection;
    RawDb Raw;
};

// At the end of the test program, the threads of connections abandoned on a frozen server
// (resumed by then) end before the process exits and its libraries' clean-up runs.
class AbandonedCallsEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        EXPECT_TRUE(odbc::WaitForAbandonedCalls(std::chrono::seconds(60)))
            << "a connection's thread is still inside the driver";
    }
};
inline ::testing::Environment* const kAbandonedCallsEnd =
    ::testing::AddGlobalTestEnvironment(new AbandonedCallsEnd);

// The test server frozen: its postmaster and every process under it stopped (SIGSTOP), as a
// server that hangs, or a network that swallows packets without a reset, looks to a
// client: connections are accepted by the kernel, nothing answers. Resumed (SIGCONT) by
// Resume or the destructor, and by a watcher process should this one die first, so no
// later test finds the server stopped.
class FrozenServer {
  public:
    FrozenServer() {
        const std::filesystem::path pidFile = DataFolder() / "postmaster.pid";
        std::ifstream in(pidFile);
        pid_t postmaster = 0;
        if (!(in >> postmaster) || postmaster <= 0) {
            ADD_FAILURE() << "no postmaster pid in " << pidFile << " (set KOVA_LINE_DB_DIR?)";
            return;
        }
        // The postmaster first, so that it starts no new process meanwhile.
        Pids.push_back(postmaster);
        kill(postmaster, SIGSTOP);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent != postmaster) continue;
            const pid_t child = static_cast<pid_t>(std::stol(name));
            kill(child, SIGSTOP);
            Pids.push_back(child);
        }
        int fds[2];
        if (pipe(fds) != 0) return;
        Watcher = fork();
        if (Watcher == 0) {
            // Waits for the test's end (its end of the pipe closes), then resumes the server;
            // out of the test's process group and deaf to the usual signals, so that a test
            // killed for taking too long still leaves the server running.
            setsid();
            signal(SIGTERM, SIG_IGN);
            signal(SIGINT, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            close(fds[1]);
            char byte;
            while (read(fds[0], &byte, 1) > 0) {
            }
            for (pid_t pid : Pids) kill(pid, SIGCONT);
            _exit(0);
        }
        close(fds[0]);
        Pipe = fds[1];
    }
    ~FrozenServer() { Resume(); }
    FrozenServer(const FrozenServer&) = delete;
    FrozenServer& operator=(const FrozenServer&) = delete;

    void Resume() {
        for (pid_t pid : Pids) kill(pid, SIGCONT);
        Pids.clear();
        if (Pipe >= 0) close(Pipe);
        Pipe = -1;
        if (Watcher > 0) waitpid(Watcher, nullptr, 0);
        Watcher = -1;
    }

    // scripts/line-db.sh's data folder for the port of KOVA_TEST_ODBC.
    static std::filesystem::path DataFolder() {
        if (const char* dir = std::getenv("KOVA_LINE_DB_DIR"); dir && *dir) {
            return std::filesystem::path(dir) / "data";
        }
        std::string port = "55432";
        if (const auto connection = TestConnection()) {
            const std::string text = Utf16ToUtf8(*connection);
            const size_t at = text.find("Port=");
            if (at != std::string::npos) port = text.substr(at + 5, text.find(';', at) - at - 5);
        }
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("kova-line-db-" + port) /
               "data";
    }

  private:
    std::vector<pid_t> Pids;
    pid_t Watcher = -1;
    int Pipe = -1;
};

}  // namespace kova::line::test
