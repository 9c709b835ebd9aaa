// The one reader of a pass-through request's header that the 64-bit Windows backend and
// the simulated line share: every field read from its place, and every header that does not
// describe its request refused, whatever buffer sizes come with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/pass_through_layout.h"

namespace kova {
namespace {

// A request laid out by hand: the transport's usual shape (sense 24 bytes at 48, data at
// 80) unless a case says otherwise.
struct Shape {
    // The size of the request vector itself, while outSize is handed to the decoder as a separate
    // number, so a case can shrink one and leave the other. With the defaults the sense ends at 48
    // + 24 = 72 and the data at 80 + 512 = 592, the exact end of both.
    size_t inSize = 80 + 512;
    size_t outSize = 80 + 512;
    uint16_t length = 44;
    uint8_t cdbLength = 10;
    uint8_t dataIn = 1;
    uint8_t senseLength = 24;
    uint32_t senseOffset = 48;
    uint32_t dataLength = 512;
    uint32_t dataOffset = 80;
};

// Lowest byte first, so 512 is stored as 00 02 00 00. Nothing checks the bounds: the vector must
// reach at least at + 4.
void Put32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> Build(const Shape& s) {
    std::vector<uint8_t> r(s.inSize, 0);
    // A request too short for the 44-byte header keeps its zeros, since the writes below index
    // without a check.
    if (r.size() < 44) return r;
    r[0] = uint8_t(s.length);
    r[1] = uint8_t(s.length >> 8);
    r[6] = s.cdbLength;
    r[7] = s.senseLength;
    r[8] = s.dataIn;
    Put32(r, 12, s.dataLength);
    Put32(r, 20, s.dataOffset);
    Put32(r, 24, s.senseOffset);
    return r;
}

struct HeaderCase {
    const char* name;
    Shape shape;
    bool accepted;
};

// Starts from the default shape, so a case spells out just what it changes. The parameter is a
// plain function pointer, which a lambda converts to only while it captures nothing.
Shape With(void (*change)(Shape&)) {
    Shape s;
    change(s);
    return s;
}

// Limits are tried from both sides: 24 sense bytes at 56 end at 80, where the data starts, and
// pass; at 57 they cover byte 80 and fail. The wrap cases would look valid in 32-bit sums:
// 0xFFFFFFF0 + 512 comes to 496, inside the 592 bytes. Data-in has to fit the output and data-out
// the request, so an 80-byte output passes with dataIn 0 and fails with 1.
const HeaderCase kCases[] = {
    {"data in", Shape{}, true},
    {"data out", With([](Shape& s) { s.dataIn = 0; }), true},
    {"no data, any data offset",
     With([](Shape& s) { s.dataLength = 0, s.dataOffset = 0xFFFFFFFF, s.outSize = 80; }), true},
    {"no sense, any sense offset", With([](Shape& s) { s.senseLength = 0, s.senseOffset = 3; }),
     true},
    {"sense right before the data", With([](Shape& s) { s.senseOffset = 56; }), true},
    {"data out larger than the output", With([](Shape& s) { s.dataIn = 0, s.outSize = 80; }), true},
    {"CDB of 1", With([](Shape& s) { s.cdbLength = 1; }), true},
    {"CDB of 16", With([](Shape& s) { s.cdbLength = 16; }), true},

    {"request shorter than a header", With([](Shape& s) { s.inSize = 43; }), false},
    {"output shorter than a header", With([](Shape& s) { s.outSize = 43; }), false},
    {"64-bit header length", With([](Shape& s) { s.length = 56; }), false},
    {"length beyond the request", With([](Shape& s) { s.length = 600; }), false},
    {"zero length", With([](Shape& s) { s.length = 0; }), false},
    {"no CDB", With([](Shape& s) { s.cdbLength = 0; }), false},
    {"CDB of 17", With([](Shape& s) { s.cdbLength = 17; }), false},
    {"direction 2 (unspecified)", With([](Shape& s) { s.dataIn = 2; }), false},
    {"direction 0xFF", With([](Shape& s) { s.dataIn = 0xFF; }), false},
    {"data one byte past the output", With([](Shape& s) { s.outSize = 80 + 511; }), false},
    {"data in larger than the output, inside the request", With([](Shape& s) { s.outSize = 80; }),
     false},
    {"data out one byte past the request",
     With([](Shape& s) { s.dataIn = 0, s.inSize = 80 + 511; }), false},
    {"data offset inside the header", With([](Shape& s) { s.dataOffset = 8; }), false},
    {"data offset wraps", With([](Shape& s) { s.dataOffset = 0xFFFFFFF0u; }), false},
    {"data length wraps", With([](Shape& s) { s.dataLength = 0xFFFFFFFFu; }), false},
    {"sense inside the header", With([](Shape& s) { s.senseOffset = 40; }), false},
    {"sense past the output", With([](Shape& s) { s.senseOffset = 580; }), false},
    {"sense past the request",
     With([](Shape& s) { s.inSize = 60, s.dataLength = 0, s.senseOffset = 40 + 4; }), false},
    {"sense offset wraps", With([](Shape& s) { s.senseOffset = 0xFFFFFFF8u; }), false},
    {"sense over the data", With([](Shape& s) { s.senseOffset = 100; }), false},
    {"sense over the data's first byte", With([](Shape& s) { s.senseOffset = 57; }), false},
    {"data over the sense", With([](Shape& s) { s.dataOffset = 60, s.dataLength = 8; }), false},
};

TEST(PassThroughHeader, RefusesEveryHeaderThatDoesNotDescribeItsRequest) {
    for (const HeaderCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> request = Build(c.shape);
        EXPECT_EQ(DecodePassThroughHeader(request, c.shape.outSize).has_value(), c.accepted);
    }
}

TEST(PassThroughHeader, ReadsEveryFieldFromItsPlace) {
    // Starts from an accepted shape, because a refused header yields no fields to compare. The
    // values set next differ from each other, so two swapped fields would show.
    std::vector<uint8_t> r = Build(Shape{});
    r[2] = 0x02;  // ScsiStatus
    r[3] = 0x11;  // PathId
    r[4] = 0x22;  // TargetId
    r[5] = 0x33;  // Lun
    Put32(r, 16, 0x01020304);
    // The CDB is the header's last 16 bytes, 28 to 43. All 16 are filled and compared although
    // CdbLength says 10, so the decoder has to deliver the whole array.
    for (uint8_t i = 0; i < 16; ++i) r[28 + i] = uint8_t(0xA0 + i);
    const auto h = DecodePassThroughHeader(r, r.size());
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->Length, 44);
    EXPECT_EQ(h->ScsiStatus, 0x02);
    EXPECT_EQ(h->PathId, 0x11);
    EXPECT_EQ(h->TargetId, 0x22);
    EXPECT_EQ(h->Lun, 0x33);
    EXPECT_EQ(h->CdbLength, 10);
    EXPECT_EQ(h->SenseInfoLength, 24);
    EXPECT_EQ(h->DataIn, 1);
    EXPECT_EQ(h->DataTransferLength, 512u);
    EXPECT_EQ(h->TimeOutValue, 0x01020304u);
    EXPECT_EQ(h->DataBufferOffset, 80u);
    EXPECT_EQ(h->SenseInfoOffset, 48u);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(h->Cdb[i], 0xA0 + i) << int(i);
}

// Without an output size the answer is taken to come back in the request's own buffer.
TEST(PassThroughHeader, OneBufferMeansTheOutputIsTheRequest) {
    std::vector<uint8_t> r = Build(Shape{});
    EXPECT_TRUE(DecodePassThroughHeader(r).has_value());
    // One byte less makes 591 while the data still ends at 592, so the request's own size must be
    // what the decoder measures the output by.
    r.resize(80 + 511);
    EXPECT_FALSE(DecodePassThroughHeader(r).has_value());
}

}  // namespace
}  // namespace kova
