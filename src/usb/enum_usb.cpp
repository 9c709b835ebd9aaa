#include "usb/enum_usb.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/usb_layout.h"

namespace kova {

namespace usb_detail {

// The public record comes first so that a VolumeInfo* handed out as FirstVolume can be
// turned back into its node (the two are pointer-interconvertible).
struct VolumeNode {
    VolumeInfo Info;
    VolumeNode* Next;
};

struct DeviceNode {
    UsbDeviceInfo Info;
    DeviceNode* Next;
    VolumeNode* FirstVolumeNode;  // the node behind Info.FirstVolume
    VolumeNode* LastVolume;
};

static_assert(std::is_standard_layout_v<VolumeNode>);
static_assert(std::is_standard_layout_v<DeviceNode>);

}  // namespace usb_detail

using usb_detail::DeviceNode;
using usb_detail::VolumeNode;
namespace ul = usb_layout;

namespace {

constexpr std::u16string_view kClassKeyPrefix = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr std::u16string_view kEnumKeyPrefix = u"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kMountedDevicesKey = u"SYSTEM\\MountedDevices";

// Longest names the fixed buffers of the walk take (terminator not counted).
constexpr size_t kMaxControllerKeyChars = 60;
constexpr size_t kMaxHubNameChars = 99;
constexpr size_t kDescriptionBytes = 520;
constexpr size_t kDriveRootsChars = 200;
constexpr uint32_t kMountedValueBytes = 520;
constexpr uint32_t kDriverKeyBytes = 88;

// A name reply larger than any UNICODE_STRING can be is a broken driver, not a name.
constexpr uint32_t kMaxNameReplyBytes = 64 * 1024;
// Longest DevicePath we allocate for; Windows paths stop at 32767 characters.
constexpr uint32_t kMaxInterfacePathChars = 32768;
// Device trees are a few dozen levels deep at most; this only stops a looping chain.
constexpr int kMaxAncestorLevels = 256;

constexpr size_t kPortPathSize = sizeof(UsbDeviceInfo::PortPath);

template <size_t N>
std::u16string_view FieldView(const char16_t (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return {field, n};
}

// Copies `text` with its terminator when it fits the field; otherwise leaves the field
// empty and returns false.
template <size_t N>
bool CopyToField(char16_t (&field)[N], std::u16string_view text) {
    std::fill(std::begin(field), std::end(field), u'\0');
    if (text.size() >= N) return false;
    std::copy(text.begin(), text.end(), field);
    return true;
}

// UTF-16 text from little-endian bytes, up to the first NUL or the end of the bytes.
std::u16string DecodeText(const uint8_t* bytes, size_t byteCount) {
    std::u16string text;
    for (size_t i = 0; i + 1 < byteCount; i += 2) {
        char16_t c = ul::Load16(bytes + i);
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// A string value read into a buffer of `bufferBytes`; the spare zeroed unit after it
// terminates a value that filled the buffer without its own terminator.
std::optional<std::u16string> ReadRegString(Platform& platform, RegKey key,
                                            std::u16string_view valueName, uint32_t bufferBytes) {
    std::vector<uint8_t> data(bufferBytes + 2, 0);
    uint32_t size = bufferBytes;
    if (!platform.RegQueryValueExW(key, valueName, data.data(), &size)) return std::nullopt;
    return DecodeText(data.data(), std::min<size_t>(size, bufferBytes));
}

bool AsciiFoldEqual(char16_t a, char16_t b) {
    auto fold = [](char16_t c) -> char16_t {
        return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
    };
    return fold(a) == fold(b);
}

// The mounted-devices table names a volume "\??\..." where its interface path reads
// "\\?\...": the two are compared after their first four characters.
bool SameVolumeName(std::u16string_view volumePath, std::u16string_view tableValue) {
    if (volumePath.size() < 4 || tableValue.size() < 4) return false;
    volumePath.remove_prefix(4);
    tableValue.remove_prefix(4);
    return volumePath.size() == tableValue.size() &&
           std::equal(volumePath.begin(), volumePath.end(), tableValue.begin(), AsciiFoldEqual);
}

// Interface detail in two calls: the size, then the path and node. Null when the second
// call fails (or announces an impossible size), which ends the caller's iteration.
std::optional<std::u16string> ReadInterfacePath(Platform& platform, DevInfoSet set,
                                                const Guid& interfaceClass, uint32_t index,
                                                uint32_t* devInst) {
    uint32_t required = 0;
    platform.SetupDiGetDeviceInterfaceDetailW(set, interfaceClass, index, nullptr, 0, &required,
                                              nullptr);
    if (required > kMaxInterfacePathChars) return std::nullopt;
    std::vector<char16_t> buffer(std::max<uint32_t>(required, 1), u'\0');
    uint32_t node = 0;
    uint32_t needed = 0;
    if (!platform.SetupDiGetDeviceInterfaceDetailW(set, interfaceClass, index, buffer.data(),
                                                   uint32_t(buffer.size()), &needed, &node)) {
        return std::nullopt;
    }
    if (devInst) *devInst = node;
    auto end = std::find(buffer.begin(), buffer.end(), u'\0');
    return std::u16string(buffer.begin(), end);
}

}  // namespace

CEnumUSB::CEnumUSB(Platform& platform) : ThePlatform(platform) {}

CEnumUSB::~CEnumUSB() {
    ClearDevices();
}

void CEnumUSB::Enumerate() {
    ClearDevices();
    WalkHostControllers();
    IndexDriverKeys();
    MapDisks();
    MapVolumes();
    MapDriveLetters();
}

void CEnumUSB::ClearDevices() {
    OwnerByDriverKey.clear();
    Volumes.clear();
    Devices.clear();
    DeviceCount = 0;
    PortOrdinal = 0;
}

uint32_t CEnumUSB::OnHostController(const char16_t*) {
    return 0;
}
uint32_t CEnumUSB::OnHub(const char16_t*, uint32_t) {
    return 0;
}
uint32_t CEnumUSB::OnPort(uint32_t, int, const char16_t*, uint32_t) {
    return 0;
}

std::optional<std::u16string> CEnumUSB::ReadNodeName(Handle handle, uint32_t ioControlCode,
                                                     uint32_t fixedSize, uint32_t port,
                                                     bool hasInput) {
    const bool hasIndex = fixedSize == ul::kConnNameFixedSize;
    const uint32_t lengthAt = hasIndex ? ul::kConnNameActualLength : ul::kHcdNameActualLength;
    const uint32_t textAt = hasIndex ? ul::kConnNameText : ul::kHcdNameText;

    std::vector<uint8_t> head(fixedSize, 0);
    if (hasIndex) ul::Store32(head.data() + ul::kConnNameConnectionIndex, port);
    uint32_t returned = 0;
    if (!ThePlatform.DeviceIoControl(handle, ioControlCode, hasInput ? head.data() : nullptr,
                                     hasInput ? fixedSize : 0, head.data(), fixedSize, &returned)) {
        return std::nullopt;
    }
    const uint32_t actual = ul::Load32(head.data() + lengthAt);
    if (actual <= fixedSize || actual > kMaxNameReplyBytes) return std::nullopt;

    std::vector<uint8_t> full(actual, 0);
    if (hasIndex) ul::Store32(full.data() + ul::kConnNameConnectionIndex, port);
    if (!ThePlatform.DeviceIoControl(handle, ioControlCode, hasInput ? full.data() : nullptr,
                                     hasInput ? actual : 0, full.data(), actual, &returned)) {
        return std::nullopt;
    }
    return DecodeText(full.data() + textAt, actual - textAt);
}

void CEnumUSB::WalkHostControllers() {
    const DevInfoSet set = ThePlatform.SetupDiGetClassDevsW(kGuidUsbHostController);
    if (set == kInvalidHandle) return;
    uint8_t hostOrdinal = 0;
    for (uint32_t index = 0;; ++index) {
        if (!ThePlatform.SetupDiEnumDeviceInterfaces(set, kGuidUsbHostController, index)) break;
        auto path = ReadInterfacePath(ThePlatform, set, kGuidUsbHostController, index, nullptr);
        if (!path) break;
        const Handle controller = ThePlatform.CreateFileW(
            *path, kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0);
        if (controller == kInvalidHandle) continue;

        std::fill(std::begin(WalkPath), std::end(WalkPath), uint8_t(0xFF));
        WalkPath[0] = uint8_t(hostOrdinal + 1);
        WalkPathLength = 1;
        WalkHostController(controller);
        ThePlatform.CloseHandle(controller);
        ++hostOrdinal;
    }
    ThePlatform.SetupDiDestroyDeviceInfoList(set);
}

void CEnumUSB::WalkHostController(Handle controller) {
    auto driverKey =
        ReadNodeName(controller, kIoctlGetHcdDriverkeyName, ul::kHcdNameFixedSize, 0, true);
    if (!driverKey || driverKey->size() > kMaxControllerKeyChars) return;

    std::u16string keyPath(kClassKeyPrefix);
    keyPath += *driverKey;
    const RegKey key = ThePlatform.RegOpenKeyExW(keyPath);
    if (!key) return;
    auto description = ReadRegString(ThePlatform, key, u"DriverDesc", kDescriptionBytes);
    ThePlatform.RegCloseKey(key);
    if (!description) return;

    const uint32_t context = OnHostController(description->c_str());

    auto rootHub =
        ReadNodeName(controller, kIoctlUsbGetRootHubName, ul::kHcdNameFixedSize, 0, false);
    if (!rootHub) return;
    WalkHub(*rootHub, context);
}

void CEnumUSB::WalkHub(std::u16string_view name, uint32_t parentContext) {
    if (name.size() > kMaxHubNameChars) return;

    // The hub's symbolic name "USB#VID_..#serial#{guid}" becomes the path of its device
    // entry "USB\VID_..\serial": every '#' turns into '\' and the last one ends the path.
    std::u16string entryPath(kEnumKeyPrefix);
    entryPath += name;
    size_t lastHash = std::u16string::npos;
    for (size_t i = kEnumKeyPrefix.size(); i < entryPath.size(); ++i) {
        if (entryPath[i] == u'#') {
            entryPath[i] = u'\\';
            lastHash = i;
        }
    }
    if (lastHash != std::u16string::npos) entryPath.resize(lastHash);

    const RegKey key = ThePlatform.RegOpenKeyExW(entryPath);
    if (!key) return;
    auto description =
        ReadRegString(ThePlatform, key, u"DeviceDesc", kDescriptionBytes).value_or(u"");
    ThePlatform.RegCloseKey(key);

    const uint32_t context = OnHub(description.c_str(), parentContext);

    std::u16string hubPath(u"\\\\.\\");
    hubPath += name;
    const Handle hub = ThePlatform.CreateFileW(hubPath, kGenericRead | kGenericWrite,
                                               kFileShareRead | kFileShareWrite, kOpenExisting, 0);
    // A hub that does not open cannot answer; the request would only fail.
    if (hub == kInvalidHandle) return;
    uint8_t nodeInfo[ul::kNodeInfoSize] = {};
    uint32_t returned = 0;
    if (ThePlatform.DeviceIoControl(hub, kIoctlUsbGetNodeInformation, nodeInfo, sizeof nodeInfo,
                                    nodeInfo, sizeof nodeInfo, &returned)) {
        WalkPorts(hub, nodeInfo[ul::kNodeInfoNumberOfPorts], context);
    }
    ThePlatform.CloseHandle(hub);
}

void CEnumUSB::WalkPorts(Handle hub, uint32_t portCount, uint32_t context) {
    for (uint32_t port = 1; port <= portCount; ++port) {
        uint8_t connection[ul::kConnInfoSize] = {};
        ul::Store32(connection + ul::kConnInfoConnectionIndex, port);
        uint32_t returned = 0;
        if (!ThePlatform.DeviceIoControl(hub, kIoctlUsbGetNodeConnectionInformation, connection,
                                         sizeof connection, connection, sizeof connection,
                                         &returned)) {
            continue;  // no ordinal, no hook
        }

        if (ul::Load32(connection + ul::kConnInfoConnectionStatus) != ul::kDeviceConnected) {
            OnPort(port, 0, nullptr, context);
            ++PortOrdinal;
            continue;
        }

        if (connection[ul::kConnInfoDeviceIsHub] != 0) {
            // The hub's own port takes no ordinal; its ports do. A hub whose ports would
            // lie beyond PortPath is left out whole.
            if (WalkPathLength + 1u >= kPortPathSize) continue;
            const uint8_t savedLength = WalkPathLength;
            WalkPath[WalkPathLength++] = uint8_t(port);
            auto nodeName = ReadNodeName(hub, kIoctlUsbGetNodeConnectionName,
                                         ul::kConnNameFixedSize, port, true);
            if (nodeName) WalkHub(*nodeName, context);
            WalkPathLength = savedLength;
            continue;
        }

        auto node = std::make_unique<DeviceNode>();  // value-initialised: all zero
        UsbDeviceInfo& info = node->Info;
        info.DeviceKey = ++PortOrdinal;
        WalkPath[WalkPathLength] = uint8_t(port);
        std::fill(std::begin(info.PortPath), std::end(info.PortPath), uint8_t(0xFF));
        std::copy_n(WalkPath, WalkPathLength + 1, info.PortPath);
        info.VendorId = ul::Load16(connection + ul::kConnInfoIdVendor);
        info.ProductId = ul::Load16(connection + ul::kConnInfoIdProduct);

        auto driverKey = ReadNodeName(hub, kIoctlUsbGetNodeConnectionDriverkeyName,
                                      ul::kConnNameFixedSize, port, true);
        // A key that does not fit stays empty rather than cut: a cut key could match the
        // disk of another device.
        if (driverKey && CopyToField(info.DriverKeyName, *driverKey)) {
            std::u16string keyPath(kClassKeyPrefix);
            keyPath += *driverKey;
            const RegKey key = ThePlatform.RegOpenKeyExW(keyPath);
            if (key) {
                auto description =
                    ReadRegString(ThePlatform, key, u"DriverDesc", sizeof info.DriverDescription);
                ThePlatform.RegCloseKey(key);
                if (description) CopyToField(info.DriverDescription, *description);
            }
        }

        OnPort(port, 1, info.DriverDescription, context);

        if (!Devices.empty()) Devices.back()->Next = node.get();
        Devices.push_back(std::move(node));
        ++DeviceCount;
    }
}

DeviceNode* CEnumUSB::FindOwner(uint32_t devInst) {
    uint32_t node = devInst;
    for (int level = 0; level < kMaxAncestorLevels; ++level) {
        uint32_t parent = 0;
        if (!ThePlatform.CM_Get_Parent(&parent, node)) return nullptr;
        node = parent;
        char16_t driverKey[kDriverKeyBytes / 2] = {};
        uint32_t bytes = kDriverKeyBytes;
        if (!ThePlatform.CM_Get_DevNode_Registry_Property_Driver(node, driverKey, &bytes)) {
            continue;
        }
        const std::u16string_view name = FieldView(driverKey);
        if (name.empty()) continue;
        if (auto it = OwnerByDriverKey.find(name); it != OwnerByDriverKey.end()) {
            return it->second;
        }
    }
    return nullptr;
}

void CEnumUSB::IndexDriverKeys() {
    OwnerByDriverKey.clear();
    for (auto& device : Devices) {
        const std::u16string_view key = FieldView(device->Info.DriverKeyName);
        // An empty key matches nothing; of two equal keys the first in list order wins.
        if (!key.empty()) OwnerByDriverKey.emplace(key, device.get());
    }
}

void CEnumUSB::MapDisks() {
    if (DeviceCount == 0) return;
    const DevInfoSet set = ThePlatform.SetupDiGetClassDevsW(kGuidDisk);
    if (set == kInvalidHandle) return;
    for (uint32_t index = 0;; ++index) {
        if (!ThePlatform.SetupDiEnumDeviceInterfaces(set, kGuidDisk, index)) break;
        uint32_t devInst = 0;
        auto path = ReadInterfacePath(ThePlatform, set, kGuidDisk, index, &devInst);
        if (!path) break;
        if (path->size() >= std::size(UsbDeviceInfo{}.DiskInterfacePath)) continue;
        DeviceNode* owner = FindOwner(devInst);
        if (!owner) continue;
        CopyToField(owner->Info.DiskInterfacePath, *path);

        const Handle disk = ThePlatform.CreateFileW(*path, kGenericRead | kGenericWrite,
                                                    kFileShareWrite, kOpenExisting, 0);
        if (disk == kInvalidHandle) continue;
        uint8_t number[ul::kStorageDeviceNumberSize] = {};
        uint32_t returned = 0;
        if (ThePlatform.DeviceIoControl(disk, kIoctlStorageGetDeviceNumber, nullptr, 0, number,
                                        sizeof number, &returned)) {
            owner->Info.PhysicalDriveNumber = ul::Load32(number + ul::kStorageDeviceNumberNumber);
        }
        ThePlatform.CloseHandle(disk);
    }
    ThePlatform.SetupDiDestroyDeviceInfoList(set);
}

void CEnumUSB::MapVolumes() {
    if (DeviceCount == 0) return;
    const DevInfoSet set = ThePlatform.SetupDiGetClassDevsW(kGuidVolume);
    if (set == kInvalidHandle) return;
    for (uint32_t index = 0;; ++index) {
        if (!ThePlatform.SetupDiEnumDeviceInterfaces(set, kGuidVolume, index)) break;
        uint32_t devInst = 0;
        auto path = ReadInterfacePath(ThePlatform, set, kGuidVolume, index, &devInst);
        if (!path) break;
        if (path->size() >= std::size(VolumeInfo{}.VolumePath)) continue;
        DeviceNode* owner = FindOwner(devInst);
        if (!owner) continue;

        auto volume = std::make_unique<VolumeNode>();
        CopyToField(volume->Info.VolumePath, *path);
        if (owner->LastVolume) {
            owner->LastVolume->Next = volume.get();
        } else {
            owner->FirstVolumeNode = volume.get();
            owner->Info.FirstVolume = &volume->Info;
        }
        owner->LastVolume = volume.get();
        Volumes.push_back(std::move(volume));
    }
    ThePlatform.SetupDiDestroyDeviceInfoList(set);
}

void CEnumUSB::MapDriveLetters() {
    if (DeviceCount == 0) return;
    char16_t roots[kDriveRootsChars] = {};
    const uint32_t written = ThePlatform.GetLogicalDriveStringsW(kDriveRootsChars, roots);
    // Failure, or a list that did not fit: nothing usable was written.
    if (written == 0 || written >= kDriveRootsChars)
        std::fill(std::begin(roots), std::end(roots), u'\0');

    const RegKey key = ThePlatform.RegOpenKeyExW(kMountedDevicesKey);
    if (!key) return;
    for (size_t slot = 0; slot * 4 < kDriveRootsChars && roots[slot * 4] != 0; ++slot) {
        const char16_t letter = roots[slot * 4];
        std::u16string valueName(u"\\DosDevices\\Z:");
        valueName[12] = letter;

        uint8_t data[kMountedValueBytes + 2] = {};
        uint32_t size = kMountedValueBytes;
        if (!ThePlatform.RegQueryValueExW(key, valueName, data, &size)) continue;
        // Only a value shorter than the buffer is terminated by it.
        if (size >= kMountedValueBytes) continue;
        const std::u16string value = DecodeText(data, kMountedValueBytes);
        if (value.empty() || value[0] != u'\\') continue;

        VolumeNode* match = nullptr;
        for (auto& device : Devices) {
            for (VolumeNode* v = device->FirstVolumeNode; v && !match; v = v->Next) {
                if (SameVolumeName(FieldView(v->Info.VolumePath), value)) match = v;
            }
            if (match) break;
        }
        if (match) match->Info.DriveLetter = letter;
    }
    ThePlatform.RegCloseKey(key);
}

CEnumUSB::DeviceCursor CEnumUSB::GetFirstDevice() const {
    return Devices.empty() ? nullptr : Devices.front().get();
}

UsbDeviceInfo& CEnumUSB::GetNextDevice(UsbDeviceInfo& out, DeviceCursor& cursor) const {
    out = cursor->Info;
    cursor = cursor->Next;
    return out;
}

CEnumUSB::VolumeCursor CEnumUSB::GetFirstVolume(const VolumeInfo* first) {
    return reinterpret_cast<const VolumeNode*>(first);
}

VolumeInfo& CEnumUSB::GetNextVolume(VolumeInfo& out, VolumeCursor& cursor) {
    out = cursor->Info;
    cursor = cursor->Next;
    return out;
}

Handle CEnumUSB::OpenDeviceByKey(uint32_t key) {
    for (DeviceCursor cursor = GetFirstDevice(); cursor;) {
        UsbDeviceInfo device;
        GetNextDevice(device, cursor);
        if (device.DeviceKey != key) continue;
        if (device.PhysicalDriveNumber != 0) {
            return OpenPhysicalDrive(ThePlatform, device.PhysicalDriveNumber);
        }
        if (device.FirstVolume) {
            return OpenVolumeByLetter(ThePlatform, device.FirstVolume->DriveLetter);
        }
        return kInvalidHandle;
    }
    return kInvalidHandle;
}

namespace {

Handle OpenShared(Platform& platform, std::u16string_view path) {
    return platform.CreateFileW(path, kGenericRead | kGenericWrite,
                                kFileShareRead | kFileShareWrite, kOpenExisting,
                                kFileAttributeNormal);
}

}  // namespace

Handle OpenPhysicalDrive(Platform& platform, uint32_t number) {
    std::u16string path(u"\\\\.\\PHYSICALDRIVE");
    const std::string digits = std::to_string(number);
    path.append(digits.begin(), digits.end());
    return OpenShared(platform, path);
}

Handle OpenVolumeByLetter(Platform& platform, char16_t letter) {
    if (letter == 0) return kInvalidHandle;
    std::u16string path(u"\\\\.\\Z:");
    path[4] = letter;
    return OpenShared(platform, path);
}

}  // namespace kova
