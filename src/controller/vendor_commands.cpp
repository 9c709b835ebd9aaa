#include "controller/vendor_commands.h"

#include <array>

#include "controller/transport.h"

namespace kova {
namespace {

using Cdb = std::array<uint8_t, kVendorCdbLength>;

// Shifts rather than ByteSwap + memcpy: the result is big-endian on any host.
void PutBe16(Cdb& cdb, size_t at, uint16_t value) {
    cdb[at] = static_cast<uint8_t>(value >> 8);
    cdb[at + 1] = static_cast<uint8_t>(value);
}

void PutBe32(Cdb& cdb, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) cdb[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// 0xF9 and 0xFB share their layout apart from the opcode and bytes 10..12.
Cdb PageCdb(uint8_t opcode, uint32_t pageAddress, uint8_t byte1, uint8_t byte6, uint8_t byte7,
            uint8_t byte8, uint8_t byte9, uint8_t byte13) {
    Cdb cdb{};
    cdb[0] = opcode;
    cdb[1] = byte1;
    PutBe32(cdb, 2, pageAddress);
    cdb[6] = byte6;
    cdb[7] = byte7;
    cdb[8] = byte8;
    cdb[9] = byte9;
    cdb[13] = byte13;
    return cdb;
}

}  // namespace

int ReadControllerInfo(Platform& platform, Handle handle, uint8_t pageSelector,
                       uint8_t* destination, uint16_t length, CommandResult* result) {
    Cdb cdb{};
    cdb[0] = kOpReadControllerInfo;
    cdb[1] = pageSelector;
    PutBe16(cdb, 3, length);
    return ScsiPassThroughIn(platform, handle, cdb.data(), kVendorCdbLength, destination, length,
                             kVendorTimeoutSeconds, result);
}

int PrepareBlock(Platform& platform, Handle handle, uint8_t parameter, uint32_t pageAddress,
                 uint8_t replyLength, uint8_t* reply, CommandResult* result) {
    Cdb cdb{};
    cdb[0] = kOpPrepareBlock;
    cdb[1] = replyLength;
    PutBe32(cdb, 2, pageAddress);
    cdb[6] = parameter;
    std::array<uint8_t, 255> discarded{};  // the reply length is 8-bit, so this always fits
    uint8_t* destination = reply != nullptr ? reply : discarded.data();
    return ScsiPassThroughIn(platform, handle, cdb.data(), kVendorCdbLength, destination,
                             replyLength, kVendorTimeoutSeconds, result);
}

int ReadPages(Platform& platform, Handle handle, uint32_t pageAddress, uint8_t* destination,
              uint32_t dataLength, uint8_t byte1, uint8_t byte6, uint8_t byte7, uint8_t byte8,
              uint8_t byte9, uint8_t byte13, CommandResult* result) {
    const Cdb cdb = PageCdb(kOpReadPages, pageAddress, byte1, byte6, byte7, byte8, byte9, byte13);
    return ScsiPassThroughIn(platform, handle, cdb.data(), kVendorCdbLength, destination,
                             dataLength, kVendorTimeoutSeconds, result);
}

int WritePages(Platform& platform, Handle handle, uint32_t pageAddress, const uint8_t* source,
               uint32_t dataLength, uint8_t byte1, uint8_t byte6, uint8_t byte7, uint8_t byte8,
               uint8_t bytes9to12, uint8_t byte13, CommandResult* result) {
    Cdb cdb = PageCdb(kOpWritePages, pageAddress, byte1, byte6, byte7, byte8, bytes9to12, byte13);
    cdb[10] = cdb[11] = cdb[12] = bytes9to12;
    return ScsiPassThroughOut(platform, handle, cdb.data(), kVendorCdbLength, source, dataLength,
                              kVendorTimeoutSeconds, result);
}

int WriteConfigField(Platform& platform, Handle handle, uint32_t offset, const uint8_t* source,
                     uint16_t length, CommandResult* result) {
    Cdb cdb{};
    cdb[0] = kOpWriteConfigField;
    PutBe32(cdb, 2, offset);
    PutBe16(cdb, 7, length);
    return ScsiPassThroughOut(platform, handle, cdb.data(), kVendorCdbLength, source, length,
                              kVendorTimeoutSeconds, result);
}

}  // namespace kova
