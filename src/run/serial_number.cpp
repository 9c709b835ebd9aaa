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

std::u16string CountingSerial(SettingsRecord& record, std::mutex& serialLock,
                              const SerialAdmit& admit, bool* held, size_t room) {
    std::lock_guard<std::mutex> lock(serialLock);
    uint64_t cur = ParseHex64OrZero(record.StartSN);
    const uint64_t end = ParseHex64OrZero(record.EndSN);
    const uint64_t issued = cur;

    const std::u16string digits = FormatHex64(cur, 1);
    if (digits.size() > room) return {};
    std::u16string text = record.SerialNumber;
    text.append(room - digits.size(), u'0');
    text += digits;

    if (record.SerialType == kSerialAscending) {
        if (cur > end || cur == UINT64_MAX) return {};
        ++cur;
    } else if (record.SerialType == kSerialReduced) {
        if (cur < end || cur == 0) return {};
        --cur;
    }
    if (admit && !admit(issued, cur)) {
        if (held) *held = true;
        return {};
    }
    record.StartSN = FormatHex64(cur, 16);
    return text;
}

}  // namespace

AutoSerialSource::AutoSerialSource() : engine_(SeededEngine()) {}

AutoSerialSource::AutoSerialSource(uint64_t seed) : engine_(seed) {}

uint16_t AutoSerialSource::DrawLocked() {
    return static_cast<uint16_t>(engine_() >> 49);
}

uint16_t AutoSerialSource::Draw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return DrawLocked();
}

uint64_t AutoSerialSource::DrawNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= static_cast<uint64_t>(DrawLocked() & 0xFF) << (8 * i);
    return number;
}

std::u16string GenerateSerialNumber(SettingsRecord& record, std::mutex& serialLock,
                                    AutoSerialSource& random, const SerialAdmit& admit,
                                    bool* held) {
    if (record.SerialType == kSerialNotSet) return std::u16string(kSerialLength, u' ');

    const size_t prefixLength = record.SerialNumber.size();
    if (prefixLength > kSerialLength) return {};
    const size_t room = kSerialLength - prefixLength;

    switch (record.SerialType) {
        case kSerialFixed:
            return record.SerialNumber + std::u16string(room, u'0');
        case kSerialAuto:
            return record.SerialNumber + FormatHex64(random.DrawNumber(), 16).substr(0, room);
        default:
            return CountingSerial(record, serialLock, admit, held, room);
    }
}

}  // namespace kova
