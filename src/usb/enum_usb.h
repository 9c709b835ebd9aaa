// CEnumUSB: finds the USB devices attached to the station, ties each one to its disk,
// physical drive number, volumes and drive letters, and opens a device's disk by key.
//
// The enumerator reaches the system only through the Platform it is given, so the walk,
// the key assignment and the matching rules run the same against the real Windows calls
// and against the simulated line.
//
// The device list belongs to one CEnumUSB object (there is no class-wide copy): a test
// binary can hold several platforms with an enumerator each, and nothing is global.
//
// Threads: CEnumUSB has no lock. Enumerate replaces the whole list; whoever calls it, or
// walks the list, follows a copy's FirstVolume or opens a device by key, holds the scan
// mutex for the whole time. Copies' other fields, and opened handles, outlive the lock.
//
// Limits and what happens past them (nothing is ever written past a buffer):
//   - controller driver key over 60 characters: the controller is skipped (no hook, no
//     root hub), as when its class entry cannot be read;
//   - hub name over 99 characters: the hub is skipped like a hub missing from the
//     registry (no hook, no ports, no ordinals);
//   - device driver key over 43 characters: DriverKeyName and DriverDescription stay
//     empty; the record is listed but no disk or volume can be matched to it;
//   - device description over 29 characters: DriverDescription stays empty;
//   - disk or volume interface path over 259 characters: that disk or volume is skipped
//     (a cut path would open something else);
//   - a hub whose ports would lie deeper than PortPath can hold (below the ninth port
//     tier): that hub is not walked, so nothing below it is listed and its ports take no
//     ordinals (such devices could not be told apart; USB itself stops at seven tiers);
//   - a name reply announcing more than 64 KiB is treated as a missing name, and an
//     interface path announced longer than 32768 characters as a failed detail call;
//   - a device tree climb stops after 256 levels (a looping parent chain cannot freeze us);
//   - physical drive number 100 or more: the path is built in a buffer large enough and
//     opened (refusing would lose a real drive).
// A hub that does not open is not sent the node-information request: on Windows an
// invalid handle value also names the current process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/types.h"

namespace kova {

// One volume of a device. A caller's copy holds exactly these fields.
struct VolumeInfo {
    char16_t VolumePath[260];  // device interface path of the volume, NUL-terminated
    uint16_t DriveLetter;      // UTF-16 code of its drive letter, 0 when it has none
};

// One connected USB device that is not a hub. A caller's copy holds exactly these
// fields; the list links live in the enumerator's own nodes.
struct UsbDeviceInfo {
    uint32_t DeviceKey;    // ordinal of its port in walk order, at least 1
    uint8_t PortPath[10];  // controller (1-based), root port, hub ports...; then 0xFF
    uint16_t VendorId;
    uint16_t ProductId;
    char16_t DriverKeyName[44];       // empty when it cannot be read (or is too long)
    char16_t DriverDescription[30];   // "DriverDesc" of the driver key's class entry
    char16_t DiskInterfacePath[260];  // empty when the device has no disk
    uint32_t PhysicalDriveNumber;     // N of PHYSICALDRIVEN; 0 when none or unreadable
    const VolumeInfo* FirstVolume;    // into the live list; null when no volume
};

namespace usb_detail {
struct DeviceNode;
struct VolumeNode;
}  // namespace usb_detail

class CEnumUSB {
  public:
    // Cursors point into the live list and die with the next Enumerate.
    using DeviceCursor = const usb_detail::DeviceNode*;
    using VolumeCursor = const usb_detail::VolumeNode*;

    explicit CEnumUSB(Platform& platform);
    // Virtual because the hooks are: a derived enumerator deleted through a base pointer
    // must be destroyed whole.
    virtual ~CEnumUSB();
    CEnumUSB(const CEnumUSB&) = delete;
    CEnumUSB& operator=(const CEnumUSB&) = delete;

    // Rebuilds the list: USB walk, then disks, volumes and drive letters. Never fails as
    // a whole; a failing system query drops only what it concerns.
    void Enumerate();
    uint32_t GetDeviceCount() const { return DeviceCount; }

    // Null when the list is empty.
    DeviceCursor GetFirstDevice() const;
    // Copies the record under `cursor` (must not be null) into `out`, moves the cursor on
    // (null after the last) and returns `out`.
    UsbDeviceInfo& GetNextDevice(UsbDeviceInfo& out, DeviceCursor& cursor) const;
    // Null when `first` is null. `first` must be a FirstVolume of this list.
    static VolumeCursor GetFirstVolume(const VolumeInfo* first);
    // Copies the volume under `cursor` (must not be null), moves it on, returns `out`.
    static VolumeInfo& GetNextVolume(VolumeInfo& out, VolumeCursor& cursor);

    // A handle on the disk of the device with that key (by physical drive number), else
    // on its first volume (by drive letter); kInvalidHandle when the key is absent, the
    // device has neither, its first volume has no letter, or the open fails. The caller
    // closes the handle.
    Handle OpenDeviceByKey(uint32_t key);

  protected:
    // Hooks of the walk. The base versions do nothing and return 0.
    // Once per host controller whose description was read; returns its root hub's context.
    virtual uint32_t OnHostController(const char16_t* description);
    // Once per hub whose device entry opens; description empty when unreadable.
    virtual uint32_t OnHub(const char16_t* description, uint32_t parentContext);
    // Once per port whose connection query succeeds and that holds no hub. An empty port:
    // connected 0 and a null description. A device: connected 1 and its
    // DriverDescription, before its record joins the list. The result is ignored.
    virtual uint32_t OnPort(uint32_t portNumber, int connected, const char16_t* description,
                            uint32_t context);

    Platform& GetPlatform() const { return ThePlatform; }

  private:
    void ClearDevices();
    void WalkHostControllers();
    void WalkHostController(Handle controller);
    void WalkHub(std::u16string_view name, uint32_t parentContext);
    void WalkPorts(Handle hub, uint32_t portCount, uint32_t context);
    // Two-step query of a variable-length name: a first request with the structure's fixed
    // size (6 or 10 bytes) yields ActualLength, a second one with that many bytes the
    // name. `port` is written to ConnectionIndex when the structure has one (fixed size
    // 10). `hasInput` false sends the request without input (root hub name).
    std::optional<std::u16string> ReadNodeName(Handle handle, uint32_t ioControlCode,
                                               uint32_t fixedSize, uint32_t port, bool hasInput);
    void MapDisks();
    void MapVolumes();
    void MapDriveLetters();
    // The listed device whose driver key one of the node's ancestors has; null when none.
    usb_detail::DeviceNode* FindOwner(uint32_t devInst);
    // Driver key -> first record with it, so that matching a disk or volume does not scan
    // the whole list at every ancestor level.
    void IndexDriverKeys();

    Platform& ThePlatform;
    std::vector<std::unique_ptr<usb_detail::DeviceNode>> Devices;  // walk order
    std::vector<std::unique_ptr<usb_detail::VolumeNode>> Volumes;  // every device's
    std::unordered_map<std::u16string_view, usb_detail::DeviceNode*> OwnerByDriverKey;
    uint32_t DeviceCount = 0;
    uint32_t PortOrdinal = 0;
    uint8_t WalkPath[10] = {};
    uint8_t WalkPathLength = 0;
};

// "\\.\PHYSICALDRIVEn" and "\\.\L:" opened for reading and writing, shared.
Handle OpenPhysicalDrive(Platform& platform, uint32_t number);
// Letter 0 (no letter) gives kInvalidHandle without asking the system.
Handle OpenVolumeByLetter(Platform& platform, char16_t letter);

}  // namespace kova
