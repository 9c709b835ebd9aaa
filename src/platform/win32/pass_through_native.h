// IOCTL_SCSI_PASS_THROUGH on 64-bit Windows.
//
// The transport builds its request with the 32-bit SCSI_PASS_THROUGH header (44 bytes,
// a 4-byte DataBufferOffset, sense at 48, data at 80). A 64-bit driver reads the native
// header instead, whose DataBufferOffset is pointer-sized (56 bytes in all), so the
// backend rebuilds the request in the native layout, sends that, and copies the
// driver's answer back to where the caller expects it. No Windows header here, so the
// translation is exercised on every host.
//
// Native header (x64): Length USHORT @0, ScsiStatus @2, PathId @3, TargetId @4, Lun @5,
// CdbLength @6, SenseInfoLength @7, DataIn @8, DataTransferLength ULONG @12,
// TimeOutValue ULONG @16, DataBufferOffset ULONG_PTR @24, SenseInfoOffset ULONG @32,
// Cdb[16] @36; 56 bytes with the tail padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/pass_through_layout.h"

namespace kova::win32 {

// The layout the transport writes.
namespace portable_spt = pass_through_layout;

// The 64-bit layout: the fields up to TimeOutValue lie where they do in the portable one;
// the data buffer offset widens to 8 bytes and moves everything after it.
namespace native_spt {
using pass_through_layout::kCdbLength;
using pass_through_layout::kDataIn;
using pass_through_layout::kDataTransferLength;
using pass_through_layout::kLength;
using pass_through_layout::kLun;
using pass_through_layout::kPathId;
using pass_through_layout::kScsiStatus;
using pass_through_layout::kSenseInfoLength;
using pass_through_layout::kTargetId;
using pass_through_layout::kTimeOutValue;
inline constexpr uint32_t kHeaderSize = 56;
inline constexpr uint32_t kDataBufferOffset = 24;  // 8 bytes
inline constexpr uint32_t kSenseInfoOffset = 32;
inline constexpr uint32_t kCdb = 36;
}  // namespace native_spt

// A request rebuilt in the native layout, with what is needed to copy the answer back.
struct NativePassThrough {
    std::vector<uint8_t> Buffer;                // native header, sense area, data area
    uint32_t OutSize = 0;                       // output length to hand the driver
    uint32_t SenseOffset = 0, SenseLength = 0;  // where the sense lies in Buffer
    uint32_t DataOffset = 0, DataLength = 0;    // where the data lies in Buffer
    uint8_t PortableHeader[portable_spt::kHeaderSize] = {};
    uint32_t PortableSenseOffset = 0, PortableDataOffset = 0;
    bool DataIn = false;
};

// Rebuilds a request given in the portable layout, whose answer goes to `outSize` bytes.
// nullopt when DecodePassThroughHeader refuses its header.
std::optional<NativePassThrough> ToNativePassThrough(std::span<const uint8_t> request,
                                                     size_t outSize);
// The same when the answer comes back in the request's own buffer.
inline std::optional<NativePassThrough> ToNativePassThrough(std::span<const uint8_t> request) {
    return ToNativePassThrough(request, request.size());
}

// After a successful call: copies the header status, the sense and (for data-in) the
// data into `out`, never past its end, and returns the byte count the caller would have
// seen from a 32-bit driver, given the native count.
uint32_t FromNativePassThrough(const NativePassThrough& native, uint32_t nativeReturned,
                               std::span<uint8_t> out);

}  // namespace kova::win32
