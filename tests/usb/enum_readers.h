// Readers the enumerator tests share: the list and a device's volumes as plain vectors,
// letters as text and port paths as arrays, through the public cursors only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "usb/enum_usb.h"

namespace kova::test {

inline std::vector<UsbDeviceInfo> Devices(const CEnumUSB& e) {
    std::vector<UsbDeviceInfo> out;
    for (auto c = e.GetFirstDevice(); c;) {
        UsbDeviceInfo d;
        e.GetNextDevice(d, c);
        out.push_back(d);
    }
    return out;
}

inline std::vector<VolumeInfo> Volumes(const UsbDeviceInfo& d) {
    std::vector<VolumeInfo> out;
    for (auto c = CEnumUSB::GetFirstVolume(d.FirstVolume); c;) {
        VolumeInfo v;
        CEnumUSB::GetNextVolume(v, c);
        out.push_back(v);
    }
    return out;
}

// The device's drive letters in volume order, '-' for a volume without one.
inline std::u16string Letters(const UsbDeviceInfo& d) {
    std::u16string s;
    for (const auto& v : Volumes(d)) s += v.DriveLetter ? char16_t(v.DriveLetter) : u'-';
    return s;
}

// Port path bytes as the record must hold them: the given bytes, then 0xFF.
inline std::array<uint8_t, 10> Path(std::initializer_list<int> bytes) {
    std::array<uint8_t, 10> p;
    p.fill(0xFF);
    size_t i = 0;
    for (int b : bytes) p[i++] = uint8_t(b);
    return p;
}

inline std::array<uint8_t, 10> PathOf(const UsbDeviceInfo& d) {
    std::array<uint8_t, 10> p;
    std::copy(std::begin(d.PortPath), std::end(d.PortPath), p.begin());
    return p;
}

}  // namespace kova::test
