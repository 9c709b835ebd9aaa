#include "platform/win32/win32_platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the device headers below build on its types.
#include <cfgmgr32.h>
#include <devioctl.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/pass_through_native.h"

namespace kova {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");
static_assert(IOCTL_SCSI_PASS_THROUGH == kIoctlScsiPassThrough);
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == kIoctlStorageGetDeviceNumber);

#if defined(_WIN64)
// The hand-written native layout must be the one the SDK compiles.
static_assert(sizeof(SCSI_PASS_THROUGH) == win32::native_spt::kHeaderSize);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) ==
              win32::native_spt::kDataTransferLength);
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == win32::native_spt::kTimeOutValue);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) ==
              win32::native_spt::kDataBufferOffset);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == win32::native_spt::kSenseInfoOffset);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == win32::native_spt::kCdb);
#else
static_assert(sizeof(SCSI_PASS_THROUGH) == win32::portable_spt::kHeaderSize);
#endif

HANDLE ToHandle(Handle h) {
    return reinterpret_cast<HANDLE>(h);
}
Handle FromHandle(HANDLE h) {
    return reinterpret_cast<Handle>(h);
}
HDEVINFO ToDevInfo(DevInfoSet s) {
    return reinterpret_cast<HDEVINFO>(s);
}
HKEY ToKey(RegKey k) {
    return reinterpret_cast<HKEY>(k);
}

std::wstring Wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

GUID ToGuid(const Guid& g) {
    GUID out;
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4, sizeof out.Data4);
    return out;
}

bool InterfaceAt(HDEVINFO set, const GUID& guid, DWORD index, SP_DEVICE_INTERFACE_DATA& data) {
    data = {};
    data.cbSize = sizeof data;
    return ::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data) != FALSE;
}

}  // namespace

Handle Win32Platform::CreateFileW(std::u16string_view path, uint32_t desiredAccess,
                                  uint32_t shareMode, uint32_t creationDisposition,
                                  uint32_t flagsAndAttributes) {
    const std::wstring p = Wide(path);
    return FromHandle(::CreateFileW(p.c_str(), desiredAccess, shareMode, nullptr,
                                    creationDisposition, flagsAndAttributes, nullptr));
}

int Win32Platform::CloseHandle(Handle handle) {
    return ::CloseHandle(ToHandle(handle)) ? 1 : 0;
}

int Win32Platform::DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* in,
                                   uint32_t inSize, void* out, uint32_t outSize,
                                   uint32_t* returned) {
    if (returned) *returned = 0;
#if defined(_WIN64)
    if (ioControlCode == kIoctlScsiPassThrough) {
        if (!in || !out) return 0;
        auto native = win32::ToNativePassThrough(
            std::span<const uint8_t>(static_cast<const uint8_t*>(in), inSize), outSize);
        if (!native) return 0;
        DWORD nativeReturned = 0;
        if (!::DeviceIoControl(ToHandle(handle), ioControlCode, native->Buffer.data(),
                               DWORD(native->Buffer.size()), native->Buffer.data(), native->OutSize,
                               &nativeReturned, nullptr)) {
            return 0;
        }
        const uint32_t count = win32::FromNativePassThrough(
            *native, nativeReturned, std::span<uint8_t>(static_cast<uint8_t*>(out), outSize));
        if (returned) *returned = count;
        return 1;
    }
#endif
    DWORD count = 0;
    const BOOL ok = ::DeviceIoControl(ToHandle(handle), ioControlCode, const_cast<void*>(in),
                                      inSize, out, outSize, &count, nullptr);
    if (returned) *returned = count;
    return ok ? 1 : 0;
}

DevInfoSet Win32Platform::SetupDiGetClassDevsW(const Guid& interfaceClass) {
    const GUID guid = ToGuid(interfaceClass);
    HDEVINFO set =
        ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return kInvalidHandle;
    return reinterpret_cast<DevInfoSet>(set);
}

int Win32Platform::SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid& interfaceClass,
                                               uint32_t index) {
    SP_DEVICE_INTERFACE_DATA data;
    return InterfaceAt(ToDevInfo(set), ToGuid(interfaceClass), index, data) ? 1 : 0;
}

int Win32Platform::SetupDiGetDeviceInterfaceDetailW(DevInfoSet set, const Guid& interfaceClass,
                                                    uint32_t index, char16_t* pathBuffer,
                                                    uint32_t pathBufferChars,
                                                    uint32_t* requiredChars, uint32_t* devInst) {
    if (requiredChars) *requiredChars = 0;
    SP_DEVICE_INTERFACE_DATA data;
    if (!InterfaceAt(ToDevInfo(set), ToGuid(interfaceClass), index, data)) return 0;

    DWORD requiredBytes = 0;
    ::SetupDiGetDeviceInterfaceDetailW(ToDevInfo(set), &data, nullptr, 0, &requiredBytes, nullptr);
    const DWORD pathAt = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (requiredBytes <= pathAt) return 0;
    const uint32_t chars = (requiredBytes - pathAt) / sizeof(WCHAR);
    if (requiredChars) *requiredChars = chars;
    if (!pathBuffer || pathBufferChars < chars) return 0;

    // DWORD elements keep the detail structure aligned.
    std::vector<DWORD> storage((requiredBytes + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);  // the fixed part only
    SP_DEVINFO_DATA node = {};
    node.cbSize = sizeof node;
    if (!::SetupDiGetDeviceInterfaceDetailW(ToDevInfo(set), &data, detail, requiredBytes, nullptr,
                                            &node)) {
        return 0;
    }
    const size_t length = ::wcsnlen(detail->DevicePath, chars);
    if (length >= pathBufferChars) return 0;
    for (size_t i = 0; i < length; ++i) pathBuffer[i] = char16_t(detail->DevicePath[i]);
    pathBuffer[length] = u'\0';
    if (devInst) *devInst = node.DevInst;
    return 1;
}

int Win32Platform::SetupDiDestroyDeviceInfoList(DevInfoSet set) {
    return ::SetupDiDestroyDeviceInfoList(ToDevInfo(set)) ? 1 : 0;
}

int Win32Platform::CM_Get_Parent(uint32_t* parent, uint32_t devInst) {
    DEVINST p = 0;
    if (::CM_Get_Parent(&p, devInst, 0) != CR_SUCCESS) return 0;
    if (parent) *parent = p;
    return 1;
}

int Win32Platform::CM_Get_DevNode_Registry_Property_Driver(uint32_t devInst, char16_t* buffer,
                                                           uint32_t* bufferBytes) {
    if (!bufferBytes) return 0;
    ULONG length = *bufferBytes;
    ULONG type = 0;
    const CONFIGRET r =
        ::CM_Get_DevNode_Registry_PropertyW(devInst, CM_DRP_DRIVER, &type, buffer, &length, 0);
    *bufferBytes = length;
    return r == CR_SUCCESS ? 1 : 0;
}

RegKey Win32Platform::RegOpenKeyExW(std::u16string_view subKey) {
    const std::wstring k = Wide(subKey);
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, k.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return 0;
    }
    return reinterpret_cast<RegKey>(key);
}

int Win32Platform::RegQueryValueExW(RegKey key, std::u16string_view valueName, uint8_t* data,
                                    uint32_t* dataBytes) {
    if (!dataBytes) return 0;
    const std::wstring name = Wide(valueName);
    DWORD size = *dataBytes;
    DWORD type = 0;
    const LSTATUS r = ::RegQueryValueExW(ToKey(key), name.c_str(), nullptr, &type, data, &size);
    *dataBytes = size;
    return r == ERROR_SUCCESS ? 1 : 0;
}

int Win32Platform::RegCloseKey(RegKey key) {
    return ::RegCloseKey(ToKey(key)) == ERROR_SUCCESS ? 1 : 0;
}

uint32_t Win32Platform::GetLogicalDriveStringsW(uint32_t bufferChars, char16_t* buffer) {
    std::vector<wchar_t> roots(std::max<uint32_t>(bufferChars, 1), L'\0');
    const DWORD n = ::GetLogicalDriveStringsW(bufferChars, roots.data());
    // Only a list that fits was written.
    if (n != 0 && n < bufferChars && buffer) {
        for (uint32_t i = 0; i <= n; ++i) buffer[i] = char16_t(roots[i]);
    }
    return n;
}

int Win32Platform::SetVolumeLabelW(std::u16string_view rootPath, std::u16string_view label) {
    const std::wstring root = Wide(rootPath);
    const std::wstring text = Wide(label);
    return ::SetVolumeLabelW(root.c_str(), text.c_str()) ? 1 : 0;
}

std::string Win32Platform::WideToAnsi(std::u16string_view text) const {
    if (text.empty()) return {};
    const std::wstring w = Wide(text);
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::u16string Win32Platform::AnsiToWide(std::string_view text) const {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(size_t(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), out.data(), n);
    return std::u16string(out.begin(), out.end());
}

}  // namespace kova
