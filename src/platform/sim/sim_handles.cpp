// Handles: CreateFileW on the line's paths and the device I/O control requests of host
// controllers, hubs and disks (the SCSI pass-through itself is in sim_scsi.cpp).
#include <cstring>

#include "platform/sim/sim_model.h"
#include "platform/usb_layout.h"

namespace kova::sim {

using usb_layout::Load32;
using usb_layout::Store16;
using usb_layout::Store32;

namespace {

// What a device name after `\\.\` is when it names a physical drive.
enum class PhysicalName { Other, Number, BadNumber };

// "PHYSICALDRIVE<n>": Number with `number` set when its digits are a disk number.
PhysicalName ReadPhysicalDrive(std::u16string_view rest, uint32_t& number) {
    constexpr std::u16string_view kPhysical = u"PHYSICALDRIVE";
    if (!StartsWithNoCase(rest, kPhysical) || rest.size() <= kPhysical.size() ||
        rest.size() > kPhysical.size() + 10) {
        return PhysicalName::Other;
    }
    uint64_t n = 0;
    for (char16_t c : rest.substr(kPhysical.size())) {
        if (c < u'0' || c > u'9') return PhysicalName::BadNumber;
        n = n * 10 + uint64_t(c - u'0');
    }
    if (n > 0xFFFFFFFFu) return PhysicalName::BadNumber;
    number = uint32_t(n);
    return PhysicalName::Number;
}

}  // namespace

Handle SimLine::CreateFileW(std::u16string_view path, uint32_t, uint32_t, uint32_t, uint32_t) {
    std::lock_guard lock(Mutex);
    Model& m = *TheModel;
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
        uint32_t number = 0;
        const PhysicalName physical = ReadPhysicalDrive(rest, number);
        if (physical != PhysicalName::Other) {
            if (physical == PhysicalName::Number)
                for (auto& disk : m.Disks())
                    if (disk->spec.number == number) {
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
    std::lock_guard lock(Mutex);
    return TheModel->handles.erase(handle) ? 1 : 0;
}

size_t SimLine::OpenHandleCount() const {
    std::lock_guard lock(Mutex);
    return TheModel->handles.size();
}

// ----- Device I/O control ----------------------------------------------------------------

int SimLine::DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize,
                             void* out, uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    IoctlCall call;
    call.start = std::chrono::steady_clock::now();  // the line's own work counts too
    std::shared_ptr<LineClock> clock;
    int result = 0;
    {
        std::lock_guard lock(Mutex);
        Model& m = *TheModel;
        clock = m.clock;
        if (clock) call.start = clock->Now();
        auto it = m.handles.find(handle);
        if (it == m.handles.end()) return 0;
        const HandleInfo& h = it->second;
        auto* o = static_cast<uint8_t*>(out);
        const auto* i = static_cast<const uint8_t*>(in);
        uint32_t written = 0;
        switch (h.kind) {
            case HandleKind::HostController:
                result = m.HostControllerIoctl(h, code, o, outSize, &written);
                break;
            case HandleKind::Hub:
                result = m.HubIoctl(h, code, i, inSize, o, outSize, &written);
                break;
            case HandleKind::Disk:
                result = m.DiskIoctl(h, code, i, inSize, o, outSize, &written, &call);
                break;
        }
        if (returned) *returned = written;
    }
    if (call.vanished) Broadcast(kDbtDeviceRemoveComplete);
    if (call.waitUntil) {
        if (clock)
            clock->WaitUntil(*call.waitUntil);
        else
            WaitUntil(*call.waitUntil);
    }
    return result;
}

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

int SimLine::Model::HostControllerIoctl(const HandleInfo& h, uint32_t code, uint8_t* o,
                                        uint32_t outSize, uint32_t* written) {
    const HostControllerSpec& s = h.hc->spec;
    if (!o || outSize < usb_layout::kHcdNameFixedSize) return 0;
    if (code == kIoctlGetHcdDriverkeyName) {
        if (s.driverKeyMissing) return 0;
        *written = PutName(o, outSize, usb_layout::kHcdNameActualLength, usb_layout::kHcdNameText,
                           s.driverKey);
        return 1;
    }
    if (code == kIoctlUsbGetRootHubName) {
        if (s.rootHubNameMissing) return 0;
        *written = PutName(o, outSize, usb_layout::kHcdNameActualLength, usb_layout::kHcdNameText,
                           h.hc->root->spec.name);
        return 1;
    }
    return 0;
}

int SimLine::Model::HubIoctl(const HandleInfo& h, uint32_t code, const uint8_t* i, uint32_t inSize,
                             uint8_t* o, uint32_t outSize, uint32_t* written) {
    const HubState& hub = *h.hub;
    if (!hub.present || !o) return 0;
    if (code == kIoctlUsbGetNodeInformation) {
        if (hub.spec.nodeInfoFails || outSize < usb_layout::kNodeInfoSize) return 0;
        std::memset(o, 0, usb_layout::kNodeInfoSize);
        o[4] = 9;     // bDescriptorLength
        o[5] = 0x29;  // hub descriptor
        o[usb_layout::kNodeInfoNumberOfPorts] = hub.spec.portCount;
        *written = usb_layout::kNodeInfoSize;
        return 1;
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
        if (port.dev && port.dev->present) port.dev->lastWalk = walkSeq;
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
            Store32(o + usb_layout::kConnInfoConnectionStatus, usb_layout::kDeviceConnected);
        }
        *written = kFixed;
        return 1;
    }
    if (code == kIoctlUsbGetNodeConnectionName || code == kIoctlUsbGetNodeConnectionDriverkeyName) {
        if (outSize < usb_layout::kConnNameFixedSize) return 0;
        std::u16string name;
        if (code == kIoctlUsbGetNodeConnectionName) {
            if (port.hub && !port.hub->spec.nodeNameMissing) name = port.hub->spec.name;
        } else {
            if (!port.dev && !port.hub) return 0;
            if (port.hub) name = port.hub->spec.driverKey;
            if (port.dev && !port.dev->spec.driverKeyMissing) name = port.dev->spec.driverKey;
        }
        Store32(o + usb_layout::kConnNameConnectionIndex, index);
        *written =
            PutName(o, outSize, usb_layout::kConnNameActualLength, usb_layout::kConnNameText, name);
        return 1;
    }
    return 0;
}

int SimLine::Model::DiskIoctl(const HandleInfo& h, uint32_t code, const uint8_t* i, uint32_t inSize,
                              uint8_t* o, uint32_t outSize, uint32_t* written, IoctlCall* call) {
    if (code == kIoctlScsiPassThrough) return PassThrough(h, i, inSize, o, outSize, written, call);
    if (h.dev && !h.dev->present) return 0;
    if (code != kIoctlStorageGetDeviceNumber || !o ||
        outSize < usb_layout::kStorageDeviceNumberSize || h.disk->spec.numberFails)
        return 0;
    Store32(o, 7);  // FILE_DEVICE_DISK
    Store32(o + usb_layout::kStorageDeviceNumberNumber, h.disk->spec.number);
    Store32(o + 8, h.partition);
    *written = usb_layout::kStorageDeviceNumberSize;
    return 1;
}

}  // namespace kova::sim
