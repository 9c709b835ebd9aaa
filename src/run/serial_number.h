// Serial numbers for the "Write SN" group: five schemes chosen by SettingsRecord::SerialType.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "settings/settings_record.h"

namespace kova {

// Source of the "Auto" scheme's draws: 15-bit values, as the C run-time's rand() gives.
// One object serves every thread of the process (its own mutex guards the state), and it
// is seeded once from std::random_device mixed with the clock, so scan workers never draw
// the same sequence as each other and a restarted program does not repeat the last run's
// numbers.
class AutoSerialSource {
  public:
    AutoSerialSource();
    // A fixed sequence, for tests: two sources with the same seed draw the same values.
    explicit AutoSerialSource(uint64_t seed);
    AutoSerialSource(const AutoSerialSource&) = delete;
    AutoSerialSource& operator=(const AutoSerialSource&) = delete;

    // One draw in 0..32767.
    uint16_t Draw();
    // Eight draws; the low 8 bits of each, the first draw the least significant byte.
    // The eight draws are taken under one lock, so a number is never interleaved with
    // another thread's draws.
    uint64_t DrawNumber();

  private:
    uint16_t DrawLocked();

    std::mutex Mutex;
    std::mt19937_64 Engine;
};

// Serial scheme indexes of SettingsRecord::SerialType.
enum SerialScheme : int32_t {
    kSerialFixed = 0,
    kSerialAscending = 1,
    kSerialReduced = 2,
    kSerialAuto = 3,
    kSerialNotSet = 4,
};

// The count the serial schemes draw from: the serial group's four fields. Next is StartSN
// as the operator typed it or as the last counting draw rewrote it (16 hex digits).
struct SerialCount {
    int32_t SerialType = 0;
    std::u16string Prefix;  // SerialNumber
    std::u16string Next;    // StartSN
    std::u16string End;     // EndSN

    bool operator==(const SerialCount&) const = default;
};
// The serial group of a settings record, and back.
SerialCount CountOf(const SettingsRecord& record);
void PutCount(SettingsRecord& record, const SerialCount& count);

// Decides, under the serial lock and before StartSN changes, whether a counting number may
// be issued now: `issued` is the number, `next` the StartSN after the step. False holds
// the draw back.
using SerialAdmit = std::function<bool(uint64_t issued, uint64_t next)>;

// The next serial number: the prefix (SerialNumber) followed by digits, 16 units in all;
// an empty text when no number can be issued.
//   Fixed:      prefix + zeros.
//   Auto:       prefix + the first 16-p digits of a random 64-bit number printed as 16 hex
//               digits.
//   Not set:    16 spaces.
//   Ascending, Reduced: prefix + zeros + StartSN in hex; under `serialLock` StartSN is
//               stepped (+1 / -1) and rewritten as 16 hex digits. Empty (StartSN
//               untouched) when the digits do not fit behind the prefix, when Ascending is
//               past EndSN or at FFFFFFFFFFFFFFFF, or Reduced is below EndSN or at 0. EndSN
//               itself is still issued. When a number could be issued, `admit` (if given) is asked
//               first, under the lock; when it refuses, the result is empty, StartSN is untouched
//               and `*held` (if given) is set.
//   Any other SerialType is no scheme: the empty text, StartSN untouched.
// A prefix longer than 16 units leaves no room for a 16-unit number: every scheme except
// Not set gives the empty text.
// The 16 are the drive's bytes: `prefixBytes`, when given, is what the prefix takes in the
// station's code page (more than its units for a multi-byte prefix), and the digits fill
// what is left, so that the text converts to exactly 16 bytes.
std::u16string GenerateSerialNumber(SettingsRecord& record, std::mutex& serialLock,
                                    AutoSerialSource& random, const SerialAdmit& admit = {},
                                    bool* held = nullptr);

// The same on a count that the caller guards itself: GenerateSerialNumber is this under
// `serialLock` on the record's serial group.
std::u16string NextSerialNumber(SerialCount& count, AutoSerialSource& random,
                                const SerialAdmit& admit = {}, bool* held = nullptr,
                                std::optional<size_t> prefixBytes = std::nullopt);

}  // namespace kova
