/*
 * Carries out the steps of a scenario against a simulated line and the dialog that works on it.
 * Play sends each step to the dialog, to the line through PlayLineStep, or to Repeat, which calls
 * Play again for its inner steps. Drives and hubs taken out by Unplug, or found vanished, wait in
 * held_ until Plug puts them back. Storm works from stormTemplates_ instead, so KeepStormTemplates
 * has to run before the first storm. A step that cannot be carried out ends in a thrown InputError
 * or RunFailure.
 */
#include <algorithm>
#include <system_error>

#include "session.h"

namespace kova::simrun {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// The index is that of the outermost step: Repeat hands its own index down, so snapshots taken in
// different passes carry the same "step" number.
void Session::Play(const Step& step, size_t index, ordered_json& snapshots) {
    switch (step.kind) {
        case StepKind::Plug:
        case StepKind::Unplug:
        case StepKind::Fault:
        case StepKind::ClearFaults:
        case StepKind::Vanish:
        case StepKind::Latency:
        case StepKind::Storm:
            PlayLineStep(step);
            break;
        case StepKind::DeviceChange:
            app_->DeviceChange(step.event, 0, /*wait=*/true);
            break;
        case StepKind::Type:
            app_->TypeText(step.control->id, step.text);
            break;
        case StepKind::Tick:
        case StepKind::Untick: {
            const int want = step.kind == StepKind::Tick ? 1 : 0;
            // The check box is clicked only when its state differs from the wanted one, as a click
            // on a box already ticked would untick it. Once closed_ is set the state is not read
            // and the click is made regardless.
            if (closed_ || app_->ControlState(step.control->id).Checked != want) {
                app_->ClickCheck(step.control->id);
            }
            break;
        }
        case StepKind::Choose:
            app_->Choose(step.control->id, step.index);
            break;
        case StepKind::Run:
            app_->PressRun();
            break;
        case StepKind::Rescan:
            app_->PressRescan();
            break;
        case StepKind::Parallel:
            // The station is switched on the dialog's own thread; the lambda takes a copy of
            // step.on, so it holds no reference to the step.
            app_->OnDialogThread(
                [on = step.on](CKOVADlg& dlg, HeadlessWindow&) { dlg.SetParallelStation(on); });
            break;
        case StepKind::WaitIdle:
            if (!app_->WaitIdle(std::chrono::milliseconds(step.ms))) {
                throw RunFailure(scenarioFile_ + ": " + step.pointer + ": still busy after " +
                                 std::to_string(step.ms) + " ms");
            }
            break;
        case StepKind::WaitFile:
            WaitForFile(step);
            break;
        case StepKind::Sleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
            break;
        case StepKind::Close:
            CloseDialog();
            break;
        case StepKind::Snapshot: {
            ordered_json snap = Snapshot(step.name);
            snap["step"] = index;
            snapshots.push_back(std::move(snap));
            break;
        }
        case StepKind::Repeat:
            Repeat(step, index, snapshots);
            break;
    }
}

// Steps that act on the line itself, not on the dialog.
void Session::PlayLineStep(const Step& step) {
    switch (step.kind) {
        case StepKind::Plug:
            Plug(step);
            break;
        case StepKind::Unplug:
            Unplug(step);
            break;
        case StepKind::Fault: {
            sim::CommandFault fault;
            fault.opcode = step.opcode;
            fault.nth = step.nth;
            // Ignore wins over CallFails when a step sets both; with neither set the fault answers
            // with step.sense.
            fault.action = step.ignored     ? sim::FaultAction::Ignore
                           : step.callFails ? sim::FaultAction::CallFails
                                            : sim::FaultAction::Sense;
            fault.sense = step.sense;
            if (!line_->AddFault(step.drive, fault)) NoSuchDrive(step);
            break;
        }
        case StepKind::ClearFaults:
            if (!line_->ClearFaults(step.drive)) NoSuchDrive(step);
            break;
        case StepKind::Vanish: {
            // The drive is looked up first, so a missing one is reported before its command count
            // is used.
            if (!line_->FindDrive(step.drive)) NoSuchDrive(step);
            // The step counts from now, the line from the drive's first command: after 40
            // commands, an nth of 3 gives 43.
            const uint32_t at = line_->CommandCount(step.drive) + step.nth;
            if (!line_->SetVanishBeforeCommand(step.drive, at)) NoSuchDrive(step);
            break;
        }
        case StepKind::Latency:
            // For this kind of step the number in ms is taken as microseconds: 250 sets a latency
            // of 250 microseconds.
            line_->SetDefaultLatency(std::chrono::microseconds(step.ms));
            break;
        case StepKind::Storm:
            Storm(step);
            break;
        default:
            break;
    }
}

// An outside event (a database server stopped, a file another program drops) is a file
// appearing; looked for every few milliseconds, as nothing here can be told of it.
void Session::WaitForFile(const Step& step) {
    fs::path path(step.path);
    // A relative path starts at the scenario file's folder, not at the working directory.
    if (path.is_relative()) path = fs::path(scenarioFile_).parent_path() / path;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
    for (;;) {
        std::error_code ec;
        // With the error_code form a failed lookup does not throw; it counts as "not there yet"
        // and is tried again. The file is looked for before the deadline is, so even a wait of 0
        // ms looks once.
        if (fs::exists(path, ec)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw RunFailure(scenarioFile_ + ": " + step.pointer + ": no file " + Quoted(path.string()) +
                     " after " + std::to_string(step.ms) + " ms");
}

void Session::Repeat(const Step& step, size_t index, ordered_json& snapshots) {
    const auto start = std::chrono::steady_clock::now();
    // A times of 0 sets no limit on passes, and a forMs of 0 none on time; with times 0 the loop
    // relies on forMs, or on an exception, to end. The clock is read between passes, so a pass
    // once begun is finished: with forMs 1000 and passes of 400 ms, the checks at 0, 400 and 800
    // let three passes run and the one at 1200 stops.
    for (int64_t pass = 0; step.times == 0 || pass < step.times; ++pass) {
        if (step.forMs > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(step.forMs)) {
            break;
        }
        for (const Step& inner : step.steps) {
            Play(inner, index, snapshots);
            NoteMessageBoxes(static_cast<int>(index));
            ShowLive(current_);
        }
    }
}

// Looks into nested repeats at any depth; an empty list has no storm.
bool Session::HasStorm(const std::vector<Step>& steps) {
    return std::any_of(steps.begin(), steps.end(), [](const Step& s) {
        return s.kind == StepKind::Storm || (s.kind == StepKind::Repeat && HasStorm(s.steps));
    });
}

// Storms plug fresh drives made after the bench's: its drives are taken as they are
// before anything runs, one per port, and put straight back (no one listens yet).
void Session::KeepStormTemplates() {
    for (const auto& drive : line_->Snapshot().drives) {
        if (!drive.present) continue;
        std::optional<sim::DeviceSpec> spec = line_->UnplugDrive(drive.id);
        if (!spec) continue;
        // FreshDrive builds its names on this id, so a spec without one takes the id the line
        // knows the drive by.
        if (spec->id.empty()) spec->id = drive.id;
        // The line gets the spec as an lvalue, so it is still whole when it is moved into the
        // templates below.
        if (!line_->Plug(drive.port, *spec)) {
            throw RunFailure("cannot plug drive " + drive.id + " back into its port");
        }
        stormTemplates_[drive.port] = std::move(*spec);
    }
}

// Each move draws a port: a drive there is pulled out (and leaves for good), an empty
// port gets a fresh drive, so no drive id is ever plugged in twice.
void Session::Storm(const Step& step) {
    std::vector<sim::PortPath> ports = step.ports;
    if (ports.empty()) {
        for (const auto& [port, spec] : stormTemplates_) ports.push_back(port);
    }
    // Every port is checked before the first move, so a wrong one stops the storm with nothing
    // changed. The error points at the entry in the step's list, "/ports/2" for the third, or at
    // the step itself when the ports came from the templates.
    for (size_t i = 0; i < ports.size(); ++i) {
        if (!stormTemplates_.count(ports[i])) {
            throw InputError(
                scenarioFile_,
                step.ports.empty() ? step.pointer : step.pointer + "/ports/" + std::to_string(i),
                "no bench drive sat at port " + PortPathText(ports[i]));
        }
    }
    // One generator per storm step, so a storm in a repeat goes on where it stopped.
    std::mt19937_64& random = stormRandom_.try_emplace(step.pointer, step.seed).first->second;
    for (uint32_t move = 0; move < step.nth; ++move) {
        // The remainder picks the port: with three ports, a draw of 7 gives index 1. The same port
        // may come up again and then gets the opposite move.
        const sim::PortPath& port = ports[random() % ports.size()];
        // The rows are read before the pull, as the tray is to tell what the row showed while the
        // drive was still in. Without a tray they are not needed.
        const std::vector<HeadlessRow> rows = tray_ ? app_->Rows() : std::vector<HeadlessRow>{};
        std::optional<std::variant<sim::DeviceSpec, sim::HubSpec>> removed = line_->Unplug(port);
        if (removed) {
            if (auto* hub = std::get_if<sim::HubSpec>(&*removed)) {
                // The hub goes back before the error is thrown, so the bench keeps it.
                line_->Plug(port, std::move(*hub));
                throw InputError(scenarioFile_, step.pointer,
                                 "a hub sits at port " + PortPathText(port));
            }
            const auto& device = std::get<sim::DeviceSpec>(*removed);
            TrayLine(device.id, port, device.controller.config,
                     StatusOf(rows, LetterOf(device.disks)), "unplug");
        } else {
            sim::DeviceSpec fresh = FreshDrive(port);
            if (!line_->Plug(port, std::move(fresh))) {
                throw InputError(scenarioFile_, step.pointer,
                                 "port " + PortPathText(port) + " cannot take a drive");
            }
        }
        if (step.ms > 0) {
            // Pauses run from 0 to ms, both included, and come from the same generator as the
            // ports, so changing whether a storm pauses also changes the ports it draws.
            std::uniform_int_distribution<int64_t> pause(0, step.ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        }
    }
}

// Another drive, not the template plugged in again: the line gives it disk and volume paths
// and a driver key of its own, as Windows gives a drive of another serial number. (A copy
// would carry the template's paths, and a station could not tell it from the drive that sat
// there before.)
sim::DeviceSpec Session::FreshDrive(const sim::PortPath& port) {
    // at() throws for a port without a template; Storm has checked its ports before it comes here.
    sim::DeviceSpec fresh = stormTemplates_.at(port);
    // One counter serves all ports, so names stay apart even when two templates share an id: "a"
    // becomes "a.1", and the next drive made from "b" is "b.2".
    fresh.id += "." + std::to_string(++freshDrives_);
    fresh.driverKey.clear();
    for (sim::DiskSpec& disk : fresh.disks) {
        disk.interfacePath.clear();
        for (sim::VolumeSpec& volume : disk.volumes) volume.interfacePath.clear();
    }
    // Factory-fresh: no serial number until the station writes one.
    sim::Unit& config = fresh.controller.config;
    // The end is exclusive: bytes 74 to 89 are cleared, 16 in all. The checksum has to be
    // refreshed after this, or it would still belong to the old bytes.
    std::fill(config.begin() + 74, config.begin() + 90, uint8_t(0));
    sim::RefreshChecksum(config);
    return fresh;
}

// Does not return: callers go on to use the drive's port or spec without a further check.
void Session::NoSuchDrive(const Step& step) const {
    throw InputError(scenarioFile_, step.pointer + "/drive",
                     "no drive " + Quoted(step.drive) + " plugged in at this point");
}

// A drive pulled out by a vanish is plugged back like an unplugged one, as it was then.
void Session::HoldVanished(const std::string& id) {
    // An entry already held under this id stays as it is. When the line knows of no vanished drive
    // either, held_ is left unchanged and the caller finds nothing there.
    if (held_.count(id)) return;
    if (auto vanished = line_->FindVanished(id)) {
        held_[id] = Held{std::move(vanished->device), std::move(vanished->port)};
    }
}

// With a drive named, that drive is plugged in, at step.port if one is given and else where it
// last sat. Without a name, the port chooses among what is held.
void Session::Plug(const Step& step) {
    auto it = held_.end();
    if (!step.drive.empty()) {
        HoldVanished(step.drive);
        it = held_.find(step.drive);
        if (it == held_.end()) {
            const bool present = line_->FindDrive(step.drive).has_value();
            throw InputError(scenarioFile_, step.pointer + "/drive",
                             present ? "drive " + Quoted(step.drive) + " is plugged in already"
                                     : "no unplugged drive " + Quoted(step.drive) +
                                           " (unplug it first, or list it in "
                                           "\"startUnplugged\")");
        }
    } else {
        // Vanished drives of this port are brought into held_ first, so the search below finds
        // them as well as unplugged ones. If several last sat here, the first one met is taken.
        for (const auto& drive : line_->Snapshot().drives) {
            if (!drive.present && drive.port == step.port) HoldVanished(drive.id);
        }
        for (it = held_.begin(); it != held_.end(); ++it) {
            if (it->second.port == step.port) break;
        }
        if (it == held_.end()) {
            throw InputError(
                scenarioFile_, step.pointer + "/port",
                "no unplugged drive or hub last sat at port " + PortPathText(step.port));
        }
    }
    const sim::PortPath at = step.port.empty() ? it->second.port : step.port;
    bool ok = false;
    {
        // The block ends the silence right after the plug, before any error is thrown or later
        // step runs.
        Silence silence(*forwarder_, !step.notify);
        ok = std::visit([&](auto& spec) { return line_->Plug(at, spec); }, it->second.spec);
    }
    if (!ok) {
        throw InputError(scenarioFile_, step.pointer,
                         "port " + PortPathText(at) + " is not an empty port of the bench");
    }
    // The entry is dropped only after the plug worked; on a failure above it is still held.
    held_.erase(it);
}

void Session::Unplug(const Step& step) {
    const std::vector<HeadlessRow> rowsBefore = tray_ ? app_->Rows() : std::vector<HeadlessRow>{};
    if (!step.drive.empty()) {
        // The port is asked for while the drive is still in; it is needed afterwards for the tray
        // line and for held_.
        const std::optional<sim::PortPath> port = line_->FindDrive(step.drive);
        std::optional<sim::DeviceSpec> spec;
        if (port) {
            Silence silence(*forwarder_, !step.notify);
            spec = line_->UnplugDrive(step.drive);
        }
        // Covers both a drive that was not found and one the line did not hand over.
        if (!spec) NoSuchDrive(step);
        if (spec->id.empty()) spec->id = step.drive;
        TrayLine(spec->id, *port, spec->controller.config,
                 StatusOf(rowsBefore, LetterOf(spec->disks)), "unplug");
        // Stored under the name the step used, so a later plug by that name finds it. The move
        // comes last because the tray line still reads the spec.
        held_[step.drive] = Held{std::move(*spec), *port};
        return;
    }
    // The id of whatever sits at the port, so that it can be plugged back by name.
    std::string id = "port " + PortPathText(step.port);
    // Drives no longer present can still be listed with this port, so only a present one gives its
    // id. A hub matches none and keeps the "port ..." text as its key.
    for (const auto& drive : line_->Snapshot().drives) {
        if (drive.present && drive.port == step.port) id = drive.id;
    }
    std::optional<std::variant<sim::DeviceSpec, sim::HubSpec>> removed;
    {
        Silence silence(*forwarder_, !step.notify);
        removed = line_->Unplug(step.port);
    }
    if (!removed) {
        throw InputError(scenarioFile_, step.pointer + "/port",
                         "nothing is plugged in at port " + PortPathText(step.port));
    }
    Held held;
    held.port = step.port;
    if (auto* device = std::get_if<sim::DeviceSpec>(&*removed)) {
        if (device->id.empty()) device->id = id;
        // A device without disks gets no tray line, but is held like the others.
        if (!device->disks.empty()) {
            TrayLine(device->id, step.port, device->controller.config,
                     StatusOf(rowsBefore, LetterOf(device->disks)), "unplug");
        }
        held.spec = std::move(*device);
    } else {
        held.spec = std::move(std::get<sim::HubSpec>(*removed));
    }
    held_[id] = std::move(held);
}

}  // namespace kova::simrun
