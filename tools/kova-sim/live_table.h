// The --live view: the device list as a small table, shown as it changes, and a short
// summary at the end of the run.
//
// On a terminal the table is redrawn in place (the cursor goes back up over the last table
// and each line is cleared as it is drawn again). Anywhere else (a file, a pipe, a CI log)
// the first table is printed whole, then only the rows that changed, each line under the
// time and the step it changed in: a station of 16 drives would otherwise print its whole
// table at every change, and a log reads better as one line per change.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kova::simrun {

struct LiveRow {
    std::string letter;
    std::string status;
    std::string colour;  // "window", "green" or "pink"
    bool operator==(const LiveRow&) const = default;
};

// The table for one state of the list, ending with a newline. `title` heads it.
std::string FormatRowsTable(const std::string& title, const std::vector<LiveRow>& rows);
// The rows of `now` that differ from `before` (rows gone past the end of `now` included),
// under `title`, one line each and in the table's columns; "(no rows)" once the list is
// empty. Empty when nothing changed.
std::string FormatRowChanges(const std::string& title, const std::vector<LiveRow>& before,
                             const std::vector<LiveRow>& now);
// What a terminal is sent to draw `table` over the `previousLines` lines drawn before it:
// cursor up, then each line cleared and drawn, then anything below cleared.
std::string RedrawInPlace(size_t previousLines, const std::string& table);

// What a run did, for the last lines of the live view.
struct RunSummary {
    uint64_t writtenOk = 0;
    uint64_t writeFailed = 0;
    std::vector<std::string> serials;  // issued in this run, each once
    double seconds = 0;
    std::vector<std::string> recordFiles;  // the CSV files holding this run's records
    bool csvOff = false;                   // the settings turn the CSV off
    bool temporaryFolder = false;          // the files go with the run's temporary folder
    std::string database;                  // the line database's connection; empty: none
};

std::string FormatSummary(const RunSummary& summary);

// Shows the rows whenever they differ from the last ones shown. Any thread.
class LiveView {
  public:
    // `terminal`: `out` is a terminal, and the table is redrawn in place.
    explicit LiveView(std::ostream& out, bool terminal = false);
    // `context` says what was going on (the step being played).
    void Update(const std::vector<LiveRow>& rows, const std::string& context);
    // Below the last table; nothing is shown after it.
    void Finish(const RunSummary& summary);

  private:
    std::ostream& out_;
    const bool terminal_;
    std::mutex mutex_;
    bool printed_ = false;
    bool finished_ = false;
    size_t drawnLines_ = 0;  // terminal: the lines of the table on screen
    std::vector<LiveRow> last_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kova::simrun
