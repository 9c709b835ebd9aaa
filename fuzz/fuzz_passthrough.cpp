// Feeds arbitrary device replies and argument combinations through the pass-through
// transport, and arbitrary bytes and output sizes through the request header decoder. The
// fake device writes the reply into the request the way a buffered I/O control would; the
// target then checks the outcome against what that reply must produce: success exactly when
// the call succeeded and the sense code is zero, the reply's data area (zeros where it wrote
// none) delivered on success, the caller's buffer untouched otherwise, and nothing read or
// written outside the buffers (ASan).
//
// Input: [0] flags, [1] CDB length, [2..4] data length (little-endian), [5] reply offset / 4,
// then the reply bytes. The decoder reads the same input as [0..1] output size, then the
// request.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "controller/transport.h"

namespace {

using namespace kova;

constexpr Handle kHandle = 0x2A;

void Check(bool condition) {
    if (!condition) std::abort();
}

class ReplyingDevice : public Platform {
  public:
    ReplyingDevice(int result, uint32_t replyOffset, std::span<const uint8_t> reply)
        : result_(result), replyOffset_(replyOffset), reply_(reply) {}

    int calls = 0;
    std::vector<uint8_t> dataArea;  // what the data area held after the reply

    int DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) override {
        ++calls;
        Check(handle == kHandle && code == kIoctlScsiPassThrough && in == out);
        Check(inSize == kPassThroughRequestSize);
        Check(outSize >= kDataOffset && outSize <= kPassThroughRequestSize);
        const auto* request = static_cast<const uint8_t*>(in);
        const auto header = DecodePassThroughHeader({request, inSize}, outSize);
        // The transport sends an empty CDB; every backend refuses it, as a driver would.
        if (!header) {
            Check(request[kHeaderCdbLengthOffset] == 0);
            return 0;
        }
        Check(header->Length == kPassThroughHeaderSize &&
              header->SenseInfoLength == kSenseInfoLength &&
              header->DataBufferOffset == kDataOffset && header->SenseInfoOffset == kSenseOffset &&
              header->DataTransferLength + kDataOffset == outSize);

        auto* bytes = static_cast<uint8_t*>(out);
        if (replyOffset_ < outSize) {
            const size_t count = std::min<size_t>(reply_.size(), outSize - replyOffset_);
            std::copy_n(reply_.begin(), count, bytes + replyOffset_);
        }
        dataArea.assign(bytes + kDataOffset, bytes + outSize);
        if (returned != nullptr) *returned = outSize;
        return result_;
    }

  private:
    int result_;
    uint32_t replyOffset_;
    std::span<const uint8_t> reply_;
};

void FuzzTransport(std::span<const uint8_t> input) {
    if (input.size() < 6) return;
    const uint8_t flags = input[0];
    const bool dataIn = flags & 0x01;
    const int callResult = (flags & 0x02) ? 1 : 0;
    const bool nullData = flags & 0x04;
    const Handle handle = (flags & 0x08) ? ((flags & 0x10) ? kInvalidHandle : 0) : kHandle;
    const uint8_t cdbLength = input[1];
    uint32_t dataLength = input[2] | input[3] << 8 | input[4] << 16;
    if (flags & 0x20) dataLength %= kMaxDataLength + 2;  // mostly lengths the transport takes
    const uint32_t replyOffset = uint32_t{input[5]} * 4;
    const std::span<const uint8_t> reply = input.subspan(6);

    // A fixed array, so that even a zero-length CDB has a pointer.
    std::array<uint8_t, 256> cdb{};
    std::copy_n(reply.begin(), std::min<size_t>(cdbLength, reply.size()), cdb.begin());

    // Oversized requests must be refused untouched: give them a one-byte buffer so that
    // any write past it shows up.
    const bool acceptable = handle == kHandle && cdbLength <= kMaxCdbLength &&
                            !(nullData && dataLength != 0) && dataLength <= kMaxDataLength;
    std::vector<uint8_t> buffer(acceptable ? dataLength : 1, 0xC5);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] ^= static_cast<uint8_t>(i);
    const std::vector<uint8_t> before = buffer;
    uint8_t* data = nullData ? nullptr : buffer.data();

    ReplyingDevice device(callResult, replyOffset, reply);
    const int result =
        dataIn ? ScsiPassThroughIn(device, handle, cdb.data(), cdbLength, data, dataLength, 10)
               : ScsiPassThroughOut(device, handle, cdb.data(), cdbLength, data, dataLength, 10);

    if (!acceptable) {
        Check(result == 0 && device.calls == 0 && buffer == before);
        return;
    }
    Check(device.calls == 1);
    if (cdbLength == 0) {
        Check(result == 0 && buffer == before);
        return;
    }

    // Rebuild the sense area from the reply to know the outcome the transport owes us.
    std::vector<uint8_t> sense(kSenseAreaSize, 0);
    for (uint32_t i = 0; i < kSenseAreaSize; ++i) {
        const uint64_t at = uint64_t{kSenseOffset} + i;
        if (at >= replyOffset && at - replyOffset < reply.size() && at < dataLength + kDataOffset) {
            sense[i] = reply[at - replyOffset];
        }
    }
    const bool expectSuccess = callResult != 0 && SenseCode(sense.data()) == 0;
    Check((result != 0) == expectSuccess);
    if (dataIn && expectSuccess) {
        Check(std::equal(buffer.begin(), buffer.end(), device.dataArea.begin(),
                         device.dataArea.end()));
    } else {
        Check(buffer == before);
    }
}

void FuzzDecoder(std::span<const uint8_t> input) {
    // The first two bytes choose the output size, the rest is the request.
    if (input.size() < 2) return;
    const size_t outSize = input[0] | input[1] << 8;
    const std::span<const uint8_t> request = input.subspan(2);
    const auto header = DecodePassThroughHeader(request, outSize);
    if (!header) return;
    Check(request.size() >= kPassThroughHeaderSize && outSize >= kPassThroughHeaderSize);
    Check(header->Length == kPassThroughHeaderSize);
    Check(header->CdbLength >= 1 && header->CdbLength <= kMaxCdbLength && header->DataIn <= 1);
    const uint64_t senseEnd = uint64_t{header->SenseInfoOffset} + header->SenseInfoLength;
    const uint64_t dataEnd = uint64_t{header->DataBufferOffset} + header->DataTransferLength;
    if (header->SenseInfoLength != 0) {
        Check(header->SenseInfoOffset >= kPassThroughHeaderSize);
        Check(senseEnd <= request.size() && senseEnd <= outSize);
    }
    if (header->DataTransferLength != 0) {
        Check(header->DataBufferOffset >= kPassThroughHeaderSize);
        Check(dataEnd <= (header->DataIn ? outSize : request.size()));
    }
    if (header->SenseInfoLength != 0 && header->DataTransferLength != 0) {
        Check(senseEnd <= header->DataBufferOffset || dataEnd <= header->SenseInfoOffset);
    }
    // A backend trusts these ranges; touch them so ASan sees any that escaped.
    volatile uint8_t sink = 0;
    if (!header->DataIn) {
        for (uint32_t i = 0; i < header->DataTransferLength; ++i)
            sink = sink ^ request[header->DataBufferOffset + i];
    }
    for (uint32_t i = 0; i < header->SenseInfoLength; ++i)
        sink = sink ^ request[header->SenseInfoOffset + i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    FuzzTransport(input);
    FuzzDecoder(input);
    return 0;
}
