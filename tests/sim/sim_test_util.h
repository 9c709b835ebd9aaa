// Requests built the way the transport lays them out, for talking to the simulated line.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/sim/sim_line.h"
#include "platform/usb_layout.h"

namespace kova::sim::testing {

inline constexpr uint32_t kRequestSize = 67664;
inline constexpr uint32_t kSenseAt = 48;
inline constexpr uint32_t kDataAt = 80;

struct Cdb {
    std::array<uint8_t, 16> bytes{};
    Cdb(std::initializer_list<uint8_t> b) { std::copy(b.begin(), b.end(), bytes.begin()); }
};

// The 67664-byte request: 44-byte header, sense at 48 (24 offered), data at 80.
inline std::vector<uint8_t> Request(const Cdb& cdb, bool dataIn, uint32_t length,
                                    const std::vector<uint8_t>& dataOut = {}) {
    std::vector<uint8_t> r(kRequestSize, 0);
    usb_layout::Store16(&r[0], 44);
    r[6] = 16;
    r[7] = 24;
    r[8] = dataIn ? 1 : 0;
    usb_layout::Store32(&r[12], length);
    usb_layout::Store32(&r[16], 10);
    usb_layout::Store32(&r[20], kDataAt);
    usb_layout::Store32(&r[24], kSenseAt);
    std::copy(cdb.bytes.begin(), cdb.bytes.end(), r.begin() + 28);
    std::copy(dataOut.begin(), dataOut.end(), r.begin() + kDataAt);
    return r;
}

struct Answer {
    int ok = 0;
    uint32_t sense = 0;  // key << 16 | ASC << 8 | ASCQ read back from the sense area
    std::vector<uint8_t> data;
};

// Sends the request as the transport does (in and out the same buffer, out = length + 80).
inline Answer Send(Platform& p, Handle h, std::vector<uint8_t> r) {
    const uint32_t length = usb_layout::Load32(&r[12]);
    uint32_t returned = 0;
    Answer a;
    a.ok = p.DeviceIoControl(h, kIoctlScsiPassThrough, r.data(), kRequestSize, r.data(),
                             length + kDataAt, &returned);
    a.sense =
        uint32_t(r[kSenseAt + 2] & 0x0F) << 16 | uint32_t(r[kSenseAt + 12]) << 8 | r[kSenseAt + 13];
    a.data.assign(r.begin() + kDataAt, r.begin() + kDataAt + length);
    return a;
}

inline Cdb ReadInfo(uint8_t page, uint16_t length) {
    return Cdb{0xA1, page, 0, uint8_t(length >> 8), uint8_t(length)};
}
inline Cdb Pages(uint8_t op, uint32_t address, uint8_t units) {
    return Cdb{op,
               1,
               uint8_t(address >> 24),
               uint8_t(address >> 16),
               uint8_t(address >> 8),
               uint8_t(address),
               0,
               units,
               1,
               0,
               0,
               0,
               0,
               uint8_t(op == 0xF9 ? 1 : 6)};
}
inline Cdb Prepare(uint32_t address) {
    return Cdb{0xF7,
               1,
               uint8_t(address >> 24),
               uint8_t(address >> 16),
               uint8_t(address >> 8),
               uint8_t(address)};
}
inline Cdb Field(uint32_t offset, uint16_t length) {
    return Cdb{0xF2,
               0,
               uint8_t(offset >> 24),
               uint8_t(offset >> 16),
               uint8_t(offset >> 8),
               uint8_t(offset),
               0,
               uint8_t(length >> 8),
               uint8_t(length)};
}

inline Handle OpenDrive(Platform& p, uint32_t number) {
    const std::string path = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
    return p.CreateFileW(std::u16string(path.begin(), path.end()), kGenericRead | kGenericWrite,
                         kFileShareRead | kFileShareWrite, kOpenExisting, kFileAttributeNormal);
}

// One controller, a 4-port root hub, drive "A" (PHYSICALDRIVE1, E:) in root port 3.
inline LineSpec DeskSpec(const ConfigFields& fields = {}) {
    return LineBuilder().HostController().Device({1, 3}, MakeDrive("A", 1, u"E", fields)).Build();
}

}  // namespace kova::sim::testing
