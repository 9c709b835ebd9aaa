// The 44-byte header of an IOCTL_SCSI_PASS_THROUGH request as a 32-bit driver reads it
// (SCSI_PASS_THROUGH with a 4-byte DataBufferOffset), packed and little-endian. The
// transport writes requests in this layout on every build, the 64-bit backend rebuilds
// them from it, and the simulated line parses it: one definition, so the three cannot
// drift apart.
#pragma once

#include <cstdint>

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
