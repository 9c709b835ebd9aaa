// The real Windows calls behind the platform boundary: a thin pass-through, except for
// IOCTL_SCSI_PASS_THROUGH on 64-bit builds, which is rebuilt in the native layout (see
// pass_through_native.h). The header stays free of Windows headers.
#pragma once

#include "platform/platform.h"

namespace kova {

class Win32Platform : public Platform {
  public:
    Handle CreateFileW(std::u16string_view path, uint32_t desiredAccess, uint32_t shareMode,
                       uint32_t creationDisposition, uint32_t flagsAndAttributes) override;
    int CloseHandle(Handle handle) override;
    int DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* in, uint32_t inSize,
                        void* out, uint32_t outSize, uint32_t* returned) override;

    DevInfoSet SetupDiGetClassDevsW(const Guid& interfaceClass) override;
    int SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid& interfaceClass,
                                    uint32_t index) override;
    int SetupDiGetDeviceInterfaceDetailW(DevInfoSet set, const Guid& interfaceClass, uint32_t index,
                                         char16_t* pathBuffer, uint32_t pathBufferChars,
                                         uint32_t* requiredChars, uint32_t* devInst) override;
    int SetupDiDestroyDeviceInfoList(DevInfoSet set) override;

    int CM_Get_Parent(uint32_t* parent, uint32_t devInst) override;
    int CM_Get_DevNode_Registry_Property_Driver(uint32_t devInst, char16_t* buffer,
                                                uint32_t* bufferBytes) override;

    RegKey RegOpenKeyExW(std::u16string_view subKey) override;
    int RegQueryValueExW(RegKey key, std::u16string_view valueName, uint8_t* data,
                         uint32_t* dataBytes) override;
    int RegCloseKey(RegKey key) override;

    uint32_t GetLogicalDriveStringsW(uint32_t bufferChars, char16_t* buffer) override;
    int SetVolumeLabelW(std::u16string_view rootPath, std::u16string_view label) override;

    std::string WideToAnsi(std::u16string_view text) const override;
    std::u16string AnsiToWide(std::string_view text) const override;
};

}  // namespace kova
