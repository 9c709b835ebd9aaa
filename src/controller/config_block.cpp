#include "controller/config_block.h"

#include <algorithm>
#include <vector>

#include "controller/transport.h"
#include "controller/vendor_commands.h"

namespace kova {

uint16_t ConfigImage::FieldWriteMode() const {
    return static_cast<uint16_t>(Bytes[kFieldWriteModeOffset] | Bytes[kFieldWriteModeOffset + 1]
                                                                    << 8);
}

ConfigImage ConfigImageFromBlock(std::span<const uint8_t, kConfigBlockSize> block) {
    ConfigImage image;
    std::copy_n(block.begin(), kConfigImageSize, image.Bytes.begin());
    std::copy_n(block.begin() + kConfigImageSize, kConfigTailSize, image.Tail.begin());
    return image;
}

uint8_t XorChecksum(const uint8_t* data, uint32_t count) {
    if (data == nullptr) return 0;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum ^= data[i];
    return sum;
}

void ApplyChecksumRule(std::span<uint8_t> image) {
    if (image.size() < kChecksumCoverage) return;
    image[kChecksumOffset] = 0;
    image[kChecksumOffset] = XorChecksum(image.data(), kChecksumCoverage);
}

int RewriteConfigBlock(Platform& platform, Handle handle, const uint8_t* data, uint32_t length,
                       uint32_t pageAddress, CommandResult* result) {
    if (result != nullptr) *result = CommandResult{};
    if (handle == 0 || handle == kInvalidHandle || data == nullptr || length == 0) return 0;
    // 64-bit so that a length near 4 GiB cannot wrap to a small unit count. Anything the
    // transport would refuse is refused here, before PrepareBlock touches the block.
    const uint64_t units = (uint64_t{length} + kFlashUnitSize - 1) / kFlashUnitSize;
    const uint64_t bufferSize = units * kFlashUnitSize;
    if (bufferSize > kMaxDataLength) return 0;

    if (PrepareBlock(platform, handle, 0, pageAddress, 1, nullptr, result) == 0) return 0;

    std::vector<uint8_t> buffer(bufferSize, 0);
    std::copy_n(data, length, buffer.begin());
    return WritePages(platform, handle, pageAddress, buffer.data(),
                      static_cast<uint32_t>(bufferSize), 1, 0, static_cast<uint8_t>(units), 1, 0, 6,
                      result);
}

int StoreConfigField(Platform& platform, Handle handle, ConfigImage& image, uint32_t blockAddress,
                     uint32_t offset, const uint8_t* field, uint32_t length,
                     CommandResult* result) {
    if (result != nullptr) *result = CommandResult{};
    if (field == nullptr && length != 0) return 0;
    if (uint64_t{offset} + length > kConfigImageSize) return 0;

    if (image.FieldWriteMode() != 0) {
        return WriteConfigField(platform, handle, offset, field, static_cast<uint16_t>(length),
                                result);
    }

    if (length != 0) std::copy_n(field, length, image.Bytes.begin() + offset);
    ApplyChecksumRule(image.Bytes);
    std::array<uint8_t, kConfigBlockSize> block{};
    std::copy(image.Bytes.begin(), image.Bytes.end(), block.begin());
    std::copy(image.Tail.begin(), image.Tail.end(), block.begin() + kConfigImageSize);
    return RewriteConfigBlock(platform, handle, block.data(), kConfigBlockSize, blockAddress,
                              result);
}

}  // namespace kova
