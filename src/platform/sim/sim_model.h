// The simulated line's internal model, shared by the files that answer the platform calls.
//
// The model is a tree of live objects (controllers, hubs, devices, disks, volumes) built
// from a LineSpec and changed by Plug/Unplug. Handles, registry keys and device
// information sets are small records pointing into that tree; an object that has been
// unplugged is marked absent, so every call on a handle opened on it fails, as with a
// pulled drive. Everything here is guarded by SimLine::Mutex: no function in this header
// locks anything itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pass_through_layout.h"
#include "platform/sim/sim_line.h"

namespace kova::sim {

// ----- Text helpers ----------------------------------------------------------------------

inline char16_t FoldAscii(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - 0x20) : c;
}

inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

inline bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// `v` in decimal (or lower-case hex), zero-padded to `width` digits, as UTF-16.
std::u16string Num(uint32_t v, int width, bool hex = false);

// A REG_SZ value: the text as UTF-16LE bytes with its terminator.
std::vector<uint8_t> SzBytes(std::u16string_view text);

inline constexpr char16_t kUsbClass[] = u"{36fc9e60-c465-11cf-8056-444553540000}\\";
inline constexpr char16_t kDiskClass[] = u"{4d36e967-e325-11ce-bfc1-08002be10318}\\";
inline constexpr char16_t kVolumeClass[] = u"{71a27cdd-812a-11d0-bec7-08002be2092f}\\";

// ----- Time ------------------------------------------------------------------------------

using TimePoint = std::chrono::steady_clock::time_point;

// A host controller's bus: the transfers booked on it as disjoint [begin, end) stretches,
// each at the earliest free stretch from the moment it is ready. Bookings are made when a
// command arrives, for its whole run, so a bus knows its near future and nothing else.
struct Bus {
    std::map<TimePoint, TimePoint> booked;  // begin -> end
    BusUse use;

    // Books `bytes` from `ready` on; returns when the transfer ends and adds its time to
    // `own`.
    TimePoint Transfer(TimePoint ready, uint64_t bytes, uint64_t bytesPerSecond,
                       std::chrono::nanoseconds* own);
    void Forget(TimePoint before);  // drops bookings that end by then
};

// ceil(bytes / 512) packets at `bytesPerSecond`, rounded up to whole nanoseconds.
std::chrono::nanoseconds TransferTime(uint64_t bytes, uint64_t bytesPerSecond);

// What a command puts on its bus, in order: the command wrapper, `dataOut`, the drive's
// work, `dataIn`, the status wrapper, then REQUEST SENSE when it ended with CHECK
// CONDITION. A failed call ends after the drive's work; an abandoned one at its time-out.
struct CommandShape {
    uint64_t dataOut = 0;
    uint64_t dataIn = 0;
    bool status = true;
    bool requestSense = false;
    std::optional<std::chrono::nanoseconds> abandonAfter;
};

struct BusRoute {
    Bus* bus = nullptr;  // null: the command's transfers cost nothing
    uint64_t bytesPerSecond = 0;
};

// The command's own time: its latency and, on a bus, its transfers. Books nothing.
std::chrono::nanoseconds OwnTime(const BusRoute& route, std::chrono::nanoseconds latency,
                                 const CommandShape& shape);

// ----- Live objects ----------------------------------------------------------------------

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
    uint64_t lastWalk = 0;    // the last USB walk that found it at its port (0: none)
    uint32_t passedOver = 0;  // arrival passes that found it and sent it nothing
    TimePoint busyUntil{};    // the controller works on one command at a time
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
    Bus bus;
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

using RegValues = std::map<std::u16string, std::vector<uint8_t>>;

// One DeviceIoControl: when it was made, and what is left to do once the lock is released.
struct IoctlCall {
    TimePoint start;
    std::optional<TimePoint> waitUntil;  // the command's simulated end
    bool vanished = false;               // the drive was pulled out: broadcast the removal
};

// ----- The model -------------------------------------------------------------------------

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
    std::map<RegKey, RegValues> regKeys;
    RegKey nextRegKey = 0x1000;
    std::map<DevInfoSet, InterfaceSet> sets;
    DevInfoSet nextSet = 0x2000;

    std::map<std::string, std::shared_ptr<DevState>> drives;  // latest state per id
    std::vector<std::string> driveOrder;
    uint32_t nextDriveId = 1;
    uint64_t walkSeq = 0;  // USB walks begun (each lists the host controllers first)
    uint32_t usbKeySeq = 0, diskKeySeq = 0, volKeySeq = 0, hubSeq = 0, pathSeq = 0;

    std::vector<CommandRecord> trace;
    std::chrono::nanoseconds simulated{0};
    std::map<std::string, std::chrono::nanoseconds, std::less<>> simulatedByDrive;
    std::shared_ptr<LineClock> clock;  // null: the steady clock
    TimePoint lastArrival{};           // commands are booked in order of arrival

    // --- time (sim_timing.cpp)
    // Adds a command's own time to `simulated` and to its drive's share.
    void AddSimulated(const DevState& dev, std::chrono::nanoseconds own) {
        simulated += own;
        simulatedByDrive[dev.spec.id] += own;
    }
    // The bus a command of `dev` travels on; none when neither its controller's bus rate
    // nor the drive's latency (`configured`, before delays) is set.
    BusRoute RouteOf(const DevState& dev, std::chrono::nanoseconds configured);
    // Books a command of `dev` made at `start` and returns when it ends; adds its own time
    // to `simulated`.
    TimePoint Schedule(DevState& dev, const BusRoute& route, TimePoint start,
                       std::chrono::nanoseconds latency, const CommandShape& shape);

    // --- the tree (sim_tree.cpp)
    uint32_t NewNode(uint32_t parent, std::optional<std::u16string> driverKey);
    std::u16string UsbKey();
    std::shared_ptr<DiskState> AddDisk(DiskSpec spec, uint32_t parentNode,
                                       const std::shared_ptr<DevState>& owner);
    std::shared_ptr<DevState> AddDevice(DeviceSpec spec, uint32_t parentNode, PortPath at);
    std::shared_ptr<HubState> AddHub(HubSpec spec, uint32_t parentNode, PortPath at);
    void AddController(HostControllerSpec spec);
    void Retire(DevState& dev);                     // marks it absent and drops its devnodes
    void Retire(HubState& hub);                     // the same for the hub and everything below it
    DeviceSpec Capture(const DevState& dev) const;  // as it is now, for plugging in again
    HubSpec Capture(const HubState& hub) const;
    PortState* FindPort(const PortPath& at, std::shared_ptr<HubState>* holder = nullptr);
    std::shared_ptr<DevState> PresentDrive(std::string_view id);
    std::vector<std::shared_ptr<DevState>> Devices();  // present USB devices, walk order
    std::vector<std::shared_ptr<DiskState>> Disks();   // system disks, then USB disks

    template <class F>
    void ForEachHub(const std::shared_ptr<HubState>& hub, F&& f) {
        f(hub);
        for (PortState& p : hub->ports)
            if (p.hub) ForEachHub(p.hub, f);
    }

    // --- volumes and letters (sim_volumes.cpp)
    struct VolRef {
        std::shared_ptr<DiskState> disk;
        std::shared_ptr<VolState> vol;
        uint32_t partition;
    };
    std::vector<VolRef> Volumes();
    std::u16string Roots();     // drive letters in GetLogicalDriveStringsW order
    RegValues MountedValues();  // the SYSTEM\MountedDevices values

    // --- device I/O control (sim_handles.cpp, sim_scsi.cpp)
    int HostControllerIoctl(const HandleInfo& h, uint32_t code, uint8_t* out, uint32_t outSize,
                            uint32_t* written);
    int HubIoctl(const HandleInfo& h, uint32_t code, const uint8_t* in, uint32_t inSize,
                 uint8_t* out, uint32_t outSize, uint32_t* written);
    int DiskIoctl(const HandleInfo& h, uint32_t code, const uint8_t* in, uint32_t inSize,
                  uint8_t* out, uint32_t outSize, uint32_t* written, IoctlCall* call);
    int PassThrough(const HandleInfo& h, const uint8_t* in, uint32_t inSize, uint8_t* out,
                    uint32_t outSize, uint32_t* written, IoctlCall* call);
    // The drive's part of a pass-through command: faults, the controller's answer and the
    // command's time. An outcome when the command ends without an answer (the drive
    // vanished, the call failed); otherwise `sense` and `data` hold the answer.
    std::optional<Outcome> CommandOnDrive(DevState& dev, const CommandRecord& rec,
                                          const PassThroughHeader& request,
                                          const std::vector<uint8_t>& req, IoctlCall* call,
                                          uint32_t& sense, std::vector<uint8_t>& data);
    // The drive set to vanish before this command goes: it does, and the call costs its
    // latency.
    bool VanishesNow(DevState& dev, std::chrono::nanoseconds latency, IoctlCall* call);
};

// ----- The KX7705 (kx7705_model.cpp) -----------------------------------------------------

struct Reply {
    uint32_t sense = 0;
    std::vector<uint8_t> data;  // data-in bytes
};

// Runs one CDB on a drive's controller. `data` holds the data-out bytes.
Reply Execute(DevState& dev, const uint8_t* cdb, bool dataIn, uint32_t length, const uint8_t* data);

// Waits on the steady clock until `deadline` (sim_timing.cpp).
void WaitUntil(TimePoint deadline);

}  // namespace kova::sim
