#include "platform/win32/pass_through_native.h"

#include <algorithm>
#include <cstring>

namespace kova::win32 {

namespace {

void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t AlignUp8(uint32_t v) {
    return (v + 7u) & ~7u;
}

}  // namespace

std::optional<NativePassThrough> ToNativePassThrough(std::span<const uint8_t> request,
                                                     size_t outSize) {
    namespace p = portable_spt;
    namespace n = native_spt;
    const std::optional<PassThroughHeader> header = DecodePassThroughHeader(request, outSize);
    if (!header) return std::nullopt;
    const uint8_t* h = request.data();
    const uint32_t senseLength = header->SenseInfoLength;
    const uint32_t dataLength = header->DataTransferLength;
    const uint32_t dataOffset = header->DataBufferOffset;
    const uint32_t senseOffset = header->SenseInfoOffset;

    NativePassThrough native;
    std::memcpy(native.PortableHeader, h, p::kHeaderSize);
    native.PortableSenseOffset = senseOffset;
    native.PortableDataOffset = dataOffset;
    native.DataIn = header->DataIn == 1;
    native.SenseOffset = n::kHeaderSize;
    native.SenseLength = senseLength;
    native.DataOffset = AlignUp8(n::kHeaderSize + senseLength);
    native.DataLength = dataLength;
    native.Buffer.assign(size_t(native.DataOffset) + dataLength, 0);
    native.OutSize = uint32_t(native.Buffer.size());

    uint8_t* b = native.Buffer.data();
    b[n::kLength] = uint8_t(n::kHeaderSize);
    b[n::kPathId] = header->PathId;
    b[n::kTargetId] = header->TargetId;
    b[n::kLun] = header->Lun;
    b[n::kCdbLength] = header->CdbLength;
    b[n::kSenseInfoLength] = uint8_t(senseLength);
    b[n::kDataIn] = header->DataIn;
    Store32(b + n::kDataTransferLength, dataLength);
    Store32(b + n::kTimeOutValue, header->TimeOutValue);
    Store64(b + n::kDataBufferOffset, native.DataOffset);
    Store32(b + n::kSenseInfoOffset, native.SenseOffset);
    std::memcpy(b + n::kCdb, header->Cdb.data(), header->Cdb.size());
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
