// A small scripted platform for the enumerator's tests: a USB tree, a registry, a device
// tree of disks and volumes, and the drive roots, all set up directly by the test. It
// answers the hub requests the way the Windows USB stack does (a short buffer gets the
// fixed part with ActualLength; a big enough one gets the name) and records every open,
// request and key so that tests can check what the enumerator asked for.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "platform/types.h"
#include "platform/usb_layout.h"

namespace kova::testing {

namespace ul = usb_layout;

inline const std::u16string kClassPrefix = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
inline const std::u16string kEnumPrefix = u"SYSTEM\\CurrentControlSet\\Enum\\";

// Connected hub ports report these IDs too, because PlugHub leaves its FakeDevice at the defaults.
// With driverKey unset the port still shows as connected, but the request for its driver key name
// fails.
struct FakeDevice {
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    std::optional<std::u16string> driverKey;
    // Replaces only the reported ActualLength. ConnName still checks the real text size before it
    // writes, so a value that is too small cannot overrun the caller's buffer.
    std::optional<uint32_t> actualLengthOverride;  // a driver reporting nonsense
};

struct FakePort {
    // QueryFails makes the connection information request itself fail, while Empty answers
    // successfully with no device connected. Both kinds fail the two name requests.
    enum Kind { Empty, QueryFails, Device, Hub } kind = Empty;
    FakeDevice device;
    std::optional<std::u16string> hubName;  // Hub: the node name the parent hub reports
};

struct FakeHub {
    bool openFails = false;
    // The hub still opens and its ports still answer; only the node information request fails.
    bool nodeInfoFails = false;
    // Ports are numbered from 1 to portCount. A port listed in the map above that limit cannot be
    // reached, because DeviceIoControl rejects its number first.
    uint8_t portCount = 4;
    std::map<uint32_t, FakePort> ports;  // unlisted ports are empty
};

// Leaving driverKey or rootHub unset makes just the matching name request fail on a controller
// that otherwise opens.
struct FakeController {
    std::u16string path;
    bool openFails = false;
    std::optional<std::u16string> driverKey;
    std::optional<std::u16string> rootHub;
};

struct FakeInterface {
    std::u16string path;
    uint32_t devInst = 0;
};

struct OpenCall {
    std::u16string path;
    uint32_t access, share, disposition, flags;
};

// Only the presence and size of the input are kept, not its bytes, so the port number asked for is
// not in the record.
struct IoctlCall {
    Handle handle;
    uint32_t code;
    bool hasInput;
    uint32_t inSize, outSize;
};

// CreateFileW turns a path into a Target stored under a new handle, and DeviceIoControl looks that
// Target up to decide which requests it can answer. Model entries are read at call time, so a test
// may change a hub or a disk number after it has been opened. Keys, paths and value names match
// exactly, including case.
class FakeUsbPlatform : public Platform {
  public:
    // ---- The model -----------------------------------------------------------------------
    std::vector<FakeController> controllers;
    std::map<std::u16string, FakeHub> hubs;  // by symbolic name
    // Key path, then value name, then the raw bytes. A key exists as soon as one value is set in
    // it.
    std::map<std::u16string, std::map<std::u16string, std::vector<uint8_t>>> registry;
    std::vector<FakeInterface> disks, volumes;
    // Index at which the detail call fails even with a large enough buffer. An unset optional
    // equals no index, so nothing fails by default.
    std::optional<uint32_t> hostDetailFailsAt, diskDetailFailsAt, volumeDetailFailsAt;
    // A node without an entry has no parent, which ends an upward walk.
    std::map<uint32_t, uint32_t> parents;                           // devnode -> parent
    std::map<uint32_t, std::u16string> nodeDriverKeys;              // devnode -> CM_DRP_DRIVER
    // A path mapped to nullopt opens, but its device number request fails. A path that is absent
    // is not a disk here at all.
    std::map<std::u16string, std::optional<uint32_t>> diskNumbers;  // openable disk paths
    std::u16string driveRoots;                                      // letters in the system's order
    bool driveStringsFail = false;
    // Handles opened this way hold an empty Target, so every DeviceIoControl on them returns 0.
    bool acceptOtherOpens = false;  // \\.\PHYSICALDRIVEn and \\.\X: open

    // ---- What was asked ------------------------------------------------------------------
    std::vector<OpenCall> opens;
    std::vector<IoctlCall> ioctls;
    std::vector<std::u16string> keyOpens;
    std::vector<Guid> classDevs;
    int driveStringCalls = 0;
    // Holds the handles not yet closed; a test can expect it to be empty once the enumerator is
    // done.
    std::set<Handle> openHandles;
    // A running balance of successful opens minus closes, so 0 means they match in number. It does
    // not tell which key is still open. openSets works the same way.
    int openKeys = 0;
    int openSets = 0;

    // ---- Building helpers ----------------------------------------------------------------
    void SetString(const std::u16string& key, const std::u16string& name,
                   const std::u16string& value) {
        // The zero fill supplies the terminator, since the copy covers the text only: "ab" gives 6
        // bytes, the last two zero.
        std::vector<uint8_t> bytes((value.size() + 1) * 2, 0);
        std::memcpy(bytes.data(), value.data(), value.size() * 2);
        registry[key][name] = bytes;
    }
    void SetRaw(const std::u16string& key, const std::u16string& name, std::vector<uint8_t> bytes) {
        registry[key][name] = std::move(bytes);
    }
    // A string without terminator, as the mounted-devices table stores paths.
    void SetPathValue(const std::u16string& key, const std::u16string& name,
                      const std::u16string& value) {
        // Here "ab" gives 4 bytes, so a reader must take the length from the returned size and not
        // look for a terminator.
        std::vector<uint8_t> bytes(value.size() * 2, 0);
        std::memcpy(bytes.data(), value.data(), value.size() * 2);
        registry[key][name] = bytes;
    }

    // A controller that opens, with its class entry and root hub; returns its index.
    size_t AddController(const std::u16string& driverKey, const std::u16string& rootHub,
                         const std::u16string& description = u"Host Controller") {
        FakeController c;
        // The digit comes from the current count, which keeps paths distinct: the first controller
        // gets dev_0, the second dev_1.
        c.path = u"\\\\?\\pci#ven_8086&dev_" +
                 std::u16string(1, char16_t(u'0' + controllers.size())) +
                 u"#3&0&0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
        c.driverKey = driverKey;
        c.rootHub = rootHub;
        SetString(kClassPrefix + driverKey, u"DriverDesc", description);
        controllers.push_back(c);
        // An index stays valid when later controllers are added, whereas a reference into the
        // vector might not.
        return controllers.size() - 1;
    }
    // Hub names "USB#<id>#5&0&1#{guid}" have the device entry "Enum\USB\<id>\5&0&1".
    static std::u16string HubName(const std::u16string& id) {
        return u"USB#" + id + u"#5&0&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    }
    static std::u16string HubEntry(const std::u16string& id) {
        return kEnumPrefix + u"USB\\" + id + u"\\5&0&1";
    }
    FakeHub& AddHub(const std::u16string& id, uint8_t portCount,
                    const std::u16string& description = u"USB Hub") {
        SetString(HubEntry(id), u"DeviceDesc", description);
        // Map references survive later insertions, so a test can keep the returned hub and adjust
        // it after adding others. Calling this again for the same id keeps the ports already
        // plugged in.
        FakeHub& hub = hubs[HubName(id)];
        hub.portCount = portCount;
        return hub;
    }
    // Plugs the hub `childId` into port `port` of hub `parentId`.
    void PlugHub(const std::u16string& parentId, uint32_t port, const std::u16string& childId) {
        FakePort p;
        p.kind = FakePort::Hub;
        p.hubName = HubName(childId);
        // Replaces whatever was on that port. The child is only named here: unless AddHub is also
        // called for it, no hub is found when that name is opened.
        hubs[HubName(parentId)].ports[port] = p;
    }
    void PlugDevice(const std::u16string& hubId, uint32_t port, const std::u16string& driverKey,
                    const std::u16string& description = u"USB Mass Storage Device",
                    uint16_t vid = 0x1234, uint16_t pid = 0x5678) {
        FakePort p;
        p.kind = FakePort::Device;
        p.device.vendorId = vid;
        p.device.productId = pid;
        p.device.driverKey = driverKey;
        hubs[HubName(hubId)].ports[port] = p;
        // The description belongs to the driver key, not to the port, so two devices sharing a key
        // also share the text set last.
        SetString(kClassPrefix + driverKey, u"DriverDesc", description);
    }
    // A disk whose device node sits under an interface-less level, itself under the USB
    // device with `ownerKey`. The disk node's own driver key is a disk-class key.
    void AddDisk(const std::u16string& path, uint32_t node, const std::u16string& ownerKey,
                 std::optional<uint32_t> number) {
        disks.push_back({path, node});
        LinkToOwner(node, ownerKey);
        diskNumbers[path] = number;
    }
    void AddVolume(const std::u16string& path, uint32_t node, const std::u16string& ownerKey) {
        volumes.push_back({path, node});
        LinkToOwner(node, ownerKey);
    }
    // Uses three consecutive node numbers and the shared node 1, so callers must space their nodes
    // at least 3 apart and start above 1. For node 10 the chain is 10, 11, 12, 1: 10 has a
    // disk-class key, 11 has none, 12 has ownerKey, and 1 has no parent. A search for the owner
    // must therefore pass over both a wrong key and a missing one.
    void LinkToOwner(uint32_t node, const std::u16string& ownerKey) {
        nodeDriverKeys[node] = u"{4d36e967-e325-11ce-bfc1-08002be10318}\\0001";
        parents[node] = node + 1;      // a level without a driver key
        parents[node + 1] = node + 2;  // the USB device
        nodeDriverKeys[node + 2] = ownerKey;
        parents[node + 2] = 1;  // the hub, then the root
        nodeDriverKeys[1] = u"{36fc9e60-c465-11cf-8056-444553540000}\\0000";
    }

    // ---- kova::Platform ------------------------------------------------------------------
    Handle CreateFileW(std::u16string_view path, uint32_t access, uint32_t share,
                       uint32_t disposition, uint32_t flags) override {
        // Recorded before any lookup, so failed opens show up as well.
        opens.push_back({std::u16string(path), access, share, disposition, flags});
        for (size_t i = 0; i < controllers.size(); ++i) {
            if (controllers[i].path == path) {
                return controllers[i].openFails ? kInvalidHandle : Open(Target{Ctl{i}});
            }
        }
        // Disk and drive paths can share this prefix. When no hub has the name, the search goes on
        // to the disks and then to acceptOtherOpens.
        if (path.substr(0, 4) == u"\\\\.\\") {
            auto hub = hubs.find(std::u16string(path.substr(4)));
            if (hub != hubs.end()) {
                return hub->second.openFails ? kInvalidHandle : Open(Target{hub->first});
            }
        }
        if (auto disk = diskNumbers.find(std::u16string(path)); disk != diskNumbers.end()) {
            return Open(Target{Disk{disk->first}});
        }
        return acceptOtherOpens ? Open(Target{std::monostate{}}) : kInvalidHandle;
    }
    // Closing an unknown handle, or the same one twice, returns 0.
    int CloseHandle(Handle handle) override { return openHandles.erase(handle) ? 1 : 0; }
    int DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* outV,
                        uint32_t outSize, uint32_t* returned) override {
        ioctls.push_back({handle, code, in != nullptr, inSize, outSize});
        if (returned) *returned = 0;
        auto target = targets_.find(handle);
        // targets_ keeps its entries after a close, so openHandles is what makes requests on a
        // closed handle fail.
        if (!openHandles.count(handle) || target == targets_.end()) return 0;
        auto* out = static_cast<uint8_t*>(outV);
        const auto* input = static_cast<const uint8_t*>(in);
        if (auto* ctl = std::get_if<Ctl>(&target->second)) {
            const FakeController& c = controllers[ctl->index];
            if (code == kIoctlGetHcdDriverkeyName) return HcdName(c.driverKey, out, outSize);
            if (code == kIoctlUsbGetRootHubName) return HcdName(c.rootHub, out, outSize);
            return 0;
        }
        if (auto* hubName = std::get_if<std::u16string>(&target->second)) {
            FakeHub& hub = hubs[*hubName];
            if (code == kIoctlUsbGetNodeInformation) {
                if (hub.nodeInfoFails || outSize < ul::kNodeInfoSize) return 0;
                std::memset(out, 0, ul::kNodeInfoSize);
                out[ul::kNodeInfoNumberOfPorts] = hub.portCount;
                return 1;
            }
            // The other hub requests carry the port number in the first four bytes of the input.
            if (!input || inSize < 4) return 0;
            const uint32_t port = ul::Load32(input);
            if (port < 1 || port > hub.portCount) return 0;
            // The lookup tests with count first so that asking about an unlisted port does not add
            // it to the model.
            FakePort p = hub.ports.count(port) ? hub.ports[port] : FakePort{};
            if (code == kIoctlUsbGetNodeConnectionInformation) {
                if (p.kind == FakePort::QueryFails || outSize < ul::kConnInfoSize) return 0;
                std::memset(out, 0, ul::kConnInfoSize);
                ul::Store32(out, port);
                // An empty port is a successful answer with only the port number filled in; the
                // status and IDs stay zero.
                if (p.kind != FakePort::Empty) {
                    ul::Store32(out + ul::kConnInfoConnectionStatus, ul::kDeviceConnected);
                    out[ul::kConnInfoDeviceIsHub] = p.kind == FakePort::Hub;
                    ul::Store16(out + ul::kConnInfoIdVendor, p.device.vendorId);
                    ul::Store16(out + ul::kConnInfoIdProduct, p.device.productId);
                }
                return 1;
            }
            if (code == kIoctlUsbGetNodeConnectionName) {
                // A port that holds no hub passes nullopt, which ConnName turns into a failed
                // request.
                return ConnName(port, p.kind == FakePort::Hub ? p.hubName : std::nullopt,
                                std::nullopt, out, outSize);
            }
            if (code == kIoctlUsbGetNodeConnectionDriverkeyName) {
                return ConnName(port,
                                p.kind == FakePort::Device ? p.device.driverKey : std::nullopt,
                                p.device.actualLengthOverride, out, outSize);
            }
            return 0;
        }
        if (auto* disk = std::get_if<Disk>(&target->second)) {
            if (code != kIoctlStorageGetDeviceNumber || outSize < 12) return 0;
            const auto number = diskNumbers[disk->path];
            if (!number) return 0;
            std::memset(out, 0, 12);
            ul::Store32(out + ul::kStorageDeviceNumberNumber, *number);
            return 1;
        }
        return 0;
    }

    DevInfoSet SetupDiGetClassDevsW(const Guid& guid) override {
        classDevs.push_back(guid);
        ++openSets;
        // The value only has to be nonzero and distinct per class; the calls below ignore the set
        // and choose their list by GUID.
        return guid == kGuidUsbHostController ? 1 : guid == kGuidDisk ? 2 : 3;
    }
    int SetupDiEnumDeviceInterfaces(DevInfoSet, const Guid& guid, uint32_t index) override {
        return index < Interfaces(guid).size();
    }
    int SetupDiGetDeviceInterfaceDetailW(DevInfoSet, const Guid& guid, uint32_t index,
                                         char16_t* buffer, uint32_t chars, uint32_t* required,
                                         uint32_t* devInst) override {
        const auto list = Interfaces(guid);
        if (index >= list.size()) return 0;
        const FakeInterface& itf = list[index];
        // The size is reported before any failure, so a first call with a null buffer returns 0
        // but still gives the length. A 10-character path needs 11.
        if (required) *required = uint32_t(itf.path.size() + 1);
        if (!buffer || chars < itf.path.size() + 1) return 0;
        const auto& failsAt = guid == kGuidUsbHostController ? hostDetailFailsAt
                              : guid == kGuidDisk            ? diskDetailFailsAt
                                                             : volumeDetailFailsAt;
        // Checked after the buffer test, so the sizing call looks normal and the failure appears
        // on the call that should deliver the path.
        if (failsAt == index) return 0;
        std::copy(itf.path.begin(), itf.path.end(), buffer);
        buffer[itf.path.size()] = 0;
        if (devInst) *devInst = itf.devInst;
        return 1;
    }
    int SetupDiDestroyDeviceInfoList(DevInfoSet) override {
        --openSets;
        return 1;
    }
    int CM_Get_Parent(uint32_t* parent, uint32_t node) override {
        auto it = parents.find(node);
        if (it == parents.end()) return 0;
        *parent = it->second;
        return 1;
    }
    int CM_Get_DevNode_Registry_Property_Driver(uint32_t node, char16_t* buffer,
                                                uint32_t* bytes) override {
        auto it = nodeDriverKeys.find(node);
        if (it == nodeDriverKeys.end()) return 0;
        // Sizes are in bytes and include the terminator: a 5-character key needs 12. When the
        // buffer is too small the caller gets this value back with a 0 result.
        const uint32_t needed = uint32_t(it->second.size() + 1) * 2;
        if (needed > *bytes) {
            *bytes = needed;
            return 0;
        }
        std::copy(it->second.begin(), it->second.end(), buffer);
        buffer[it->second.size()] = 0;
        *bytes = needed;
        return 1;
    }
    RegKey RegOpenKeyExW(std::u16string_view subKey) override {
        keyOpens.emplace_back(subKey);
        // Key 0 means failure, which is why the keys handed out start at 1. The attempt is already
        // in keyOpens by then.
        if (!registry.count(std::u16string(subKey))) return 0;
        ++openKeys;
        // Each open adds an entry, even for a path opened before, so every open gets its own key
        // number.
        openedKeys_.push_back(std::u16string(subKey));
        return openedKeys_.size();
    }
    int RegQueryValueExW(RegKey key, std::u16string_view name, uint8_t* data,
                         uint32_t* bytes) override {
        if (key == 0 || key > openedKeys_.size()) return 0;
        auto& values = registry[openedKeys_[key - 1]];
        auto it = values.find(std::u16string(name));
        if (it == values.end()) return 0;
        const uint32_t size = uint32_t(it->second.size());
        // The needed size goes back through bytes, so a caller can retry with a larger buffer.
        if (size > *bytes) {
            *bytes = size;
            return 0;
        }
        std::memcpy(data, it->second.data(), size);
        *bytes = size;
        return 1;
    }
    int RegCloseKey(RegKey) override {
        --openKeys;
        return 1;
    }
    uint32_t GetLogicalDriveStringsW(uint32_t chars, char16_t* buffer) override {
        ++driveStringCalls;
        if (driveStringsFail) return 0;
        std::u16string list;
        // The braces keep the embedded null, which appending a plain literal would drop. "CD"
        // becomes two roots of 4 characters each.
        for (char16_t letter : driveRoots) list += std::u16string{letter, u':', u'\\', u'\0'};
        // With "CD" the list has 8 characters and needs 9 with the final null: a smaller buffer
        // returns 9, a fitting one returns 8. With no drives and room for the null the result is
        // 0, the same as a failure.
        if (list.size() + 1 > chars) return uint32_t(list.size() + 1);
        std::copy(list.begin(), list.end(), buffer);
        buffer[list.size()] = 0;
        return uint32_t(list.size());
    }

  private:
    struct Ctl {
        size_t index;
    };
    // The wrapper gives disks their own type in the variant, since a bare string there already
    // means a hub.
    struct Disk {
        std::u16string path;
    };
    using Target = std::variant<std::monostate, Ctl, std::u16string, Disk>;

    Handle Open(Target target) {
        // Handles count up from 0x100 and are never reused, so an old handle cannot come to mean a
        // newer object.
        const Handle h = nextHandle_++;
        targets_[h] = std::move(target);
        openHandles.insert(h);
        return h;
    }
    std::vector<FakeInterface> Interfaces(const Guid& guid) const {
        if (guid == kGuidDisk) return disks;
        if (guid == kGuidVolume) return volumes;
        std::vector<FakeInterface> list;
        // Controllers have no device node in this model, so their interfaces report devInst 0.
        for (const auto& c : controllers) list.push_back({c.path, 0});
        return list;
    }
    static int HcdName(const std::optional<std::u16string>& name, uint8_t* out, uint32_t size) {
        if (!name || size < ul::kHcdNameFixedSize) return 0;
        // The length covers the fixed part, the text and its terminator: a 3-character name adds 8
        // bytes to the text offset.
        const uint32_t actual = ul::kHcdNameText + uint32_t(name->size() + 1) * 2;
        std::memset(out, 0, size);
        ul::Store32(out + ul::kHcdNameActualLength, actual);
        // A buffer that is too short still succeeds, with the length set and the text left zero,
        // so callers must compare ActualLength with their buffer size.
        if (size >= actual) WriteText(out + ul::kHcdNameText, *name);
        return 1;
    }
    static int ConnName(uint32_t port, const std::optional<std::u16string>& name,
                        std::optional<uint32_t> actualOverride, uint8_t* out, uint32_t size) {
        if (!name || size < ul::kConnNameFixedSize) return 0;
        const uint32_t actual =
            actualOverride.value_or(ul::kConnNameText + uint32_t(name->size() + 1) * 2);
        std::memset(out, 0, size);
        ul::Store32(out, port);
        ul::Store32(out + ul::kConnNameActualLength, actual);
        // The first test follows the reported length, the second the real one. An override above
        // the buffer size suppresses the text even if it would fit; one below the real size does
        // not let the text overflow.
        if (size >= actual && size >= ul::kConnNameText + (name->size() + 1) * 2) {
            WriteText(out + ul::kConnNameText, *name);
        }
        return 1;
    }
    // Writes (size + 1) * 2 bytes with no bounds check, so callers must have compared the buffer
    // size first.
    static void WriteText(uint8_t* at, const std::u16string& text) {
        for (size_t i = 0; i < text.size(); ++i) ul::Store16(at + 2 * i, text[i]);
        ul::Store16(at + 2 * text.size(), 0);
    }

    std::map<Handle, Target> targets_;
    Handle nextHandle_ = 0x100;
    // Key n refers to entry n - 1, so entries must not be removed or reordered.
    std::vector<std::u16string> openedKeys_;
};

}  // namespace kova::testing
