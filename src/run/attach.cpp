// Attaching a drive: recognise the controller family, list the drive, read its
// configuration block and find where the block lies in flash.
#include <algorithm>
#include <array>
#include <memory>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "controller/config_block.h"
#include "controller/vendor_commands.h"

namespace kova {

namespace {
constexpr char kFamilyName[6] = {'K', 'X', '7', '7', '0', '5'};

uint8_t AsciiLower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}
}  // namespace

int CKOVADlg::IsSupportedDevice(Handle handle) {
    std::array<uint8_t, kIdentityBlockSize> identity{};
    if (!ReadControllerInfo(ThePlatform, handle, kIdentityPage, identity.data(),
                            kIdentityBlockSize)) {
        return 0;
    }
    for (size_t i = 0; i < sizeof kFamilyName; ++i) {
        if (AsciiLower(identity[i]) != AsciiLower(static_cast<uint8_t>(kFamilyName[i]))) return 0;
    }
    return 1;
}

int CKOVADlg::AttachDevice(Handle handle, const UsbDeviceInfo& device) {
    CEnumUSB::VolumeCursor volumes = CEnumUSB::GetFirstVolume(device.FirstVolume);
    if (!volumes) return 0;
    VolumeInfo firstVolume{};
    CEnumUSB::GetNextVolume(firstVolume, volumes);

    // "%C:\" of the first letter; a volume without a letter prints as an empty text.
    std::u16string letterText;
    if (firstVolume.DriveLetter != 0) {
        letterText = {static_cast<char16_t>(firstVolume.DriveLetter), u':', u'\\'};
    }

    // The row goes in first, so a drive whose block cannot be read stays visible as "Ready".
    const uint64_t rowId = static_cast<uint64_t>(Window.SendToDialog([&]() -> intptr_t {
        DeviceRow row;
        row.Id = NextRowId++;
        row.Letter = letterText;
        row.Status = Window.LoadString(IDS_STATUS_READY);
        DeviceList.push_back(row);
        Window.ListInsertRow(static_cast<int>(DeviceList.size() - 1), row.Letter, row.Status);
        return static_cast<intptr_t>(row.Id);
    }));

    std::array<uint8_t, kConfigBlockSize> block{};
    if (!ReadControllerInfo(ThePlatform, handle, kConfigPage, block.data(), kConfigBlockSize)) {
        return 0;
    }

    auto item = std::make_shared<DriveItemData>();
    item->DeviceKey = device.DeviceKey;
    item->ConfigImage = ConfigImageFromBlock(block);
    item->BlockAddress = 0;

    if (item->ConfigImage.FieldWriteMode() == 0) {
        const SettingsRecord& settings = PassContext.Settings;
        std::array<uint8_t, kFlashUnitSize> unit{};
        for (uint32_t i = 0; i < settings.BlkPerChip; ++i) {
            // Closing does not wait for a search of thousands of pages: the row goes anyway.
            if (IsClosing()) return 0;
            const uint32_t pageAddress = static_cast<uint32_t>(settings.BlkAddrPage) * i;
            if (!ReadPages(ThePlatform, handle, pageAddress, unit.data(), kFlashUnitSize, 1, 0, 1,
                           1, 0, 1)) {
                return 0;
            }
            if (std::equal(unit.begin(), unit.end(), block.begin())) {
                item->BlockAddress = pageAddress;
                break;
            }
        }
        // A match at page address 0 cannot be told from "not found".
        if (item->BlockAddress == 0) return 0;
    }

    size_t slot = 0;
    for (CEnumUSB::VolumeCursor cursor = CEnumUSB::GetFirstVolume(device.FirstVolume);
         cursor && slot < item->DriveLetters.size();) {
        VolumeInfo volume{};
        CEnumUSB::GetNextVolume(volume, cursor);
        item->DriveLetters[slot++] = static_cast<char16_t>(volume.DriveLetter);
    }

    const bool attached = Window.SendToDialog([&]() -> intptr_t {
        for (DeviceRow& row : DeviceList) {
            if (row.Id == rowId) {
                row.Data = item;
                return 1;
            }
        }
        return 0;  // Rescan deleted the row meanwhile; its own scan lists the drive anew
    }) != 0;
    if (!attached) return 0;

    if (PassContext.Settings.AutoEdit) RunDeviceItem(item, PassContext);

    ThePlatform.CloseHandle(handle);
    return 1;
}

}  // namespace kova
