// Device installation and configuration manager calls: interface lists of host
// controllers, disks and volumes, and the devnode tree with its driver keys.
#include <algorithm>

#include "platform/sim/sim_model.h"

namespace kova::sim {

// Interface lists are snapshots: the first call copies device paths and node numbers out of the
// model into a set and stores it under a fresh handle. Enumeration and detail calls then read that
// set by index, so plugging or pulling a drive in between does not change a list already handed
// out. A set lives until the destroy call erases it. The two devnode calls read the live node
// table instead, so a node number taken from an older set may no longer be found there.
DevInfoSet SimLine::SetupDiGetClassDevsW(const Guid& guid) {
    std::lock_guard lock(Mutex);
    Model& m = *TheModel;
    InterfaceSet set;
    set.guid = guid;
    if (guid == kGuidUsbHostController) {
        // ArrivalPassEnded compares this number with each drive's lastWalk, so only listing the
        // host controllers starts a new walk.
        ++m.walkSeq;
        for (auto& hc : m.controllers) set.items.emplace_back(hc->spec.devicePath, hc->node);
    } else if (guid == kGuidDisk) {
        for (auto& d : m.Disks()) set.items.emplace_back(d->spec.interfacePath, d->node);
    } else if (guid == kGuidVolume) {
        for (auto& v : m.Volumes()) set.items.emplace_back(v.vol->spec.interfacePath, v.vol->node);
    }
    // A guid of none of the three classes still gets a handle, to an empty set that has to be
    // destroyed like the others.
    const DevInfoSet id = m.nextSet++;
    m.sets[id] = std::move(set);
    return id;
}

int SimLine::SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid& guid, uint32_t index) {
    std::lock_guard lock(Mutex);
    auto it = TheModel->sets.find(set);
    return it != TheModel->sets.end() && it->second.guid == guid && index < it->second.items.size()
               ? 1
               : 0;
}

int SimLine::SetupDiGetDeviceInterfaceDetailW(DevInfoSet set, const Guid& guid, uint32_t index,
                                              char16_t* pathBuffer, uint32_t pathBufferChars,
                                              uint32_t* requiredChars, uint32_t* devInst) {
    std::lock_guard lock(Mutex);
    Model& m = *TheModel;
    if (requiredChars) *requiredChars = 0;
    auto it = m.sets.find(set);
    if (it == m.sets.end() || !(it->second.guid == guid) || index >= it->second.items.size())
        return 0;
    const auto& [path, node] = it->second.items[index];
    // The count includes the closing zero, so a path of 10 characters needs 11. It is reported
    // before the buffer is looked at, which lets a first call with a null buffer learn the size.
    const uint32_t need = uint32_t(path.size() + 1);
    if (requiredChars) *requiredChars = need;
    if (!pathBuffer || pathBufferChars < need) return 0;
    const std::optional<uint32_t>& failsAt = guid == kGuidUsbHostController
                                                 ? m.line.hostDetailFailsAt
                                             : guid == kGuidDisk ? m.line.diskDetailFailsAt
                                                                 : m.line.volumeDetailFailsAt;
    // Checked after the size is reported, so the sizing call succeeds as usual and only the fetch
    // fails. An unset failsAt equals no index.
    if (failsAt == index) return 0;
    std::copy(path.begin(), path.end(), pathBuffer);
    pathBuffer[path.size()] = 0;
    if (devInst) *devInst = node;
    return 1;
}

int SimLine::SetupDiDestroyDeviceInfoList(DevInfoSet set) {
    std::lock_guard lock(Mutex);
    return TheModel->sets.erase(set) ? 1 : 0;
}

size_t SimLine::OpenDevInfoSetCount() const {
    std::lock_guard lock(Mutex);
    return TheModel->sets.size();
}

int SimLine::CM_Get_Parent(uint32_t* parent, uint32_t devInst) {
    std::lock_guard lock(Mutex);
    auto it = TheModel->nodes.find(devInst);
    // Parent 0 belongs to the root made in the SimLine constructor, so a walk up the tree ends
    // here.
    if (!parent || it == TheModel->nodes.end() || it->second.parent == 0) return 0;
    *parent = it->second.parent;
    return 1;
}

int SimLine::CM_Get_DevNode_Registry_Property_Driver(uint32_t devInst, char16_t* buffer,
                                                     uint32_t* bufferBytes) {
    std::lock_guard lock(Mutex);
    auto it = TheModel->nodes.find(devInst);
    if (!bufferBytes || it == TheModel->nodes.end() || !it->second.driverKey) return 0;
    const std::u16string& key = *it->second.driverKey;
    // Counted in bytes, closing zero included: a key of 4 characters needs 10.
    const uint32_t need = uint32_t(key.size() + 1) * 2;
    // Read before the next line overwrites it with the needed size.
    const uint32_t offered = *bufferBytes;
    *bufferBytes = need;
    if (!buffer || offered < need) return 0;
    std::copy(key.begin(), key.end(), buffer);
    buffer[key.size()] = 0;
    return 1;
}

}  // namespace kova::sim
