// Observation: snapshots and the command trace.
#include "platform/sim/sim_model.h"

namespace kova::sim {

// State is copied out of the model under the lock, so callers can examine drives, commands and
// counters without touching live objects. A snapshot has one entry for each drive id the line has
// known, pulled drives included, in the order the ids first appeared. Find returns a pointer into
// the snapshot itself, valid only while that snapshot lives.
const DriveSnapshot* LineSnapshot::Find(std::string_view id) const {
    for (const DriveSnapshot& d : drives)
        if (d.id == id) return &d;
    return nullptr;
}

LineSnapshot SimLine::Snapshot() const {
    std::lock_guard lock(Mutex);
    const Model& m = *TheModel;
    LineSnapshot snap;
    snap.simulatedCommandTime = m.simulated;
    for (const std::string& id : m.driveOrder) {
        // AddDevice fills driveOrder and drives together, so the lookup succeeds. After a replug
        // under the same id it yields the newest device.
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
        // Matched by id, so commands sent before a replug appear together with the later ones.
        for (const CommandRecord& r : m.trace)
            if (r.driveId == id) d.trace.push_back(r);
    }
    return snap;
}

std::vector<CommandRecord> SimLine::Trace() const {
    std::lock_guard lock(Mutex);
    return TheModel->trace;
}

void SimLine::ClearTrace() {
    std::lock_guard lock(Mutex);
    TheModel->trace.clear();
}

uint32_t SimLine::CommandCount(std::string_view driveId) const {
    std::lock_guard lock(Mutex);
    auto it = TheModel->drives.find(std::string(driveId));
    // The counter sits in the device object: ClearTrace leaves it alone, and a replug under the
    // same id brings a new one.
    return it == TheModel->drives.end() ? 0 : it->second->commands;
}

void SimLine::ArrivalPassEnded() {
    std::lock_guard lock(Mutex);
    Model& m = *TheModel;
    // With no walk made yet, no drive can have been passed over.
    if (m.walkSeq == 0) return;
    for (auto& [id, dev] : m.drives) {
        // Passed over means present, marked by the latest walk and never sent a command. One
        // command, even from before this pass, keeps the drive out of the count.
        if (dev->present && dev->lastWalk == m.walkSeq && dev->commands == 0) ++dev->passedOver;
    }
}

uint32_t SimLine::PassedOverCount(std::string_view driveId) const {
    std::lock_guard lock(Mutex);
    auto it = TheModel->drives.find(std::string(driveId));
    return it == TheModel->drives.end() ? 0 : it->second->passedOver;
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

}  // namespace kova::sim
