// SCSI pass-through transport: every controller command travels through one of the two
// operations below. Each call packs the CDB and its data into one fixed-size request (the
// 32-bit SCSI_PASS_THROUGH layout followed by the sense and data areas), hands it to
// DeviceIoControl(IOCTL_SCSI_PASS_THROUGH) and judges the outcome from the call's result
// and the returned sense data. No state is kept between calls, so any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/pass_through_layout.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace kova {

// Request layout: header 0..43, filler 44..47, sense area 48..79, data area 80..end.
inline constexpr uint32_t kPassThroughRequestSize = 67664;
inline constexpr uint32_t kPassThroughHeaderSize = pass_through_layout::kHeaderSize;
inline constexpr uint32_t kSenseOffset = 48;
inline constexpr uint32_t kSenseAreaSize = 32;
inline constexpr uint32_t kSenseInfoLength = 24;  // the part of the sense area offered
inline constexpr uint32_t kDataOffset = 80;
inline constexpr uint32_t kMaxDataLength = 67584;  // 132 units of 512 bytes
inline constexpr uint8_t kMaxCdbLength = pass_through_layout::kCdbSize;

// Header field offsets under the transport's names.
inline constexpr uint32_t kHeaderLengthOffset = pass_through_layout::kLength;
inline constexpr uint32_t kHeaderScsiStatusOffset = pass_through_layout::kScsiStatus;
inline constexpr uint32_t kHeaderCdbLengthOffset = pass_through_layout::kCdbLength;
inline constexpr uint32_t kHeaderSenseInfoLengthOffset = pass_through_layout::kSenseInfoLength;
inline constexpr uint32_t kHeaderDataInOffset = pass_through_layout::kDataIn;
inline constexpr uint32_t kHeaderDataTransferLengthOffset =
    pass_through_layout::kDataTransferLength;
inline constexpr uint32_t kHeaderTimeOutValueOffset = pass_through_layout::kTimeOutValue;
inline constexpr uint32_t kHeaderDataBufferOffsetOffset = pass_through_layout::kDataBufferOffset;
inline constexpr uint32_t kHeaderSenseInfoOffsetOffset = pass_through_layout::kSenseInfoOffset;
inline constexpr uint32_t kHeaderCdbOffset = pass_through_layout::kCdb;

static_assert(kPassThroughHeaderSize <= kSenseOffset &&
              kSenseOffset + kSenseAreaSize <= kDataOffset &&
              kDataOffset + kMaxDataLength == kPassThroughRequestSize);

// How one command ended, so that a failure can be explained and not only counted.
struct CommandResult {
    enum class Kind : uint8_t {
        NotSent,     // refused before anything went out (bad arguments)
        Good,        // the call succeeded and the device reported no sense
        Sense,       // the device ended the command with sense data
        CallFailed,  // the pass-through call itself failed (a drive gone, a time-out)
    };
    Kind Outcome = Kind::NotSent;
    uint8_t Opcode = 0;  // the CDB's first byte
    uint32_t Sense = 0;  // as SenseCode gives it, when Outcome is Sense

    // The parts of Sense.
    uint8_t SenseKey() const { return static_cast<uint8_t>((Sense >> 16) & 0xF); }
    uint8_t Asc() const { return static_cast<uint8_t>((Sense >> 8) & 0xFF); }
    uint8_t Ascq() const { return static_cast<uint8_t>(Sense & 0xFF); }
};

// Data-out (or no data). `data` may be null only when dataLength is 0. Returns non-zero
// when the platform call succeeded and the device reported no sense. Refuses (0, nothing
// sent) a null or invalid handle, a null CDB, a CDB longer than 16 bytes and more than
// kMaxDataLength bytes of data. `result`, when given, tells how the command ended.
int ScsiPassThroughOut(Platform& platform, Handle handle, const uint8_t* cdb, uint8_t cdbLength,
                       const uint8_t* data, uint32_t dataLength, uint8_t timeoutSeconds,
                       CommandResult* result = nullptr);

// Data-in. On success the first dataLength bytes of the data area go to `data` (zeros for
// whatever the device did not fill); on failure `data` is left untouched.
int ScsiPassThroughIn(Platform& platform, Handle handle, const uint8_t* cdb, uint8_t cdbLength,
                      uint8_t* data, uint32_t dataLength, uint8_t timeoutSeconds,
                      CommandResult* result = nullptr);

// Fixed-format sense data as one number: sense key (byte 2, low nibble) << 16 | ASC
// (byte 12) << 8 | ASCQ (byte 13). Zero means no error. Reads bytes 0..13 only.
uint32_t SenseCode(const uint8_t* senseArea);

// CDBs carry numbers most significant byte first.
uint16_t ByteSwap16(uint16_t value);
uint32_t ByteSwap32(uint32_t value);

// A request's header is read back by DecodePassThroughHeader (platform/pass_through_layout.h),
// the one decoder the backends share.

}  // namespace kova
