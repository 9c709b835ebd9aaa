// The controller's 512-byte configuration block, the 499-byte image of it that a drive's
// record keeps, the checksum, the whole-block rewrite and the rule that picks how a field
// reaches the drive. Numbers inside the block are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "controller/transport.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace kova {

inline constexpr uint32_t kConfigBlockSize = 512;
inline constexpr uint32_t kConfigImageSize = 499;
inline constexpr uint32_t kConfigTailSize = kConfigBlockSize - kConfigImageSize;
inline constexpr uint32_t kFieldWriteModeOffset = 4;  // 16-bit; only zero/non-zero matters
inline constexpr uint32_t kChecksumOffset = 6;
inline constexpr uint32_t kChecksumCoverage = 385;  // bytes 0..384
inline constexpr uint32_t kInformationFieldOffset = 42;
inline constexpr uint32_t kInformationFieldLength = 32;
inline constexpr uint32_t kSerialTextOffset = 74;
inline constexpr uint32_t kSerialTextLength = 16;
inline constexpr uint32_t kLedOffset = 90;  // LedIdle, then LedCycle
inline constexpr uint32_t kLedLength = 2;
inline constexpr uint32_t kFlashUnitSize = 512;

struct ConfigImage {
    std::array<uint8_t, kConfigImageSize> Bytes{};  // block bytes 0..498 as read at attach
    // Block bytes 499..511 as read at attach. Not part of the image proper; kept so that a
    // rewrite puts back what the block held instead of arbitrary bytes.
    std::array<uint8_t, kConfigTailSize> Tail{};

    // Non-zero: the controller takes fields directly (0xF2). Zero: every change rewrites
    // the whole block in flash.
    uint16_t FieldWriteMode() const;
};

ConfigImage ConfigImageFromBlock(std::span<const uint8_t, kConfigBlockSize> block);

// XOR of the first `count` bytes. A count of 0 (or a null pointer) gives 0, the XOR of
// nothing, rather than reading a byte that was not offered.
uint8_t XorChecksum(const uint8_t* data, uint32_t count);

// Sets byte 6 to the XOR of bytes 0..384 taken with byte 6 as 0, so that the XOR of the
// covered bytes becomes 0. Leaves an image shorter than 385 bytes alone.
void ApplyChecksumRule(std::span<uint8_t> image);

// Rewrites flash at pageAddress: PrepareBlock, then WritePages of `length` rounded up to
// whole 512-byte units, the rounding tail zero-filled. Returns 0 without sending anything
// for an invalid handle, no data, length 0, or more data than one command can carry; 0
// without writing when PrepareBlock fails; otherwise the result of WritePages. `result`
// tells how the last command sent ended (NotSent when nothing went out).
int RewriteConfigBlock(Platform& platform, Handle handle, const uint8_t* data, uint32_t length,
                       uint32_t pageAddress, CommandResult* result = nullptr);

// Commits one field. With a non-zero FieldWriteMode the field goes out with
// WriteConfigField and the image is left as read. Otherwise the field and a fresh checksum
// go into the image, which is then rewritten as one 512-byte unit (image + Tail) at
// blockAddress; the image keeps the change even when the rewrite fails. A field that would
// not lie inside the 499-byte image is refused: 0, nothing sent, image unchanged. `result`
// tells how the last command sent ended.
int StoreConfigField(Platform& platform, Handle handle, ConfigImage& image, uint32_t blockAddress,
                     uint32_t offset, const uint8_t* field, uint32_t length,
                     CommandResult* result = nullptr);

}  // namespace kova
