// The null backend: every operation fails as it would on a machine with nothing attached.
#include "platform/platform.h"

#include "common/utf.h"

namespace kova {

Handle Platform::CreateFileW(std::u16string_view, uint32_t, uint32_t, uint32_t, uint32_t) {
    return kInvalidHandle;
}
int Platform::CloseHandle(Handle) {
    return 0;
}
int Platform::DeviceIoControl(Handle, uint32_t, const void*, uint32_t, void*, uint32_t,
                              uint32_t* returned) {
    if (returned) *returned = 0;
    return 0;
}
DevInfoSet Platform::SetupDiGetClassDevsW(const Guid&) {
    return kInvalidHandle;
}
int Platform::SetupDiEnumDeviceInterfaces(DevInfoSet, const Guid&, uint32_t) {
    return 0;
}
int Platform::SetupDiGetDeviceInterfaceDetailW(DevInfoSet, const Guid&, uint32_t, char16_t*,
                                               uint32_t, uint32_t* requiredChars, uint32_t*) {
    if (requiredChars) *requiredChars = 0;
    return 0;
}
int Platform::SetupDiDestroyDeviceInfoList(DevInfoSet) {
    return 0;
}
int Platform::CM_Get_Parent(uint32_t*, uint32_t) {
    return 0;
}
int Platform::CM_Get_DevNode_Registry_Property_Driver(uint32_t, char16_t*, uint32_t*) {
    return 0;
}
RegKey Platform::RegOpenKeyExW(std::u16string_view) {
    return 0;
}
int Platform::RegQueryValueExW(RegKey, std::u16string_view, uint8_t*, uint32_t*) {
    return 0;
}
int Platform::RegCloseKey(RegKey) {
    return 0;
}
uint32_t Platform::GetLogicalDriveStringsW(uint32_t, char16_t*) {
    return 0;
}
int Platform::SetVolumeLabelW(std::u16string_view, std::u16string_view) {
    return 0;
}

std::string Platform::WideToAnsi(std::u16string_view text) const {
    return Utf16ToUtf8(text);
}
std::u16string Platform::AnsiToWide(std::string_view text) const {
    return Utf8ToUtf16(text);
}

}  // namespace kova
