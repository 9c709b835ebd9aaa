#include "run/serial_number.h"

#include <array>
#include <chrono>
#include <thread>

#include "settings/hex_number.h"

namespace kova {
namespace {

constexpr size_t kSerialLength = 16;

std::mt19937_64 SeededEngine() {
    // random_device alone may be deterministic (or missing) on some run-times; the clocks
    // and the thread id make every start of the program differ anyway.
    std::array<uint32_t, 4> entropy{};
    try {
        std::random_device device;
        for (auto& word : entropy) word = device();
    } catch (...) {
        // No entropy source: the clocks below still seed every start differently.
    }
    const auto now =
        static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    const auto wall =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto tid =
        static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::seed_seq seq{entropy[0],
                      entropy[1],
                      entropy[2],
                      entropy[3],
                      static_cast<uint32_t>(now),
                      static_cast<uint32_t>(now >> 32),
                      static_cast<uint32_t>(wall),
                      static_cast<uint32_t>(wall >> 32),
                      static_cast<uint32_t>(tid),
                      static_cast<uint32_t>(tid >> 32)};
    return std::mt19937_64(seq);
}

std::u16string CountingSerial(SerialCount& count, const SerialAdmit& admit, bool* held,
                              size_t room) {
    uint64_t cur = ParseHex64OrZero(count.Next);
    const uint64_t end = ParseHex64OrZero(count.End);
    const uint64_t issued = cur;

    const std::u16string digits = FormatHex64(cur, 1);
    if (digits.size() > room) return {};
    std::u16string text = count.Prefix;
    text.append(room - digits.size(), u'0');
    text += digits;

    if (count.SerialType == kSerialAscending) {
        if (cur > end || cur == UINT64_MAX) return {};
        ++cur;
    } else if (count.SerialType == kSerialReduced) {
        if (cur < end || cur == 0) return {};
        --cur;
    }
    if (admit && !admit(issued, cur)) {
        if (held) *held = true;
        return {};
    }
    count.Next = FormatHex64(cur, 16);
    return text;
}

}  // namespace

AutoSerialSource::AutoSerialSource() : Engine(SeededEngine()) {}

AutoSerialSource::AutoSerialSource(uint64_t seed) : Engine(seed) {}

uint16_t AutoSerialSource::DrawLocked() {
    return static_cast<uint16_t>(Engine() >> 49);
}

uint16_t AutoSerialSource::Draw() {
    std::lock_guard<std::mutex> lock(Mutex);
    return DrawLocked();
}

uint64_t AutoSerialSource::DrawNumber() {
    std::lock_guard<std::mutex> lock(Mutex);
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= static_cast<uint64_t>(DrawLocked() & 0xFF) << (8 * i);
    return number;
}

SerialCount CountOf(const SettingsRecord& record) {
    return {record.SerialType, record.SerialNumber, record.StartSN, record.EndSN};
}

void PutCount(SettingsRecord& record, const SerialCount& count) {
    record.SerialType = count.SerialType;
    record.SerialNumber = count.Prefix;
    record.StartSN = count.Next;
    record.EndSN = count.End;
}

std::u16string NextSerialNumber(SerialCount& count, AutoSerialSource& random,
                                const SerialAdmit& admit, bool* held,
                                std::optional<size_t> prefixBytes) {
    if (count.SerialType == kSerialNotSet) return std::u16string(kSerialLength, u' ');
    // A type outside the list is no scheme: it must never give every drive one number.
    if (count.SerialType < kSerialFixed || count.SerialType > kSerialNotSet) return {};

    const size_t prefixLength = prefixBytes.value_or(count.Prefix.size());
    if (prefixLength > kSerialLength) return {};
    const size_t room = kSerialLength - prefixLength;

    switch (count.SerialType) {
        case kSerialFixed:
            return count.Prefix + std::u16string(room, u'0');
        case kSerialAuto:
            return count.Prefix + FormatHex64(random.DrawNumber(), 16).substr(0, room);
        default:  // Ascending, Reduced
            return CountingSerial(count, admit, held, room);
    }
}

std::u16string GenerateSerialNumber(SettingsRecord& record, std::mutex& serialLock,
                                    AutoSerialSource& random, const SerialAdmit& admit,
                                    bool* held) {
    std::lock_guard<std::mutex> lock(serialLock);
    SerialCount count = CountOf(record);
    std::u16string text = NextSerialNumber(count, random, admit, held);
    record.StartSN = std::move(count.Next);
    return text;
}

}  // namespace kova
