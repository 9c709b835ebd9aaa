// The tree of live objects: building it from specs, plugging and pulling devices and hubs,
// and finding things in it.
#include <algorithm>

#include "platform/sim/sim_model.h"

namespace kova::sim {

// Specs become live objects here and can be turned back into specs. Building runs from controller
// to hub, port, device, disk and volume, and each level takes a node under its parent and moves
// the nested specs into objects of their own. Capture reverses this by gathering the live children
// into a spec that can be plugged again. Retire removes the nodes and marks objects absent, yet a
// retired drive stays in `drives` under its id. The Model methods take no lock themselves: the
// public SimLine methods hold Mutex around them and release it before Broadcast, which locks
// again.
std::u16string Num(uint32_t v, int width, bool hex) {
    std::u16string s;
    // The body runs at least once, so 0 still yields a digit. The width is a minimum: 7 at width 4
    // becomes 0007, while a longer number is not cut.
    do {
        const uint32_t d = hex ? v % 16 : v % 10;
        s.insert(s.begin(), char16_t(d < 10 ? u'0' + d : u'a' + d - 10));
        v = hex ? v / 16 : v / 10;
    } while (v);
    while (int(s.size()) < width) s.insert(s.begin(), u'0');
    return s;
}

// Writes the text as UTF-16 with the low byte first and a two-byte zero at the end: "A" becomes 41
// 00 00 00.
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

// ----- Building --------------------------------------------------------------------------

uint32_t SimLine::Model::NewNode(uint32_t parent, std::optional<std::u16string> driverKey) {
    // Numbers come from a rising counter and are not handed back by Retire, so an old node number
    // fails its lookup instead of naming a newer node.
    const uint32_t id = nextNode++;
    nodes[id] = NodeInfo{parent, std::move(driverKey)};
    return id;
}

std::u16string SimLine::Model::UsbKey() {
    return kUsbClass + Num(usbKeySeq++, 4);
}

std::shared_ptr<DiskState> SimLine::Model::AddDisk(DiskSpec spec, uint32_t parentNode,
                                                   const std::shared_ptr<DevState>& owner) {
    auto disk = std::make_shared<DiskState>();
    disk->owner = owner;
    const uint32_t seq = ++pathSeq;
    // A path already in the spec is kept. Since the generated path is stored in the disk's spec, a
    // captured drive returns with the same path when it is plugged in again.
    if (spec.interfacePath.empty())
        spec.interfacePath = u"\\\\?\\usbstor#disk&ven_kova&prod_flash_disk&rev_1.00#" +
                             Num(seq, 8, true) + u"&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // Unlike the path, the driver key is numbered afresh on every build, so a replugged disk gets
    // a new one.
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
    // The entries were moved from above. Capture appends the live volumes to this list, so
    // leftovers would come back as extra volumes.
    spec.volumes.clear();
    disk->spec = std::move(spec);
    return disk;
}

std::shared_ptr<DevState> SimLine::Model::AddDevice(DeviceSpec spec, uint32_t parentNode,
                                                    PortPath at) {
    auto dev = std::make_shared<DevState>();
    if (spec.id.empty()) spec.id = "drive" + std::to_string(nextDriveId++);
    // Two present drives under one id could not be told apart in traces.
    if (PresentDrive(spec.id)) {
        const std::string base = spec.id;
        // With "stick" present the next one becomes "stick~2", then "stick~3". Retired drives do
        // not count, so a pulled drive can return under its own id.
        for (int n = 2; PresentDrive(spec.id); ++n) spec.id = base + "~" + std::to_string(n);
    }
    if (spec.driverKey.empty()) spec.driverKey = UsbKey();
    dev->port = std::move(at);
    dev->node =
        NewNode(parentNode, spec.driverKeyMissing ? std::nullopt
                                                  : std::optional<std::u16string>(spec.driverKey));
    // With an interface level the disks hang one node deeper. That node has no driver key, which
    // is how Retire recognises it.
    const uint32_t diskParent = spec.interfaceLevel ? NewNode(dev->node, std::nullopt) : dev->node;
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
    // The block's configuration also becomes the unit at its address, replacing a unit the spec
    // had there. Snapshot reads flashUnit from this entry, and Capture removes it again.
    if (dev->blockAddress) c.extraUnits[*dev->blockAddress] = c.config;
    dev->spec = std::move(spec);
    const std::string& id = dev->spec.id;
    // A known id keeps its place in the order, and the map entry then passes to the new device.
    // Snapshot relies on each id in driveOrder having an entry in `drives`.
    if (!drives.count(id)) driveOrder.push_back(id);
    drives[id] = dev;
    return dev;
}

std::shared_ptr<HubState> SimLine::Model::AddHub(HubSpec spec, uint32_t parentNode, PortPath at) {
    auto hub = std::make_shared<HubState>();
    const uint32_t seq = ++hubSeq;
    if (spec.name.empty())
        spec.name = u"USB#VID_" + Num(spec.vendorId, 4, true) + u"&PID_" +
                    Num(spec.productId, 4, true) + u"#6&" + Num(0x2a3b00 + seq, 6, true) + u"&0&" +
                    Num(at.empty() ? 0 : at.back(), 1) + u"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    if (spec.driverKey.empty()) spec.driverKey = UsbKey();
    hub->at = at;
    hub->node = NewNode(parentNode, spec.driverKey);
    // Every port exists from the start, including those without a spec, so FindPort can return an
    // empty one for Plug to fill.
    hub->ports.resize(spec.portCount);
    for (PortSpec& p : spec.ports) {
        // Port numbers start at 1. A spec numbered outside 1 to portCount is dropped with whatever
        // it holds.
        if (p.number < 1 || p.number > spec.portCount) continue;
        PortState& ps = hub->ports[p.number - 1];
        ps.queryFails = p.queryFails;
        PortPath child = at;
        // A port's path is its hub's path plus its number: port 2 of a hub at {1, 3} is {1, 3, 2}.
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

void SimLine::Model::AddController(HostControllerSpec spec) {
    auto hc = std::make_shared<HcState>();
    // The controller's position counted from 1. It opens the path of everything below, and
    // FindPort and RouteOf use it to index `controllers`, so entries must not be removed or
    // reordered.
    const uint32_t k = uint32_t(controllers.size()) + 1;
    if (spec.devicePath.empty())
        spec.devicePath = u"\\\\?\\pci#ven_8086&dev_a36d&subsys_00000000&rev_10#3&11583659&0&a" +
                          Num(k, 1) + u"#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
    if (spec.driverKey.empty()) spec.driverKey = UsbKey();
    hc->node =
        NewNode(pciNode, spec.driverKeyMissing ? std::nullopt
                                               : std::optional<std::u16string>(spec.driverKey));
    HubSpec root = std::move(spec.rootHub);
    if (root.name.empty())
        root.name = u"USB#ROOT_HUB30#4&1b2d3c&" + Num(k - 1, 1) +
                    u"&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    // AddHub extends the path it is given, so it needs {k} here. Clearing the root's own path has
    // to wait until the children have theirs.
    hc->root = AddHub(std::move(root), hc->node, PortPath{k});
    hc->root->at.clear();
    // Ports of the root hub were built with paths {k, port}; that is the path form.
    spec.rootHub = HubSpec{};
    hc->spec = std::move(spec);
    controllers.push_back(std::move(hc));
}

// ----- Tearing down ----------------------------------------------------------------------

void SimLine::Model::Retire(DevState& dev) {
    // Only the nodes and the prepared state go. The spec, disks, port and counters stay readable,
    // which FindVanished, Snapshot and CommandCount depend on.
    dev.present = false;
    dev.prepared.reset();
    for (auto& disk : dev.disks) {
        for (auto& v : disk->volumes) nodes.erase(v->node);
        nodes.erase(disk->node);
    }
    // The optional level between device and disks has no driver key.
    for (auto it = nodes.begin(); it != nodes.end();) {
        // The disk nodes were erased above, so a keyless child of this device is its interface
        // node. Without an interface level nothing matches.
        if (it->second.parent == dev.node && !it->second.driverKey)
            it = nodes.erase(it);
        else
            ++it;
    }
    nodes.erase(dev.node);
}

// Takes the whole subtree out of service, so drives behind nested hubs become absent too. The
// ports keep their pointers; the caller resets the port that held this hub.
void SimLine::Model::Retire(HubState& hub) {
    hub.present = false;
    for (PortState& p : hub.ports) {
        if (p.dev) Retire(*p.dev);
        if (p.hub) Retire(*p.hub);
    }
    nodes.erase(hub.node);
}

// AddDevice emptied the disk and volume lists of the stored specs, so they are refilled here from
// the live objects. Works on a retired drive as well.
DeviceSpec SimLine::Model::Capture(const DevState& dev) const {
    DeviceSpec spec = dev.spec;
    for (const auto& disk : dev.disks) {
        DiskSpec d = disk->spec;
        for (const auto& v : disk->volumes) d.volumes.push_back(v->spec);
        spec.disks.push_back(std::move(d));
    }
    ControllerSpec& c = spec.controller;
    // A replugged drive gets a new device object with its own command counter, so a kept setting
    // would make it vanish again at the same count.
    c.vanishBeforeCommand.reset();
    if (dev.blockAddress) {
        // Taken from where the block is now, not from the placement in the original spec: address
        // 0 gives OnlyAtZero, address 5 gives AtPage with blockPage 5.
        c.placement = *dev.blockAddress == 0 ? BlockPlacement::OnlyAtZero : BlockPlacement::AtPage;
        c.blockPage = *dev.blockAddress;
        // AddDevice puts this entry back from the configuration, so it must not pass for a
        // separately specified unit.
        c.extraUnits.erase(*dev.blockAddress);
    } else {
        c.placement = BlockPlacement::Nowhere;
    }
    return spec;
}

HubSpec SimLine::Model::Capture(const HubState& hub) const {
    HubSpec spec = hub.spec;
    for (size_t i = 0; i < hub.ports.size(); ++i) {
        const PortState& p = hub.ports[i];
        // An empty port with no query failure needs no entry, because portCount in the spec makes
        // AddHub create it again.
        if (!p.dev && !p.hub && !p.queryFails) continue;
        PortSpec& ps = spec.ports.emplace_back();
        ps.number = uint32_t(i + 1);
        ps.queryFails = p.queryFails;
        if (p.dev) ps.content = Capture(*p.dev);
        if (p.hub) ps.content = Capture(*p.hub);
    }
    return spec;
}

// ----- Lookups ---------------------------------------------------------------------------

PortState* SimLine::Model::FindPort(const PortPath& at, std::shared_ptr<HubState>* holder) {
    // The shortest path is a controller and a port of its root hub. For {1, 3, 2}, port 3 of
    // controller 1's root must hold a hub, and port 2 of that hub is returned.
    if (at.size() < 2 || at[0] < 1 || at[0] > controllers.size()) return nullptr;
    std::shared_ptr<HubState> hub = controllers[at[0] - 1]->root;
    for (size_t i = 1; i < at.size(); ++i) {
        if (at[i] < 1 || at[i] > hub->ports.size()) return nullptr;
        PortState& p = hub->ports[at[i] - 1];
        if (i + 1 == at.size()) {
            // Set only on success. Plug needs the hub's node as the parent of the new one.
            if (holder) *holder = hub;
            return &p;
        }
        if (!p.hub) return nullptr;
        hub = p.hub;
    }
    return nullptr;
}

std::shared_ptr<DevState> SimLine::Model::PresentDrive(std::string_view id) {
    auto it = drives.find(std::string(id));
    // The map keeps retired drives, so finding the id is not enough.
    if (it == drives.end() || !it->second->present) return nullptr;
    return it->second;
}

// Walks the tree instead of reading `drives`, so only devices still attached to a port are listed.
std::vector<std::shared_ptr<DevState>> SimLine::Model::Devices() {
    std::vector<std::shared_ptr<DevState>> out;
    for (auto& hc : controllers)
        ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
            for (PortState& p : hub->ports)
                if (p.dev) out.push_back(p.dev);
        });
    return out;
}

std::vector<std::shared_ptr<DiskState>> SimLine::Model::Disks() {
    // System disks come first, then the disks of attached drives. This order is also the index
    // order of the disk interface list.
    std::vector<std::shared_ptr<DiskState>> out = systemDisks;
    for (auto& dev : Devices())
        for (auto& d : dev->disks) out.push_back(d);
    return out;
}

// ----- Construction, plugging and notifications -------------------------------------------

SimLine::SimLine() : SimLine(LineSpec{}) {}

SimLine::SimLine(const LineSpec& spec) : TheModel(std::make_unique<Model>()) {
    Model& m = *TheModel;
    const uint32_t root = m.NewNode(0, std::nullopt);  // the device tree's root
    m.pciNode = m.NewNode(root, std::nullopt);         // PCI bus: no driver key
    m.sataNode = m.NewNode(m.pciNode, u"{4d36e96a-e325-11ce-bfc1-08002be10318}\\0000");
    m.line = spec;
    // Controllers and system disks live on as objects, so the stored copy serves only for the
    // remaining settings, such as the detail calls that are to fail.
    m.line.controllers.clear();
    m.line.systemDisks.clear();
    m.defaultLatency = spec.latency;
    // The PCI and SATA nodes must exist by now, because AddController and AddDisk hang their nodes
    // under them.
    for (const HostControllerSpec& hc : spec.controllers) m.AddController(hc);
    for (const DiskSpec& d : spec.systemDisks)
        m.systemDisks.push_back(m.AddDisk(d, m.sataNode, {}));
}

SimLine::~SimLine() = default;

// The listener is copied under the lock and called after its release, so it may call back into
// SimLine. A listener being replaced by another thread can therefore still receive an event
// already under way.
void SimLine::Broadcast(uint32_t event) {
    Listener listener;
    {
        std::lock_guard lock(Mutex);
        listener = TheListener;
    }
    if (listener) listener(event);
}

void SimLine::SetDeviceChangeListener(Listener listener) {
    std::lock_guard lock(Mutex);
    TheListener = std::move(listener);
}

void SimLine::RaiseDeviceEvent(uint32_t event) {
    Broadcast(event);
}

bool SimLine::Plug(const PortPath& at, DeviceSpec device) {
    {
        std::lock_guard lock(Mutex);
        std::shared_ptr<HubState> holder;
        PortState* port = TheModel->FindPort(at, &holder);
        if (!port || port->dev || port->hub) return false;
        // A named drive that is already present is refused here; AddDevice alone would accept it
        // under a changed id.
        if (!device.id.empty() && TheModel->PresentDrive(device.id)) return false;
        port->dev = TheModel->AddDevice(std::move(device), holder->node, at);
    }
    Broadcast(kDbtDeviceArrival);
    return true;
}

// One arrival event covers the hub and everything on it. Drives inside whose ids are already
// present are renamed by AddDevice, not refused as in the other overload.
bool SimLine::Plug(const PortPath& at, HubSpec hub) {
    {
        std::lock_guard lock(Mutex);
        std::shared_ptr<HubState> holder;
        PortState* port = TheModel->FindPort(at, &holder);
        if (!port || port->dev || port->hub) return false;
        port->hub = TheModel->AddHub(std::move(hub), holder->node, at);
    }
    Broadcast(kDbtDeviceArrival);
    return true;
}

std::optional<std::variant<DeviceSpec, HubSpec>> SimLine::Unplug(const PortPath& at) {
    std::optional<std::variant<DeviceSpec, HubSpec>> out;
    {
        std::lock_guard lock(Mutex);
        PortState* port = TheModel->FindPort(at);
        if (!port) return std::nullopt;
        if (port->dev) {
            // Whatever was plugged in is returned as a spec in its present state, ready for Plug.
            // A hub brings its whole subtree, and one removal event covers it all.
            out = TheModel->Capture(*port->dev);
            TheModel->Retire(*port->dev);
            port->dev.reset();
        } else if (port->hub) {
            out = TheModel->Capture(*port->hub);
            TheModel->Retire(*port->hub);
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
        std::lock_guard lock(Mutex);
        auto dev = TheModel->PresentDrive(driveId);
        if (!dev) return std::nullopt;
        PortState* port = TheModel->FindPort(dev->port);
        // Compares the object itself, so a different device at that port is left alone.
        if (!port || port->dev != dev) return std::nullopt;
        out = TheModel->Capture(*dev);
        TheModel->Retire(*dev);
        port->dev.reset();
    }
    Broadcast(kDbtDeviceRemoveComplete);
    return out;
}

std::optional<PortPath> SimLine::FindDrive(std::string_view driveId) const {
    std::lock_guard lock(Mutex);
    auto dev = TheModel->PresentDrive(driveId);
    if (!dev) return std::nullopt;
    return dev->port;
}

std::optional<SimLine::Vanished> SimLine::FindVanished(std::string_view driveId) const {
    std::lock_guard lock(Mutex);
    auto it = TheModel->drives.find(std::string(driveId));
    // Unplugging also makes a drive absent, but only VanishesNow sets `vanished`, so a drive
    // pulled by hand is not reported. Once the id is plugged in again, the new device replaces
    // this entry and the result is empty.
    if (it == TheModel->drives.end() || it->second->present || !it->second->vanished)
        return std::nullopt;
    return Vanished{TheModel->Capture(*it->second), it->second->port};
}

}  // namespace kova::sim
