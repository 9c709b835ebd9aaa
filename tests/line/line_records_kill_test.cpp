// A station killed (SIGKILL, a child process) right after its rows showed their results:
// every record is in its CSV, and the table gets each once when the station starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "line_records_support.h"

namespace kova::line::test {
namespace {

// A station in a child process (the kill test's), told what to do on its stdin.
struct Child {
    pid_t Pid = -1;
    int In = -1;
    int Out = -1;
    std::string Seen;

    explicit Child(const fs::path& folder) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        Pid = ::fork();
        if (Pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[0]);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::close(fromChild[1]);
            ::execl(KOVA_STATION_CHILD, KOVA_STATION_CHILD, folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        In = toChild[1];
        Out = fromChild[0];
    }
    void Send(const std::string& command) {
        [[maybe_unused]] const ssize_t n = ::write(In, command.data(), command.size());
    }
    // Reads until a line says `word`; false when the child ended first.
    bool WaitFor(const std::string& word) {
        char buffer[4096];
        while (Seen.find("\n" + word + "\n") == std::string::npos &&
               Seen.rfind(word + "\n", 0) != 0) {
            const ssize_t n = ::read(Out, buffer, sizeof buffer);
            if (n <= 0) return false;
            Seen.append(buffer, size_t(n));
        }
        return true;
    }
    void Kill() {
        ::kill(Pid, SIGKILL);
        int status = 0;
        ::waitpid(Pid, &status, 0);
        ::close(In);
        ::close(Out);
    }
};

TEST(StationRecords, AStationKilledRightAfterItsRowsSayOkLosesNoRecord) {
    KOVA_REQUIRE_LINE_DB(connection);
    DbError error;
    ASSERT_TRUE(LineDatabase::Open(connection, error)) << error.Message;
    Folder folder;
    const std::string station = UniqueName("ST-KILL");
    RawDb raw(connection);
    std::ofstream(folder.Path / "KOVA.ini") << Ini(Unreachable(connection), station);
    {
        Child child(folder.Path);
        ASSERT_TRUE(child.WaitFor("READY"));
        child.Send("run\n");
        ASSERT_TRUE(child.WaitFor("RAN"));  // every row shows its result
        child.Kill();
    }
    // Each row that showed its result has its record on disk.
    size_t writes = 0;
    for (const DriveRecord& r : CsvRecordFile(folder.Path / "KOVA.ini").ReadAll()) {
        writes += r.Action == u"write" ? 1 : 0;
    }
    EXPECT_EQ(writes, 16u);
    EXPECT_TRUE(TableIds(raw, station).empty());

    // Started again with the server there: the table gets them, once.
    Session(folder.Path, Ini(connection, station), 2, false,
            [&] { EXPECT_TRUE(TableCatchesUp(raw, folder.Path, station)); });
    const auto table = TableIds(raw, station);
    EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size());
    EXPECT_EQ(table.size(), 16u * 2 + 2);
}

}  // namespace
}  // namespace kova::line::test
