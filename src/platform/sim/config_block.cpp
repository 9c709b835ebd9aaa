// ConfigBlock helpers of the simulated controller: building, decoding, checksum.
#include <algorithm>
#include <cstring>

#include "platform/sim/sim_line.h"

namespace kova::sim {
namespace {

void PutText(Unit& block, size_t offset, size_t size, std::string_view text, uint8_t pad) {
    for (size_t i = 0; i < size; ++i) block[offset + i] = i < text.size() ? uint8_t(text[i]) : pad;
}

}  // namespace

void RefreshChecksum(Unit& block) {
    block[6] = 0;
    uint8_t x = 0;
    for (size_t i = 0; i <= 384; ++i) x ^= block[i];
    block[6] = x;
}

Unit MakeConfigBlock(const ConfigFields& f) {
    Unit block{};
    // Bytes the tool does not interpret get a recognisable pattern, so that a test can see
    // whether they were carried through a rewrite unchanged.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t((i * 7 + 3) & 0xFF);
    PutText(block, 0, 4, "KX77", 0);
    block[4] = uint8_t(f.fieldWriteMode);
    block[5] = uint8_t(f.fieldWriteMode >> 8);
    block[42] = uint8_t(f.vid);
    block[43] = uint8_t(f.vid >> 8);
    block[44] = uint8_t(f.pid);
    block[45] = uint8_t(f.pid >> 8);
    PutText(block, 46, 8, f.vendor, ' ');
    PutText(block, 54, 16, f.product, ' ');
    PutText(block, 70, 4, f.revision, '0');
    std::fill(block.begin() + 74, block.begin() + 90, uint8_t(0));
    PutText(block, 74, std::min<size_t>(16, f.serial.size()), f.serial, 0);
    block[90] = f.ledIdle;
    block[91] = f.ledCycle;
    RefreshChecksum(block);
    return block;
}

DecodedConfig DecodeConfig(const Unit& block) {
    DecodedConfig d;
    d.fieldWriteMode = uint16_t(block[4] | block[5] << 8);
    d.vid = uint16_t(block[42] | block[43] << 8);
    d.pid = uint16_t(block[44] | block[45] << 8);
    d.vendor.assign(reinterpret_cast<const char*>(&block[46]), 8);
    d.product.assign(reinterpret_cast<const char*>(&block[54]), 16);
    d.revision.assign(reinterpret_cast<const char*>(&block[70]), 4);
    size_t n = 0;
    while (n < 16 && block[74 + n] != 0) ++n;
    d.serial.assign(reinterpret_cast<const char*>(&block[74]), n);
    d.ledIdle = block[90];
    d.ledCycle = block[91];
    d.checksum = block[6];
    uint8_t x = 0;
    for (size_t i = 0; i <= 384; ++i) x ^= block[i];
    d.checksumOk = x == 0;
    return d;
}

IdentityPage MakeIdentity(std::string_view familyText) {
    IdentityPage page{};
    std::memcpy(page.data(), familyText.data(), std::min(familyText.size(), page.size()));
    return page;
}

}  // namespace kova::sim
