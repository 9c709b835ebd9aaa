#include "controller/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "recording_platform.h"

namespace kova {
namespace {

using test::kDriveHandle;
using test::RecordingPlatform;
using test::Reply;
using ::testing::Each;
using ::testing::ElementsAreArray;

constexpr std::array<uint8_t, 16> kInquiryCdb{0x12, 0, 0, 0, 36, 0};

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// The header must be byte-identical on every host: spell out a whole request's header.
TEST(PassThroughRequest, HeaderBytesAreTheLittleEndianPassThroughLayout) {
    RecordingPlatform platform;
    const std::array<uint8_t, 6> cdb{0xA1, 0x01, 0x00, 0x02, 0x00, 0x77};
    std::vector<uint8_t> data(0x0200);
    ASSERT_NE(ScsiPassThroughIn(platform, kDriveHandle, cdb.data(), 6, data.data(), 0x200, 0xC8),
              0);
    ASSERT_EQ(platform.requests.size(), 1u);
    const std::vector<uint8_t>& request = platform.requests[0].bytes;
    const std::array<uint8_t, 48> expected{
        44,   0, 0, 0, 0, 0,    6, 24, 1, 0, 0, 0,              // Length .. DataIn, pad
        0x00, 2, 0, 0,                                          // DataTransferLength 0x200
        0xC8, 0, 0, 0,                                          // TimeOutValue 200
        80,   0, 0, 0,                                          // DataBufferOffset
        48,   0, 0, 0,                                          // SenseInfoOffset
        0xA1, 1, 0, 2, 0, 0x77, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  // Cdb, zero beyond length
        0,    0, 0, 0};                                         // filler
    EXPECT_THAT(std::vector<uint8_t>(request.begin(), request.begin() + 48),
                ElementsAreArray(expected));
}

struct DirectionCase {
    const char* name;
    bool dataIn;
    uint32_t dataLength;
};

class PassThroughDirection : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(PassThroughDirection, SendsWholeRequestWithOutputLengthFollowingData) {
    const DirectionCase& c = GetParam();
    RecordingPlatform platform;
    std::vector<uint8_t> data = Pattern(c.dataLength, 0x40);
    const int result =
        c.dataIn ? ScsiPassThroughIn(platform, kDriveHandle, kInquiryCdb.data(), 16,
                                     c.dataLength ? data.data() : nullptr, c.dataLength, 10)
                 : ScsiPassThroughOut(platform, kDriveHandle, kInquiryCdb.data(), 16,
                                      c.dataLength ? data.data() : nullptr, c.dataLength, 10);
    EXPECT_NE(result, 0);
    ASSERT_EQ(platform.requests.size(), 1u);
    const test::RecordedRequest& sent = platform.requests[0];
    EXPECT_EQ(sent.handle, kDriveHandle);
    EXPECT_EQ(sent.code, kIoctlScsiPassThrough);
    EXPECT_EQ(sent.bytes.size(), kPassThroughRequestSize);
    EXPECT_EQ(sent.outSize, c.dataLength + kDataOffset);
    EXPECT_TRUE(sent.sameBuffer);

    const PassThroughHeader header = sent.Header();
    EXPECT_EQ(header.Length, kPassThroughHeaderSize);
    EXPECT_EQ(header.CdbLength, 16);
    EXPECT_EQ(header.SenseInfoLength, kSenseInfoLength);
    EXPECT_EQ(header.DataIn, c.dataIn ? 1 : 0);
    EXPECT_EQ(header.DataTransferLength, c.dataLength);
    EXPECT_EQ(header.TimeOutValue, 10u);
    EXPECT_EQ(header.DataBufferOffset, kDataOffset);
    EXPECT_EQ(header.SenseInfoOffset, kSenseOffset);
    EXPECT_THAT(header.Cdb, ElementsAreArray(kInquiryCdb));

    // Sense area starts clear; the data area carries the caller's bytes only when going out.
    const std::span<const uint8_t> bytes(sent.bytes);
    EXPECT_THAT(bytes.subspan(kPassThroughHeaderSize, kDataOffset - kPassThroughHeaderSize),
                Each(0));
    const std::span<const uint8_t> dataArea = bytes.subspan(kDataOffset);
    if (!c.dataIn) {
        EXPECT_THAT(dataArea.first(c.dataLength), ElementsAreArray(data));
    } else {
        EXPECT_THAT(dataArea.first(c.dataLength), Each(0));
    }
    EXPECT_THAT(dataArea.subspan(c.dataLength), Each(0));
}

INSTANTIATE_TEST_SUITE_P(Transport, PassThroughDirection,
                         ::testing::Values(DirectionCase{"OutNoData", false, 0},
                                           DirectionCase{"InNoData", true, 0},
                                           DirectionCase{"OutOneUnit", false, 512},
                                           DirectionCase{"InOneUnit", true, 512},
                                           DirectionCase{"OutFullDataArea", false, kMaxDataLength},
                                           DirectionCase{"InFullDataArea", true, kMaxDataLength}),
                         test::CaseName());

TEST(PassThroughIn, FullDataAreaComesBackToTheLastByte) {
    RecordingPlatform platform;
    const std::vector<uint8_t> reply = Pattern(kMaxDataLength, 3);
    platform.replies.push_back(Reply::Data(reply));
    std::vector<uint8_t> destination(kMaxDataLength);
    ASSERT_NE(ScsiPassThroughIn(platform, kDriveHandle, kInquiryCdb.data(), 16, destination.data(),
                                kMaxDataLength, 10),
              0);
    EXPECT_EQ(platform.requests[0].outSize, kPassThroughRequestSize);
    EXPECT_EQ(destination, reply);
}

struct RefusalCase {
    const char* name;
    Handle handle;
    bool nullCdb;
    uint8_t cdbLength;
    bool nullData;
    uint32_t dataLength;
};

class PassThroughRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PassThroughRefusal, SendsNothingInEitherDirection) {
    const RefusalCase& c = GetParam();
    RecordingPlatform platform;
    std::array<uint8_t, 32> cdb{0x12};
    std::vector<uint8_t> data(kMaxDataLength + 1, 0x5C);
    const uint8_t* cdbPtr = c.nullCdb ? nullptr : cdb.data();
    uint8_t* dataPtr = c.nullData ? nullptr : data.data();
    CommandResult told;
    told.Outcome = CommandResult::Kind::Good;  // stale: the refusal must reset it
    EXPECT_EQ(ScsiPassThroughOut(platform, c.handle, cdbPtr, c.cdbLength, dataPtr, c.dataLength, 10,
                                 &told),
              0);
    EXPECT_EQ(told.Outcome, CommandResult::Kind::NotSent);
    told.Outcome = CommandResult::Kind::Good;
    EXPECT_EQ(ScsiPassThroughIn(platform, c.handle, cdbPtr, c.cdbLength, dataPtr, c.dataLength, 10,
                                &told),
              0);
    EXPECT_EQ(told.Outcome, CommandResult::Kind::NotSent);
    EXPECT_TRUE(platform.requests.empty());
    EXPECT_THAT(data, Each(0x5C));
}

INSTANTIATE_TEST_SUITE_P(
    Transport, PassThroughRefusal,
    ::testing::Values(RefusalCase{"NullHandle", 0, false, 16, false, 512},
                      RefusalCase{"InvalidHandle", kInvalidHandle, false, 16, false, 512},
                      RefusalCase{"NullCdb", kDriveHandle, true, 16, false, 512},
                      RefusalCase{"CdbOver16Bytes", kDriveHandle, false, 17, false, 512},
                      RefusalCase{"NullDataWithLength", kDriveHandle, false, 16, true, 1},
                      RefusalCase{"DataOverDataArea", kDriveHandle, false, 16, false,
                                  kMaxDataLength + 1}),
    test::CaseName());

struct OutcomeCase {
    const char* name;
    Reply reply;
    bool succeeds;
    CommandResult::Kind kind;  // what the command's result reports
    uint32_t sense;
};

class PassThroughOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Success needs both a carried-out call and all-zero key/ASC/ASCQ; a failed data-in command
// must not touch the caller's buffer even though the device sent data.
TEST_P(PassThroughOutcome, DecidedByCallResultAndSenseOnly) {
    const OutcomeCase& c = GetParam();
    const std::vector<uint8_t> deviceData = Pattern(64, 0x90);
    for (bool dataIn : {false, true}) {
        SCOPED_TRACE(dataIn ? "in" : "out");
        RecordingPlatform platform;
        Reply reply = c.reply;
        reply.Write(kDataOffset, deviceData);
        platform.replies.push_back(reply);
        std::vector<uint8_t> buffer(64, 0xEE);
        CommandResult told;
        told.Sense = 0xDEAD;  // a stale result must not survive the call
        const int result = dataIn ? ScsiPassThroughIn(platform, kDriveHandle, kInquiryCdb.data(),
                                                      16, buffer.data(), 64, 10, &told)
                                  : ScsiPassThroughOut(platform, kDriveHandle, kInquiryCdb.data(),
                                                       16, buffer.data(), 64, 10, &told);
        EXPECT_EQ(result != 0, c.succeeds);
        EXPECT_EQ(told.Outcome, c.kind);
        EXPECT_EQ(told.Sense, c.sense);
        EXPECT_EQ(told.Opcode, kInquiryCdb[0]);
        if (dataIn && c.succeeds) {
            EXPECT_EQ(buffer, deviceData);
        } else {
            EXPECT_THAT(buffer, Each(0xEE));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, PassThroughOutcome,
    ::testing::Values(
        OutcomeCase{"NoSense", Reply{}, true, CommandResult::Kind::Good, 0},
        OutcomeCase{"CallFailedWithoutSense", Reply::Failure(), false,
                    CommandResult::Kind::CallFailed, 0},
        OutcomeCase{"NotReady", Reply::Sense(0x02, 0x3A, 0x00), false, CommandResult::Kind::Sense,
                    0x023A00},
        OutcomeCase{"KeyZeroWithAsc", Reply::Sense(0x00, 0x20, 0x00), false,
                    CommandResult::Kind::Sense, 0x002000},
        OutcomeCase{"KeyZeroWithAscqOnly", Reply::Sense(0x00, 0x00, 0x01), false,
                    CommandResult::Kind::Sense, 0x000001},
        // Filemark/EOM/ILI flags share byte 2 with the key and are not an error.
        OutcomeCase{"FlagsAboveKeyOnly", Reply::Sense(0xE0, 0x00, 0x00), true,
                    CommandResult::Kind::Good, 0},
        // Bytes after the 24 offered sense bytes are not part of the sense code.
        OutcomeCase{"JunkBeyondSenseInfo",
                    Reply{}.Write(kSenseOffset + 24, std::vector<uint8_t>(8, 0xFF)), true,
                    CommandResult::Kind::Good, 0},
        // A reply that rewrites the header cannot move where data and sense are read.
        OutcomeCase{"HeaderRewrittenByDevice",
                    Reply{}.Write(kHeaderDataTransferLengthOffset, std::vector<uint8_t>(16, 0xFF)),
                    true, CommandResult::Kind::Good, 0},
        // Garbage all over the reply: sense bytes become non-zero, so it can only fail.
        OutcomeCase{"GarbageEverywhere", Reply{}.Write(0, std::vector<uint8_t>(kDataOffset, 0xA5)),
                    false, CommandResult::Kind::Sense, 0x05A5A5}),
    test::CaseName());

TEST(PassThroughIn, ShortReplyLeavesZerosForTheMissingTail) {
    RecordingPlatform platform;
    platform.replies.push_back(Reply::Data({1, 2, 3}));
    std::vector<uint8_t> destination(8, 0xEE);
    ASSERT_NE(ScsiPassThroughIn(platform, kDriveHandle, kInquiryCdb.data(), 16, destination.data(),
                                8, 10),
              0);
    EXPECT_THAT(destination, ElementsAreArray({1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST(PassThroughIn, CopiesNoMoreThanRequestedWhenTheDeviceSendsMore) {
    RecordingPlatform platform;
    platform.replies.push_back(Reply::Data(Pattern(600, 1)));
    std::vector<uint8_t> destination(520, 0xEE);
    ASSERT_NE(ScsiPassThroughIn(platform, kDriveHandle, kInquiryCdb.data(), 16, destination.data(),
                                512, 10),
              0);
    EXPECT_THAT(std::span(destination).subspan(512), Each(0xEE));
}

TEST(SenseCode, CombinesKeyNibbleAscAndAscq) {
    std::array<uint8_t, 24> sense{};
    sense[2] = 0xF5;  // flags in the high nibble are dropped
    sense[12] = 0x24;
    sense[13] = 0x01;
    EXPECT_EQ(SenseCode(sense.data()), 0x052401u);
    // And the parts come back out of the number each in its place.
    const CommandResult result{CommandResult::Kind::Sense, 0xFB, SenseCode(sense.data())};
    EXPECT_EQ(result.SenseKey(), 0x05);
    EXPECT_EQ(result.Asc(), 0x24);
    EXPECT_EQ(result.Ascq(), 0x01);
}

TEST(ByteSwap, ReversesByteOrder) {
    EXPECT_EQ(ByteSwap16(0x1234), 0x3412);
    EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
}

struct DecodeCase {
    const char* name;
    size_t size;
    int fieldOffset;  // little-endian 32-bit value patched at this offset; -1 for none
    uint32_t value;
    bool decodes;
};

class DecodeHeader : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHeader, RejectsFieldsReachingOutsideTheRequest) {
    const DecodeCase& c = GetParam();
    RecordingPlatform platform;
    std::vector<uint8_t> data(512);
    ASSERT_NE(
        ScsiPassThroughOut(platform, kDriveHandle, kInquiryCdb.data(), 16, data.data(), 512, 10),
        0);
    std::vector<uint8_t> request = platform.requests[0].bytes;
    if (c.fieldOffset >= 0) {
        for (int i = 0; i < 4; ++i)
            request[c.fieldOffset + i] = static_cast<uint8_t>(c.value >> (8 * i));
    }
    request.resize(c.size);
    EXPECT_EQ(DecodePassThroughHeader(request).has_value(), c.decodes);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, DecodeHeader,
    ::testing::Values(
        DecodeCase{"SentRequest", kPassThroughRequestSize, -1, 0, true},
        DecodeCase{"HeaderOnlyWithoutData", kPassThroughHeaderSize, kHeaderDataTransferLengthOffset,
                   0, false},  // sense area at 48 lies beyond a 44-byte buffer
        DecodeCase{"ShorterThanHeader", kPassThroughHeaderSize - 1, -1, 0, false},
        DecodeCase{"DataEndsExactlyAtEnd", 80 + 512, -1, 0, true},
        DecodeCase{"DataOneBytePastEnd", 80 + 511, -1, 0, false},
        DecodeCase{"DataOffsetWrapsAround", kPassThroughRequestSize, kHeaderDataBufferOffsetOffset,
                   0xFFFFFF00u, false},
        DecodeCase{"HugeTransferLength", kPassThroughRequestSize, kHeaderDataTransferLengthOffset,
                   0xFFFFFFFFu, false},
        DecodeCase{"SenseOffsetOutside", kPassThroughRequestSize, kHeaderSenseInfoOffsetOffset,
                   kPassThroughRequestSize - 10, false},
        // Bytes 4..7: TargetId, Lun, CdbLength = 17, SenseInfoLength = 24.
        DecodeCase{"CdbLengthOver16", kPassThroughRequestSize, 4, 0x18110000u, false},
        // Bytes 0..3: Length = 600 in a 592-byte buffer, status and path id 0.
        DecodeCase{"LengthFieldBeyondBuffer", 80 + 512, kHeaderLengthOffset, 600, false}),
    test::CaseName());

TEST(DecodeHeaderFields, ReadsEveryFieldOfASentRequest) {
    RecordingPlatform platform;
    const std::array<uint8_t, 10> cdb{0xF9, 1, 0, 0, 1, 0x80, 0, 1, 1, 0};
    std::vector<uint8_t> data(1024);
    ASSERT_NE(ScsiPassThroughIn(platform, kDriveHandle, cdb.data(), 10, data.data(), 1024, 255), 0);
    const std::optional<PassThroughHeader> header =
        DecodePassThroughHeader(platform.requests[0].bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->Length, 44);
    EXPECT_EQ(header->CdbLength, 10);
    EXPECT_EQ(header->SenseInfoLength, 24);
    EXPECT_EQ(header->DataIn, 1);
    EXPECT_EQ(header->DataTransferLength, 1024u);
    EXPECT_EQ(header->TimeOutValue, 255u);
    EXPECT_EQ(header->DataBufferOffset, 80u);
    EXPECT_EQ(header->SenseInfoOffset, 48u);
    EXPECT_THAT(header->Cdb,
                ElementsAreArray({0xF9, 1, 0, 0, 1, 0x80, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kova
