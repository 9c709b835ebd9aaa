// The null backend: every operation fails as it would on a machine with nothing attached.
#include "platform/platform.h"

#include "common/utf.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kova {

// Failure here and in SetupDiGetClassDevsW is kInvalidHandle, while RegOpenKeyExW below signals it
// with 0; an override has to keep the failure value of its own call.
Handle Platform::CreateFileW(std::u16string_view, uint32_t, uint32_t, uint32_t, uint32_t) {
    return kInvalidHandle;
}
int Platform::CloseHandle(Handle) {
    return 0;
}
int Platform::DeviceIoControl(Handle, uint32_t, const void*, uint32_t, void*, uint32_t,
                              uint32_t* returned) {
    // The count is cleared although the call fails, so a caller that looks at it sees no bytes
    // rather than a stale number.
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
    // A caller taking the two-step route reads a needed size of 0 and has no path to make room
    // for.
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

std::u16string Platform::ComputerName() const {
#if defined(_WIN32)
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
    // GetComputerNameW takes the buffer size with the terminator and hands back the length without
    // it, so `length` is the string's length as it stands.
    if (!::GetComputerNameW(name, &length)) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(name), length);
#else
    char name[256] = {};
    // One byte is held back because gethostname may truncate without a terminator; the zeroed last
    // byte then still ends the string.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return Utf8ToUtf16(name);
#endif
}

}  // namespace kova
