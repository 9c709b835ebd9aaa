#include "platform/win32/pass_through_native.h"

#include <algorithm>
#include <cstring>

namespace kova::win32 {

namespace {

uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t AlignUp8(uint32_t v) {
    return (v + 7u) & ~7u;
}

bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset + length <= size;
}

}  // namespace

std::optional<NativePassThrough> ToNativePassThrough(std::span<const uint8_t> request) {
    namespace p = portable_spt;
    namespace n = native_spt;
    if (request.size() < p::kHeaderSize) return std::nullopt;
    const uint8_t* h = request.data();
    if (Load16(h + p::kLength) != p::kHeaderSize) return std::nullopt;
    const uint8_t cdbLength = h[p::kCdbLength];
    const uint32_t senseLength = h[p::kSenseInfoLength];
    const uint32_t dataLength = Load32(h + p::kDataTransferLength);
    const uint32_t dataOffset = Load32(h + p::kDataBufferOffset);
    const uint32_t senseOffset = Load32(h + p::kSenseInfoOffset);
    if (cdbLength > p::kCdbSize) return std::nullopt;
    if (senseLength && !Fits(senseOffset, senseLength, request.size())) return std::nullopt;
    if (dataLength && !Fits(dataOffset, dataLength, request.size())) return std::nullopt;

    NativePassThrough native;
    std::memcpy(native.PortableHeader, h, p::kHeaderSize);
    native.PortableSenseOffset = senseOffset;
    native.PortableDataOffset = dataOffset;
    native.DataIn = h[p::kDataIn] != 0;
    native.SenseOffset = n::kHeaderSize;
    native.SenseLength = senseLength;
    native.DataOffset = AlignUp8(n::kHeaderSize + senseLength);
    native.DataLength = dataLength;
    native.Buffer.assign(size_t(native.DataOffset) + dataLength, 0);
    native.OutSize = uint32_t(native.Buffer.size());

    uint8_t* b = native.Buffer.data();
    b[n::kLength] = uint8_t(n::kHeaderSize);
    b[n::kPathId] = h[p::kPathId];
    b[n::kTargetId] = h[p::kTargetId];
    b[n::kLun] = h[p::kLun];
    b[n::kCdbLength] = cdbLength;
    b[n::kSenseInfoLength] = uint8_t(senseLength);
    b[n::kDataIn] = h[p::kDataIn];
    Store32(b + n::kDataTransferLength, dataLength);
    Store32(b + n::kTimeOutValue, Load32(h + p::kTimeOutValue));
    Store64(b + n::kDataBufferOffset, native.DataOffset);
    Store32(b + n::kSenseInfoOffset, native.SenseOffset);
    std::memcpy(b + n::kCdb, h + p::kCdb, p::kCdbSize);
    if (!native.DataIn && dataLength) {
        std::memcpy(b + native.DataOffset, request.data() + dataOffset, dataLength);
    }
    return native;
}

uint32_t FromNativePassThrough(const NativePassThrough& native, uint32_t nativeReturned,
                               std::span<uint8_t> out) {
    namespace p = portable_spt;
    namespace n = native_spt;
    const uint8_t* b = native.Buffer.data();
    auto copyOut = [&](uint32_t to, const uint8_t* from, uint32_t length) {
        if (to >= out.size()) return;
        std::memcpy(out.data() + to, from, std::min<size_t>(length, out.size() - to));
    };

    uint8_t header[p::kHeaderSize];
    std::memcpy(header, native.PortableHeader, sizeof header);
    header[p::kScsiStatus] = b[n::kScsiStatus];
    header[p::kSenseInfoLength] = b[n::kSenseInfoLength];
    // The driver reports how much data actually moved.
    std::memcpy(header + p::kDataTransferLength, b + n::kDataTransferLength, 4);
    copyOut(0, header, sizeof header);
    copyOut(native.PortableSenseOffset, b + native.SenseOffset, native.SenseLength);
    if (native.DataIn) copyOut(native.PortableDataOffset, b + native.DataOffset, native.DataLength);

    uint64_t returned;
    if (nativeReturned >= native.DataOffset) {
        returned = uint64_t(native.PortableDataOffset) + (nativeReturned - native.DataOffset);
    } else if (nativeReturned >= native.SenseOffset) {
        returned = uint64_t(native.PortableSenseOffset) + (nativeReturned - native.SenseOffset);
    } else {
        returned = std::min<uint32_t>(nativeReturned, p::kHeaderSize);
    }
    return uint32_t(std::min<uint64_t>(returned, out.size()));
}

}  // namespace kova::win32
