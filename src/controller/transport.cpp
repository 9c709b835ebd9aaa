#include "controller/transport.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kova {
namespace {

void PutLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ArgumentsAcceptable(Handle handle, const uint8_t* cdb, uint8_t cdbLength, const void* data,
                         uint32_t dataLength) {
    if (handle == 0 || handle == kInvalidHandle) return false;
    if (cdb == nullptr || cdbLength > kMaxCdbLength) return false;
    if (data == nullptr && dataLength != 0) return false;
    return dataLength <= kMaxDataLength;
}

// Resets `result` for a new command and checks the arguments.
bool Started(CommandResult* result, Handle handle, const uint8_t* cdb, uint8_t cdbLength,
             const void* data, uint32_t dataLength) {
    if (result != nullptr) {
        *result = CommandResult{};
        if (cdb != nullptr && cdbLength != 0) result->Opcode = cdb[0];
    }
    return ArgumentsAcceptable(handle, cdb, cdbLength, data, dataLength);
}

// Builds the request byte by byte so that it is the same on every host, sends it and
// returns it with whatever the device wrote back, or an empty vector when the command
// failed. The request lives on the heap: at 67 KB it does not belong on a worker's stack.
std::vector<uint8_t> Execute(Platform& platform, Handle handle, const uint8_t* cdb,
                             uint8_t cdbLength, const uint8_t* dataOut, uint32_t dataLength,
                             bool dataIn, uint8_t timeoutSeconds, CommandResult* result) {
    std::vector<uint8_t> request(kPassThroughRequestSize, 0);
    uint8_t* header = request.data();
    PutLe16(header + kHeaderLengthOffset, static_cast<uint16_t>(kPassThroughHeaderSize));
    header[kHeaderCdbLengthOffset] = cdbLength;
    header[kHeaderSenseInfoLengthOffset] = static_cast<uint8_t>(kSenseInfoLength);
    header[kHeaderDataInOffset] = dataIn ? 1 : 0;
    PutLe32(header + kHeaderDataTransferLengthOffset, dataLength);
    PutLe32(header + kHeaderTimeOutValueOffset, timeoutSeconds);
    PutLe32(header + kHeaderDataBufferOffsetOffset, kDataOffset);
    PutLe32(header + kHeaderSenseInfoOffsetOffset, kSenseOffset);
    std::copy_n(cdb, cdbLength, header + kHeaderCdbOffset);
    if (dataOut != nullptr && dataLength != 0) {
        std::copy_n(dataOut, dataLength, request.data() + kDataOffset);
    }

    // The bytes-returned count and the SCSI status are deliberately not consulted: only
    // the call's result and the sense data decide, and the data area is read at its fixed
    // place whatever the device did to the header.
    uint32_t returned = 0;
    const int called = platform.DeviceIoControl(handle, kIoctlScsiPassThrough, request.data(),
                                                kPassThroughRequestSize, request.data(),
                                                dataLength + kDataOffset, &returned);
    const uint32_t sense = called == 0 ? 0 : SenseCode(request.data() + kSenseOffset);
    if (result != nullptr) {
        result->Outcome = called == 0  ? CommandResult::Kind::CallFailed
                          : sense != 0 ? CommandResult::Kind::Sense
                                       : CommandResult::Kind::Good;
        result->Sense = sense;
    }
    if (called == 0 || sense != 0) return {};
    return request;
}

}  // namespace

int ScsiPassThroughOut(Platform& platform, Handle handle, const uint8_t* cdb, uint8_t cdbLength,
                       const uint8_t* data, uint32_t dataLength, uint8_t timeoutSeconds,
                       CommandResult* result) {
    if (!Started(result, handle, cdb, cdbLength, data, dataLength)) return 0;
    return Execute(platform, handle, cdb, cdbLength, data, dataLength, false, timeoutSeconds,
                   result)
                   .empty()
               ? 0
               : 1;
}

int ScsiPassThroughIn(Platform& platform, Handle handle, const uint8_t* cdb, uint8_t cdbLength,
                      uint8_t* data, uint32_t dataLength, uint8_t timeoutSeconds,
                      CommandResult* result) {
    if (!Started(result, handle, cdb, cdbLength, data, dataLength)) return 0;
    const std::vector<uint8_t> request = Execute(platform, handle, cdb, cdbLength, nullptr,
                                                 dataLength, true, timeoutSeconds, result);
    if (request.empty()) return 0;
    // The area starts zeroed, so a short reply leaves zeros for the missing tail.
    if (dataLength != 0) std::copy_n(request.data() + kDataOffset, dataLength, data);
    return 1;
}

uint32_t SenseCode(const uint8_t* senseArea) {
    return static_cast<uint32_t>(senseArea[2] & 0x0F) << 16 |
           static_cast<uint32_t>(senseArea[12]) << 8 | senseArea[13];
}

uint16_t ByteSwap16(uint16_t value) {
    return static_cast<uint16_t>(value << 8 | value >> 8);
}

uint32_t ByteSwap32(uint32_t value) {
    return (value & 0x000000FFu) << 24 | (value & 0x0000FF00u) << 8 | (value & 0x00FF0000u) >> 8 |
           (value & 0xFF000000u) >> 24;
}

}  // namespace kova
