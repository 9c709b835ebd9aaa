/*
 * Decodes the fixed header of a pass-through request and accepts it only if the sense and data
 * areas it describes can be used as given. Fields are put together byte by byte, so neither the
 * buffer's alignment nor the host's byte order matters. The size check comes before any read, and
 * the area checks work on the decoded copy.
 */
#include "platform/pass_through_layout.h"

#include <algorithm>

namespace kova {
namespace {

namespace spt = pass_through_layout;

uint16_t Le16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

uint32_t Le32(const uint8_t* at) {
    // Each byte is widened before its shift; as an int, a top byte of 0x80 or more would run into
    // the sign bit.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// An area of `length` bytes at `offset`: past the header and ending by `limit`.
bool AreaFits(uint64_t offset, uint64_t length, uint64_t limit) {
    // The sum is 64-bit, so 0xFFFFFFF0 + 0x20 gives 0x100000010 and fails instead of wrapping to
    // 0x10.
    return offset >= spt::kHeaderSize && offset + length <= limit;
}

}  // namespace

std::optional<PassThroughHeader> DecodePassThroughHeader(std::span<const uint8_t> request,
                                                         size_t outSize) {
    if (request.size() < spt::kHeaderSize || outSize < spt::kHeaderSize) return std::nullopt;
    const uint8_t* h = request.data();
    PassThroughHeader d{};
    d.Length = Le16(h + spt::kLength);
    d.ScsiStatus = h[spt::kScsiStatus];
    d.PathId = h[spt::kPathId];
    d.TargetId = h[spt::kTargetId];
    d.Lun = h[spt::kLun];
    d.CdbLength = h[spt::kCdbLength];
    d.SenseInfoLength = h[spt::kSenseInfoLength];
    d.DataIn = h[spt::kDataIn];
    d.DataTransferLength = Le32(h + spt::kDataTransferLength);
    d.TimeOutValue = Le32(h + spt::kTimeOutValue);
    d.DataBufferOffset = Le32(h + spt::kDataBufferOffset);
    d.SenseInfoOffset = Le32(h + spt::kSenseInfoOffset);
    std::copy_n(h + spt::kCdb, d.Cdb.size(), d.Cdb.begin());

    if (d.Length != spt::kHeaderSize) return std::nullopt;
    if (d.CdbLength < 1 || d.CdbLength > spt::kCdbSize || d.DataIn > 1) return std::nullopt;
    const uint64_t in = request.size();
    const uint64_t out = outSize;
    const uint64_t senseEnd = uint64_t{d.SenseInfoOffset} + d.SenseInfoLength;
    const uint64_t dataEnd = uint64_t{d.DataBufferOffset} + d.DataTransferLength;
    const bool hasSense = d.SenseInfoLength > 0;
    const bool hasData = d.DataTransferLength > 0;
    // Sense bytes must fit both buffers, hence the smaller size; data is measured against the one
    // its direction uses. An area of length zero is skipped, whatever its offset.
    if (hasSense && !AreaFits(d.SenseInfoOffset, d.SenseInfoLength, std::min(in, out))) {
        return std::nullopt;
    }
    if (hasData && !AreaFits(d.DataBufferOffset, d.DataTransferLength, d.DataIn ? out : in)) {
        return std::nullopt;
    }
    // Areas may touch but not overlap: sense at 100 for 24 bytes ends at 124, so data at 124
    // passes and data at 123 is refused.
    if (hasSense && hasData && senseEnd > d.DataBufferOffset && dataEnd > d.SenseInfoOffset) {
        return std::nullopt;
    }
    return d;
}

}  // namespace kova
