#include "live_table.h"

#include <algorithm>
#include <cstdio>

namespace kova::simrun {

namespace {

// Columns are padded by code points, which keeps Latin texts aligned; wide (CJK)
// characters may push a line a little, which a terminal table can live with.
size_t Width(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string Pad(const std::string& text, size_t width) {
    const size_t w = Width(text);
    return text + std::string(w < width ? width - w : 0, ' ');
}

}  // namespace

std::string FormatRowsTable(const std::string& title, const std::vector<LiveRow>& rows) {
    size_t letterWidth = Width("Letter");
    size_t statusWidth = Width("Status");
    for (const auto& r : rows) {
        letterWidth = std::max(letterWidth, Width(r.letter));
        statusWidth = std::max(statusWidth, Width(r.status));
    }
    std::string out = title + "\n";
    out += "   # " + Pad("Letter", letterWidth) + "  " + Pad("Status", statusWidth) + "  Colour\n";
    if (rows.empty()) out += "     (no rows)\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string index = std::to_string(i);
        out += std::string(index.size() < 4 ? 4 - index.size() : 0, ' ') + index + " " +
               Pad(rows[i].letter, letterWidth) + "  " + Pad(rows[i].status, statusWidth) + "  " +
               rows[i].colour + "\n";
    }
    return out;
}

LiveView::LiveView(std::ostream& out) : out_(out), start_(std::chrono::steady_clock::now()) {}

void LiveView::Update(const std::vector<LiveRow>& rows, const std::string& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (printed_ && rows == last_) return;
    printed_ = true;
    last_ = rows;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%8.3f s", seconds);
    out_ << FormatRowsTable(std::string("[") + stamp + "] " + context, rows) << std::flush;
}

}  // namespace kova::simrun
