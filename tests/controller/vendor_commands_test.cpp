#include "controller/vendor_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "recording_platform.h"

namespace kova {
namespace {

using test::kDriveHandle;
using test::RecordingPlatform;
using test::Reply;
using ::testing::Each;
using ::testing::ElementsAreArray;

using Cdb = std::array<uint8_t, 16>;

// Buffers shared by the command table; big enough for every case.
struct Buffers {
    std::vector<uint8_t> in = std::vector<uint8_t>(1024, 0xEE);
    std::vector<uint8_t> out = std::vector<uint8_t>(1024, 0x3C);
};

struct CommandCase {
    const char* name;
    std::function<int(Platform&, Buffers&)> send;
    Cdb cdb;
    bool dataIn;
    uint32_t dataLength;
};

class VendorCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(VendorCommand, SendsExactCdbDirectionLengthAndTimeout) {
    const CommandCase& c = GetParam();
    RecordingPlatform platform;
    Buffers buffers;
    EXPECT_NE(c.send(platform, buffers), 0);
    ASSERT_EQ(platform.requests.size(), 1u);
    const test::RecordedRequest& sent = platform.requests[0];
    const PassThroughHeader header = sent.Header();
    EXPECT_THAT(header.Cdb, ElementsAreArray(c.cdb));
    EXPECT_EQ(header.CdbLength, 16);
    EXPECT_EQ(header.TimeOutValue, 10u);
    EXPECT_EQ(header.DataIn, c.dataIn ? 1 : 0);
    EXPECT_EQ(header.DataTransferLength, c.dataLength);
    if (!c.dataIn) {
        EXPECT_THAT(sent.Data(), Each(0x3C));
    }
}

// The builders add no judgement of their own: whatever the transport reports comes back.
TEST_P(VendorCommand, ReportsDeviceSenseAsFailure) {
    const CommandCase& c = GetParam();
    RecordingPlatform platform;
    platform.replies.push_back(Reply::Sense(0x03, 0x11, 0x00));
    Buffers buffers;
    EXPECT_EQ(c.send(platform, buffers), 0);
    EXPECT_EQ(platform.requests.size(), 1u);
    EXPECT_THAT(buffers.in, Each(0xEE));
}

INSTANTIATE_TEST_SUITE_P(Controller, VendorCommand,
                         ::testing::Values(CommandCase{"ReadConfigPage",
                                                       [](Platform& p, Buffers& b) {
                                                           return ReadControllerInfo(
                                                               p, kDriveHandle, kConfigPage,
                                                               b.in.data(), 512);
                                                       },
                                                       {0xA1, 0x01, 0x00, 0x02, 0x00},
                                                       true,
                                                       512},
                                           CommandCase{"ReadIdentityPage",
                                                       [](Platform& p, Buffers& b) {
                                                           return ReadControllerInfo(
                                                               p, kDriveHandle, kIdentityPage,
                                                               b.in.data(), kIdentityBlockSize);
                                                       },
                                                       {0xA1, 0x00, 0x00, 0x00, 0x80},
                                                       true,
                                                       128},
                                           CommandCase{
                                               "ReadPagesBlock3",
                                               [](Platform& p, Buffers& b) {
                                                   return ReadPages(p, kDriveHandle, 384,
                                                                    b.in.data(), 512, 1, 0, 1, 1, 0,
                                                                    1);
                                               },
                                               {0xF9, 0x01, 0x00, 0x00, 0x01, 0x80, 0x00, 0x01,
                                                0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00},
                                               true,
                                               512},
                                           CommandCase{
                                               "ReadPagesArgumentsInPlace",
                                               [](Platform& p, Buffers& b) {
                                                   return ReadPages(p, kDriveHandle, 0x12345678,
                                                                    b.in.data(), 1024, 0x21, 0x26,
                                                                    0x27, 0x28, 0x29, 0x2D);
                                               },
                                               {0xF9, 0x21, 0x12, 0x34, 0x56, 0x78, 0x26, 0x27,
                                                0x28, 0x29, 0x00, 0x00, 0x00, 0x2D, 0x00, 0x00},
                                               true,
                                               1024},
                                           CommandCase{
                                               "WritePagesBlock3",
                                               [](Platform& p, Buffers& b) {
                                                   return WritePages(p, kDriveHandle, 384,
                                                                     b.out.data(), 512, 1, 0, 1, 1,
                                                                     0, 6);
                                               },
                                               {0xFB, 0x01, 0x00, 0x00, 0x01, 0x80, 0x00, 0x01,
                                                0x01, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00},
                                               false,
                                               512},
                                           CommandCase{
                                               "WritePagesRepeatsByte9OverTwelve",
                                               [](Platform& p, Buffers& b) {
                                                   return WritePages(p, kDriveHandle, 0xA0B0C0D0,
                                                                     b.out.data(), 1024, 0x21, 0x26,
                                                                     0x02, 0x28, 0x5A, 0x2D);
                                               },
                                               {0xFB, 0x21, 0xA0, 0xB0, 0xC0, 0xD0, 0x26, 0x02,
                                                0x28, 0x5A, 0x5A, 0x5A, 0x5A, 0x2D, 0x00, 0x00},
                                               false,
                                               1024},
                                           CommandCase{"PrepareBlock256",
                                                       [](Platform& p, Buffers&) {
                                                           return PrepareBlock(p, kDriveHandle, 0,
                                                                               256, 1);
                                                       },
                                                       {0xF7, 0x01, 0x00, 0x00, 0x01, 0x00},
                                                       true,
                                                       1},
                                           CommandCase{"PrepareBlockArgumentsInPlace",
                                                       [](Platform& p, Buffers& b) {
                                                           return PrepareBlock(p, kDriveHandle,
                                                                               0x66, 0x01020304, 4,
                                                                               b.in.data());
                                                       },
                                                       {0xF7, 0x04, 0x01, 0x02, 0x03, 0x04, 0x66},
                                                       true,
                                                       4},
                                           CommandCase{"WriteLedField",
                                                       [](Platform& p, Buffers& b) {
                                                           return WriteConfigField(p, kDriveHandle,
                                                                                   90, b.out.data(),
                                                                                   2);
                                                       },
                                                       {0xF2, 0x00, 0x00, 0x00, 0x00, 0x5A, 0x00,
                                                        0x00, 0x02},
                                                       false,
                                                       2},
                                           CommandCase{"WriteConfigFieldWideNumbers",
                                                       [](Platform& p, Buffers& b) {
                                                           return WriteConfigField(
                                                               p, kDriveHandle, 0x01020304,
                                                               b.out.data(), 0x0102);
                                                       },
                                                       {0xF2, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00,
                                                        0x01, 0x02},
                                                       false,
                                                       0x0102}),
                         test::CaseName());

TEST(PrepareBlock, ReplyReachesCallerBufferOrIsDropped) {
    RecordingPlatform platform;
    platform.replies.push_back(Reply::Data({0x42}));
    platform.replies.push_back(Reply::Data({0x43}));
    std::array<uint8_t, 2> reply{0xEE, 0xEE};
    EXPECT_NE(PrepareBlock(platform, kDriveHandle, 0, 256, 1, reply.data()), 0);
    EXPECT_THAT(reply, ElementsAreArray({0x42, 0xEE}));
    EXPECT_NE(PrepareBlock(platform, kDriveHandle, 0, 256, 1), 0);
    EXPECT_EQ(platform.requests.size(), 2u);
}

TEST(ReadControllerInfo, DeliversThePageToTheDestination) {
    RecordingPlatform platform;
    platform.replies.push_back(Reply::Data({'K', 'X', '7', '7', '0', '5'}));
    std::array<uint8_t, kIdentityBlockSize> identity{};
    identity.fill(0xEE);
    ASSERT_NE(ReadControllerInfo(platform, kDriveHandle, kIdentityPage, identity.data(),
                                 kIdentityBlockSize),
              0);
    EXPECT_THAT(std::span(identity).first(6), ElementsAreArray({'K', 'X', '7', '7', '0', '5'}));
    EXPECT_THAT(std::span(identity).subspan(6), Each(0));
}

}  // namespace
}  // namespace kova
