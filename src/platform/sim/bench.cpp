// Bench files: JSON -> LineSpec with located errors.
#include "platform/sim/bench.h"

#include <fstream>
#include <set>
#include <sstream>

#include "common/utf.h"
#include "platform/sim/json_reader.h"

namespace kova::sim {
namespace {

using nlohmann::json;

// Thrown inside the loader only; ParseBench turns it into the error text.
struct BenchError {
    // JSON pointer of the value at fault. It is empty for the document itself, which ParseBench
    // prints as "/".
    std::string where;
    std::string what;
};

// External hubs chained below a root hub: USB allows five tiers of them (seven tiers with
// the root hub and the device). The line and the walk recurse once per tier.
constexpr int kMaxHubTiers = 5;

// A JSON value together with its JSON pointer, for error messages.
class Node {
  public:
    // Keeps a reference to the value, so a Node must not outlive the JSON document it points into.
    // The pointer text is its own copy.
    Node(const json& value, std::string where) : Value(value), Where(std::move(where)) {}

    // Throws out of the whole load, so a bench with several mistakes reports the first one met in
    // reading order.
    [[noreturn]] void Fail(const std::string& what) const { throw BenchError{Where, what}; }
    const std::string& where() const { return Where; }
    const json& value() const { return Value; }

    // The library's at() throws its own exception for a missing key, and ParseBench can then blame
    // only "/". Callers test Has first to keep the error located.
    Node At(const std::string& key) const {
        return Node(Value.at(key), Where + "/" + PointerToken(key));
    }
    Node At(size_t index) const {
        return Node(Value.at(index), Where + "/" + std::to_string(index));
    }
    // False for a value that is not an object, so a reader has to call Object before it asks for
    // keys; otherwise a wrong type would pass for an object with nothing set. A key whose value is
    // null counts as present.
    bool Has(const std::string& key) const { return Value.contains(key); }

    // An object whose keys all belong to `allowed`.
    const Node& Object(std::initializer_list<std::string_view> allowed) const {
        if (!Value.is_object()) Fail("expected an object");
        for (auto it = Value.begin(); it != Value.end(); ++it) {
            bool known = false;
            for (std::string_view k : allowed) known = known || k == it.key();
            // Builds a Node for the stray key so that the error points at the key itself, not at
            // the object around it. A misspelt optional key would otherwise go unnoticed and leave
            // its default in force.
            if (!known) Node(it.value(), Where + "/" + PointerToken(it.key())).Fail("unknown key");
        }
        return *this;
    }
    size_t ArraySize() const {
        if (!Value.is_array()) Fail("expected an array");
        return Value.size();
    }
    bool Bool() const {
        if (!Value.is_boolean()) Fail("expected true or false");
        return Value.get<bool>();
    }
    // An integer, or a string holding one ("0x1234" or decimal), within [lo, hi].
    uint64_t Integer(uint64_t lo, uint64_t hi) const {
        uint64_t n = 0;
        if (Value.is_number_unsigned()) {
            n = Value.get<uint64_t>();
        } else if (Value.is_number_integer()) {
            // The library's parser stores non-negative integers as unsigned, which the branch
            // above takes. What arrives here is negative and lies below any `lo`.
            Fail("expected a number from " + std::to_string(lo) + " to " + std::to_string(hi));
        } else if (Value.is_string()) {
            const std::string s = Value.get<std::string>();
            // A bare "0x" is not taken as hex; it is read as decimal and fails at the 'x'.
            const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
            const std::string digits = hex ? s.substr(2) : s;
            // The limit of 16 digits holds for decimal strings too, so longer decimal values have
            // to be given as JSON numbers.
            if (digits.empty() || digits.size() > 16) Fail("expected a number");
            for (char c : digits) {
                // 99 marks a character that is no digit; it is above both bases, so the one
                // comparison below refuses it along with a hex letter in a decimal string.
                const int d = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : 99;
                if (d >= (hex ? 16 : 10)) Fail("expected a number");
                // Checked by division before the multiplication, so n cannot wrap. Sixteen F
                // digits still pass: before the last one n is 2^60 - 1, exactly the quotient.
                if (n > (UINT64_MAX - uint64_t(d)) / (hex ? 16 : 10)) Fail("number too large");
                n = n * (hex ? 16 : 10) + uint64_t(d);
            }
        } else {
            Fail("expected a number");
        }
        // Numbers and strings both end up at this check, which is what makes the callers'
        // narrowing casts lossless.
        if (n < lo || n > hi)
            Fail("expected a number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return n;
    }
    std::string Text() const {
        if (!Value.is_string()) Fail("expected a string");
        return Value.get<std::string>();
    }
    std::u16string Wide() const { return Utf8ToUtf16(Text()); }
    // A string, or null for "absent".
    std::optional<std::u16string> WideOrNull() const {
        if (Value.is_null()) return std::nullopt;
        return Wide();
    }
    // Decodes pairs of hex digits after dropping blanks, colons, dashes and slashes wherever they
    // stand, so "12 34", "12:34" and "1234" all give the bytes 0x12, 0x34. The size limits count
    // decoded bytes, not characters.
    std::vector<uint8_t> Hex(size_t minBytes, size_t maxBytes) const {
        std::string s = Text();
        std::string digits;
        for (char c : s)
            if (c != ' ' && c != ':' && c != '-' && c != '/') digits += c;
        // An odd count is refused before the loop, which reads digits[i + 1] without a check of
        // its own.
        if (digits.size() % 2) Fail("expected pairs of hex digits");
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < digits.size(); i += 2) {
            // Needs no return after the last test because Fail does not return.
            auto nibble = [&](char c) {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                Fail("expected hex digits");
            };
            bytes.push_back(uint8_t(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
        }
        if (bytes.size() < minBytes || bytes.size() > maxBytes)
            Fail(minBytes == maxBytes ? "expected " + std::to_string(minBytes) + " bytes"
                                      : "expected " + std::to_string(minBytes) + " to " +
                                            std::to_string(maxBytes) + " bytes");
        return bytes;
    }

  private:
    const json& Value;
    std::string Where;
};

// State shared across the whole bench, for the checks that span it.
struct Loader {
    // Filled by UsbFields, which keyboards use as well as drives, so an id is unique among both
    // kinds of device.
    std::set<std::string> driveIds;
    std::set<uint32_t> diskNumbers;
    std::set<char16_t> letters;

    // Requires one byte, so a letter outside ASCII, which takes several bytes in UTF-8, is refused
    // by its size. Clearing bit 0x20 makes the result upper case: 'e' is 0x65 and becomes 0x45,
    // 'E'.
    char16_t Letter(const Node& n) {
        const std::string s = n.Text();
        if (s.size() != 1 || !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
            n.Fail("expected a single letter A-Z");
        return char16_t(s[0] & ~0x20);
    }

    // Claims a letter for one volume across the whole bench. It expects the upper-case form from
    // Letter, so "e" and "E" collide, and the error lands on the second use.
    void TakeLetter(const Node& n, char16_t c) {
        if (!letters.insert(c).second)
            n.Fail(std::string("drive letter ") + char(c) + " is used twice");
    }

    // Keys that are left out keep the defaults of VolumeSpec, and a volume without "letter" or
    // "letters" claims none.
    VolumeSpec Volume(const Node& n) {
        n.Object({"path", "fileSystem", "label", "letter", "letters", "labelFails"});
        VolumeSpec v;
        if (n.Has("path")) v.interfacePath = n.At("path").Wide();
        if (n.Has("fileSystem")) {
            const Node f = n.At("fileSystem");
            const std::string s = f.Text();
            if (s == "FAT")
                v.fileSystem = FileSystem::Fat;
            else if (s == "FAT32")
                v.fileSystem = FileSystem::Fat32;
            else if (s == "exFAT")
                v.fileSystem = FileSystem::ExFat;
            else if (s == "NTFS")
                v.fileSystem = FileSystem::Ntfs;
            else
                f.Fail("expected \"FAT\", \"FAT32\", \"exFAT\" or \"NTFS\"");
        }
        if (n.Has("label")) v.label = n.At("label").Wide();
        // Each of the two branches below would write v.letters, so allowing both would make the
        // result depend on their order.
        if (n.Has("letter") && n.Has("letters")) n.Fail("give \"letter\" or \"letters\", not both");
        if (n.Has("letter")) {
            const Node l = n.At("letter");
            v.letters = Letter(l);
            TakeLetter(l, v.letters[0]);
        }
        if (n.Has("letters")) {
            const Node l = n.At("letters");
            // The letters keep the order of the file, and each is claimed by itself so that a
            // clash is reported at its own index.
            for (size_t i = 0, count = l.ArraySize(); i < count; ++i) {
                const Node one = l.At(i);
                const char16_t c = Letter(one);
                TakeLetter(one, c);
                v.letters += c;
            }
        }
        if (n.Has("labelFails")) v.labelFails = n.At("labelFails").Bool();
        return v;
    }

    // Reads the disk keys for both Disk and Drive. It does not call Object, because a drive allows
    // many more keys beside these; the caller must have done so.
    void DiskFields(const Node& n, DiskSpec& d) {
        if (n.Has("path")) d.interfacePath = n.At("path").Wide();
        // Falls back to the enclosing node just so that `num` can be constructed when the key is
        // missing; the next line then fails before `num` is read.
        const Node num = n.Has("number") ? n.At("number") : n;
        if (!n.Has("number")) n.Fail("missing \"number\" (the physical drive number)");
        d.number = uint32_t(num.Integer(0, 0xFFFFFFFFu));
        // The set spans system disks and the disks of drives, so a physical drive number names one
        // disk in the bench.
        if (!diskNumbers.insert(d.number).second)
            num.Fail("physical drive number " + std::to_string(d.number) + " is used twice");
        if (n.Has("numberFails")) d.numberFails = n.At("numberFails").Bool();
        if (n.Has("openFails")) d.openFails = n.At("openFails").Bool();
        if (n.Has("volumes")) {
            const Node vs = n.At("volumes");
            for (size_t i = 0, count = vs.ArraySize(); i < count; ++i)
                d.volumes.push_back(Volume(vs.At(i)));
        }
    }

    DiskSpec Disk(const Node& n) {
        n.Object({"path", "number", "numberFails", "openFails", "volumes"});
        DiskSpec d;
        DiskFields(n, d);
        return d;
    }

    CommandFault Fault(const Node& n) {
        n.Object({"opcode", "nth", "action", "sense", "delayUs"});
        CommandFault f;
        if (n.Has("opcode")) {
            const Node op = n.At("opcode");
            // The type is tested first because Text fails on a number, and an opcode may be given
            // as one.
            if (op.value().is_string() && op.Text() == "any")
                f.opcode = -1;
            else
                f.opcode = int(op.Integer(0, 255));
        }
        if (n.Has("nth")) f.nth = uint32_t(n.At("nth").Integer(0, 0xFFFFFFFFu));
        if (n.Has("action")) {
            const Node a = n.At("action");
            const std::string s = a.Text();
            if (s == "sense")
                f.action = FaultAction::Sense;
            else if (s == "fail")
                f.action = FaultAction::CallFails;
            else if (s == "delay")
                f.action = FaultAction::Delay;
            else if (s == "ignore")
                f.action = FaultAction::Ignore;
            else
                a.Fail("expected \"sense\", \"fail\", \"delay\" or \"ignore\"");
        }
        if (n.Has("sense")) {
            const Node s = n.At("sense");
            // Tells the sense key/ASC/ASCQ form from a plain number. The size test comes first, so
            // indexes 2 and 5 exist. "03/11/00" decodes to three bytes and becomes 0x031100; the
            // string "0x031100" has eight characters too, but no slashes, and goes to Integer with
            // the same result.
            if (s.value().is_string() && s.Text().size() == 8 && s.Text()[2] == '/' &&
                s.Text()[5] == '/') {
                const std::vector<uint8_t> b = s.Hex(3, 3);
                // Keeps this form to the range of the numeric one, whose upper limit 0x0FFFFF also
                // leaves four bits for the sense key.
                if (b[0] > 0x0F) s.Fail("sense key must be 0 to F");
                f.sense = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
            } else {
                f.sense = uint32_t(s.Integer(0, 0x0FFFFF));
            }
            if (f.sense == 0) s.Fail("sense 00/00/00 is no fault");
        }
        if (n.Has("delayUs")) {
            // Depends on "action" having been read above. Without that key, the default action of
            // CommandFault decides whether a delay is accepted.
            if (f.action != FaultAction::Delay) n.At("delayUs").Fail("only a \"delay\" has this");
            f.delay = std::chrono::microseconds(n.At("delayUs").Integer(0, 600'000'000));
        }
        return f;
    }

    ConfigFields Fields(const Node& n) {
        n.Object({"fieldWriteMode", "vid", "pid", "vendor", "product", "revision", "serial",
                  "ledIdle", "ledCycle"});
        ConfigFields f;
        // Leaves `out` at its default when the key is missing. The limit counts UTF-8 bytes, so a
        // character outside ASCII uses up more than one.
        auto text = [&](const char* key, std::string& out, size_t max) {
            if (!n.Has(key)) return;
            const Node t = n.At(key);
            out = t.Text();
            if (out.size() > max) t.Fail("at most " + std::to_string(max) + " bytes");
        };
        if (n.Has("fieldWriteMode"))
            f.fieldWriteMode = uint16_t(n.At("fieldWriteMode").Integer(0, 0xFFFF));
        if (n.Has("vid")) f.vid = uint16_t(n.At("vid").Integer(0, 0xFFFF));
        if (n.Has("pid")) f.pid = uint16_t(n.At("pid").Integer(0, 0xFFFF));
        text("vendor", f.vendor, 8);
        text("product", f.product, 16);
        text("revision", f.revision, 4);
        text("serial", f.serial, 16);
        if (n.Has("ledIdle")) f.ledIdle = uint8_t(n.At("ledIdle").Integer(0, 255));
        if (n.Has("ledCycle")) f.ledCycle = uint8_t(n.At("ledCycle").Integer(0, 255));
        return f;
    }

    // Shared by Keyboard and Drive, which check the allowed keys first. Each field is written only
    // if its key is present, so what the caller put into `d` beforehand survives as the default.
    void UsbFields(const Node& n, DeviceSpec& d) {
        if (n.Has("vid")) d.vendorId = uint16_t(n.At("vid").Integer(0, 0xFFFF));
        if (n.Has("pid")) d.productId = uint16_t(n.At("pid").Integer(0, 0xFFFF));
        if (n.Has("driverKey")) d.driverKey = n.At("driverKey").Wide();
        if (n.Has("driverKeyMissing")) d.driverKeyMissing = n.At("driverKeyMissing").Bool();
        // Three cases: no key keeps the default, null makes the description absent, and a string
        // replaces it.
        if (n.Has("description")) d.driverDesc = n.At("description").WideOrNull();
        if (n.Has("classEntryMissing")) d.classEntryMissing = n.At("classEntryMissing").Bool();
        if (n.Has("id")) {
            const Node id = n.At("id");
            d.id = id.Text();
            if (d.id.empty()) id.Fail("expected a non-empty id");
            if (!driveIds.insert(d.id).second) id.Fail("id \"" + d.id + "\" is used twice");
        }
    }

    DeviceSpec Keyboard(const Node& n) {
        n.Object({"id", "vid", "pid", "driverKey", "driverKeyMissing", "description",
                  "classEntryMissing"});
        // Starts from the stock keyboard, so an empty object in the file is already a complete
        // device.
        DeviceSpec d = MakeKeyboard();
        UsbFields(n, d);
        return d;
    }

    DeviceSpec Drive(const Node& n) {
        // clang-format off
        n.Object({"id", "vid", "pid", "driverKey", "driverKeyMissing", "description",
                  "classEntryMissing", "interfaceLevel", "controller", "identity",
                  "identityHex", "config", "configHex", "block", "flashUnits", "blocksPerChip",
                  "pagesPerBlock", "flash", "faults", "vanishBeforeCommand", "latencyUs",
                  "disks", "path", "number", "numberFails", "openFails", "volumes"});
        // clang-format on
        DeviceSpec d;
        // Runs before the configuration block exists; the vendor and product ids are therefore
        // settled further down when the file does not give them.
        UsbFields(n, d);
        if (n.Has("interfaceLevel")) d.interfaceLevel = n.At("interfaceLevel").Bool();
        ControllerSpec& c = d.controller;
        if (n.Has("controller")) {
            const Node k = n.At("controller");
            const std::string s = k.Text();
            if (s == "KX7705") {
                c.kind = ControllerKind::Kx7705;
            } else if (s == "foreign") {
                c.kind = ControllerKind::Foreign;
                // Set before the identity keys are read, so an explicit "identity" or
                // "identityHex" replaces this text.
                c.identity = MakeIdentity("XT2301 USB2.0 FLASH");
            } else {
                k.Fail("expected \"KX7705\" or \"foreign\"");
            }
        }
        if (n.Has("identity") && n.Has("identityHex"))
            n.Fail("give \"identity\" or \"identityHex\", not both");
        if (n.Has("identity")) {
            const Node t = n.At("identity");
            if (t.Text().size() > 128) t.Fail("at most 128 bytes");
            c.identity = MakeIdentity(t.Text());
        }
        if (n.Has("identityHex")) {
            const std::vector<uint8_t> b = n.At("identityHex").Hex(0, 128);
            // Cleared first because the bytes may be fewer than 128; the rest would otherwise keep
            // the tail of the earlier identity.
            c.identity = {};
            std::copy(b.begin(), b.end(), c.identity.begin());
        }
        if (n.Has("config") && n.Has("configHex"))
            n.Fail("give \"config\" or \"configHex\", not both");
        ConfigFields fields;
        if (n.Has("config")) fields = Fields(n.At("config"));
        // The block is built even when "config" is missing, from default fields. "configHex" then
        // overwrites its first 512 bytes.
        c.config = MakeConfigBlock(fields);
        if (n.Has("configHex")) {
            const std::vector<uint8_t> b = n.At("configHex").Hex(512, 512);
            std::copy(b.begin(), b.end(), c.config.begin());
        }
        // Without an explicit "vid" the device takes the id from its configuration block, stored
        // low byte first: 0x34 at 42 and 0x12 at 43 give 0x1234. This has to follow both ways of
        // filling the block, so that ids given in raw hex count too.
        if (!n.Has("vid")) d.vendorId = uint16_t(c.config[42] | c.config[43] << 8);
        if (!n.Has("pid")) d.productId = uint16_t(c.config[44] | c.config[45] << 8);
        if (n.Has("flashUnits") && (n.Has("blocksPerChip") || n.Has("pagesPerBlock")))
            n.Fail("give \"flashUnits\" or \"blocksPerChip\"/\"pagesPerBlock\", not both");
        if (n.Has("flashUnits"))
            c.flashUnits = uint32_t(n.At("flashUnits").Integer(1, 0xFFFFFFFFu));
        // Giving one of the two is enough; the other takes its default. "blocksPerChip" 1024 alone
        // gives 1024 * 128 = 131072 units.
        if (n.Has("blocksPerChip") || n.Has("pagesPerBlock")) {
            const uint64_t blocks =
                n.Has("blocksPerChip") ? n.At("blocksPerChip").Integer(1, 0xFFFFFFFFu) : 4096;
            const uint64_t pages =
                n.Has("pagesPerBlock") ? n.At("pagesPerBlock").Integer(1, 0xFFFF) : 128;
            // The product is formed in 64 bits, where factors of 32 and 16 bits cannot overflow,
            // so the test sees the true size before the cast cuts it down.
            if (blocks * pages > 0xFFFFFFFFu) n.Fail("flash larger than 2^32 units");
            c.flashUnits = uint32_t(blocks * pages);
        }
        // Has to come after the flash size is settled, because the highest page allowed is
        // flashUnits - 1.
        if (n.Has("block")) {
            const Node b = n.At("block");
            if (b.value().is_string() && b.Text() == "none") {
                c.placement = BlockPlacement::Nowhere;
            } else if (b.value().is_string() && b.Text() == "only-0") {
                c.placement = BlockPlacement::OnlyAtZero;
            } else {
                // Integer would also accept a number written as a string. Here a string is
                // reserved for the two words above, so others get the message that lists the
                // choices.
                if (!b.value().is_number_unsigned())
                    b.Fail("expected a page address, \"none\" or \"only-0\"");
                c.placement = BlockPlacement::AtPage;
                c.blockPage = uint32_t(b.Integer(0, c.flashUnits - 1));
            }
        } else if (c.blockPage >= c.flashUnits) {
            // Shrinking the flash can leave the default page outside it: 512 units without "block"
            // end at page 511 and are refused here.
            n.Fail("the default block page 640 lies beyond \"flashUnits\"; give \"block\"");
        }
        if (n.Has("flash")) {
            const Node fl = n.At("flash");
            for (size_t i = 0, count = fl.ArraySize(); i < count; ++i) {
                const Node u = fl.At(i);
                u.Object({"page", "hex", "copyOfBlock"});
                if (!u.Has("page")) u.Fail("missing \"page\"");
                const uint32_t page = uint32_t(u.At("page").Integer(0, c.flashUnits - 1));
                Unit unit;
                // Equal answers mean both keys or neither, and each of these is an error.
                if (u.Has("hex") == u.Has("copyOfBlock"))
                    u.Fail("give either \"hex\" or \"copyOfBlock\"");
                if (u.Has("hex")) {
                    const std::vector<uint8_t> b = u.At("hex").Hex(1, 512);
                    // Up to 512 bytes may be given; those left out read 0xFF, as erased flash
                    // does.
                    unit.fill(0xFF);
                    std::copy(b.begin(), b.end(), unit.begin());
                } else {
                    // false is refused because it would leave the unit without any content.
                    if (!u.At("copyOfBlock").Bool()) u.At("copyOfBlock").Fail("expected true");
                    // Copies the block as finally built, "configHex" included, which is why the
                    // flash list is read after the configuration.
                    unit = c.config;
                }
                // A page listed twice is no error; the later entry replaces the earlier one.
                c.extraUnits[page] = unit;
            }
        }
        if (n.Has("faults")) {
            const Node fs = n.At("faults");
            for (size_t i = 0, count = fs.ArraySize(); i < count; ++i)
                c.faults.push_back(Fault(fs.At(i)));
        }
        if (n.Has("vanishBeforeCommand"))
            c.vanishBeforeCommand = uint32_t(n.At("vanishBeforeCommand").Integer(1, 0xFFFFFFFFu));
        if (n.Has("latencyUs"))
            c.latency = std::chrono::microseconds(n.At("latencyUs").Integer(0, 10'000'000));
        // A drive with one disk may carry the disk's keys directly. Mixing them with "disks" is
        // refused, since the branch below would ignore them.
        const bool flat = n.Has("path") || n.Has("number") || n.Has("numberFails") ||
                          n.Has("openFails") || n.Has("volumes");
        if (flat && n.Has("disks")) n.Fail("give \"disks\" or the fields of one disk, not both");
        if (n.Has("disks")) {
            const Node ds = n.At("disks");
            const size_t count = ds.ArraySize();
            // The other form yields exactly one disk, so an empty list would be the one way to get
            // a drive without any.
            if (count == 0) ds.Fail("a drive needs at least one disk");
            for (size_t i = 0; i < count; ++i) d.disks.push_back(Disk(ds.At(i)));
        } else {
            DiskSpec& disk = d.disks.emplace_back();
            // Also reached when the file gives no disk key at all; DiskFields then fails on the
            // missing "number", so a drive has to name its disk in one form or the other.
            DiskFields(n, disk);
        }
        return d;
    }

    // `tier`: 0 for a root hub, 1 for a hub plugged into it, and so on.
    HubSpec Hub(const Node& n, int tier) {
        const bool root = tier == 0;
        // Checked on entry, before the ports are read, so the recursion through Hub is bounded.
        // Tiers 1 to 5 pass, and a hub inside a tier 5 hub arrives here as 6.
        if (tier > kMaxHubTiers)
            n.Fail("hub nested deeper than " + std::to_string(kMaxHubTiers) +
                   " tiers of external hubs");
        n.Object({"name", "description", "registryMissing", "openFails", "nodeInfoFails",
                  "nodeNameMissing", "portCount", "vid", "pid", "driverKey", "ports"});
        // A root hub starts from its own defaults, and the keys below change just what the file
        // names.
        HubSpec h = root ? HostControllerSpec::MakeRootHub() : HubSpec{};
        if (n.Has("name")) {
            h.name = n.At("name").Wide();
            if (h.name.empty()) n.At("name").Fail("expected a non-empty name");
        }
        if (n.Has("description")) h.deviceDesc = n.At("description").WideOrNull();
        if (n.Has("registryMissing")) h.registryMissing = n.At("registryMissing").Bool();
        if (n.Has("openFails")) h.openFails = n.At("openFails").Bool();
        if (n.Has("nodeInfoFails")) h.nodeInfoFails = n.At("nodeInfoFails").Bool();
        // Read before "ports", whose numbers are checked against it. A port above the default
        // count needs "portCount" raised in the same hub.
        if (n.Has("portCount")) h.portCount = uint8_t(n.At("portCount").Integer(1, 255));
        // These keys are known to Object for either kind of hub, so their use on a root hub has to
        // be refused separately.
        for (const char* key : {"nodeNameMissing", "vid", "pid", "driverKey"})
            if (root && n.Has(key)) n.At(key).Fail("only an external hub has this");
        if (n.Has("nodeNameMissing")) h.nodeNameMissing = n.At("nodeNameMissing").Bool();
        if (n.Has("vid")) h.vendorId = uint16_t(n.At("vid").Integer(0, 0xFFFF));
        if (n.Has("pid")) h.productId = uint16_t(n.At("pid").Integer(0, 0xFFFF));
        if (n.Has("driverKey")) h.driverKey = n.At("driverKey").Wide();
        if (n.Has("ports")) {
            const Node ps = n.At("ports");
            // Local to this call, so port numbers are unique within one hub and may repeat on
            // another.
            std::set<uint32_t> seen;
            for (size_t i = 0, count = ps.ArraySize(); i < count; ++i) {
                const Node p = ps.At(i);
                p.Object({"port", "queryFails", "hub", "drive", "keyboard"});
                if (!p.Has("port")) p.Fail("missing \"port\" (its number)");
                // The reference stays valid through the recursion below, because a nested Hub
                // fills the ports of its own HubSpec and not this vector.
                PortSpec& port = h.ports.emplace_back();
                const Node number = p.At("port");
                port.number = uint32_t(number.Integer(1, h.portCount));
                if (!seen.insert(port.number).second)
                    number.Fail("port " + std::to_string(port.number) + " is listed twice");
                if (p.Has("queryFails")) port.queryFails = p.At("queryFails").Bool();
                // Adds up the three answers as 0 or 1. A sum of 0 is allowed: the port is listed,
                // perhaps for "queryFails", and its content keeps the default.
                if (int(p.Has("hub")) + int(p.Has("drive")) + int(p.Has("keyboard")) > 1)
                    p.Fail("a port holds one of \"hub\", \"drive\", \"keyboard\"");
                // A hub met here is one tier further from the root; this step is what the depth
                // limit counts.
                if (p.Has("hub")) port.content = Hub(p.At("hub"), tier + 1);
                if (p.Has("drive")) port.content = Drive(p.At("drive"));
                if (p.Has("keyboard")) port.content = Keyboard(p.At("keyboard"));
            }
        }
        return h;
    }

    HostControllerSpec Controller(const Node& n) {
        n.Object({"devicePath", "driverKey", "driverKeyMissing", "description", "classEntryMissing",
                  "openFails", "rootHubNameMissing", "hub", "busBytesPerSecond"});
        HostControllerSpec hc;
        if (n.Has("devicePath")) hc.devicePath = n.At("devicePath").Wide();
        if (n.Has("driverKey")) hc.driverKey = n.At("driverKey").Wide();
        if (n.Has("driverKeyMissing")) hc.driverKeyMissing = n.At("driverKeyMissing").Bool();
        if (n.Has("description")) hc.driverDesc = n.At("description").WideOrNull();
        if (n.Has("classEntryMissing")) hc.classEntryMissing = n.At("classEntryMissing").Bool();
        if (n.Has("openFails")) hc.openFails = n.At("openFails").Bool();
        if (n.Has("rootHubNameMissing")) hc.rootHubNameMissing = n.At("rootHubNameMissing").Bool();
        // Tier 0 makes Hub read it as the root hub, with the root's defaults and without the keys
        // of an external one.
        if (n.Has("hub")) hc.rootHub = Hub(n.At("hub"), 0);
        // From one packet per microframe up to the thirteen high-speed bulk allows.
        if (n.Has("busBytesPerSecond"))
            hc.busBytesPerSecond =
                n.At("busBytesPerSecond")
                    .Integer(kBulkPacketBytes * 8000, kHighSpeedBulkBytesPerSecond);
        return hc;
    }

    // Refuses a letter repeated within this list, but does not claim letters through TakeLetter. A
    // root order can therefore name letters that volumes already hold.
    std::u16string LetterList(const Node& n) {
        std::u16string out;
        for (size_t i = 0, count = n.ArraySize(); i < count; ++i) {
            const char16_t c = Letter(n.At(i));
            if (out.find(c) != std::u16string::npos) n.At(i).Fail("letter listed twice");
            out += c;
        }
        return out;
    }

    LineSpec Line(const Node& n) {
        n.Object({"comment", "controllers", "systemDisks", "rootOrder", "extraRoots",
                  "mountedDevices", "mountedDevicesMissing", "driveStringsFail",
                  "interfaceDetailFailsAt", "latencyUs"});
        LineSpec line;
        // Reads the text just to insist on a string; the value is dropped.
        if (n.Has("comment")) n.At("comment").Text();
        // Controllers are read before system disks, so when a drive and a system disk share a
        // number or a letter, the error points at the system disk.
        if (n.Has("controllers")) {
            const Node cs = n.At("controllers");
            for (size_t i = 0, count = cs.ArraySize(); i < count; ++i)
                line.controllers.push_back(Controller(cs.At(i)));
        }
        if (n.Has("systemDisks")) {
            const Node ds = n.At("systemDisks");
            for (size_t i = 0, count = ds.ArraySize(); i < count; ++i)
                line.systemDisks.push_back(Disk(ds.At(i)));
        }
        if (n.Has("rootOrder")) line.rootOrder = LetterList(n.At("rootOrder"));
        if (n.Has("extraRoots")) line.extraRoots = LetterList(n.At("extraRoots"));
        if (n.Has("mountedDevices")) {
            const Node ms = n.At("mountedDevices");
            for (size_t i = 0, count = ms.ArraySize(); i < count; ++i) {
                const Node m = ms.At(i);
                m.Object({"name", "text", "hex"});
                if (!m.Has("name")) m.Fail("missing \"name\"");
                MountedDeviceSpec& spec = line.mountedDevices.emplace_back();
                spec.name = m.At("name").Wide();
                // As with the flash units, equal answers mean both keys or neither. An entry
                // without data has to say so with an empty "text" or "hex".
                if (m.Has("text") == m.Has("hex")) m.Fail("give either \"text\" or \"hex\"");
                if (m.Has("hex")) spec.data = m.At("hex").Hex(0, 4096);
                if (m.Has("text"))
                    for (char16_t c : m.At("text").Wide()) {
                        // Stores each UTF-16 unit low byte first and adds no terminator: "A"
                        // becomes 0x41 0x00.
                        spec.data.push_back(uint8_t(c));
                        spec.data.push_back(uint8_t(c >> 8));
                    }
            }
        }
        if (n.Has("mountedDevicesMissing"))
            line.mountedDevicesMissing = n.At("mountedDevicesMissing").Bool();
        if (n.Has("driveStringsFail")) line.driveStringsFail = n.At("driveStringsFail").Bool();
        // The three indexes are independent; one that is not given keeps the default of LineSpec.
        if (n.Has("interfaceDetailFailsAt")) {
            const Node f = n.At("interfaceDetailFailsAt");
            f.Object({"hostController", "disk", "volume"});
            if (f.Has("hostController"))
                line.hostDetailFailsAt = uint32_t(f.At("hostController").Integer(0, 0xFFFFFFFFu));
            if (f.Has("disk"))
                line.diskDetailFailsAt = uint32_t(f.At("disk").Integer(0, 0xFFFFFFFFu));
            if (f.Has("volume"))
                line.volumeDetailFailsAt = uint32_t(f.At("volume").Integer(0, 0xFFFFFFFFu));
        }
        if (n.Has("latencyUs"))
            line.latency = std::chrono::microseconds(n.At("latencyUs").Integer(0, 10'000'000));
        return line;
    }
};

}  // namespace

// Turns every exception of the load into one line of error text, so callers test ok() instead of
// catching.
BenchSpec ParseBench(std::string_view text) {
    BenchSpec out;
    try {
        JsonRead read = ReadJson(text);
        // Text that is not JSON has no pointer to offer, so the byte offset is reported in its
        // place. Other errors of the reader come with a pointer.
        if (read.syntax)
            throw BenchError{"", "not valid JSON (byte " + std::to_string(read.byte) + ")"};
        if (!read.ok()) throw BenchError{read.pointer, read.error};
        // A fresh Loader for each parse, so ids, numbers and letters of one bench cannot clash
        // with those of another.
        Loader loader;
        // The Nodes refer into read.doc, which lives until the end of the try block and so
        // outlasts the whole walk. With the empty root pointer, children read "/controllers/0" and
        // so on.
        out.spec = loader.Line(Node(read.doc, ""));
    } catch (const BenchError& e) {
        // Gives messages such as "/controllers/0/hub/ports/1/port: port 3 is listed twice".
        out.error = (e.where.empty() ? std::string("/") : e.where) + ": " + e.what;
    } catch (const std::exception& e) {
        // Exceptions of the libraries carry no pointer, so they are attributed to the document as
        // a whole.
        out.error = std::string("/: ") + e.what();
    } catch (...) {
        out.error = "/: unreadable bench";
    }
    // Keys and ids are quoted as they were written; the message stays one line.
    out.error = EscapeControlChars(out.error);
    // A failed parse hands back a default line beside its error, not a partly filled one.
    if (!out.ok()) out.spec = LineSpec{};
    return out;
}

// Parses the text and builds the simulated line from it. The result holds either a line or an
// error; after a failure `line` stays null.
BenchLine LoadBench(std::string_view text) {
    BenchLine out;
    BenchSpec parsed = ParseBench(text);
    if (!parsed.ok()) {
        out.error = std::move(parsed.error);
        return out;
    }
    try {
        // Building the line can throw as well, and this happens outside ParseBench, so it needs
        // its own handler to end up as an error text.
        out.line = std::make_unique<SimLine>(parsed.spec);
    } catch (const std::exception& e) {
        out.error = EscapeControlChars(std::string("/: ") + e.what());
    }
    return out;
}

// Opened in binary so that the text is the file byte for byte and the offset in a syntax error
// fits the file, without line ends being translated on Windows.
BenchLine LoadBenchFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return BenchLine{nullptr, EscapeControlChars(path) + ": cannot read"};
    std::ostringstream text;
    text << file.rdbuf();
    BenchLine out = LoadBench(text.str());
    // Puts the file name in front of the pointer. The path is escaped here because LoadBench has
    // escaped just its own message.
    if (!out.ok()) out.error = EscapeControlChars(path) + ": " + out.error;
    return out;
}

}  // namespace kova::sim
