// The registry as the walk reads it: class entries of USB devices, hubs' Enum entries and
// the mounted-devices table. An opened key holds a copy of its values.
#include <algorithm>

#include "platform/sim/sim_model.h"

namespace kova::sim {
namespace {

// Answers registry opens for three key paths, ignoring ASCII case, by searching the live device
// tree while the line's mutex is held. A successful open stores a snapshot of the values under a
// new key id. Queries read that snapshot and not the tree, so plugging or unplugging does not
// change an open key, and it stays stored until it is closed.
constexpr char16_t kClassRoot[] = u"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr char16_t kEnumRoot[] = u"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr char16_t kMountedDevices[] = u"SYSTEM\\MountedDevices";

// The Enum entry of a hub, made from its symbolic name as the registry lays it out.
std::u16string HubInstancePath(std::u16string_view name) {
    // The last '#' is found before the replacement, which would leave none to find; swapping one
    // character for one keeps the index valid. So `USB#HUB#5&1#{guid}` becomes `USB\HUB\5&1`, and
    // a name without '#' comes back whole.
    std::u16string path(name);
    const size_t last = path.rfind(u'#');
    std::replace(path.begin(), path.end(), u'#', u'\\');
    if (last != std::u16string::npos) path.resize(last);
    return path;
}

}  // namespace

RegKey SimLine::RegOpenKeyExW(std::u16string_view subKey) {
    std::lock_guard lock(Mutex);
    Model& m = *TheModel;
    std::optional<RegValues> values;
    // Value names are stored in upper case because the query folds its name and then looks for an
    // exact match. Without a text the key still opens, but holds no values.
    auto desc = [](const std::optional<std::u16string>& text) {
        RegValues v;
        if (text) v[u"DRIVERDESC"] = SzBytes(*text);
        return v;
    };
    if (StartsWithNoCase(subKey, kClassRoot)) {
        const std::u16string_view key =
            subKey.substr(std::char_traits<char16_t>::length(kClassRoot));
        for (auto& hc : m.controllers) {
            if (!values && !hc->spec.classEntryMissing && EqualNoCase(key, hc->spec.driverKey))
                values = desc(hc->spec.driverDesc);
            if (values) break;
            // ForEachHub cannot stop early, so the `!values` tests keep the first match.
            m.ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
                if (!values && EqualNoCase(key, hub->spec.driverKey)) values = desc(u"USB Hub");
                for (PortState& p : hub->ports)
                    if (!values && p.dev && !p.dev->spec.classEntryMissing &&
                        EqualNoCase(key, p.dev->spec.driverKey))
                        values = desc(p.dev->spec.driverDesc);
            });
        }
    } else if (StartsWithNoCase(subKey, kEnumRoot)) {
        const std::u16string_view rest =
            subKey.substr(std::char_traits<char16_t>::length(kEnumRoot));
        for (auto& hc : m.controllers)
            m.ForEachHub(hc->root, [&](const std::shared_ptr<HubState>& hub) {
                if (!values && !hub->spec.registryMissing &&
                    EqualNoCase(rest, HubInstancePath(hub->spec.name))) {
                    // The key exists even when the hub has no description; only the query for it
                    // then fails.
                    values.emplace();
                    if (hub->spec.deviceDesc)
                        (*values)[u"DEVICEDESC"] = SzBytes(*hub->spec.deviceDesc);
                }
            });
    } else if (EqualNoCase(subKey, kMountedDevices) && !m.line.mountedDevicesMissing) {
        values = m.MountedValues();
    }
    if (!values) return 0;
    const RegKey id = m.nextRegKey++;
    m.regKeys[id] = std::move(*values);
    return id;
}

int SimLine::RegQueryValueExW(RegKey key, std::u16string_view valueName, uint8_t* data,
                              uint32_t* dataBytes) {
    std::lock_guard lock(Mutex);
    auto it = TheModel->regKeys.find(key);
    if (it == TheModel->regKeys.end() || !dataBytes) return 0;
    std::u16string name;
    for (char16_t c : valueName) name += FoldAscii(c);
    auto v = it->second.find(name);
    if (v == it->second.end()) return 0;
    const uint32_t size = uint32_t(v->second.size());
    // The caller's size is read before the needed size overwrites it. "USB Hub" takes 16 bytes, so
    // a 10-byte buffer fails with 16 reported and nothing copied.
    const uint32_t offered = *dataBytes;
    *dataBytes = size;
    if (!data) return 1;  // size query
    if (offered < size) return 0;
    std::copy(v->second.begin(), v->second.end(), data);
    return 1;
}

int SimLine::RegCloseKey(RegKey key) {
    std::lock_guard lock(Mutex);
    // Closing an unknown or already closed key returns 0.
    return TheModel->regKeys.erase(key) ? 1 : 0;
}

size_t SimLine::OpenRegKeyCount() const {
    std::lock_guard lock(Mutex);
    return TheModel->regKeys.size();
}

}  // namespace kova::sim
