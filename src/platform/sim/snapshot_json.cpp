// Snapshots as JSON, for the headless runner and the scenario results.
#include "common/utf.h"
#include "platform/sim/bench.h"

namespace kova::sim {
namespace {

using nlohmann::json;

std::string HexBytes(const uint8_t* p, size_t n, const char* sep) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i && *sep) s += sep;
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Texts from a drive are arbitrary bytes; JSON wants UTF-8.
std::string Clean(const std::string& bytes) {
    return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

std::string SenseText(uint32_t sense) {
    const uint8_t b[3] = {uint8_t(sense >> 16), uint8_t(sense >> 8), uint8_t(sense)};
    return HexBytes(b, 3, "/");
}

}  // namespace

nlohmann::json ToJson(const CommandRecord& r) {
    json j;
    j["drive"] = Clean(r.driveId);
    j["cdb"] = HexBytes(r.cdb.data(), r.cdbLength, " ");
    j["dataIn"] = r.dataIn;
    j["length"] = r.dataLength;
    j["outcome"] = std::string(ToString(r.outcome));
    if (r.outcome == Outcome::Sense) j["sense"] = SenseText(r.sense);
    return j;
}

nlohmann::json ToJson(const DriveSnapshot& d) {
    json j;
    j["id"] = Clean(d.id);
    j["present"] = d.present;
    j["port"] = ToString(d.port);
    j["controller"] = d.kind == ControllerKind::Kx7705 ? "KX7705" : "foreign";
    j["config"] = HexBytes(d.config.data(), d.config.size(), "");
    j["blockAddress"] = d.blockAddress ? json(*d.blockAddress) : json(nullptr);
    j["flashUnit"] = d.flashUnit ? json(HexBytes(d.flashUnit->data(), 512, "")) : json(nullptr);
    const DecodedConfig& f = d.fields;
    j["fields"] = {{"fieldWriteMode", f.fieldWriteMode},
                   {"vid", f.vid},
                   {"pid", f.pid},
                   {"vendor", Clean(f.vendor)},
                   {"product", Clean(f.product)},
                   {"revision", Clean(f.revision)},
                   {"serial", Clean(f.serial)},
                   {"ledIdle", f.ledIdle},
                   {"ledCycle", f.ledCycle},
                   {"checksum", f.checksum},
                   {"checksumOk", f.checksumOk}};
    j["volumes"] = json::array();
    for (const VolumeSnapshot& v : d.volumes)
        j["volumes"].push_back({{"path", Utf16ToUtf8(v.interfacePath)},
                                {"fileSystem", std::string(ToString(v.fileSystem))},
                                {"label", Utf16ToUtf8(v.label)},
                                {"letters", Utf16ToUtf8(v.letters)}});
    j["trace"] = json::array();
    for (const CommandRecord& r : d.trace) j["trace"].push_back(ToJson(r));
    return j;
}

nlohmann::json ToJson(const LineSnapshot& s) {
    json j;
    j["simulatedCommandTimeUs"] =
        std::chrono::duration_cast<std::chrono::microseconds>(s.simulatedCommandTime).count();
    j["drives"] = json::array();
    for (const DriveSnapshot& d : s.drives) j["drives"].push_back(ToJson(d));
    return j;
}

}  // namespace kova::sim
