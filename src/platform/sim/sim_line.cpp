// The simulated line's model and its answers to the platform operations.
//
// The model is a tree of live objects (controllers, hubs, devices, disks, volumes) built
// from a LineSpec and changed by Plug/Unplug. Handles, registry keys and device
// information sets are small records pointing into that tree; an object that has been
// unplugged is marked absent, so every call on a handle opened on it fails, as with a
// pulled drive. Everything is guarded by SimLine::mu_.
#include "platform/sim/sim_line.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/utf.h"
#include "platform/usb_layout.h"

namespace kova::sim {

using usb_layout::Load16;
using usb_layout::Load32;
using usb_layout::Store16;
using usb_layout::Store32;

namespace {

char16_t FoldAscii(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

std::u16string Utf16(std::string_view ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string Num(uint32_t v, int width, bool hex = false) {
    std::string s;
    do {
        uint32_t d = hex ? v % 16 : v % 10;
        s.insert(s.begin(), char(d < 10 ? '0' + d : 'a' + d - 10));
        v = hex ? v / 16 : v / 10;
    } while (v);
    while (int(s.size()) < width) s.insert(s.begin(), '0');
    return Utf16(s);
}

std::vector<uint8_t> SzBytes(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

constexpr char16_t kUsbClass[] = u"{36fc9e60-c465-11cf-8056-444553540000}\\";
constexpr char16_t kDiskClass[] = u"{4d36e967-e325-11ce-bfc1-08002be10318}\\";
constexpr char16_t kVolumeClass[] = u"{71a27cdd-812a-11d0-bec7-08002be2092f}\\";
constexpr char16_t kClassRoot[] = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char16_t kEnumRoot[] = u"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kMountedDevices[] = u"SYSTEM\\MountedDevices";

// The Enum entry of a hub, made from its symbolic name as the registry lays it out.
std::u16string HubInstancePath(std::u16string_view name) {
    std::u16string path(name);
    const size_t last = path.rfind(u'#');
    std::replace(path.begin(), path.end(), u'#', u'\\');
    if (last != std::u16string::npos) path.resize(last);
    return path;
}

}  // namespace

// ----- Live objects --------------------------------------------------------------------

struct VolState {
    VolumeSpec spec;
    uint32_t node = 0;
};

struct DevState;

struct DiskState {
    DiskSpec spec;  // spec.volumes is moved into `volumes`
    uint32_t node = 0;
    std::vector<std::shared_ptr<VolState>> volumes;
    std::weak_ptr<DevState> owner;  // empty for a system disk
};

struct DevState {
    DeviceSpec spec;  // spec.disks is moved into `disks`; spec.controller is live state
    uint32_t node = 0;
    PortPath port;
    bool present = true;
    bool vanished = false;  // pulled out by vanishBeforeCommand, not by Unplug
    std::vector<std::shared_ptr<DiskState>> disks;
    std::optional<uint32_t> blockAddress;  // where the controller keeps its block in flash
    std::optional<uint32_t> prepared;      // page address armed by 0xF7 for the next 0xFB
    uint32_t commands = 0;
    std::map<int, uint32_t> perOpcode;
};

struct HubState;

struct PortState {
    bool queryFails = false;
    std::shared_ptr<DevState> dev;
    std::shared_ptr<HubState> hub;
};

struct HubState {
    HubSpec spec;  // spec.ports is moved into `ports`
    uint32_t node = 0;
    PortPath at;  // the hub's own port (empty for a root hub)
    bool present = true;
    std::vector<PortState> ports;  // index = port number - 1
};

struct HcState {
    HostControllerSpec spec;  // spec.rootHub is moved into `root`
    uint32_t node = 0;
    std::shared_ptr<HubState> root;
};

struct NodeInfo {
    uint32_t parent = 0;  // 0: above the root
    std::optional<std::u16string> driverKey;
};

enum class HandleKind { HostController, Hub, Disk };

struct HandleInfo {
    HandleKind kind = HandleKind::Disk;
    std::shared_ptr<HcState> hc;
    std::shared_ptr<HubState> hub;
    std::shared_ptr<DevState> dev;  // null for a system disk
    std::shared_ptr<DiskState> disk;
    uint32_t partition = 0;
};

struct InterfaceSet {
    Guid guid{};
    std::vector<std::pair<std::u16string, uint32_t>> items;  // DevicePath, devnode
};

struct SimLine::Model {
    std::vector<std::shared_ptr<HcState>> controllers;
    std::vector<std::shared_ptr<DiskState>> systemDisks;
    std::map<uint32_t, NodeInfo> nodes;
    uint32_t nextNode = 1;
    uint32_t pciNode = 0, sataNode = 0;

    LineSpec line;  // line-wide settings (controllers and system disks moved out)
    std::chrono::nanoseconds defaultLatency{0};

    std::map<Handle, HandleInfo> handles;
    Handle nextHandle = 0x100;
    std::map<RegKey, std::map<std::u16string, std::vector<uint8_t>>> regKeys;
    RegKey nextRegKey = 0x1000;
    std::map<DevInfoSet, InterfaceSet> sets;
    DevInfoSet nextSet = 0x2000;

    std::map<std::string, std::shared_ptr<DevState>> drives;  // latest state per id
    std::vector<std::string> driveOrder;
    uint32_t nextDriveId = 1;
    uint32_t usbKeySeq = 0, diskKeySeq = 0, volKeySeq = 0, hubSeq = 0, pathSeq = 0;

    std::vector<CommandRecord> trace;
    std::chrono::nanoseconds simulated{0};

    uint32_t NewNode(uint32_t parent, std::optional<std::u16string> driverKey) {
        const uint32_t id = nextNode++;
        nodes[id] = NodeInfo{parent, std::move(driverKey)};
        return id;
    }

    std::u16string UsbKey() { return kUsbClass + Num(usbKeySeq++, 4); }

    // --- building ---------------------------------------------------------------------

    std::shared_ptr<DiskState> AddDisk(DiskSpec spec, uint32_t parentNode,
                                       const std::shared_ptr<DevState>& owner) {
        auto disk = std::make_shared<DiskState>();
        disk->owner = owner;
        const uint32_t seq = ++pathSeq;
        if (spec.interfacePath.empty())
            spec.interfacePath = u"\\\\?\\usbstor#disk&ven_kova&prod_flash_disk&rev_1.00#" +
                                 Num(seq, 8, true) + u"&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
        disk->node = NewNode(parentNode, kDiskClass + Num(diskKeySeq++, 4));
        for (VolumeSpec& v : spec.volumes) {
            auto vol = std::make_shared<VolState>();
            if (v.interfacePath.empty())
                v.interfacePath = u"\\\\?\\STORAGE#Volume#{7d3c1a2e-5b4f-11ee-a1b2-" +
                                  Num(++pathSeq, 12, true) +
                                  u"}#0000000000100000#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
            for (char16_t& c : v.letters) c = FoldAscii(c);
            vol->spec = std::move(v);
            vol->node = NewNode(disk->node, kVolumeClass + Num(volKeySeq++, 4));
            disk->volumes.push_back(std::move(vol));
        }
        spec.volumes.clear();
        disk->spec = std::move(spec);
        return disk;
    }

    std::shared_ptr<DevState> AddDevice(DeviceSpec spec, uint32_t parentNode, PortPath at) {
        auto dev = std::make_shared<DevState>();
        if (spec.id.empty()) spec.id = "drive" + std::to_string(nextDriveId++);
        // Two present drives under one id could not be told apart in traces.
        if (PresentDrive(spec.id)) {
            const std::string base = spec.id;
            for (int n = 2; PresentDrive(spec.id); ++n) spec.id = base + "~" + std::to_string(n);
        }
        if (spec.driverKey.empty()) spec.driverKey = UsbKey();
        dev->port = std::move(at);
        dev->node = NewNode(parentNode, spec.driverKeyMissing
                                            ? std::nullopt
                                            : std::optional<std::u16string>(spec.driverKey));
        const uint32_t diskParent =
            spec.interfaceLevel ? NewNode(dev->node, std::nullopt) : dev->node;
        for (DiskSpec& d : spec.disks) dev->disks.push_back(AddDisk(std::move(d), diskParent, dev));
        spec.disks.clear();
        ControllerSpec& c = spec.controller;
        switch (c.placement) {
            case BlockPlacement::AtPage:
                dev->blockAddress = c.blockPage;
                break;
            case BlockPlacement::OnlyAtZero:
                dev->blockAddress = 0;
                break;
            case BlockPlacement::Nowhere:
                break;
        }
        if (dev->blockAddress) c.extraUnits[*dev->blockAddress] = c.config;
        dev->spec = std::move(spec);
        const std::string& id = dev->spec.id;
        if (!drives.count(id)) driveOrder.push_back(id);
        drives[id] = dev;
        return dev;
    }

    std::shared_ptr<HubState> AddHub(HubSpec spec, uint32_t parentNode, PortPath at) {
        auto hub = std::make_shared<HubState>();
        const uint32_t seq = ++hubSeq;
        if (spec.name.empty())
            spec.name = u"USB#VID_" + Num(spec.vendorId, 4, true) + u"&PID_" +
                        Num(spec.productId, 4, true) + u"#6&" + Num(0x2a3b00 + seq, 6, true) +
                        u"&0&" + Num(at.empty() ? 0 : at.back(), 1) +
                        u"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
        if (spec.driverKey.empty()) spec.driverKey = UsbKey();
        hub->at = at;
        hub->node = NewNode(parentNode, spec.driverKey);
        hub->ports.resize(spec.portCount);
        for (PortSpec& p : spec.ports) {
            if (p.number < 1 || p.number > spec.portCount) continue;
            PortState& ps = hub->ports[p.number - 1];
            ps.queryFails = p.queryFails;
            PortPath child = at;
            child.push_back(p.number);
            if (auto* d = std::get_if<DeviceSpec>(&p.content))
                ps.dev = AddDevice(std::move(*d), hub->node, child);
            else if (auto* h = std::get_if<HubSpec>(&p.content))
                ps.hub = AddHub(std::move(*h), hub->node, child);
        }
        spec.ports.clear();
        hub->spec = std::move(spec);
        return hub;
    }

    void AddController(HostControllerSpec spec) {
        auto hc = std::make_shared<HcState>();
        const uint32_t k = uint32_t(controllers.size()) + 1;
        if (spec.devicePath.empty())
            spec.devicePath =
                u"\\\\?\\pci#ven_8086&dev_a36d&subsys_00000000&rev_10#3&11583659&0&a" + Num(k, 1) +
                u"#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
        if (spec.driverKey.empty()) spec.driverKey = UsbKey();
        hc->node =
            NewNode(pciNode, spec.driverKeyMissing ? std::nullopt
                                                   : std::optional<std::u16string>(spec.driverKey));
        HubSpec root = std::move(spec.rootHub);
        if (root.name.empty())
            root.name = u"USB#ROOT_HUB30#4&1b2d3c&" + Num(k - 1, 1) +
                        u"&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
        hc->root = AddHub(std::move(root), hc->node, PortPath{k});
        hc->root->at.clear();
        // Ports of the root hub were built with paths {k, port}; that is the path form.
        spec.rootHub = HubSpec{};
        hc->spec = std::move(spec);
        controllers.push_back(std::move(hc));
    }

    // --- tearing down -----------------------------------------------------------------

    void RemoveNode(uint32_t id) { nodes.erase(id); }

    void Retire(DevState& dev) {
        dev.present = false;
        dev.prepared.reset();
        for (auto& disk : dev.disks) {
            for (auto& v : disk->volumes) RemoveNode(v->node);
            RemoveNode(disk->node);
        }
        // The optional level between device and disks has no driver key.
        for (auto it = nodes.begin(); it != nodes.end();) {
            if (it->second.parent == dev.node && !it->second.driverKey)
                it = nodes.erase(it);
            else
                ++it;
        }
        RemoveNode(dev.node);
    }

    void Retire(HubState& hub) {
        hub.present = false;
        for (PortState& p : hub.ports) {
            if (p.dev) Retire(*p.dev);
            if (p.hub) Retire(*p.hub);
        }
        RemoveNode(hub.node);
    }

    DeviceSpec Capture(const DevState& dev) const {
        DeviceSpec spec = dev.spec;
        for (const auto& disk : dev.disks) {
            DiskSpec d = disk->spec;
            for (const auto& v : disk->volumes) d.volumes.push_back(v->spec);
            spec.disks.push_back(std::move(d));
        }
        ControllerSpec& c = spec.controller;
        c.vanishBeforeCommand.reset();
        if (dev.blockAddress) {
            c.placement =
                *dev.blockAddress == 0 ? BlockPlacement::OnlyAtZero : BlockPlacement::AtPage;
            c.blockPage = *dev.blockAddress;
            c.extraUnits.erase(*dev.blockAddress);
        } else {
            c.placement = BlockPlacement::Nowhere;
        }
        return spec;
    }

    HubSpec Capture(const HubState& hub) const {
        HubSpec spec = hub.spec;
        for (size_t i = 0; i < hub.ports.size(); ++i) {
            const PortState& p = hub.ports[i];
            if (!p.dev && !p.hub && !p.queryFails) continue;
            PortSpec& ps = spec.ports.emplace_back();
            ps.number = uint32_t(i + 1);
            ps.queryFails = p.queryFails;
            if (p.dev) ps.content = Capture(*p.dev);
            if (p.hub) ps.content = Capture(*p.hub);
        }
        return spec;
    }

    // --- lookups ----------------------------------------------------------------------

    PortState* FindPort(const PortPath& at, std::shared_ptr<HubState>* holder = nullptr) {
        if (at.size() < 2 || at[0] < 1 || at[0] > controllers.size()) return nullptr;
        std::shared_ptr<HubState> hub = controllers[at[0] - 1]->root;
        for (size_t i = 1; i < at.size(); ++i) {
            if (at[i] < 1 || at[i] > hub->ports.size()) return nullptr;
            PortState& p = hub->ports[at[i] - 1];
            if (i + 1 == at.size()) {
                if (holder) *holder = hub;
                return &p;
            }
            if (!p.hub) return nullptr;
            hub = p.hub;
        }
        return nullptr;
    }

    template <class F>
    void ForEachHub(const std::shared_ptr<HubState>& hub, F&& f) {
        f(hub);
        for (PortState& p : hub->ports)
            if (p.hub) ForEachHub(p.hub, f);
    }

    // Present USB devices in walk order.
    std::vector<std::shared_ptr<DevState>> Devices() {
        std::vector<std::shared_ptr<DevState>> out;
        for (auto& hc : controllers)
            ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
                for (PortState& p : hub->ports)
                    if (p.dev) out.push_back(p.dev);
            });
        return out;
    }

    // Present disks: system disks first, then USB disks in walk order.
    std::vector<std::shared_ptr<DiskState>> Disks() {
        std::vector<std::shared_ptr<DiskState>> out = systemDisks;
        for (auto& dev : Devices())
            for (auto& d : dev->disks) out.push_back(d);
        return out;
    }

    struct VolRef {
        std::shared_ptr<DiskState> disk;
        std::shared_ptr<VolState> vol;
        uint32_t partition;
    };
    std::vector<VolRef> Volumes() {
        std::vector<VolRef> out;
        for (auto& d : Disks())
            for (size_t i = 0; i < d->volumes.size(); ++i)
                out.push_back({d, d->volumes[i], uint32_t(i + 1)});
        return out;
    }

    std::shared_ptr<DevState> PresentDrive(std::string_view id) {
        auto it = drives.find(std::string(id));
        if (it == drives.end() || !it->second->present) return nullptr;
        return it->second;
    }

    std::u16string Roots() {
        std::u16string letters;
        auto add = [&](char16_t c) {
            c = FoldAscii(c);
            if (c >= u'A' && c <= u'Z' && letters.find(c) == std::u16string::npos)
                letters.push_back(c);
        };
        for (auto& v : Volumes())
            for (char16_t c : v.vol->spec.letters) add(c);
        for (char16_t c : line.extraRoots) add(c);
        const std::u16string& order = line.rootOrder;
        auto rank = [&](char16_t c) {
            const size_t pos = order.find(c);
            return pos == std::u16string::npos ? order.size() + (c - u'A') : pos;
        };
        std::sort(letters.begin(), letters.end(),
                  [&](char16_t a, char16_t b) { return rank(a) < rank(b); });
        return letters;
    }

    std::map<std::u16string, std::vector<uint8_t>> MountedValues() {
        std::map<std::u16string, std::vector<uint8_t>> values;
        for (auto& v : Volumes()) {
            const std::u16string& path = v.vol->spec.interfacePath;
            const std::u16string data =
                u"\\??\\" + (path.size() > 4 ? path.substr(4) : std::u16string());
            std::vector<uint8_t> bytes = SzBytes(data);
            bytes.resize(bytes.size() - 2);  // stored without terminator
            for (char16_t c : v.vol->spec.letters) {
                std::u16string name = u"\\DOSDEVICES\\";
                name += FoldAscii(c);
                name += u':';
                values[name] = bytes;
            }
        }
        for (const MountedDeviceSpec& m : line.mountedDevices) {
            std::u16string name;
            for (char16_t c : m.name) name += FoldAscii(c);
            values[name] = m.data;
        }
        return values;
    }
};

// ----- Construction and model changes ---------------------------------------------------

SimLine::SimLine() : SimLine(LineSpec{}) {}

SimLine::SimLine(const LineSpec& spec) : model_(std::make_unique<Model>()) {
    Model& m = *model_;
    const uint32_t root = m.NewNode(0, std::nullopt);  // the device tree's root
    m.pciNode = m.NewNode(root, std::nullopt);         // PCI bus: no driver key
    m.sataNode = m.NewNode(m.pciNode, u"{4d36e96a-e325-11ce-bfc1-08002be10318}\\0000");
    m.line = spec;
    m.line.controllers.clear();
    m.line.systemDisks.clear();
    m.defaultLatency = spec.latency;
    for (const HostControllerSpec& hc : spec.controllers) m.AddController(hc);
    for (const DiskSpec& d : spec.systemDisks)
        m.systemDisks.push_back(m.AddDisk(d, m.sataNode, {}));
}

SimLine::~SimLine() = default;

void SimLine::Broadcast(uint32_t event) {
    Listener listener;
    {
        std::lock_guard lock(mu_);
        listener = listener_;
    }
    if (listener) listener(event);
}

void SimLine::SetDeviceChangeListener(Listener listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
}

void SimLine::RaiseDeviceEvent(uint32_t event) {
    Broadcast(event);
}

bool SimLine::Plug(const PortPath& at, DeviceSpec device) {
    {
        std::lock_guard lock(mu_);
        std::shared_ptr<HubState> holder;
        PortState* port = model_->FindPort(at, &holder);
        if (!port || port->dev || port->hub) return false;
        if (!device.id.empty() && model_->PresentDrive(device.id)) return false;
        port->dev = model_->AddDevice(std::move(device), holder->node, at);
    }
    Broadcast(kDbtDeviceArrival);
    return true;
}

bool SimLine::Plug(const PortPath& at, HubSpec hub) {
    {
        std::lock_guard lock(mu_);
        std::shared_ptr<HubState> holder;
        PortState* port = model_->FindPort(at, &holder);
        if (!port || port->dev || port->hub) return false;
        port->hub = model_->AddHub(std::move(hub), holder->node, at);
    }
    Broadcast(kDbtDeviceArrival);
    return true;
}

std::optional<std::variant<DeviceSpec, HubSpec>> SimLine::Unplug(const PortPath& at) {
    std::optional<std::variant<DeviceSpec, HubSpec>> out;
    {
        std::lock_guard lock(mu_);
        PortState* port = model_->FindPort(at);
        if (!port) return std::nullopt;
        if (port->dev) {
            out = model_->Capture(*port->dev);
            model_->Retire(*port->dev);
            port->dev.reset();
        } else if (port->hub) {
            out = model_->Capture(*port->hub);
            model_->Retire(*port->hub);
            port->hub.reset();
        } else {
            return std::nullopt;
        }
    }
    Broadcast(kDbtDeviceRemoveComplete);
    return out;
}

std::optional<DeviceSpec> SimLine::UnplugDrive(std::string_view driveId) {
    std::optional<DeviceSpec> out;
    {
        // Found and pulled under one lock, so a drive moved meanwhile by another thread
        // cannot make us pull whatever now sits at its old port.
        std::lock_guard lock(mu_);
        auto dev = model_->PresentDrive(driveId);
        if (!dev) return std::nullopt;
        PortState* port = model_->FindPort(dev->port);
        if (!port || port->dev != dev) return std::nullopt;
        out = model_->Capture(*dev);
        model_->Retire(*dev);
        port->dev.reset();
    }
    Broadcast(kDbtDeviceRemoveComplete);
    return out;
}

std::optional<PortPath> SimLine::FindDrive(std::string_view driveId) const {
    std::lock_guard lock(mu_);
    auto dev = model_->PresentDrive(driveId);
    if (!dev) return std::nullopt;
    return dev->port;
}

std::optional<SimLine::Vanished> SimLine::FindVanished(std::string_view driveId) const {
    std::lock_guard lock(mu_);
    auto it = model_->drives.find(std::string(driveId));
    if (it == model_->drives.end() || it->second->present || !it->second->vanished)
        return std::nullopt;
    return Vanished{model_->Capture(*it->second), it->second->port};
}

bool SimLine::AddFault(std::string_view driveId, const CommandFault& fault) {
    std::lock_guard lock(mu_);
    auto dev = model_->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.faults.push_back(fault);
    return true;
}

bool SimLine::ClearFaults(std::string_view driveId) {
    std::lock_guard lock(mu_);
    auto dev = model_->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.faults.clear();
    return true;
}

bool SimLine::SetVanishBeforeCommand(std::string_view driveId, std::optional<uint32_t> k) {
    std::lock_guard lock(mu_);
    auto dev = model_->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.vanishBeforeCommand = k;
    return true;
}

bool SimLine::SetLatency(std::string_view driveId, std::chrono::nanoseconds perCommand) {
    std::lock_guard lock(mu_);
    auto dev = model_->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.latency = perCommand;
    return true;
}

void SimLine::SetDefaultLatency(std::chrono::nanoseconds perCommand) {
    std::lock_guard lock(mu_);
    model_->defaultLatency = perCommand;
}

uint32_t SimLine::CommandCount(std::string_view driveId) const {
    std::lock_guard lock(mu_);
    auto it = model_->drives.find(std::string(driveId));
    return it == model_->drives.end() ? 0 : it->second->commands;
}

// ----- Observation ----------------------------------------------------------------------

const DriveSnapshot* LineSnapshot::Find(std::string_view id) const {
    for (const DriveSnapshot& d : drives)
        if (d.id == id) return &d;
    return nullptr;
}

LineSnapshot SimLine::Snapshot() const {
    std::lock_guard lock(mu_);
    const Model& m = *model_;
    LineSnapshot snap;
    snap.simulatedCommandTime = m.simulated;
    for (const std::string& id : m.driveOrder) {
        const DevState& dev = *m.drives.at(id);
        DriveSnapshot& d = snap.drives.emplace_back();
        d.id = id;
        d.present = dev.present;
        d.port = dev.port;
        d.kind = dev.spec.controller.kind;
        d.config = dev.spec.controller.config;
        d.blockAddress = dev.blockAddress;
        if (dev.blockAddress) {
            auto it = dev.spec.controller.extraUnits.find(*dev.blockAddress);
            if (it != dev.spec.controller.extraUnits.end()) d.flashUnit = it->second;
        }
        d.fields = DecodeConfig(d.config);
        for (const auto& disk : dev.disks)
            for (const auto& v : disk->volumes)
                d.volumes.push_back(
                    {v->spec.interfacePath, v->spec.fileSystem, v->spec.label, v->spec.letters});
        for (const CommandRecord& r : m.trace)
            if (r.driveId == id) d.trace.push_back(r);
    }
    return snap;
}

std::vector<CommandRecord> SimLine::Trace() const {
    std::lock_guard lock(mu_);
    return model_->trace;
}

void SimLine::ClearTrace() {
    std::lock_guard lock(mu_);
    model_->trace.clear();
}

std::chrono::nanoseconds SimLine::SimulatedCommandTime() const {
    std::lock_guard lock(mu_);
    return model_->simulated;
}

void SimLine::ResetSimulatedCommandTime() {
    std::lock_guard lock(mu_);
    model_->simulated = std::chrono::nanoseconds{0};
}

size_t SimLine::OpenHandleCount() const {
    std::lock_guard lock(mu_);
    return model_->handles.size();
}

size_t SimLine::OpenRegKeyCount() const {
    std::lock_guard lock(mu_);
    return model_->regKeys.size();
}

size_t SimLine::OpenDevInfoSetCount() const {
    std::lock_guard lock(mu_);
    return model_->sets.size();
}

std::string_view ToString(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return "ok";
        case Outcome::Sense:
            return "sense";
        case Outcome::Failed:
            return "failed";
        case Outcome::Vanished:
            return "vanished";
    }
    return "?";
}

// ----- Files ----------------------------------------------------------------------------

Handle SimLine::CreateFileW(std::u16string_view path, uint32_t, uint32_t, uint32_t, uint32_t) {
    std::lock_guard lock(mu_);
    Model& m = *model_;
    HandleInfo info;
    bool found = false;
    auto openDisk = [&](const std::shared_ptr<DiskState>& disk, uint32_t partition) {
        found = true;
        if (disk->spec.openFails) return false;
        info.kind = HandleKind::Disk;
        info.disk = disk;
        info.partition = partition;
        info.dev = disk->owner.lock();
        return true;
    };
    bool ok = false;
    for (auto& hc : m.controllers) {
        if (EqualNoCase(path, hc->spec.devicePath)) {
            found = true;
            ok = !hc->spec.openFails;
            info.kind = HandleKind::HostController;
            info.hc = hc;
            break;
        }
    }
    if (!found) {
        for (auto& disk : m.Disks())
            if (EqualNoCase(path, disk->spec.interfacePath)) {
                ok = openDisk(disk, 0);
                break;
            }
    }
    if (!found) {
        for (auto& v : m.Volumes())
            if (EqualNoCase(path, v.vol->spec.interfacePath)) {
                ok = openDisk(v.disk, v.partition);
                break;
            }
    }
    constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
    if (!found && StartsWithNoCase(path, kDevicePrefix)) {
        const std::u16string_view rest = path.substr(kDevicePrefix.size());
        constexpr std::u16string_view kPhysical = u"PHYSICALDRIVE";
        if (StartsWithNoCase(rest, kPhysical) && rest.size() > kPhysical.size() &&
            rest.size() <= kPhysical.size() + 10) {
            uint64_t n = 0;
            bool digits = true;
            for (char16_t c : rest.substr(kPhysical.size())) {
                if (c < u'0' || c > u'9') digits = false;
                n = n * 10 + uint64_t(c - u'0');
            }
            if (digits && n <= 0xFFFFFFFFu)
                for (auto& disk : m.Disks())
                    if (disk->spec.number == n) {
                        ok = openDisk(disk, 0);
                        break;
                    }
        } else if (rest.size() == 2 && rest[1] == u':') {
            for (auto& v : m.Volumes())
                if (v.vol->spec.letters.find(FoldAscii(rest[0])) != std::u16string::npos) {
                    ok = openDisk(v.disk, v.partition);
                    break;
                }
        } else {
            for (auto& hc : m.controllers) {
                m.ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
                    if (!found && EqualNoCase(rest, hub->spec.name)) {
                        found = true;
                        ok = !hub->spec.openFails;
                        info.kind = HandleKind::Hub;
                        info.hub = hub;
                    }
                });
            }
        }
    }
    if (!ok) return kInvalidHandle;
    const Handle h = m.nextHandle;
    m.nextHandle += 4;
    m.handles[h] = std::move(info);
    return h;
}

int SimLine::CloseHandle(Handle handle) {
    std::lock_guard lock(mu_);
    return model_->handles.erase(handle) ? 1 : 0;
}

// ----- Device I/O control ---------------------------------------------------------------

namespace {

// Fills a two-step name structure: ActualLength at lengthAt, the name at textAt, as much
// of it as fits in outSize (NUL-terminated when there is room).
uint32_t PutName(uint8_t* out, uint32_t outSize, uint32_t lengthAt, uint32_t textAt,
                 std::u16string_view name) {
    const uint32_t actual = name.empty() ? textAt + 2 : textAt + uint32_t(name.size() + 1) * 2;
    Store32(out + lengthAt, actual);
    uint32_t written = textAt;
    for (size_t i = 0; i <= name.size() && written + 2 <= outSize; ++i) {
        Store16(out + written, i < name.size() ? uint16_t(name[i]) : 0);
        written += 2;
    }
    return written;
}

}  // namespace

// A command's simulated time ends at `deadline`. A plain sleep wakes up tens of
// microseconds late, which at 400 µs per command would count as KOVA's own time in the
// benchmarks; so sleep most of the way and yield through the last stretch.
static void WaitUntil(std::chrono::steady_clock::time_point deadline) {
    constexpr auto kSpin = std::chrono::microseconds(100);
    if (std::chrono::steady_clock::now() + kSpin < deadline)
        std::this_thread::sleep_until(deadline - kSpin);
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// ----- The controller -------------------------------------------------------------------

namespace {

struct Reply {
    uint32_t sense = 0;
    std::vector<uint8_t> data;  // data-in bytes
};

Reply Fail(uint32_t sense) {
    return Reply{sense, {}};
}

}  // namespace

// Runs one CDB on a drive's controller. `data` holds the data-out bytes.
static Reply Execute(DevState& dev, const uint8_t* cdb, bool dataIn, uint32_t length,
                     const uint8_t* data) {
    ControllerSpec& c = dev.spec.controller;
    const uint8_t op = cdb[0];
    auto unitAt = [&](uint32_t address) {
        auto it = c.extraUnits.find(address);
        if (it != c.extraUnits.end()) return it->second;
        Unit erased;
        erased.fill(0xFF);
        return erased;
    };
    if (c.kind == ControllerKind::Foreign) {
        if (op == 0xA1 && cdb[1] == 0 && dataIn) {
            Reply r;
            const uint32_t n = std::min<uint32_t>({Be16(cdb + 3), length, 128});
            r.data.assign(c.identity.begin(), c.identity.begin() + n);
            return r;
        }
        return Fail(kSenseInvalidOpcode);
    }
    switch (op) {
        case 0xA1: {
            if (!dataIn) return Fail(kSenseInvalidFieldInCdb);
            const uint32_t alloc = Be16(cdb + 3);
            Reply r;
            if (cdb[1] == 0) {
                const uint32_t n = std::min<uint32_t>({alloc, length, 128});
                r.data.assign(c.identity.begin(), c.identity.begin() + n);
            } else if (cdb[1] == 1) {
                const uint32_t n = std::min<uint32_t>({alloc, length, 512});
                r.data.assign(c.config.begin(), c.config.begin() + n);
            } else {
                return Fail(kSenseInvalidFieldInCdb);
            }
            return r;
        }
        case 0xF7: {
            if (!dataIn) return Fail(kSenseInvalidFieldInCdb);
            const uint32_t address = Be32(cdb + 2);
            if (address >= c.flashUnits) return Fail(kSenseLbaOutOfRange);
            dev.prepared = address;
            Reply r;
            r.data.assign(std::min<uint32_t>(cdb[1], length), 0);
            return r;
        }
        case 0xF9: {
            if (!dataIn) return Fail(kSenseInvalidFieldInCdb);
            const uint32_t address = Be32(cdb + 2);
            const uint32_t units = cdb[7];
            if (uint64_t(address) + units > c.flashUnits) return Fail(kSenseLbaOutOfRange);
            Reply r;
            const uint32_t n = std::min<uint32_t>(length, units * 512);
            r.data.reserve(n);
            for (uint32_t u = 0; r.data.size() < n; ++u) {
                const Unit unit = unitAt(address + u);
                const size_t take = std::min<size_t>(512, n - r.data.size());
                r.data.insert(r.data.end(), unit.begin(), unit.begin() + take);
            }
            return r;
        }
        case 0xFB: {
            const uint32_t address = Be32(cdb + 2);
            const uint32_t units = cdb[7];
            if (dataIn || length != units * 512) return Fail(kSenseInvalidFieldInCdb);
            if (uint64_t(address) + units > c.flashUnits) return Fail(kSenseLbaOutOfRange);
            if (dev.prepared != address) return Fail(kSenseSequenceError);
            dev.prepared.reset();
            for (uint32_t u = 0; u < units; ++u) {
                Unit unit;
                std::memcpy(unit.data(), data + size_t(u) * 512, 512);
                c.extraUnits[address + u] = unit;
                if (dev.blockAddress == address + u) c.config = unit;
            }
            return Reply{};
        }
        case 0xF2: {
            if (dataIn) return Fail(kSenseInvalidFieldInCdb);
            // A controller that keeps its block in flash takes no direct field writes.
            if ((c.config[4] | c.config[5]) == 0) return Fail(kSenseInvalidOpcode);
            const uint32_t offset = Be32(cdb + 2);
            const uint32_t size = Be16(cdb + 7);
            if (length != size || uint64_t(offset) + size > 512)
                return Fail(kSenseInvalidFieldInCdb);
            std::memcpy(c.config.data() + offset, data, size);
            RefreshChecksum(c.config);
            if (dev.blockAddress) c.extraUnits[*dev.blockAddress] = c.config;
            return Reply{};
        }
        default:
            return Fail(kSenseInvalidOpcode);
    }
}

static int PassThrough(SimLine::Model& m, const HandleInfo& h, const uint8_t* in, uint32_t inSize,
                       uint8_t* out, uint32_t outSize, uint32_t* written,
                       std::chrono::nanoseconds* latency, bool* vanished) {
    CommandRecord rec;
    rec.driveId = h.dev ? h.dev->spec.id : std::string("system");
    rec.outcome = Outcome::Failed;
    constexpr uint32_t kHeader = 44;
    if (in && inSize >= kHeader) {
        rec.cdbLength = std::min<uint8_t>(in[6], 16);
        std::memcpy(rec.cdb.data(), in + 28, rec.cdbLength);
        rec.dataIn = in[8] == 1;
        rec.dataLength = Load32(in + 12);
    }
    auto finish = [&](Outcome outcome, int result) {
        rec.outcome = outcome;
        if (h.dev) m.trace.push_back(rec);
        return result;
    };
    if (h.dev && !h.dev->present) return finish(Outcome::Vanished, 0);

    // The request, validated before anything touches the controller. `in` and `out` may be
    // one buffer, so the input is copied first.
    if (!in || !out || inSize < kHeader || outSize < kHeader) return finish(Outcome::Failed, 0);
    const std::vector<uint8_t> req(in, in + inSize);
    const uint16_t length = Load16(&req[0]);
    const uint8_t cdbLength = req[6];
    const uint8_t senseLength = req[7];
    const uint8_t dataIn = req[8];
    const uint32_t transfer = Load32(&req[12]);
    const uint32_t dataOffset = Load32(&req[20]);
    const uint32_t senseOffset = Load32(&req[24]);
    const uint64_t dataEnd = uint64_t(dataOffset) + transfer;
    const uint64_t senseEnd = uint64_t(senseOffset) + senseLength;
    bool valid = length == kHeader && cdbLength >= 1 && cdbLength <= 16 && dataIn <= 1;
    if (senseLength > 0)
        valid = valid && senseOffset >= kHeader && senseEnd <= outSize && senseEnd <= inSize;
    if (transfer > 0)
        valid = valid && dataOffset >= kHeader && dataEnd <= (dataIn ? outSize : inSize) &&
                (senseLength == 0 || senseEnd <= dataOffset || senseOffset >= dataEnd);
    if (!valid) return finish(Outcome::Failed, 0);

    uint32_t sense = 0;
    std::vector<uint8_t> data;
    if (h.dev) {
        DevState& dev = *h.dev;
        ControllerSpec& c = dev.spec.controller;
        *latency = c.latency.value_or(m.defaultLatency);
        ++dev.commands;
        const uint32_t nthOfOpcode = ++dev.perOpcode[rec.cdb[0]];
        if (c.vanishBeforeCommand && dev.commands == *c.vanishBeforeCommand) {
            m.simulated += *latency;
            PortState* port = m.FindPort(dev.port);
            if (port && port->dev.get() == &dev) {
                m.Retire(dev);
                dev.vanished = true;
                port->dev.reset();
            }
            *vanished = true;
            return finish(Outcome::Vanished, 0);
        }
        bool faulted = false;
        bool fails = false;
        for (const CommandFault& f : c.faults) {
            if (f.opcode >= 0 && f.opcode != rec.cdb[0]) continue;
            const uint32_t nth = f.opcode >= 0 ? nthOfOpcode : dev.commands;
            if (f.nth != 0 && f.nth != nth) continue;
            if (f.action == FaultAction::Delay) {
                *latency += f.delay;
                continue;
            }
            if (!faulted) {
                fails = f.action == FaultAction::CallFails;
                sense = f.sense;
                faulted = true;
            }
        }
        // The port driver gives up on a command that outlasts its time-out.
        const auto timeout = std::chrono::seconds(Load32(&req[16]));
        if (timeout.count() > 0 && *latency > timeout) {
            *latency = timeout;
            fails = true;
        }
        m.simulated += *latency;
        if (fails) return finish(Outcome::Failed, 0);
        if (!faulted) {
            Reply r = Execute(dev, rec.cdb.data(), dataIn == 1, transfer,
                              transfer && !dataIn ? &req[dataOffset] : nullptr);
            sense = r.sense;
            data = std::move(r.data);
        }
    } else {
        sense = kSenseInvalidOpcode;  // a disk on another bus knows no vendor command
    }

    // Answer: header back with status and the bytes moved, sense, data.
    std::vector<uint8_t> header(req.begin(), req.begin() + kHeader);
    header[2] = sense ? 0x02 : 0x00;  // CHECK CONDITION
    Store32(&header[12], dataIn ? uint32_t(data.size()) : transfer);
    std::memcpy(out, header.data(), kHeader);
    uint32_t end = kHeader;
    if (senseLength > 0) {
        uint8_t fixed[18] = {};
        if (sense) {
            fixed[0] = 0x70;
            fixed[2] = uint8_t((sense >> 16) & 0x0F);
            fixed[7] = 10;
            fixed[12] = uint8_t(sense >> 8);
            fixed[13] = uint8_t(sense);
        }
        std::memset(out + senseOffset, 0, senseLength);
        std::memcpy(out + senseOffset, fixed, std::min<size_t>(senseLength, sizeof fixed));
        end = std::max<uint32_t>(end, uint32_t(senseEnd));
    }
    if (dataIn && !data.empty()) {
        std::memcpy(out + dataOffset, data.data(), data.size());
        end = std::max<uint32_t>(end, dataOffset + uint32_t(data.size()));
    }
    *written = end;
    rec.sense = sense;
    return finish(sense ? Outcome::Sense : Outcome::Ok, 1);
}

int SimLine::DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize,
                             void* out, uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::nanoseconds latency{0};
    bool vanished = false;
    int result = 0;
    {
        std::lock_guard lock(mu_);
        Model& m = *model_;
        auto it = m.handles.find(handle);
        if (it == m.handles.end()) return 0;
        const HandleInfo& h = it->second;
        auto* o = static_cast<uint8_t*>(out);
        const auto* i = static_cast<const uint8_t*>(in);
        uint32_t written = 0;
        switch (h.kind) {
            case HandleKind::HostController: {
                const HostControllerSpec& s = h.hc->spec;
                if (!o || outSize < usb_layout::kHcdNameFixedSize) return 0;
                if (code == kIoctlGetHcdDriverkeyName) {
                    if (s.driverKeyMissing) return 0;
                    written = PutName(o, outSize, usb_layout::kHcdNameActualLength,
                                      usb_layout::kHcdNameText, s.driverKey);
                } else if (code == kIoctlUsbGetRootHubName) {
                    if (s.rootHubNameMissing) return 0;
                    written = PutName(o, outSize, usb_layout::kHcdNameActualLength,
                                      usb_layout::kHcdNameText, h.hc->root->spec.name);
                } else {
                    return 0;
                }
                result = 1;
                break;
            }
            case HandleKind::Hub: {
                const HubState& hub = *h.hub;
                if (!hub.present || !o) return 0;
                if (code == kIoctlUsbGetNodeInformation) {
                    if (hub.spec.nodeInfoFails || outSize < usb_layout::kNodeInfoSize) return 0;
                    std::memset(o, 0, usb_layout::kNodeInfoSize);
                    o[4] = 9;     // bDescriptorLength
                    o[5] = 0x29;  // hub descriptor
                    o[usb_layout::kNodeInfoNumberOfPorts] = hub.spec.portCount;
                    written = usb_layout::kNodeInfoSize;
                    result = 1;
                    break;
                }
                // The three per-port requests carry ConnectionIndex first.
                if (!i || inSize < 4) return 0;
                const uint32_t index = Load32(i);
                if (index < 1 || index > hub.ports.size()) return 0;
                const PortState& port = hub.ports[index - 1];
                if (code == kIoctlUsbGetNodeConnectionInformation) {
                    constexpr uint32_t kFixed = 35;  // without pipe entries
                    if (port.queryFails || outSize < kFixed) return 0;
                    std::memset(o, 0, kFixed);
                    Store32(o + usb_layout::kConnInfoConnectionIndex, index);
                    if (port.dev || port.hub) {
                        const bool isHub = port.hub != nullptr;
                        o[4] = 18;  // bLength
                        o[5] = 1;   // device descriptor
                        Store16(o + 6, 0x0200);
                        o[8] = isHub ? 9 : 0;
                        o[11] = 64;
                        Store16(o + usb_layout::kConnInfoIdVendor,
                                isHub ? port.hub->spec.vendorId : port.dev->spec.vendorId);
                        Store16(o + usb_layout::kConnInfoIdProduct,
                                isHub ? port.hub->spec.productId : port.dev->spec.productId);
                        Store16(o + 16, 0x0100);
                        o[21] = 1;  // bNumConfigurations
                        o[22] = 1;  // CurrentConfigurationValue
                        o[usb_layout::kConnInfoDeviceIsHub] = isHub ? 1 : 0;
                        Store16(o + 25, uint16_t(index + 1));
                        Store32(o + usb_layout::kConnInfoConnectionStatus,
                                usb_layout::kDeviceConnected);
                    }
                    written = kFixed;
                } else if (code == kIoctlUsbGetNodeConnectionName ||
                           code == kIoctlUsbGetNodeConnectionDriverkeyName) {
                    if (outSize < usb_layout::kConnNameFixedSize) return 0;
                    std::u16string name;
                    if (code == kIoctlUsbGetNodeConnectionName) {
                        if (port.hub && !port.hub->spec.nodeNameMissing) name = port.hub->spec.name;
                    } else {
                        if (!port.dev && !port.hub) return 0;
                        if (port.hub) name = port.hub->spec.driverKey;
                        if (port.dev && !port.dev->spec.driverKeyMissing)
                            name = port.dev->spec.driverKey;
                    }
                    Store32(o + usb_layout::kConnNameConnectionIndex, index);
                    written = PutName(o, outSize, usb_layout::kConnNameActualLength,
                                      usb_layout::kConnNameText, name);
                } else {
                    return 0;
                }
                result = 1;
                break;
            }
            case HandleKind::Disk: {
                if (code == kIoctlScsiPassThrough) {
                    result =
                        PassThrough(m, h, i, inSize, o, outSize, &written, &latency, &vanished);
                    break;
                }
                if (h.dev && !h.dev->present) return 0;
                if (code != kIoctlStorageGetDeviceNumber || !o ||
                    outSize < usb_layout::kStorageDeviceNumberSize || h.disk->spec.numberFails)
                    return 0;
                Store32(o, 7);  // FILE_DEVICE_DISK
                Store32(o + usb_layout::kStorageDeviceNumberNumber, h.disk->spec.number);
                Store32(o + 8, h.partition);
                written = usb_layout::kStorageDeviceNumberSize;
                result = 1;
                break;
            }
        }
        if (returned) *returned = written;
    }
    if (vanished) Broadcast(kDbtDeviceRemoveComplete);
    if (latency.count() > 0) WaitUntil(start + latency);
    return result;
}

// ----- Device installation and configuration manager ------------------------------------

DevInfoSet SimLine::SetupDiGetClassDevsW(const Guid& guid) {
    std::lock_guard lock(mu_);
    Model& m = *model_;
    InterfaceSet set;
    set.guid = guid;
    if (guid == kGuidUsbHostController) {
        for (auto& hc : m.controllers) set.items.emplace_back(hc->spec.devicePath, hc->node);
    } else if (guid == kGuidDisk) {
        for (auto& d : m.Disks()) set.items.emplace_back(d->spec.interfacePath, d->node);
    } else if (guid == kGuidVolume) {
        for (auto& v : m.Volumes()) set.items.emplace_back(v.vol->spec.interfacePath, v.vol->node);
    }
    const DevInfoSet id = m.nextSet++;
    m.sets[id] = std::move(set);
    return id;
}

int SimLine::SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid& guid, uint32_t index) {
    std::lock_guard lock(mu_);
    auto it = model_->sets.find(set);
    return it != model_->sets.end() && it->second.guid == guid && index < it->second.items.size()
               ? 1
               : 0;
}

int SimLine::SetupDiGetDeviceInterfaceDetailW(DevInfoSet set, const Guid& guid, uint32_t index,
                                              char16_t* pathBuffer, uint32_t pathBufferChars,
                                              uint32_t* requiredChars, uint32_t* devInst) {
    std::lock_guard lock(mu_);
    Model& m = *model_;
    if (requiredChars) *requiredChars = 0;
    auto it = m.sets.find(set);
    if (it == m.sets.end() || !(it->second.guid == guid) || index >= it->second.items.size())
        return 0;
    const auto& [path, node] = it->second.items[index];
    const uint32_t need = uint32_t(path.size() + 1);
    if (requiredChars) *requiredChars = need;
    if (!pathBuffer || pathBufferChars < need) return 0;
    const std::optional<uint32_t>& failsAt = guid == kGuidUsbHostController
                                                 ? m.line.hostDetailFailsAt
                                             : guid == kGuidDisk ? m.line.diskDetailFailsAt
                                                                 : m.line.volumeDetailFailsAt;
    if (failsAt == index) return 0;
    std::copy(path.begin(), path.end(), pathBuffer);
    pathBuffer[path.size()] = 0;
    if (devInst) *devInst = node;
    return 1;
}

int SimLine::SetupDiDestroyDeviceInfoList(DevInfoSet set) {
    std::lock_guard lock(mu_);
    return model_->sets.erase(set) ? 1 : 0;
}

int SimLine::CM_Get_Parent(uint32_t* parent, uint32_t devInst) {
    std::lock_guard lock(mu_);
    auto it = model_->nodes.find(devInst);
    if (!parent || it == model_->nodes.end() || it->second.parent == 0) return 0;
    *parent = it->second.parent;
    return 1;
}

int SimLine::CM_Get_DevNode_Registry_Property_Driver(uint32_t devInst, char16_t* buffer,
                                                     uint32_t* bufferBytes) {
    std::lock_guard lock(mu_);
    auto it = model_->nodes.find(devInst);
    if (!bufferBytes || it == model_->nodes.end() || !it->second.driverKey) return 0;
    const std::u16string& key = *it->second.driverKey;
    const uint32_t need = uint32_t(key.size() + 1) * 2;
    const uint32_t offered = *bufferBytes;
    *bufferBytes = need;
    if (!buffer || offered < need) return 0;
    std::copy(key.begin(), key.end(), buffer);
    buffer[key.size()] = 0;
    return 1;
}

// ----- Registry -------------------------------------------------------------------------

RegKey SimLine::RegOpenKeyExW(std::u16string_view subKey) {
    std::lock_guard lock(mu_);
    Model& m = *model_;
    std::optional<std::map<std::u16string, std::vector<uint8_t>>> values;
    auto desc = [](const std::optional<std::u16string>& text) {
        std::map<std::u16string, std::vector<uint8_t>> v;
        if (text) v[u"DRIVERDESC"] = SzBytes(*text);
        return v;
    };
    if (StartsWithNoCase(subKey, kClassRoot)) {
        const std::u16string_view key =
            subKey.substr(std::char_traits<char16_t>::length(kClassRoot));
        for (auto& hc : m.controllers) {
            if (!values && !hc->spec.classEntryMissing && EqualNoCase(key, hc->spec.driverKey))
                values = desc(hc->spec.driverDesc);
            if (values) break;
            m.ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
                if (!values && EqualNoCase(key, hub->spec.driverKey)) values = desc(u"USB Hub");
                for (PortState& p : hub->ports)
                    if (!values && p.dev && !p.dev->spec.classEntryMissing &&
                        EqualNoCase(key, p.dev->spec.driverKey))
                        values = desc(p.dev->spec.driverDesc);
            });
        }
    } else if (StartsWithNoCase(subKey, kEnumRoot)) {
        const std::u16string_view rest =
            subKey.substr(std::char_traits<char16_t>::length(kEnumRoot));
        for (auto& hc : m.controllers)
            m.ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
                if (!values && !hub->spec.registryMissing &&
                    EqualNoCase(rest, HubInstancePath(hub->spec.name))) {
                    values.emplace();
                    if (hub->spec.deviceDesc)
                        (*values)[u"DEVICEDESC"] = SzBytes(*hub->spec.deviceDesc);
                }
            });
    } else if (EqualNoCase(subKey, kMountedDevices) && !m.line.mountedDevicesMissing) {
        values = m.MountedValues();
    }
    if (!values) return 0;
    const RegKey id = m.nextRegKey++;
    m.regKeys[id] = std::move(*values);
    return id;
}

int SimLine::RegQueryValueExW(RegKey key, std::u16string_view valueName, uint8_t* data,
                              uint32_t* dataBytes) {
    std::lock_guard lock(mu_);
    auto it = model_->regKeys.find(key);
    if (it == model_->regKeys.end() || !dataBytes) return 0;
    std::u16string name;
    for (char16_t c : valueName) name += FoldAscii(c);
    auto v = it->second.find(name);
    if (v == it->second.end()) return 0;
    const uint32_t size = uint32_t(v->second.size());
    const uint32_t offered = *dataBytes;
    *dataBytes = size;
    if (!data) return 1;  // size query
    if (offered < size) return 0;
    std::copy(v->second.begin(), v->second.end(), data);
    return 1;
}

int SimLine::RegCloseKey(RegKey key) {
    std::lock_guard lock(mu_);
    return model_->regKeys.erase(key) ? 1 : 0;
}

// ----- Volumes --------------------------------------------------------------------------

uint32_t SimLine::GetLogicalDriveStringsW(uint32_t bufferChars, char16_t* buffer) {
    std::lock_guard lock(mu_);
    if (model_->line.driveStringsFail) return 0;
    const std::u16string letters = model_->Roots();
    const uint32_t need = uint32_t(letters.size()) * 4 + 1;
    if (!buffer || bufferChars < need) return need;
    size_t pos = 0;
    for (char16_t c : letters) {
        buffer[pos++] = c;
        buffer[pos++] = u':';
        buffer[pos++] = u'\\';
        buffer[pos++] = 0;
    }
    buffer[pos] = 0;
    return need - 1;
}

int SimLine::SetVolumeLabelW(std::u16string_view rootPath, std::u16string_view label) {
    std::lock_guard lock(mu_);
    if (rootPath.size() != 3 || rootPath[1] != u':' || rootPath[2] != u'\\') return 0;
    const char16_t letter = FoldAscii(rootPath[0]);
    for (auto& v : model_->Volumes()) {
        VolumeSpec& s = v.vol->spec;
        if (s.letters.find(letter) == std::u16string::npos) continue;
        if (s.labelFails) return 0;
        auto stored = NormalizeLabel(s.fileSystem, label);
        if (!stored) return 0;
        s.label = *stored;
        return 1;
    }
    return 0;
}

std::string SimLine::WideToAnsi(std::u16string_view text) const {
    return Platform::WideToAnsi(text);
}
std::u16string SimLine::AnsiToWide(std::string_view text) const {
    return Platform::AnsiToWide(text);
}

}  // namespace kova::sim
