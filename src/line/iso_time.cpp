#include "line/iso_time.h"

#include <chrono>

namespace kova::line {

std::optional<int64_t> ParseTime(const std::string& text) {
    size_t i = 0;
    auto digits = [&](size_t n, int& out) {
        if (i + n > text.size()) return false;
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            const char c = text[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto literal = [&](char c) {
        if (i < text.size() && text[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int year, month, day, hour = 0, minute = 0, second = 0, milli = 0;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') ||
        !digits(2, day)) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'T' || text[i] == 't' || text[i] == ' ')) {
        ++i;
        if (!digits(2, hour) || !literal(':') || !digits(2, minute)) return std::nullopt;
        if (literal(':')) {
            if (!digits(2, second)) return std::nullopt;
            if (literal('.') || literal(',')) {
                int scale = 100;
                size_t start = i;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                    milli += (text[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == start) return std::nullopt;
            }
        }
    }
    int offsetMinutes = 0;
    if (literal('Z') || literal('z')) {
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        const int sign = text[i] == '-' ? -1 : 1;
        ++i;
        int oh, om;
        if (!digits(2, oh)) return std::nullopt;
        literal(':');
        if (!digits(2, om)) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (i != text.size()) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                             std::chrono::day(unsigned(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto time = sys_days(ymd) + hours(hour) + minutes(minute - offsetMinutes) +
                      seconds(second) + milliseconds(milli);
    return time.time_since_epoch() / milliseconds(1);
}

}  // namespace kova::line
