// The record behind one row of the device list: what KOVA knows of one attached drive.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "controller/config_block.h"

namespace kova {

struct DriveItemData {
    uint32_t DeviceKey = 0;
    std::array<char16_t, 3> DriveLetters{};  // letters of the first three volumes; 0 = none
    uint32_t BlockAddress = 0;               // page address of the block; 0 = not searched
    kova::ConfigImage ConfigImage;           // the block as read at attach, kept up to date
    std::u16string PortPath;  // "1-2.4": host controller-root port, then hub ports (records)
    // The disk's interface path at attach: it names the drive itself, where DeviceKey only
    // names its port, so a drive swapped into the same port is told from the one before.
    std::u16string DiskPath;
};

}  // namespace kova
