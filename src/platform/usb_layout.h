// Byte layouts of the USB hub requests and the storage number reply, as the walk and the
// simulated line both read and write them (packed, little-endian, as on Windows).
#pragma once

#include <cstdint>

namespace kova::usb_layout {

// USB_HCD_DRIVERKEY_NAME / USB_ROOT_HUB_NAME: ULONG ActualLength; WCHAR Name[1].
inline constexpr uint32_t kHcdNameFixedSize = 6;
inline constexpr uint32_t kHcdNameActualLength = 0;
inline constexpr uint32_t kHcdNameText = 4;

// USB_NODE_CONNECTION_NAME / USB_NODE_CONNECTION_DRIVERKEY_NAME:
// ULONG ConnectionIndex; ULONG ActualLength; WCHAR Name[1].
inline constexpr uint32_t kConnNameFixedSize = 10;
inline constexpr uint32_t kConnNameConnectionIndex = 0;
inline constexpr uint32_t kConnNameActualLength = 4;
inline constexpr uint32_t kConnNameText = 8;

// USB_NODE_INFORMATION (76 bytes): NodeType (4), then the hub descriptor:
// bDescriptorLength, bDescriptorType, bNumberOfPorts, ...
inline constexpr uint32_t kNodeInfoSize = 76;
inline constexpr uint32_t kNodeInfoNumberOfPorts = 6;

// USB_NODE_CONNECTION_INFORMATION with room for 30 USB_PIPE_INFO entries (365 bytes):
// ConnectionIndex (4) @0, USB_DEVICE_DESCRIPTOR (18) @4 with idVendor @12, idProduct @14,
// CurrentConfigurationValue @22, LowSpeed @23, DeviceIsHub @24, DeviceAddress @25,
// NumberOfOpenPipes @27, ConnectionStatus @31, PipeList @35 (11 bytes each).
inline constexpr uint32_t kConnInfoSize = 365;
inline constexpr uint32_t kConnInfoConnectionIndex = 0;
inline constexpr uint32_t kConnInfoIdVendor = 12;
inline constexpr uint32_t kConnInfoIdProduct = 14;
inline constexpr uint32_t kConnInfoDeviceIsHub = 24;
inline constexpr uint32_t kConnInfoConnectionStatus = 31;
inline constexpr uint32_t kDeviceConnected = 1;

// STORAGE_DEVICE_NUMBER (12 bytes): DeviceType, DeviceNumber, PartitionNumber.
inline constexpr uint32_t kStorageDeviceNumberSize = 12;
inline constexpr uint32_t kStorageDeviceNumberNumber = 4;

// Little-endian field access over a byte buffer.
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void Store16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace kova::usb_layout
