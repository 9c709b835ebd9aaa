// The KX7705's answers to the vendor commands, and a foreign controller's refusal of them.
#include <algorithm>
#include <cstring>

#include "platform/sim/sim_model.h"

namespace kova::sim {
namespace {

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

Reply Fail(uint32_t sense) {
    return Reply{sense, {}};
}

}  // namespace

namespace {

// The identity (page 0) or the configuration block (page 1).
Reply OnIdentify(const ControllerSpec& c, const uint8_t* cdb, bool dataIn, uint32_t length) {
    if (!dataIn) return Fail(kSenseInvalidFieldInCdb);
    const uint32_t alloc = Be16(cdb + 3);
    Reply r;
    if (cdb[1] == 0) {
        const uint32_t n = std::min<uint32_t>({alloc, length, 128});
        r.data.assign(c.identity.begin(), c.identity.begin() + n);
    } else if (cdb[1] == 1) {
        const uint32_t n = std::min<uint32_t>({alloc, length, 512});
        r.data.assign(c.config.begin(), c.config.begin() + n);
    } else {
        return Fail(kSenseInvalidFieldInCdb);
    }
    return r;
}

Reply OnPrepareBlock(DevState& dev, const uint8_t* cdb, bool dataIn, uint32_t length) {
    if (!dataIn) return Fail(kSenseInvalidFieldInCdb);
    const uint32_t address = Be32(cdb + 2);
    if (address >= dev.spec.controller.flashUnits) return Fail(kSenseLbaOutOfRange);
    dev.prepared = address;
    Reply r;
    r.data.assign(std::min<uint32_t>(cdb[1], length), 0);
    return r;
}

Reply OnReadPages(const ControllerSpec& c, const uint8_t* cdb, bool dataIn, uint32_t length) {
    if (!dataIn) return Fail(kSenseInvalidFieldInCdb);
    const uint32_t address = Be32(cdb + 2);
    const uint32_t units = cdb[7];
    if (uint64_t(address) + units > c.flashUnits) return Fail(kSenseLbaOutOfRange);
    Reply r;
    const uint32_t n = std::min<uint32_t>(length, units * 512);
    r.data.reserve(n);
    for (uint32_t u = 0; r.data.size() < n; ++u) {
        // A unit never written reads erased.
        Unit unit;
        unit.fill(0xFF);
        if (auto it = c.extraUnits.find(address + u); it != c.extraUnits.end()) unit = it->second;
        const size_t take = std::min<size_t>(512, n - r.data.size());
        r.data.insert(r.data.end(), unit.begin(), unit.begin() + take);
    }
    return r;
}

Reply OnWritePages(DevState& dev, const uint8_t* cdb, bool dataIn, uint32_t length,
                   const uint8_t* data) {
    ControllerSpec& c = dev.spec.controller;
    const uint32_t address = Be32(cdb + 2);
    const uint32_t units = cdb[7];
    if (dataIn || length != units * 512) return Fail(kSenseInvalidFieldInCdb);
    if (uint64_t(address) + units > c.flashUnits) return Fail(kSenseLbaOutOfRange);
    if (dev.prepared != address) return Fail(kSenseSequenceError);
    dev.prepared.reset();
    for (uint32_t u = 0; u < units; ++u) {
        Unit unit;
        std::memcpy(unit.data(), data + size_t(u) * 512, 512);
        c.extraUnits[address + u] = unit;
        if (dev.blockAddress == address + u) c.config = unit;
    }
    return Reply{};
}

Reply OnWriteField(DevState& dev, const uint8_t* cdb, bool dataIn, uint32_t length,
                   const uint8_t* data) {
    ControllerSpec& c = dev.spec.controller;
    if (dataIn) return Fail(kSenseInvalidFieldInCdb);
    // A controller that keeps its block in flash takes no direct field writes.
    if ((c.config[4] | c.config[5]) == 0) return Fail(kSenseInvalidOpcode);
    const uint32_t offset = Be32(cdb + 2);
    const uint32_t size = Be16(cdb + 7);
    if (length != size || uint64_t(offset) + size > 512) return Fail(kSenseInvalidFieldInCdb);
    std::memcpy(c.config.data() + offset, data, size);
    RefreshChecksum(c.config);
    if (dev.blockAddress) c.extraUnits[*dev.blockAddress] = c.config;
    return Reply{};
}

}  // namespace

Reply Execute(DevState& dev, const uint8_t* cdb, bool dataIn, uint32_t length,
              const uint8_t* data) {
    ControllerSpec& c = dev.spec.controller;
    const uint8_t op = cdb[0];
    if (c.kind == ControllerKind::Foreign) {
        // Another controller answers the standard identify page and nothing of ours.
        if (op == 0xA1 && cdb[1] == 0 && dataIn) {
            Reply r;
            const uint32_t n = std::min<uint32_t>({Be16(cdb + 3), length, 128});
            r.data.assign(c.identity.begin(), c.identity.begin() + n);
            return r;
        }
        return Fail(kSenseInvalidOpcode);
    }
    switch (op) {
        case 0xA1:
            return OnIdentify(c, cdb, dataIn, length);
        case 0xF7:
            return OnPrepareBlock(dev, cdb, dataIn, length);
        case 0xF9:
            return OnReadPages(c, cdb, dataIn, length);
        case 0xFB:
            return OnWritePages(dev, cdb, dataIn, length, data);
        case 0xF2:
            return OnWriteField(dev, cdb, dataIn, length, data);
        default:
            return Fail(kSenseInvalidOpcode);
    }
}

}  // namespace kova::sim
