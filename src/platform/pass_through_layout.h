// The 44-byte header of an IOCTL_SCSI_PASS_THROUGH request as a 32-bit driver reads it
// (SCSI_PASS_THROUGH with a 4-byte DataBufferOffset), packed and little-endian. The
// transport writes requests in this layout on every build, the 64-bit backend rebuilds
// them from it, and the simulated line parses it: one definition and one decoder, so the
// three cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kova::pass_through_layout {

inline constexpr uint32_t kHeaderSize = 44;

// Field offsets.
inline constexpr uint32_t kLength = 0;  // USHORT, must hold kHeaderSize
inline constexpr uint32_t kScsiStatus = 2;
inline constexpr uint32_t kPathId = 3;
inline constexpr uint32_t kTargetId = 4;
inline constexpr uint32_t kLun = 5;
inline constexpr uint32_t kCdbLength = 6;
inline constexpr uint32_t kSenseInfoLength = 7;
inline constexpr uint32_t kDataIn = 8;               // 0 data-out (or none), 1 data-in
inline constexpr uint32_t kDataTransferLength = 12;  // ULONG
inline constexpr uint32_t kTimeOutValue = 16;        // ULONG, seconds
inline constexpr uint32_t kDataBufferOffset = 20;    // ULONG, from the start of the request
inline constexpr uint32_t kSenseInfoOffset = 24;     // ULONG, from the start of the request
inline constexpr uint32_t kCdb = 28;                 // UCHAR[16]
inline constexpr uint32_t kCdbSize = 16;

static_assert(kCdb + kCdbSize == kHeaderSize);

}  // namespace kova::pass_through_layout

namespace kova {

// The header of a request as a backend sees it.
struct PassThroughHeader {
    uint16_t Length;
    uint8_t ScsiStatus, PathId, TargetId, Lun;
    uint8_t CdbLength, SenseInfoLength, DataIn;
    uint32_t DataTransferLength, TimeOutValue, DataBufferOffset, SenseInfoOffset;
    std::array<uint8_t, pass_through_layout::kCdbSize> Cdb;
};

// Reads the header of a request whose answer goes to an output buffer of `outSize` bytes.
// nullopt unless the header describes the request:
// - the request and the output each hold at least the header, and Length is the header's
//   size (a 64-bit header's 56 is refused, not misread);
// - CdbLength is 1..16 and DataIn is 0 or 1;
// - a sense area (SenseInfoLength > 0) starts past the header and ends inside both buffers;
// - a data area (DataTransferLength > 0) starts past the header, ends inside the request
//   for data-out and inside the output for data-in, and shares no byte with the sense area.
// An empty area's offset is not looked at. Sums are taken in 64 bits, so no offset wraps
// back into the buffer. Every backend that reads a request reads it through this, so
// nothing it touches depends on trusting the caller's fields.
std::optional<PassThroughHeader> DecodePassThroughHeader(std::span<const uint8_t> request,
                                                         size_t outSize);
// The same when the answer comes back in the request's own buffer.
inline std::optional<PassThroughHeader> DecodePassThroughHeader(std::span<const uint8_t> request) {
    return DecodePassThroughHeader(request, request.size());
}

}  // namespace kova
