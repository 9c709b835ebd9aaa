// Enumerates the station's USB devices with the real Windows calls and prints what it
// found: a smoke check of the backend (under Wine, which has no USB host controller, the
// list is empty).
#include <cstdio>
#include <string>

#include "common/utf.h"
#include "platform/win32/win32_platform.h"
#include "usb/enum_usb.h"

int main() {
    kova::Win32Platform platform;
    kova::CEnumUSB enumerator(platform);
    enumerator.Enumerate();
    std::printf("devices: %u\n", unsigned(enumerator.GetDeviceCount()));
    for (auto cursor = enumerator.GetFirstDevice(); cursor;) {
        kova::UsbDeviceInfo device;
        enumerator.GetNextDevice(device, cursor);
        std::string path;
        for (uint8_t b : device.PortPath) {
            if (b == 0xFF) break;
            if (!path.empty()) path += '.';
            path += std::to_string(b);
        }
        std::printf("key %u  port %s  %04X:%04X  disk %u  %s\n", unsigned(device.DeviceKey),
                    path.c_str(), unsigned(device.VendorId), unsigned(device.ProductId),
                    unsigned(device.PhysicalDriveNumber),
                    kova::Utf16ToUtf8(device.DriverDescription).c_str());
        for (auto volume = kova::CEnumUSB::GetFirstVolume(device.FirstVolume); volume;) {
            kova::VolumeInfo info;
            kova::CEnumUSB::GetNextVolume(info, volume);
            const char letter = info.DriveLetter ? char(info.DriveLetter) : '-';
            std::printf("    volume %c: %s\n", letter, kova::Utf16ToUtf8(info.VolumePath).c_str());
        }
    }
    return 0;
}
