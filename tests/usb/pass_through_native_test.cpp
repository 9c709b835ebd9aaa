// The 64-bit rebuild of IOCTL_SCSI_PASS_THROUGH requests: the transport's own requests go
// through the translation to a driver stand-in that reads nothing but the native header,
// and its answer must come back where the transport looks for it.
#include "platform/win32/pass_through_native.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "controller/transport.h"
#include "platform/platform.h"

namespace kova {
namespace {

// The native x64 header as documented, written out independently of the backend:
// DataBufferOffset is pointer-sized, which moves everything after it.
namespace n {
constexpr uint32_t kHeaderSize = 56, kLength = 0, kSenseInfoLength = 7, kDataIn = 8,
                   kDataTransferLength = 12, kTimeOutValue = 16, kDataBufferOffset = 24,
                   kSenseInfoOffset = 32, kCdb = 36;
}  // namespace n

uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Load64(const uint8_t* p) {
    return Load32(p) | uint64_t(Load32(p + 4)) << 32;
}

// A platform whose DeviceIoControl does what the 64-bit backend does, in front of a
// driver that trusts only the native layout.
class NativeDriverPlatform : public Platform {
  public:
    std::array<uint8_t, 3> sense{};       // key, ASC, ASCQ to report
    uint32_t bytesToReturn = 0xFFFFFFFF;  // data-in bytes the device delivers (all by default)
    std::vector<uint8_t> received;        // data-out bytes the device got
    std::array<uint8_t, 16> cdb{};
    uint32_t timeout = 0;
    int dataIn = -1;

    int DeviceIoControl(Handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) override {
        if (code != kIoctlScsiPassThrough) return 0;
        auto native = win32::ToNativePassThrough(
            std::span<const uint8_t>(static_cast<const uint8_t*>(in), inSize));
        if (!native) return 0;
        uint32_t nativeReturned = 0;
        if (!Drive(native->Buffer, native->OutSize, nativeReturned)) return 0;
        const uint32_t count = win32::FromNativePassThrough(
            *native, nativeReturned, std::span<uint8_t>(static_cast<uint8_t*>(out), outSize));
        if (returned) *returned = count;
        return 1;
    }

  private:
    bool Drive(std::vector<uint8_t>& b, uint32_t outSize, uint32_t& returned) {
        if (b.size() < n::kHeaderSize || b[n::kLength] != n::kHeaderSize) return false;
        const uint32_t length = Load32(&b[n::kDataTransferLength]);
        const uint64_t dataAt = Load64(&b[n::kDataBufferOffset]);
        const uint32_t senseAt = Load32(&b[n::kSenseInfoOffset]);
        const uint8_t senseLength = b[n::kSenseInfoLength];
        if (dataAt + length > b.size() || senseAt + senseLength > b.size()) return false;
        if (dataAt < n::kHeaderSize || senseAt < n::kHeaderSize) return false;
        if (outSize > b.size()) return false;
        std::memcpy(cdb.data(), &b[n::kCdb], 16);
        timeout = Load32(&b[n::kTimeOutValue]);
        dataIn = b[n::kDataIn];
        uint32_t moved = length;
        if (dataIn) {
            moved = std::min(length, bytesToReturn);
            for (uint32_t i = 0; i < moved; ++i) b[dataAt + i] = uint8_t(i * 7 + 1);
            // Drivers report what moved.
            for (int i = 0; i < 4; ++i) b[n::kDataTransferLength + i] = uint8_t(moved >> (8 * i));
        } else {
            received.assign(b.begin() + dataAt, b.begin() + dataAt + length);
        }
        if (sense[0] || sense[1] || sense[2]) {
            std::array<uint8_t, 18> fixed{0x70, 0, sense[0], 0, 0, 0,        0,
                                          10,   0, 0,        0, 0, sense[1], sense[2]};
            std::memcpy(&b[senseAt], fixed.data(), std::min<size_t>(senseLength, fixed.size()));
        }
        returned = uint32_t(dataAt + moved);
        return true;
    }
};

constexpr Handle kDisk = 0x40;

TEST(NativePassThrough, TransportRequestsReachANativeDriver) {
    const uint8_t cdbIn[16] = {0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    {
        SCOPED_TRACE("data in");
        NativeDriverPlatform p;
        std::vector<uint8_t> data(512, 0xEE);
        ASSERT_EQ(ScsiPassThroughIn(p, kDisk, cdbIn, 16, data.data(), 512, 10), 1);
        for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(data[i], uint8_t(i * 7 + 1)) << i;
        EXPECT_EQ(p.cdb[0], 0xF7);
        EXPECT_EQ(p.cdb[15], 15);
        EXPECT_EQ(p.timeout, 10u);
        EXPECT_EQ(p.dataIn, 1);
    }
    {
        SCOPED_TRACE("data in, device short");
        NativeDriverPlatform p;
        p.bytesToReturn = 100;
        std::vector<uint8_t> data(512, 0xEE);
        ASSERT_EQ(ScsiPassThroughIn(p, kDisk, cdbIn, 16, data.data(), 512, 10), 1);
        EXPECT_EQ(data[99], uint8_t(99 * 7 + 1));
        EXPECT_EQ(data[100], 0);
        EXPECT_EQ(data[511], 0);
    }
    {
        SCOPED_TRACE("data out");
        NativeDriverPlatform p;
        std::vector<uint8_t> data(512);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
        ASSERT_EQ(ScsiPassThroughOut(p, kDisk, cdbIn, 16, data.data(), 512, 10), 1);
        EXPECT_EQ(p.received, data);
        EXPECT_EQ(p.dataIn, 0);
    }
    {
        SCOPED_TRACE("largest data area");
        NativeDriverPlatform p;
        std::vector<uint8_t> data(kMaxDataLength, 0);
        ASSERT_EQ(ScsiPassThroughIn(p, kDisk, cdbIn, 16, data.data(), kMaxDataLength, 10), 1);
        EXPECT_EQ(data.back(), uint8_t((kMaxDataLength - 1) * 7 + 1));
    }
    {
        SCOPED_TRACE("sense comes back");
        NativeDriverPlatform p;
        p.sense = {0x00, 0x20, 0x00};
        std::vector<uint8_t> data(512, 0xEE);
        EXPECT_EQ(ScsiPassThroughIn(p, kDisk, cdbIn, 16, data.data(), 512, 10), 0);
        EXPECT_EQ(data[0], 0xEE);
        p.sense = {0x05, 0x24, 0x00};
        EXPECT_EQ(ScsiPassThroughOut(p, kDisk, cdbIn, 16, nullptr, 0, 10), 0);
    }
}

// A portable request built by hand: header values, sense at 48, data at 80.
std::vector<uint8_t> Request(uint32_t size, uint16_t length, uint8_t cdbLength, uint32_t dataLength,
                             uint32_t dataOffset, uint32_t senseOffset, uint8_t senseLength = 24) {
    std::vector<uint8_t> r(size, 0);
    if (size < 44) return r;
    r[0] = uint8_t(length);
    r[1] = uint8_t(length >> 8);
    r[6] = cdbLength;
    r[7] = senseLength;
    r[8] = 1;
    std::memcpy(&r[12], &dataLength, 4);  // little-endian hosts only, like the backend
    std::memcpy(&r[20], &dataOffset, 4);
    std::memcpy(&r[24], &senseOffset, 4);
    return r;
}

TEST(NativePassThrough, RequestsThatDoNotDescribeThemselvesAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        bool accepted;
    };
    const Case cases[] = {
        {"well formed", Request(80 + 512, 44, 16, 512, 80, 48), true},
        {"no data", Request(80, 44, 16, 0, 80, 48), true},
        {"shorter than a header", Request(43, 44, 16, 0, 80, 48), false},
        {"native length already", Request(80 + 512, 56, 16, 512, 80, 48), false},
        {"CDB of 17", Request(80 + 512, 44, 17, 512, 80, 48), false},
        {"data past the end", Request(80 + 512, 44, 16, 513, 80, 48), false},
        {"data offset past the end", Request(80 + 512, 44, 16, 1, 0xFFFFFFFF, 48), false},
        {"sense past the end", Request(80, 44, 16, 0, 80, 70, 24), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win32::ToNativePassThrough(c.request).has_value(), c.accepted);
    }
}

TEST(NativePassThrough, AnswerIsNeverCopiedPastTheCallersBuffer) {
    const auto request = Request(80 + 512, 44, 16, 512, 80, 48);
    auto native = win32::ToNativePassThrough(request);
    ASSERT_TRUE(native);
    std::fill(native->Buffer.begin() + native->SenseOffset, native->Buffer.end(), 0xAB);
    // The caller offers room for the header, the sense and 10 bytes of data only.
    std::vector<uint8_t> out(90, 0);
    const uint32_t count = win32::FromNativePassThrough(*native, native->OutSize, out);
    EXPECT_EQ(count, 90u);
    EXPECT_EQ(out[89], 0xAB);
    EXPECT_EQ(out[71], 0xAB);
    EXPECT_EQ(out[72], 0);  // the sense area past what was offered stays as it was
    EXPECT_EQ(out[79], 0);
}

}  // namespace
}  // namespace kova
