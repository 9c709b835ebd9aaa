// Small value types shared by every layer: handles, GUIDs and the Windows constants the
// platform boundary speaks in. Nothing here includes a system header.
#pragma once

#include <cstdint>

namespace kova {

// An opaque handle as the platform hands it out. On Windows it is a HANDLE's bits.
using Handle = std::uintptr_t;
inline constexpr Handle kInvalidHandle = ~Handle{0};  // INVALID_HANDLE_VALUE: all bits set
using DevInfoSet = std::uintptr_t;                    // HDEVINFO; kInvalidHandle = failure
using RegKey = std::uintptr_t;                        // HKEY; 0 = not open

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    friend bool operator==(const Guid&, const Guid&) = default;
};

// {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}
inline constexpr Guid kGuidUsbHostController{
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr Guid kGuidDisk{
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}
inline constexpr Guid kGuidVolume{
    0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// CreateFileW arguments.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kFileShareRead = 0x1u;
inline constexpr uint32_t kFileShareWrite = 0x2u;
inline constexpr uint32_t kOpenExisting = 3u;
inline constexpr uint32_t kFileAttributeNormal = 0x80u;

// Device I/O control codes.
inline constexpr uint32_t kIoctlScsiPassThrough = 0x4D004u;
inline constexpr uint32_t kIoctlStorageGetDeviceNumber = 0x2D1080u;
inline constexpr uint32_t kIoctlGetHcdDriverkeyName = 0x220424u;
inline constexpr uint32_t kIoctlUsbGetRootHubName = 0x220408u;      // sent to a host controller
inline constexpr uint32_t kIoctlUsbGetNodeInformation = 0x220408u;  // sent to a hub
inline constexpr uint32_t kIoctlUsbGetNodeConnectionInformation = 0x22040Cu;
inline constexpr uint32_t kIoctlUsbGetNodeConnectionName = 0x220414u;
inline constexpr uint32_t kIoctlUsbGetNodeConnectionDriverkeyName = 0x220420u;

// Device-change events (WM_DEVICECHANGE wParam).
inline constexpr uint32_t kDbtDeviceArrival = 0x8000u;
inline constexpr uint32_t kDbtDeviceRemoveComplete = 0x8004u;

}  // namespace kova
