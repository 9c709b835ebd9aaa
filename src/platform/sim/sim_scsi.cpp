// The SCSI target of a drive: the pass-through request parsed and checked, faults and
// vanishing drives, the command's simulated time, and the answer written back.
#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/pass_through_layout.h"
#include "platform/sim/sim_model.h"
#include "platform/usb_layout.h"

namespace kova::sim {

using usb_layout::Load32;
using usb_layout::Store32;
namespace spt = pass_through_layout;

// ----- Faults and latency at run time ----------------------------------------------------

bool SimLine::AddFault(std::string_view driveId, const CommandFault& fault) {
    std::lock_guard lock(Mutex);
    auto dev = TheModel->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.faults.push_back(fault);
    return true;
}

bool SimLine::ClearFaults(std::string_view driveId) {
    std::lock_guard lock(Mutex);
    auto dev = TheModel->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.faults.clear();
    return true;
}

bool SimLine::SetVanishBeforeCommand(std::string_view driveId, std::optional<uint32_t> k) {
    std::lock_guard lock(Mutex);
    auto dev = TheModel->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.vanishBeforeCommand = k;
    return true;
}

bool SimLine::SetLatency(std::string_view driveId, std::chrono::nanoseconds perCommand) {
    std::lock_guard lock(Mutex);
    auto dev = TheModel->PresentDrive(driveId);
    if (!dev) return false;
    dev->spec.controller.latency = perCommand;
    return true;
}

void SimLine::SetDefaultLatency(std::chrono::nanoseconds perCommand) {
    std::lock_guard lock(Mutex);
    TheModel->defaultLatency = perCommand;
}

// ----- The pass-through request ----------------------------------------------------------

namespace {

// What the drive's faults do to one command: the first fault that matches decides its
// outcome; every matching delay adds up.
struct FaultEffect {
    bool Faulted = false;
    bool Fails = false;
    uint32_t Sense = 0;
    std::chrono::nanoseconds Delay{0};
};

FaultEffect FaultsOn(const std::vector<CommandFault>& faults, uint8_t opcode, uint32_t nthOfOpcode,
                     uint32_t nthCommand) {
    FaultEffect e;
    for (const CommandFault& f : faults) {
        if (f.opcode >= 0 && f.opcode != opcode) continue;
        const uint32_t nth = f.opcode >= 0 ? nthOfOpcode : nthCommand;
        if (f.nth != 0 && f.nth != nth) continue;
        if (f.action == FaultAction::Delay) {
            e.Delay += f.delay;
            continue;
        }
        if (!e.Faulted) {
            e.Fails = f.action == FaultAction::CallFails;
            e.Sense = f.action == FaultAction::Ignore ? 0 : f.sense;
            e.Faulted = true;
        }
    }
    return e;
}

// The answer: the header back with the status and the bytes moved, the sense, the data.
// Returns how many bytes of `out` it wrote.
uint32_t WriteAnswer(const std::vector<uint8_t>& req, const PassThroughHeader& request,
                     uint32_t sense, const std::vector<uint8_t>& data, uint8_t* out) {
    constexpr uint32_t kHeader = spt::kHeaderSize;
    std::vector<uint8_t> header(req.begin(), req.begin() + kHeader);
    header[spt::kScsiStatus] = sense ? 0x02 : 0x00;  // CHECK CONDITION
    Store32(&header[spt::kDataTransferLength],
            request.DataIn ? uint32_t(data.size()) : request.DataTransferLength);
    std::memcpy(out, header.data(), kHeader);
    uint32_t end = kHeader;
    if (request.SenseInfoLength > 0) {
        uint8_t fixed[18] = {};
        if (sense) {
            fixed[0] = 0x70;
            fixed[2] = uint8_t((sense >> 16) & 0x0F);
            fixed[7] = 10;
            fixed[12] = uint8_t(sense >> 8);
            fixed[13] = uint8_t(sense);
        }
        std::memset(out + request.SenseInfoOffset, 0, request.SenseInfoLength);
        std::memcpy(out + request.SenseInfoOffset, fixed,
                    std::min<size_t>(request.SenseInfoLength, sizeof fixed));
        end = std::max<uint32_t>(
            end, uint32_t(uint64_t(request.SenseInfoOffset) + request.SenseInfoLength));
    }
    if (request.DataIn && !data.empty()) {
        std::memcpy(out + request.DataBufferOffset, data.data(), data.size());
        end = std::max<uint32_t>(end, request.DataBufferOffset + uint32_t(data.size()));
    }
    return end;
}

}  // namespace

bool SimLine::Model::VanishesNow(DevState& dev, std::chrono::nanoseconds latency, IoctlCall* call) {
    const ControllerSpec& c = dev.spec.controller;
    if (!c.vanishBeforeCommand || dev.commands != *c.vanishBeforeCommand) return false;
    // Gone before the command reached the bus: it costs its latency only.
    AddSimulated(dev, latency);
    if (latency.count() > 0) call->waitUntil = call->start + latency;
    PortState* port = FindPort(dev.port);
    if (port && port->dev.get() == &dev) {
        Retire(dev);
        dev.vanished = true;
        port->dev.reset();
    }
    call->vanished = true;
    return true;
}

std::optional<Outcome> SimLine::Model::CommandOnDrive(DevState& dev, const CommandRecord& rec,
                                                      const PassThroughHeader& request,
                                                      const std::vector<uint8_t>& req,
                                                      IoctlCall* call, uint32_t& sense,
                                                      std::vector<uint8_t>& data) {
    const ControllerSpec& c = dev.spec.controller;
    const std::chrono::nanoseconds configured = c.latency.value_or(defaultLatency);
    ++dev.commands;
    const uint32_t nthOfOpcode = ++dev.perOpcode[rec.cdb[0]];
    if (VanishesNow(dev, configured, call)) return Outcome::Vanished;
    const FaultEffect fault = FaultsOn(c.faults, rec.cdb[0], nthOfOpcode, dev.commands);
    const std::chrono::nanoseconds latency = configured + fault.Delay;
    bool fails = fault.Fails;
    sense = fault.Sense;
    const bool dataIn = request.DataIn == 1;
    const uint32_t transfer = request.DataTransferLength;
    const BusRoute route = RouteOf(dev, configured);
    CommandShape shape;
    shape.dataOut = dataIn ? 0 : transfer;
    shape.dataIn = dataIn ? transfer : 0;  // at most; what moved once it is known
    // The port driver gives up on a command that outlasts its time-out. Waits for a
    // busy bus or drive do not count, so the outcome never depends on the host's timing.
    const auto timeout = std::chrono::seconds(request.TimeOutValue);
    if (timeout.count() > 0 && OwnTime(route, latency, shape) > timeout) {
        shape.abandonAfter = timeout;
        fails = true;
    } else if (fails) {
        shape = CommandShape{};
        shape.status = false;
    }
    if (!fails) {
        if (!fault.Faulted) {
            Reply r = Execute(dev, rec.cdb.data(), dataIn, transfer,
                              transfer && !dataIn ? &req[request.DataBufferOffset] : nullptr);
            sense = r.sense;
            data = std::move(r.data);
        }
        shape.dataIn = data.size();
        shape.requestSense = sense != 0;
    }
    const TimePoint ends = Schedule(dev, route, call->start, latency, shape);
    if (ends > call->start) call->waitUntil = ends;
    if (fails) return Outcome::Failed;
    return std::nullopt;
}

int SimLine::Model::PassThrough(const HandleInfo& h, const uint8_t* in, uint32_t inSize,
                                uint8_t* out, uint32_t outSize, uint32_t* written,
                                IoctlCall* call) {
    CommandRecord rec;
    rec.driveId = h.dev ? h.dev->spec.id : std::string("system");
    rec.outcome = Outcome::Failed;
    constexpr uint32_t kHeader = spt::kHeaderSize;
    // The trace shows what a refused request asked for too, so the command and its
    // direction are read for it before the decoder judges the header.
    if (in && inSize >= kHeader) {
        rec.cdbLength = std::min<uint8_t>(in[spt::kCdbLength], spt::kCdbSize);
        std::memcpy(rec.cdb.data(), in + spt::kCdb, rec.cdbLength);
        rec.dataIn = in[spt::kDataIn] == 1;
        rec.dataLength = Load32(in + spt::kDataTransferLength);
    }
    auto finish = [&](Outcome outcome, int result) {
        rec.outcome = outcome;
        if (h.dev) trace.push_back(rec);
        return result;
    };
    if (h.dev && !h.dev->present) return finish(Outcome::Vanished, 0);

    // The request, validated before anything touches the controller. `in` and `out` may be
    // one buffer, so the input is copied first.
    if (!in || !out || inSize < kHeader) return finish(Outcome::Failed, 0);
    const std::vector<uint8_t> req(in, in + inSize);
    const std::optional<PassThroughHeader> decoded = DecodePassThroughHeader(req, outSize);
    if (!decoded) return finish(Outcome::Failed, 0);

    uint32_t sense = kSenseInvalidOpcode;  // a disk on another bus knows no vendor command
    std::vector<uint8_t> data;
    if (h.dev) {
        if (auto ended = CommandOnDrive(*h.dev, rec, *decoded, req, call, sense, data)) {
            return finish(*ended, 0);
        }
    }
    *written = WriteAnswer(req, *decoded, sense, data, out);
    rec.sense = sense;
    return finish(sense ? Outcome::Sense : Outcome::Ok, 1);
}

}  // namespace kova::sim
