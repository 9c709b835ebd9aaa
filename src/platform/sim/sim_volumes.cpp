// Volumes, drive letters and labels: the logical drive strings, the mounted-devices table
// and SetVolumeLabelW.
#include <algorithm>

#include "platform/sim/sim_model.h"

namespace kova::sim {

std::vector<SimLine::Model::VolRef> SimLine::Model::Volumes() {
    std::vector<VolRef> out;
    for (auto& d : Disks())
        for (size_t i = 0; i < d->volumes.size(); ++i)
            out.push_back({d, d->volumes[i], uint32_t(i + 1)});
    return out;
}

std::u16string SimLine::Model::Roots() {
    std::u16string letters;
    auto add = [&](char16_t c) {
        c = FoldAscii(c);
        if (c >= u'A' && c <= u'Z' && letters.find(c) == std::u16string::npos) letters.push_back(c);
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

RegValues SimLine::Model::MountedValues() {
    RegValues values;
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

uint32_t SimLine::GetLogicalDriveStringsW(uint32_t bufferChars, char16_t* buffer) {
    std::lock_guard lock(Mutex);
    if (TheModel->line.driveStringsFail) return 0;
    const std::u16string letters = TheModel->Roots();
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
    std::lock_guard lock(Mutex);
    if (rootPath.size() != 3 || rootPath[1] != u':' || rootPath[2] != u'\\') return 0;
    const char16_t letter = FoldAscii(rootPath[0]);
    for (auto& v : TheModel->Volumes()) {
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
