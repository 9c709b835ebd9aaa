// The platform boundary. Everything KOVA needs from the operating system goes through
// one object of this class, handed down to the code that needs it (no global).
//
// The operations are shaped after the Windows calls they stand for, so the logic above
// them is the logic the station runs: same buffers, same sizes, same success rules. The
// base class is the null backend: every operation fails, like a machine without USB
// host controllers, drives or registry. Backends override what they provide:
//   src/platform/win32  the real Windows calls (a thin pass-through);
//   src/platform/sim    the simulated line, which keeps state like a real station.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kova {

class Platform {
  public:
    Platform() = default;
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    virtual ~Platform() = default;

    // --- Files and device I/O control -------------------------------------------------
    // CreateFileW: path is NUL-free UTF-16; returns kInvalidHandle on failure.
    virtual Handle CreateFileW(std::u16string_view path, uint32_t desiredAccess, uint32_t shareMode,
                               uint32_t creationDisposition, uint32_t flagsAndAttributes);
    virtual int CloseHandle(Handle handle);
    // DeviceIoControl, METHOD_BUFFERED semantics: the backend reads inSize bytes of
    // `in` and writes at most outSize bytes of `out` (which may be the same buffer).
    // `returned` (may be null) receives the number of bytes written to `out`.
    virtual int DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* in,
                                uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);

    // --- Device installation services (present device interfaces of one class) -------
    // SetupDiGetClassDevsW with DIGCF_PRESENT | DIGCF_DEVICEINTERFACE; kInvalidHandle
    // on failure.
    virtual DevInfoSet SetupDiGetClassDevsW(const Guid& interfaceClass);
    // Non-zero while `index` names a present interface of the class.
    virtual int SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid& interfaceClass,
                                            uint32_t index);
    // Two-step like the real call. With pathBuffer null (or too small): fails and sets
    // *requiredChars to the DevicePath length including its terminator. With a buffer
    // of at least that many UTF-16 units: copies the NUL-terminated DevicePath, sets
    // *devInst to the node of the interface and returns non-zero.
    virtual int SetupDiGetDeviceInterfaceDetailW(DevInfoSet set, const Guid& interfaceClass,
                                                 uint32_t index, char16_t* pathBuffer,
                                                 uint32_t pathBufferChars, uint32_t* requiredChars,
                                                 uint32_t* devInst);
    virtual int SetupDiDestroyDeviceInfoList(DevInfoSet set);

    // --- Configuration manager ------------------------------------------------------
    // CM_Get_Parent: non-zero and *parent set on success; zero above the root.
    virtual int CM_Get_Parent(uint32_t* parent, uint32_t devInst);
    // CM_Get_DevNode_Registry_PropertyW(CM_DRP_DRIVER): copies the NUL-terminated
    // driver key into buffer when it fits in *bufferBytes bytes (terminator included);
    // fails otherwise. *bufferBytes receives the size needed or written.
    virtual int CM_Get_DevNode_Registry_Property_Driver(uint32_t devInst, char16_t* buffer,
                                                        uint32_t* bufferBytes);

    // --- Registry, read only, under HKEY_LOCAL_MACHINE --------------------------------
    // Returns 0 when the key cannot be opened (KEY_READ).
    virtual RegKey RegOpenKeyExW(std::u16string_view subKey);
    // RegQueryValueExW: copies the value's data (a REG_SZ with its terminator as
    // stored, or REG_BINARY bytes) when it fits in *dataBytes; fails when the value is
    // missing or larger than the buffer. *dataBytes receives the size of the data.
    virtual int RegQueryValueExW(RegKey key, std::u16string_view valueName, uint8_t* data,
                                 uint32_t* dataBytes);
    virtual int RegCloseKey(RegKey key);

    // --- Volumes ----------------------------------------------------------------------
    // GetLogicalDriveStringsW: writes "C:\\\0D:\\\0...\0" when it fits in bufferChars and
    // returns the length written without the final NUL; returns the size needed when it
    // does not fit; 0 on failure.
    virtual uint32_t GetLogicalDriveStringsW(uint32_t bufferChars, char16_t* buffer);
    // SetVolumeLabelW(rootPath "E:\\", label); non-zero on success.
    virtual int SetVolumeLabelW(std::u16string_view rootPath, std::u16string_view label);

    // --- Text ------------------------------------------------------------------------
    // The system's 8-bit ("ANSI") code page. Windows: CP_ACP of the calling thread.
    // Elsewhere the system code page is UTF-8, and so is the default here.
    virtual std::string WideToAnsi(std::u16string_view text) const;
    virtual std::u16string AnsiToWide(std::string_view text) const;

    // --- Station ----------------------------------------------------------------------
    // The computer's name (GetComputerNameW; the host name elsewhere); empty when unknown.
    virtual std::u16string ComputerName() const;
};

}  // namespace kova
