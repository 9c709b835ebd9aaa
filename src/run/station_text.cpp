#include "run/station_text.h"

#include "run/serial_number.h"
#include "settings/hex_number.h"

namespace kova {

namespace {

constexpr size_t kSerialBytes = 16;

StationTextProblem Broke(StationTextRule rule, size_t prefixBytes = 0) {
    StationTextProblem problem;
    problem.Rule = rule;
    problem.PrefixBytes = prefixBytes;
    return problem;
}

bool Counts(int32_t scheme) {
    return scheme != kSerialFixed && scheme != kSerialAuto && scheme != kSerialNotSet;
}

bool Fits(const Platform& platform, std::u16string_view text, size_t width) {
    return SurvivesCodePage(platform, text) && platform.WideToAnsi(text).size() <= width;
}

std::optional<StationTextProblem> CheckPrefix(const Platform& platform, const SerialCount& count,
                                              bool onLine) {
    if (count.SerialType == kSerialNotSet) return std::nullopt;
    if (onLine && Counts(count.SerialType)) return std::nullopt;
    const std::u16string& prefix = count.Prefix;
    bool printable = SurvivesCodePage(platform, prefix);
    for (const char16_t c : prefix) {
        if (c <= u' ' || (c >= 0x7F && c <= 0x9F)) printable = false;
    }
    if (!printable) return Broke(StationTextRule::PrefixCharacters);
    const size_t bytes = platform.WideToAnsi(prefix).size();
    if (!Counts(count.SerialType)) {
        if (bytes <= kSerialBytes) return std::nullopt;
        return Broke(StationTextRule::PrefixTooManyBytes, bytes);
    }
    const std::u16string first = FormatHex64(ParseHex64OrZero(count.Next), 1);
    if (bytes + first.size() <= kSerialBytes) return std::nullopt;
    StationTextProblem problem = Broke(StationTextRule::PrefixLeavesNoRoom, bytes);
    problem.Room = bytes < kSerialBytes ? kSerialBytes - bytes : 0;
    problem.First = first;
    problem.FirstDigits = first.size();
    return problem;
}

}  // namespace

bool SurvivesCodePage(const Platform& platform, std::u16string_view text) {
    return platform.AnsiToWide(platform.WideToAnsi(text)) == text;
}

std::optional<StationTextProblem> CheckStationTexts(const Platform& platform,
                                                    const RunSettings& run, bool onLine) {
    const SettingsRecord& s = run.Settings;
    if (s.WriteInfo) {
        if (!Fits(platform, s.Manufacturer, 8)) {
            return Broke(StationTextRule::Manufacturer);
        }
        if (!Fits(platform, s.Product, 16)) return Broke(StationTextRule::Product);
        if (!Fits(platform, WrittenVersion(run), 4)) {
            return Broke(StationTextRule::Version);
        }
    }
    if (s.WriteSN) return CheckPrefix(platform, CountOf(s), onLine);
    return std::nullopt;
}

}  // namespace kova
