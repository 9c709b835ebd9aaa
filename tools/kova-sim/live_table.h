// The --live view: the device list printed as a small table each time it changes.
#pragma once

#include <chrono>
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

// Prints a table whenever the rows differ from the last ones printed. Any thread.
class LiveView {
  public:
    explicit LiveView(std::ostream& out);
    // `context` says what was going on (the step being played).
    void Update(const std::vector<LiveRow>& rows, const std::string& context);

  private:
    std::ostream& out_;
    std::mutex mutex_;
    bool printed_ = false;
    std::vector<LiveRow> last_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kova::simrun
