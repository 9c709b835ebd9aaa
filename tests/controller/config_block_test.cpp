#include "controller/config_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "controller/vendor_commands.h"
#include "recording_platform.h"

namespace kova {
namespace {

using test::kDriveHandle;
using test::RecordingPlatform;
using test::Reply;
using ::testing::Each;
using ::testing::ElementsAreArray;

constexpr uint32_t kBlockAddress = 384;

// A block as a drive might hand it over: every byte distinct from its neighbours, with the
// field write mode bytes set as the case needs.
std::array<uint8_t, kConfigBlockSize> SampleBlock(uint8_t mode4, uint8_t mode5) {
    std::array<uint8_t, kConfigBlockSize> block{};
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
    block[kFieldWriteModeOffset] = mode4;
    block[kFieldWriteModeOffset + 1] = mode5;
    return block;
}

uint8_t XorOfCoveredBytes(std::span<const uint8_t> bytes) {
    return XorChecksum(bytes.data(), kChecksumCoverage);
}

class ChecksumOverStaleByte : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ChecksumOverStaleByte, IgnoresWhatByte6HeldBefore) {
    std::array<uint8_t, kConfigImageSize> image{};
    image[0] = 0x12;
    image[42] = 0x34;
    image[kChecksumOffset] = GetParam();
    ApplyChecksumRule(image);
    EXPECT_EQ(image[kChecksumOffset], 0x26);
    EXPECT_EQ(XorOfCoveredBytes(image), 0);
}

INSTANTIATE_TEST_SUITE_P(ConfigBlock, ChecksumOverStaleByte, ::testing::Values(0x00, 0x26, 0xFF));

TEST(Checksum, BytesBeyondCoverageDoNotCount) {
    ConfigImage image = ConfigImageFromBlock(SampleBlock(0, 0));
    ApplyChecksumRule(image.Bytes);
    const uint8_t checksum = image.Bytes[kChecksumOffset];
    image.Bytes[kChecksumCoverage] ^= 0xFF;
    image.Bytes[kConfigImageSize - 1] ^= 0x5A;
    ApplyChecksumRule(image.Bytes);
    EXPECT_EQ(image.Bytes[kChecksumOffset], checksum);
    image.Bytes[kChecksumCoverage - 1] ^= 0x01;  // the last covered byte does count
    ApplyChecksumRule(image.Bytes);
    EXPECT_EQ(image.Bytes[kChecksumOffset], checksum ^ 0x01);
}

TEST(Checksum, XorOfNothingIsZeroAndOfOneByteIsThatByte) {
    const std::array<uint8_t, 3> bytes{0x9C, 0x0F, 0xF0};
    EXPECT_EQ(XorChecksum(bytes.data(), 0), 0);
    EXPECT_EQ(XorChecksum(nullptr, 5), 0);
    EXPECT_EQ(XorChecksum(bytes.data(), 1), 0x9C);
    EXPECT_EQ(XorChecksum(bytes.data(), 3), 0x9C ^ 0x0F ^ 0xF0);
}

TEST(Checksum, ImageTooShortForTheCoverageIsLeftAlone) {
    std::vector<uint8_t> shortImage(kChecksumCoverage - 1, 0x11);
    ApplyChecksumRule(shortImage);
    EXPECT_THAT(shortImage, Each(0x11));
}

TEST(ConfigImage, SplitsBlockIntoImageAndTail) {
    const auto block = SampleBlock(0x00, 0x07);
    const ConfigImage image = ConfigImageFromBlock(block);
    EXPECT_THAT(image.Bytes, ElementsAreArray(block.begin(), block.begin() + kConfigImageSize));
    EXPECT_THAT(image.Tail, ElementsAreArray(block.begin() + kConfigImageSize, block.end()));
    EXPECT_EQ(image.FieldWriteMode(), 0x0700);
}

struct ModeCase {
    const char* name;
    uint8_t byte4, byte5;
    bool direct;
};

class StorePath : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StorePath, FollowsFieldWriteMode) {
    const ModeCase& c = GetParam();
    RecordingPlatform platform;
    ConfigImage image = ConfigImageFromBlock(SampleBlock(c.byte4, c.byte5));
    const ConfigImage asRead = image;
    const std::array<uint8_t, 2> led{1, 3};
    ASSERT_NE(StoreConfigField(platform, kDriveHandle, image, kBlockAddress, kLedOffset, led.data(),
                               kLedLength),
              0);
    if (c.direct) {
        ASSERT_EQ(platform.requests.size(), 1u);
        EXPECT_EQ(platform.requests[0].Cdb()[0], kOpWriteConfigField);
        EXPECT_THAT(platform.requests[0].Data(), ElementsAreArray(led));
        EXPECT_EQ(image.Bytes, asRead.Bytes);  // stays as read at attach
    } else {
        ASSERT_EQ(platform.requests.size(), 2u);
        EXPECT_EQ(platform.requests[0].Cdb()[0], kOpPrepareBlock);
        EXPECT_EQ(platform.requests[1].Cdb()[0], kOpWritePages);
        EXPECT_THAT(std::span(image.Bytes).subspan(kLedOffset, kLedLength), ElementsAreArray(led));
    }
}

INSTANTIATE_TEST_SUITE_P(ConfigBlock, StorePath,
                         ::testing::Values(ModeCase{"BothZero", 0, 0, false},
                                           ModeCase{"LowByteOnly", 1, 0, true},
                                           ModeCase{"HighByteOnly", 0, 1, true},
                                           ModeCase{"AllBits", 0xFF, 0xFF, true}),
                         test::CaseName());

TEST(StoreConfigField, RewriteSendsImageWithFieldChecksumAndTailAsOneUnit) {
    RecordingPlatform platform;
    const auto block = SampleBlock(0, 0);
    ConfigImage image = ConfigImageFromBlock(block);
    const std::array<uint8_t, kSerialTextLength> serial{'A', 'B', '0', '0', '0', '1', 0};
    ASSERT_NE(StoreConfigField(platform, kDriveHandle, image, kBlockAddress, kSerialTextOffset,
                               serial.data(), kSerialTextLength),
              0);
    ASSERT_EQ(platform.requests.size(), 2u);

    // PrepareBlock at the block's address, one reply byte, parameter 0.
    EXPECT_THAT(platform.requests[0].Cdb(),
                ElementsAreArray({0xF7, 1, 0, 0, 1, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_THAT(platform.requests[1].Cdb(),
                ElementsAreArray({0xFB, 1, 0, 0, 1, 0x80, 0, 1, 1, 0, 0, 0, 0, 6, 0, 0}));

    std::array<uint8_t, kConfigBlockSize> expected = block;
    std::copy(serial.begin(), serial.end(), expected.begin() + kSerialTextOffset);
    ApplyChecksumRule(expected);
    const std::span<const uint8_t> written = platform.requests[1].Data();
    EXPECT_THAT(written, ElementsAreArray(expected));  // bytes 499..511 are the tail as read
    EXPECT_EQ(XorOfCoveredBytes(written), 0);
    EXPECT_THAT(image.Bytes,
                ElementsAreArray(expected.begin(), expected.begin() + kConfigImageSize));
}

// The image keeps the change and its checksum whatever became of the rewrite, so that the
// next change starts from it.
TEST(StoreConfigField, FailedRewriteKeepsTheNewImage) {
    for (bool prepareFails : {true, false}) {
        SCOPED_TRACE(prepareFails ? "PrepareBlock fails" : "WritePages fails");
        RecordingPlatform platform;
        if (!prepareFails) platform.replies.push_back(Reply{});
        platform.replies.push_back(Reply::Sense(0x03, 0x0C, 0x00));
        ConfigImage image = ConfigImageFromBlock(SampleBlock(0, 0));
        const std::array<uint8_t, 2> led{0, 2};
        EXPECT_EQ(StoreConfigField(platform, kDriveHandle, image, kBlockAddress, kLedOffset,
                                   led.data(), kLedLength),
                  0);
        EXPECT_EQ(platform.requests.size(), prepareFails ? 1u : 2u);
        EXPECT_THAT(std::span(image.Bytes).subspan(kLedOffset, kLedLength), ElementsAreArray(led));
        EXPECT_EQ(XorOfCoveredBytes(image.Bytes), 0);
    }
}

TEST(StoreConfigField, FailedDirectWriteLeavesImageAsRead) {
    RecordingPlatform platform;
    platform.replies.push_back(Reply::Failure());
    ConfigImage image = ConfigImageFromBlock(SampleBlock(0, 1));
    const ConfigImage asRead = image;
    const std::array<uint8_t, 2> led{1, 1};
    EXPECT_EQ(StoreConfigField(platform, kDriveHandle, image, kBlockAddress, kLedOffset, led.data(),
                               kLedLength),
              0);
    EXPECT_EQ(image.Bytes, asRead.Bytes);
}

struct FieldBoundsCase {
    const char* name;
    uint32_t offset;
    uint32_t length;
    bool nullField;
    bool accepted;
};

class StoreFieldBounds : public ::testing::TestWithParam<FieldBoundsCase> {};

TEST_P(StoreFieldBounds, OnlyFieldsInsideTheImageAreStored) {
    const FieldBoundsCase& c = GetParam();
    const std::vector<uint8_t> field(64, 0x77);
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode == 0 ? "rewrite" : "direct");
        RecordingPlatform platform;
        ConfigImage image = ConfigImageFromBlock(SampleBlock(mode, 0));
        const ConfigImage asRead = image;
        const int result = StoreConfigField(platform, kDriveHandle, image, kBlockAddress, c.offset,
                                            c.nullField ? nullptr : field.data(), c.length);
        EXPECT_EQ(result != 0, c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(platform.requests.empty());
            EXPECT_EQ(image.Bytes, asRead.Bytes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ConfigBlock, StoreFieldBounds,
    ::testing::Values(FieldBoundsCase{"EndsAtLastImageByte", 489, 10, false, true},
                      FieldBoundsCase{"OneBytePastImage", 490, 10, false, false},
                      FieldBoundsCase{"InsideBlockButPastImage", 500, 4, false, false},
                      FieldBoundsCase{"OffsetWrapsAround", 0xFFFFFFFFu, 2, false, false},
                      FieldBoundsCase{"NullFieldWithLength", kLedOffset, 2, true, false}),
    test::CaseName());

TEST(StoreConfigField, ResultNamesTheCommandThatFailed) {
    struct Case {
        const char* name;
        uint8_t mode;                // FieldWriteMode byte 4
        std::vector<Reply> replies;  // in order of the commands sent
        uint8_t opcode;
        CommandResult::Kind kind;
        uint32_t sense;
    };
    const Case cases[] = {
        {"direct write, sense",
         1,
         {Reply::Sense(0x05, 0x24, 0x00)},
         kOpWriteConfigField,
         CommandResult::Kind::Sense,
         0x052400},
        {"rewrite, prepare refused",
         0,
         {Reply::Sense(0x03, 0x0C, 0x02)},
         kOpPrepareBlock,
         CommandResult::Kind::Sense,
         0x030C02},
        {"rewrite, write pages call failed",
         0,
         {Reply{}, Reply::Failure()},
         kOpWritePages,
         CommandResult::Kind::CallFailed,
         0},
        {"rewrite, both good", 0, {Reply{}, Reply{}}, kOpWritePages, CommandResult::Kind::Good, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPlatform platform;
        for (const Reply& reply : c.replies) platform.replies.push_back(reply);
        ConfigImage image = ConfigImageFromBlock(SampleBlock(c.mode, 0));
        const std::array<uint8_t, kLedLength> led{1, 2};
        CommandResult told;
        const int stored = StoreConfigField(platform, kDriveHandle, image, kBlockAddress,
                                            kLedOffset, led.data(), kLedLength, &told);
        EXPECT_EQ(stored != 0, c.kind == CommandResult::Kind::Good);
        EXPECT_EQ(told.Opcode, c.opcode);
        EXPECT_EQ(told.Outcome, c.kind);
        EXPECT_EQ(told.Sense, c.sense);
    }
}

struct UnitCase {
    const char* name;
    uint32_t length;
    uint8_t units;
};

class RewriteUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(RewriteUnits, RoundsUpToWholeUnitsWithZeroTail) {
    const UnitCase& c = GetParam();
    RecordingPlatform platform;
    const std::vector<uint8_t> data(c.length, 0xD7);
    ASSERT_NE(RewriteConfigBlock(platform, kDriveHandle, data.data(), c.length, kBlockAddress), 0);
    ASSERT_EQ(platform.requests.size(), 2u);
    const test::RecordedRequest& write = platform.requests[1];
    EXPECT_EQ(write.Cdb()[7], c.units);
    const std::span<const uint8_t> sent = write.Data();
    ASSERT_EQ(sent.size(), c.units * 512u);
    EXPECT_THAT(sent.first(c.length), Each(0xD7));
    EXPECT_THAT(sent.subspan(c.length), Each(0));
}

INSTANTIATE_TEST_SUITE_P(ConfigBlock, RewriteUnits,
                         ::testing::Values(UnitCase{"OneByte", 1, 1}, UnitCase{"OneUnit", 512, 1},
                                           UnitCase{"OneUnitAndAByte", 513, 2},
                                           UnitCase{"FullDataArea", kMaxDataLength, 132}),
                         test::CaseName());

struct RewriteRefusalCase {
    const char* name;
    Handle handle;
    bool nullData;
    uint32_t length;
};

class RewriteRefusal : public ::testing::TestWithParam<RewriteRefusalCase> {};

// Refused before PrepareBlock: a prepared block that is then never written is worse than
// no command at all.
TEST_P(RewriteRefusal, SendsNothing) {
    const RewriteRefusalCase& c = GetParam();
    RecordingPlatform platform;
    const std::vector<uint8_t> data(kMaxDataLength + 1, 0x11);
    EXPECT_EQ(RewriteConfigBlock(platform, c.handle, c.nullData ? nullptr : data.data(), c.length,
                                 kBlockAddress),
              0);
    EXPECT_TRUE(platform.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    ConfigBlock, RewriteRefusal,
    ::testing::Values(RewriteRefusalCase{"ZeroLength", kDriveHandle, false, 0},
                      RewriteRefusalCase{"NullData", kDriveHandle, true, 512},
                      RewriteRefusalCase{"InvalidHandle", kInvalidHandle, false, 512},
                      RewriteRefusalCase{"NullHandle", 0, false, 512},
                      RewriteRefusalCase{"MoreThanOneCommandCarries", kDriveHandle, false,
                                         kMaxDataLength + 1},
                      RewriteRefusalCase{"LengthNearFourGiB", kDriveHandle, false, 0xFFFFFFFFu}),
    test::CaseName());

}  // namespace
}  // namespace kova
