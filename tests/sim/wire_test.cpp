// The exact bytes of two known requests, written out by hand: the transport must send them,
// the tests' own request builder must make them, and the simulated line must answer them.
// The layout constants are shared by the transport and the line, so only a literal fixture
// catches a wrong offset in both at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/vendor_commands.h"
#include "sim_test_util.h"

namespace kova::sim {
namespace {

using namespace testing;

std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    int pending = -1;
    for (char c : hex) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
        if (d < 0) continue;
        if (pending < 0) {
            pending = d;
        } else {
            bytes.push_back(uint8_t(pending << 4 | d));
            pending = -1;
        }
    }
    return bytes;
}

// The first 80 bytes: header, filler, the 32-byte sense area. 0xA1 page 1, 512 bytes in.
const std::vector<uint8_t> kReadConfigRequest = FromHex(
    "2C00 00 00 00 00 10 18 01 000000"     // Length, status, path/target/lun, CDB 16, sense 24, in
    "00020000 0A000000 50000000 30000000"  // 512 bytes, 10 s, data at 80, sense at 48
    "A1 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00"                     // CDB
    "00000000"                                                            // filler
    "0000000000000000000000000000000000000000000000000000000000000000");  // sense area

// 0xFB of one unit at page 640 (bytes 1, 6, 7, 8, 9-12, 13 = 1, 0, 1, 1, 0, 6), 512 bytes out.
const std::vector<uint8_t> kWriteBlockRequest = FromHex(
    "2C00 00 00 00 00 10 18 00 000000"
    "00020000 0A000000 50000000 30000000"
    "FB 01 00 00 02 80 00 01 01 00 00 00 00 06 00 00"
    "00000000"
    "0000000000000000000000000000000000000000000000000000000000000000");

constexpr size_t kFixtureSize = 80;

// Records each pass-through request as it reaches the line.
class RecordingLine : public SimLine {
  public:
    using SimLine::SimLine;
    int DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) override {
        if (code == kIoctlScsiPassThrough && in) {
            const auto* bytes = static_cast<const uint8_t*>(in);
            requests.emplace_back(bytes, bytes + inSize);
            outSizes.push_back(outSize);
        }
        return SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
    }
    std::vector<std::vector<uint8_t>> requests;
    std::vector<uint32_t> outSizes;
};

std::vector<uint8_t> Head(const std::vector<uint8_t>& request) {
    return {request.begin(), request.begin() + std::min(request.size(), kFixtureSize)};
}

TEST(WireTest, TransportSendsTheKnownBytes) {
    RecordingLine line(DeskSpec());
    const Handle h = OpenDrive(line, 1);
    ASSERT_NE(h, kInvalidHandle);

    Unit block{};
    ASSERT_TRUE(ReadControllerInfo(line, h, kConfigPage, block.data(), 512));
    ASSERT_EQ(line.requests.size(), 1u);
    EXPECT_EQ(line.requests[0].size(), 67664u);
    EXPECT_EQ(Head(line.requests[0]), kReadConfigRequest);
    EXPECT_EQ(line.outSizes[0], 80u + 512u);
    EXPECT_EQ(block, MakeConfigBlock({}));

    ASSERT_TRUE(PrepareBlock(line, h, 0, 640, 1));
    Unit next = MakeConfigBlock({.vid = 0xBEEF});
    ASSERT_TRUE(WritePages(line, h, 640, next.data(), 512, 1, 0, 1, 1, 0, 6));
    ASSERT_EQ(line.requests.size(), 3u);
    EXPECT_EQ(Head(line.requests[2]), kWriteBlockRequest);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), line.requests[2].begin() + kFixtureSize));
    EXPECT_EQ(line.Snapshot().Find("A")->fields.vid, 0xBEEF);
}

TEST(WireTest, TestRequestsAreTheKnownBytes) {
    EXPECT_EQ(Head(Request(ReadInfo(1, 512), true, 512)), kReadConfigRequest);
    EXPECT_EQ(Head(Request(Pages(0xFB, 640, 1), false, 512)), kWriteBlockRequest);
}

TEST(WireTest, LineAnswersTheKnownBytes) {
    SimLine line(DeskSpec());
    const Handle h = OpenDrive(line, 1);
    ASSERT_NE(h, kInvalidHandle);

    std::vector<uint8_t> read = kReadConfigRequest;
    read.resize(kRequestSize, 0);
    uint32_t returned = 0;
    ASSERT_EQ(line.DeviceIoControl(h, kIoctlScsiPassThrough, read.data(), kRequestSize, read.data(),
                                   80 + 512, &returned),
              1);
    EXPECT_EQ(returned, 80u + 512u);
    EXPECT_EQ(read[2], 0);  // ScsiStatus GOOD
    const Unit block = MakeConfigBlock({});
    EXPECT_TRUE(std::equal(block.begin(), block.end(), read.begin() + 80));

    ASSERT_TRUE(Send(line, h, Request(Prepare(640), true, 1)).ok);
    std::vector<uint8_t> write = kWriteBlockRequest;
    Unit next = MakeConfigBlock({.pid = 0x4242});
    write.insert(write.end(), next.begin(), next.end());
    write.resize(kRequestSize, 0);
    ASSERT_EQ(line.DeviceIoControl(h, kIoctlScsiPassThrough, write.data(), kRequestSize,
                                   write.data(), 80 + 512, &returned),
              1);
    EXPECT_EQ(write[2], 0);
    EXPECT_EQ(line.Snapshot().Find("A")->config, next);
}

}  // namespace
}  // namespace kova::sim
