// Builders for the KX7705 vendor commands. Each fills a 16-byte CDB (numbers most
// significant byte first, unlisted bytes zero), picks the direction and returns the
// transport's result unchanged: non-zero on success, 0 for refused arguments, a failed call
// or sense data. Nothing is retried and nothing is kept between calls. Each takes an
// optional CommandResult that tells how the command ended.
#pragma once

#include <cstdint>

#include "controller/transport.h"
#include "platform/platform.h"
#include "platform/types.h"

namespace kova {

inline constexpr uint8_t kOpReadControllerInfo = 0xA1;
inline constexpr uint8_t kOpPrepareBlock = 0xF7;
inline constexpr uint8_t kOpReadPages = 0xF9;
inline constexpr uint8_t kOpWritePages = 0xFB;
inline constexpr uint8_t kOpWriteConfigField = 0xF2;

inline constexpr uint8_t kVendorTimeoutSeconds = 10;
inline constexpr uint8_t kVendorCdbLength = 16;

// Information pages of 0xA1.
inline constexpr uint8_t kIdentityPage = 0;  // IdentityBlock: family name in bytes 0..5
inline constexpr uint8_t kConfigPage = 1;    // ConfigBlock, 512 bytes
inline constexpr uint16_t kIdentityBlockSize = 128;

// 0xA1, data-in: reads `length` bytes of information page `pageSelector`.
int ReadControllerInfo(Platform& platform, Handle handle, uint8_t pageSelector,
                       uint8_t* destination, uint16_t length, CommandResult* result = nullptr);

// 0xF7, data-in of replyLength bytes; issued on a block's page address right before the
// block is rewritten. Without a reply buffer the reply goes to a temporary and is dropped.
int PrepareBlock(Platform& platform, Handle handle, uint8_t parameter, uint32_t pageAddress,
                 uint8_t replyLength, uint8_t* reply = nullptr, CommandResult* result = nullptr);

// 0xF9, data-in of dataLength bytes (512 per unit) from flash at pageAddress. The tool
// passes byte1 = 1, byte6 = 0, byte7 = units, byte8 = 1, byte9 = 0, byte13 = 1.
int ReadPages(Platform& platform, Handle handle, uint32_t pageAddress, uint8_t* destination,
              uint32_t dataLength, uint8_t byte1, uint8_t byte6, uint8_t byte7, uint8_t byte8,
              uint8_t byte9, uint8_t byte13, CommandResult* result = nullptr);

// 0xFB, data-out of dataLength bytes to flash at pageAddress. bytes9to12 is written to each
// of bytes 9..12. The tool passes 1, 0, units, 1, 0, 6.
int WritePages(Platform& platform, Handle handle, uint32_t pageAddress, const uint8_t* source,
               uint32_t dataLength, uint8_t byte1, uint8_t byte6, uint8_t byte7, uint8_t byte8,
               uint8_t bytes9to12, uint8_t byte13, CommandResult* result = nullptr);

// 0xF2, data-out: the controller stores `length` bytes at `offset` of its ConfigBlock.
int WriteConfigField(Platform& platform, Handle handle, uint32_t offset, const uint8_t* source,
                     uint16_t length, CommandResult* result = nullptr);

}  // namespace kova
