// A platform that stands in for one drive behind IOCTL_SCSI_PASS_THROUGH: it records every
// request it receives and answers with scripted replies, written into the output buffer
// the way a buffered device I/O control would (never past the output length it was given).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "controller/transport.h"
#include "platform/platform.h"

namespace kova::test {

struct RecordedRequest {
    Handle handle = 0;
    uint32_t code = 0;
    std::vector<uint8_t> bytes;  // the input buffer as sent
    uint32_t outSize = 0;
    bool sameBuffer = false;  // output buffer is the input buffer

    PassThroughHeader Header() const { return DecodePassThroughHeader(bytes).value(); }
    std::vector<uint8_t> Cdb() const {
        const PassThroughHeader header = Header();
        return {header.Cdb.begin(), header.Cdb.end()};
    }
    std::span<const uint8_t> Data() const {
        const PassThroughHeader header = Header();
        return std::span<const uint8_t>(bytes).subspan(kDataOffset, header.DataTransferLength);
    }
};

// What the device does with one request.
struct Reply {
    int result = 1;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;  // (offset, bytes)

    static Reply Failure() { return Reply{0, {}}; }
    // Fixed-format sense data: key in byte 2, ASC in byte 12, ASCQ in byte 13.
    static Reply Sense(uint8_t byte2, uint8_t asc, uint8_t ascq) {
        std::vector<uint8_t> sense(18, 0);
        sense[0] = 0x70;
        sense[2] = byte2;
        sense[7] = 10;
        sense[12] = asc;
        sense[13] = ascq;
        return Reply{1, {{kSenseOffset, sense}}};
    }
    static Reply Data(std::vector<uint8_t> data) { return Reply{1, {{kDataOffset, data}}}; }
    Reply& Write(uint32_t offset, std::vector<uint8_t> bytes) {
        writes.emplace_back(offset, std::move(bytes));
        return *this;
    }
};

class RecordingPlatform : public Platform {
  public:
    std::vector<RecordedRequest> requests;
    std::deque<Reply> replies;  // consumed in order; an empty queue answers "success, no sense"

    int DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* in, uint32_t inSize,
                        void* out, uint32_t outSize, uint32_t* returned) override {
        const auto* inBytes = static_cast<const uint8_t*>(in);
        requests.push_back({handle, ioControlCode, std::vector<uint8_t>(inBytes, inBytes + inSize),
                            outSize, in == out});
        Reply reply;
        if (!replies.empty()) {
            reply = std::move(replies.front());
            replies.pop_front();
        }
        auto* outBytes = static_cast<uint8_t*>(out);
        uint32_t written = 0;
        for (const auto& [offset, bytes] : reply.writes) {
            if (offset >= outSize) continue;
            const uint32_t count =
                std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), outSize - offset);
            std::copy_n(bytes.begin(), count, outBytes + offset);
            written = std::max(written, offset + count);
        }
        if (returned != nullptr) *returned = written;
        return reply.result;
    }
};

inline constexpr Handle kDriveHandle = 0x1234;

// Names parameterised cases after the `name` member of their table row.
struct CaseName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

}  // namespace kova::test
