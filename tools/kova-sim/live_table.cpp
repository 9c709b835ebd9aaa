/*
 * Formats the device list and the run's summary as text, and prints them as the run goes on. The
 * Format functions and RedrawInPlace only build strings; LiveView decides which of them to use and
 * writes the result to its stream. It remembers the last rows shown and the height of the last
 * table, because the next update is compared with the one and drawn over the other. Its mutex
 * covers both that state and the writing, so updates from several threads do not mix.
 */
#include "live_table.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace kova::simrun {

namespace {

// Columns are padded by code points, which keeps Latin texts aligned; wide (CJK)
// characters may push a line a little, which a terminal table can live with.
size_t Width(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such
    // as "é" counts once.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string Pad(const std::string& text, size_t width) {
    const size_t w = Width(text);
    // Longer text is left whole. The comparison also keeps the unsigned subtraction from wrapping
    // round to a huge count.
    return text + std::string(w < width ? width - w : 0, ' ');
}

// Each width starts at that of its heading and grows to the longest value, so headings and rows
// line up even for short values or no rows.
struct Columns {
    size_t letter = Width("Letter");
    size_t status = Width("Status");

    explicit Columns(const std::vector<LiveRow>& rows) {
        for (const auto& r : rows) {
            letter = std::max(letter, Width(r.letter));
            status = std::max(status, Width(r.status));
        }
    }
};

// Right-aligned in four places, so 7 becomes "   7"; a longer number is not cut.
std::string Index(size_t i) {
    const std::string index = std::to_string(i);
    return std::string(index.size() < 4 ? 4 - index.size() : 0, ' ') + index;
}

std::string RowLine(size_t i, const LiveRow& row, const Columns& columns) {
    return Index(i) + " " + Pad(row.letter, columns.letter) + "  " +
           Pad(row.status, columns.status) + "  " + row.colour + "\n";
}

const char kNoRows[] = "     (no rows)\n";

}  // namespace

std::string FormatRowsTable(const std::string& title, const std::vector<LiveRow>& rows) {
    const Columns columns(rows);
    std::string out = title + "\n";
    out += "   # " + Pad("Letter", columns.letter) + "  " + Pad("Status", columns.status) +
           "  Colour\n";
    if (rows.empty()) out += kNoRows;
    for (size_t i = 0; i < rows.size(); ++i) out += RowLine(i, rows[i], columns);
    return out;
}

std::string FormatRowChanges(const std::string& title, const std::vector<LiveRow>& before,
                             const std::vector<LiveRow>& now) {
    if (before == now) return {};
    std::string out = title + "\n";
    if (now.empty()) return out + kNoRows;
    // Measured over all current rows, not just the changed ones, so the lines match the columns a
    // full table would have.
    const Columns columns(now);
    for (size_t i = 0; i < now.size(); ++i) {
        // A row past the old end is new. That test must come first, as before[i] does not exist
        // there.
        if (i >= before.size() || before[i] != now[i]) out += RowLine(i, now[i], columns);
    }
    for (size_t i = now.size(); i < before.size(); ++i) out += Index(i) + " (gone)\n";
    return out;
}

std::string RedrawInPlace(size_t previousLines, const std::string& table) {
    std::string out;
    // Skipped at zero, since terminals take a count of 0 as 1 and would move up over a line that
    // is not the table's.
    if (previousLines > 0) out += "\x1b[" + std::to_string(previousLines) + "A\r";
    size_t from = 0;
    while (from < table.size()) {
        size_t end = table.find('\n', from);
        // A last line without a newline: this end makes the substr below reach the final character
        // and the next `from` equal the size, which ends the loop.
        if (end == std::string::npos) end = table.size() - 1;
        out += "\x1b[2K" + table.substr(from, end - from + 1);
        from = end + 1;
    }
    // Clears what is left below when the new table is shorter than the old one.
    return out + "\x1b[J";
}

std::string FormatSummary(const RunSummary& s) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", s.seconds);
    std::string out = "Summary\n";
    out += "  drives written:  " + std::to_string(s.writtenOk) + " OK, " +
           std::to_string(s.writeFailed) + " failed\n";
    // Serials of one scheme share prefix and width, so their text order is their number order.
    std::set<std::string> serials(s.serials.begin(), s.serials.end());
    out += "  serial numbers:  ";
    if (serials.empty()) {
        out += "none issued\n";
    } else {
        // The set is sorted, so its first and last entries are the lowest and highest serial.
        out += *serials.begin() + " to " + *serials.rbegin() + " (" +
               std::to_string(serials.size()) + " issued)\n";
    }
    out += std::string("  time taken:      ") + seconds + "\n";
    if (s.csvOff) {
        out += "  drive records:   no CSV (CsvRecords=0 in the settings file)\n";
    } else if (s.recordFiles.empty()) {
        out += "  drive records:   none written\n";
    }
    for (const auto& file : s.recordFiles) {
        out += "  drive records:   " + file +
               (s.temporaryFolder ? " (removed with the temporary folder: give --settings "
                                    "to keep it)\n"
                                  : "\n");
    }
    if (!s.database.empty()) out += "  line database:   " + s.database + "\n";
    return out;
}

LiveView::LiveView(std::ostream& out, bool terminal)
    : out_(out), terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

void LiveView::Update(const std::vector<LiveRow>& rows, const std::string& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The test of printed_ lets a first update through even when the list is empty and so equals
    // the initial last_.
    if (finished_ || (printed_ && rows == last_)) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f s", seconds);
    const std::string title = std::string("[") + stamp + "] " + context;
    if (terminal_) {
        const std::string table = FormatRowsTable(title, rows);
        out_ << RedrawInPlace(drawnLines_, table);
        // One newline per line drawn, so this is how far the cursor must go up next time.
        drawnLines_ = static_cast<size_t>(std::count(table.begin(), table.end(), '\n'));
    } else if (!printed_) {
        out_ << FormatRowsTable(title, rows);
    } else {
        out_ << FormatRowChanges(title, last_, rows);
    }
    out_ << std::flush;
    printed_ = true;
    last_ = rows;
}

void LiveView::Finish(const RunSummary& summary) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    // From here on Update returns early, so a late change from another thread cannot print below
    // the summary.
    finished_ = true;
    out_ << "\n" << FormatSummary(summary) << std::flush;
}

}  // namespace kova::simrun
