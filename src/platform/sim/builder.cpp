// Fluent construction of a LineSpec for tests, and ready-made devices.
#include <stdexcept>

#include "platform/sim/sim_line.h"

namespace kova::sim {

std::string ToString(const PortPath& path) {
    std::string s;
    for (size_t i = 0; i < path.size(); ++i) {
        if (i) s += '-';
        s += std::to_string(path[i]);
    }
    return s;
}

HubSpec HostControllerSpec::MakeRootHub() {
    HubSpec hub;
    hub.deviceDesc = u"USB Root Hub (USB 3.0)";
    return hub;
}

namespace {

// The hub that holds the last port of `at`, creating nothing. Null when a step of the
// path names no controller or no hub.
HubSpec* HubOf(LineSpec& spec, const PortPath& at) {
    if (at.size() < 2 || at[0] < 1 || at[0] > spec.controllers.size()) return nullptr;
    HubSpec* hub = &spec.controllers[at[0] - 1].rootHub;
    for (size_t i = 1; i + 1 < at.size(); ++i) {
        HubSpec* next = nullptr;
        for (PortSpec& p : hub->ports)
            if (p.number == at[i]) next = std::get_if<HubSpec>(&p.content);
        if (!next) return nullptr;
        hub = next;
    }
    return hub;
}

PortSpec& PortAt(LineSpec& spec, const PortPath& at) {
    HubSpec* hub = HubOf(spec, at);
    if (!hub) throw std::invalid_argument("no hub above port " + ToString(at));
    const uint32_t number = at.back();
    if (number < 1 || number > hub->portCount)
        throw std::invalid_argument("no port " + ToString(at));
    for (PortSpec& p : hub->ports)
        if (p.number == number) return p;
    PortSpec& p = hub->ports.emplace_back();
    p.number = number;
    return p;
}

}  // namespace

LineBuilder& LineBuilder::HostController(HostControllerSpec hc) {
    TheSpec.controllers.push_back(std::move(hc));
    return *this;
}

LineBuilder& LineBuilder::RootPorts(uint8_t count) {
    if (TheSpec.controllers.empty()) throw std::invalid_argument("no host controller yet");
    TheSpec.controllers.back().rootHub.portCount = count;
    return *this;
}

LineBuilder& LineBuilder::Hub(const PortPath& at, uint8_t portCount) {
    HubSpec hub;
    hub.portCount = portCount;
    return Hub(at, std::move(hub));
}

LineBuilder& LineBuilder::Hub(const PortPath& at, HubSpec hub) {
    PortAt(TheSpec, at).content = std::move(hub);
    return *this;
}

LineBuilder& LineBuilder::Device(const PortPath& at, DeviceSpec device) {
    PortAt(TheSpec, at).content = std::move(device);
    return *this;
}

LineBuilder& LineBuilder::EmptyPort(const PortPath& at, bool queryFails) {
    PortSpec& p = PortAt(TheSpec, at);
    p.content = std::monostate{};
    p.queryFails = queryFails;
    return *this;
}

LineBuilder& LineBuilder::SystemDisk(DiskSpec disk) {
    TheSpec.systemDisks.push_back(std::move(disk));
    return *this;
}

LineBuilder& LineBuilder::Latency(std::chrono::nanoseconds perCommand) {
    TheSpec.latency = perCommand;
    return *this;
}

LineBuilder& LineBuilder::BusBytesPerSecond(uint64_t rate) {
    if (TheSpec.controllers.empty()) throw std::invalid_argument("no host controller yet");
    TheSpec.controllers.back().busBytesPerSecond = rate;
    return *this;
}

LineSpec LineBuilder::Build() const {
    return TheSpec;
}

DeviceSpec MakeDrive(std::string id, uint32_t driveNumber, std::u16string_view letters,
                     const ConfigFields& fields) {
    DeviceSpec d;
    d.id = std::move(id);
    d.vendorId = fields.vid;
    d.productId = fields.pid;
    DiskSpec& disk = d.disks.emplace_back();
    disk.number = driveNumber;
    if (letters.empty()) {
        disk.volumes.emplace_back();
    } else {
        for (char16_t letter : letters) disk.volumes.emplace_back().letters = letter;
    }
    d.controller.config = MakeConfigBlock(fields);
    return d;
}

DeviceSpec MakeKeyboard() {
    DeviceSpec d;
    d.vendorId = 0x046D;
    d.productId = 0xC31C;
    d.driverDesc = u"USB Input Device";
    return d;
}

}  // namespace kova::sim
