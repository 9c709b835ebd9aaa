// The output tray: one JSON line per drive leaving the station (docs/scenario.md).
#include "common/utf.h"
#include "report.h"
#include "session.h"
#include "settings/settings_file.h"

namespace kova::simrun {

using nlohmann::ordered_json;

void Session::OpenTray() {
    if (options_.trayPath.empty()) return;
    tray_ = std::make_unique<std::ofstream>(options_.trayPath, std::ios::binary | std::ios::app);
    if (!*tray_) throw RunFailure("cannot open the tray " + options_.trayPath);
    LineSettings line;
    LoadLineSettings(*line_, settingsPath_, line);
    if (!line.Station.empty()) trayStation_ = U8(line.Station);
    // Drive ids repeat from one run to the next; this tells the runs apart.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    traySession_ =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + "-" +
        std::to_string(std::random_device{}() & 0xFFFFFF);
}

// One line per drive, flushed at once: a station killed later has still handed it over.
void Session::TrayLine(const std::string& drive, const sim::PortPath& port, const sim::Unit& config,
                       const ordered_json& rowStatus, const char* left) {
    if (!tray_) return;
    const sim::DecodedConfig fields = sim::DecodeConfig(config);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const ordered_json line = {
        {"timeMs", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
        {"station", trayStation_},
        {"session", traySession_},
        {"drive", drive},
        {"port", PortPathText(port)},
        {"serial", fields.serial},
        {"checksumOk", fields.checksumOk},
        {"rowStatus", rowStatus},
        {"left", left},
        // Commands the drive received, and arrival passes that found it in its port and
        // sent it none: a drive never attached though a pass saw it stay.
        {"commands", line_->CommandCount(drive)},
        {"passedOver", line_->PassedOverCount(drive)}};
    *tray_ << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n'
           << std::flush;
    if (!*tray_) throw RunFailure("cannot write the tray " + options_.trayPath);
}

void Session::TrayDrivesStillPlugged() {
    if (!tray_) return;
    for (const auto& drive : line_->Snapshot().drives) {
        if (!drive.present) continue;
        char16_t letter = 0;
        for (const auto& volume : drive.volumes) {
            if (letter == 0 && !volume.letters.empty()) letter = volume.letters[0];
        }
        TrayLine(drive.id, drive.port, drive.config, StatusOf(closeRows_, letter), "end");
    }
}

}  // namespace kova::simrun
