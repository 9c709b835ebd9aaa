// The USB walk: keys, port paths, hooks, what each failing query drops, and the limits of
// the fixed name buffers.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "enum_readers.h"
#include "fake_usb_platform.h"
#include "usb/enum_usb.h"

namespace kova {
namespace {

using test::Devices;
using test::Path;
using test::PathOf;

using testing::FakePort;
using testing::FakeUsbPlatform;
using testing::IoctlCall;
using testing::OpenCall;

// The walk over controllers, hubs and ports is tested on trees scripted in FakeUsbPlatform. A test
// plugs its tree together, applies a failure if it has one, calls Enumerate and then compares the
// list, the hook calls or the fake's logs. Two numbers are followed throughout: a device key,
// which counts the ports that answered across the whole walk, and a port path, which starts with a
// controller byte and adds one port per tier. Because failures act at different stages, the tests
// differ in whether a failing part still takes a key, a path byte or a hook call.
std::u16string DevKey(int n) {
    // The number is padded to four digits, so 12 becomes "0012". More than four digits would make
    // the unsigned padding count wrap around.
    std::u16string digits = Utf8ToUtf16(std::to_string(n));
    return u"{36fc9e60-c465-11cf-8056-444553540000}\\" + std::u16string(4 - digits.size(), u'0') +
           digits;
}
// Controllers use a different class GUID from devices, so DevKey(1) and CtlKey(1) never collide. A
// single digit n keeps the suffix at four digits.
std::u16string CtlKey(int n) {
    return u"{36fc9e6c-c465-11cf-8056-444553540000}\\000" + Utf8ToUtf16(std::to_string(n));
}

// The keys stay in list order, so comparing with a vector checks the order of the walk as well.
std::vector<uint32_t> Keys(const CEnumUSB& e) {
    std::vector<uint32_t> keys;
    for (const auto& d : Devices(e)) keys.push_back(d.DeviceKey);
    return keys;
}

// Records the hooks; contexts count up so that a wrong hand-down shows.
class RecordingEnum : public CEnumUSB {
  public:
    using CEnumUSB::CEnumUSB;
    std::vector<std::string> calls;

  protected:
    uint32_t OnHostController(const char16_t* description) override {
        calls.push_back("controller '" + Utf16ToUtf8(description) + "'");
        // The first controller returns 100 and the second 200, so a hub that was handed the wrong
        // controller's context shows it in its text.
        return 100 * ++controllers_;
    }
    uint32_t OnHub(const char16_t* description, uint32_t parent) override {
        calls.push_back("hub '" + Utf16ToUtf8(description) + "' @" + std::to_string(parent));
        // Adding one per level makes the depth visible: the root hub gets 100 and its ports 101,
        // and a hub below it gets 101 and passes 102 to its own ports.
        return parent + 1;
    }
    // A connected port must come with a description, if only an empty one, because it is converted
    // without a check. For an empty port null is expected, and "empty with text" would make a test
    // fail.
    uint32_t OnPort(uint32_t port, int connected, const char16_t* description,
                    uint32_t context) override {
        std::string s = "port " + std::to_string(port) + " @" + std::to_string(context);
        if (connected) {
            s += " device '" + Utf16ToUtf8(description) +
                 "' listed=" + std::to_string(GetDeviceCount());
        } else {
            s += description ? " empty with text" : " empty";
        }
        calls.push_back(s);
        return 0;
    }

  private:
    // The count runs over the object's lifetime and is not reset by Enumerate, so a second run
    // would start its contexts higher.
    uint32_t controllers_ = 0;
};

// One controller with a 4-port root hub "ROOT".
void OneRootHub(FakeUsbPlatform& fake, uint8_t ports = 4) {
    fake.AddController(CtlKey(0), FakeUsbPlatform::HubName(u"ROOT"), u"xHCI Controller");
    fake.AddHub(u"ROOT", ports, u"USB Root Hub");
}

TEST(EnumWalk, DriveInThirdPortOfFour) {
    FakeUsbPlatform fake;
    OneRootHub(fake);
    fake.PlugDevice(u"ROOT", 3, DevKey(12), u"USB Mass Storage Device", 0x0951, 0x1666);
    RecordingEnum e(fake);
    e.Enumerate();

    ASSERT_EQ(e.GetDeviceCount(), 1u);
    const auto d = Devices(e).at(0);
    // The empty ports 1 and 2 are counted, so the key equals the port number here.
    EXPECT_EQ(d.DeviceKey, 3u);
    EXPECT_EQ(PathOf(d), Path({1, 3}));
    EXPECT_EQ(d.VendorId, 0x0951);
    EXPECT_EQ(d.ProductId, 0x1666);
    EXPECT_EQ(std::u16string(d.DriverKeyName), DevKey(12));
    EXPECT_EQ(std::u16string(d.DriverDescription), u"USB Mass Storage Device");
    // No disk or volume was added, so these three fields must keep their empty values.
    EXPECT_EQ(d.DiskInterfacePath[0], 0);
    EXPECT_EQ(d.PhysicalDriveNumber, 0u);
    EXPECT_EQ(d.FirstVolume, nullptr);

    // The record is filled before OnPort and joins the list after it.
    EXPECT_EQ(e.calls,
              (std::vector<std::string>{"controller 'xHCI Controller'", "hub 'USB Root Hub' @100",
                                        "port 1 @101 empty", "port 2 @101 empty",
                                        "port 3 @101 device 'USB Mass Storage Device' listed=0",
                                        "port 4 @101 empty"}));
}

// The walk enters the hub in root port 1 before going on to root port 2. The hub's ports take keys
// 1 to 4 and its own port takes none, so the drive in root port 2 gets 5.
TEST(EnumWalk, ExternalHubPortsTakeOrdinalsDepthFirst) {
    FakeUsbPlatform fake;
    OneRootHub(fake);
    fake.AddHub(u"HUB1", 4, u"Generic USB Hub");
    fake.PlugHub(u"ROOT", 1, u"HUB1");
    fake.PlugDevice(u"HUB1", 2, DevKey(1));
    fake.PlugDevice(u"ROOT", 2, DevKey(2));
    RecordingEnum e(fake);
    e.Enumerate();

    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].DeviceKey, 2u);
    EXPECT_EQ(PathOf(list[0]), Path({1, 1, 2}));
    EXPECT_EQ(list[1].DeviceKey, 5u);
    EXPECT_EQ(PathOf(list[1]), Path({1, 2}));
    // The external hub hangs below the root hub's context; the hub's own port calls no
    // OnPort.
    EXPECT_EQ(e.calls[2], "hub 'Generic USB Hub' @101");
    EXPECT_EQ(e.calls[3], "port 1 @102 empty");
    // Entries 0 and 1 are the controller and the root hub, entry 2 is the external hub and 3 to 6
    // are its ports, so root port 2 is entry 7. One drive is listed by then, the one below the
    // hub.
    EXPECT_EQ(e.calls[7], "port 2 @101 device 'USB Mass Storage Device' listed=1");
}

TEST(EnumWalk, SecondControllerContinuesKeysWithItsOwnPathByte) {
    FakeUsbPlatform fake;
    OneRootHub(fake);
    fake.PlugDevice(u"ROOT", 1, DevKey(1));
    fake.AddController(CtlKey(1), FakeUsbPlatform::HubName(u"ROOT2"));
    fake.AddHub(u"ROOT2", 2);
    fake.PlugDevice(u"ROOT2", 2, DevKey(2));
    CEnumUSB e(fake);
    e.Enumerate();

    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].DeviceKey, 1u);
    EXPECT_EQ(PathOf(list[0]), Path({1, 1}));
    EXPECT_EQ(list[1].DeviceKey, 6u);  // after the four ports of the first root hub
    EXPECT_EQ(PathOf(list[1]), Path({2, 2}));
}

// A first controller that fails in some way, a second one with a drive in root port 1.
TEST(EnumWalk, FailingFirstControllerIsSkipped) {
    struct Case {
        const char* name;
        std::function<void(FakeUsbPlatform&)> breakFirst;
        uint8_t secondPathByte;  // 1 when the first did not open
        bool firstHook;
    };
    // Erasing a class entry removes the whole key, while clear() keeps the key without values;
    // both lose the controller before its hook. A missing root hub name is noticed after the hook,
    // which is why that row alone expects the call.
    const Case cases[] = {
        {"does not open", [](auto& f) { f.controllers[0].openFails = true; }, 1, false},
        {"no driver key", [](auto& f) { f.controllers[0].driverKey.reset(); }, 2, false},
        {"no class entry", [](auto& f) { f.registry.erase(testing::kClassPrefix + CtlKey(0)); }, 2,
         false},
        {"no DriverDesc", [](auto& f) { f.registry[testing::kClassPrefix + CtlKey(0)].clear(); }, 2,
         false},
        {"no root hub name", [](auto& f) { f.controllers[0].rootHub.reset(); }, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbPlatform fake;
        fake.AddController(CtlKey(0), FakeUsbPlatform::HubName(u"ROOT"), u"first");
        fake.AddHub(u"ROOT", 4);
        fake.PlugDevice(u"ROOT", 1, DevKey(1));
        fake.AddController(CtlKey(1), FakeUsbPlatform::HubName(u"ROOT2"), u"second");
        fake.AddHub(u"ROOT2", 4);
        fake.PlugDevice(u"ROOT2", 1, DevKey(2));
        c.breakFirst(fake);
        RecordingEnum e(fake);
        e.Enumerate();

        const auto list = Devices(e);
        ASSERT_EQ(list.size(), 1u);
        // None of the first hub's four ports were reached, so the key count starts with the second
        // controller.
        EXPECT_EQ(list[0].DeviceKey, 1u);
        EXPECT_EQ(PathOf(list[0]), Path({c.secondPathByte, 1}));
        // The list is known to hold a device here, so at least one hook has run and front() is
        // valid.
        EXPECT_EQ(e.calls.front() == "controller 'first'", c.firstHook);
    }
}

TEST(EnumWalk, DetailFailureEndsTheControllerWalk) {
    FakeUsbPlatform fake;
    OneRootHub(fake);
    fake.PlugDevice(u"ROOT", 1, DevKey(1));
    fake.AddController(CtlKey(1), FakeUsbPlatform::HubName(u"ROOT2"));
    fake.AddHub(u"ROOT2", 4);
    fake.PlugDevice(u"ROOT2", 1, DevKey(2));
    fake.AddController(CtlKey(2), FakeUsbPlatform::HubName(u"ROOT3"));
    fake.AddHub(u"ROOT3", 4);
    fake.PlugDevice(u"ROOT3", 1, DevKey(3));
    // The position counts from zero, so the second controller fails. The third is intact but is
    // not reached, because the walk ends there instead of skipping one entry.
    fake.hostDetailFailsAt = 1;
    CEnumUSB e(fake);
    e.Enumerate();
    EXPECT_EQ(Keys(e), (std::vector<uint32_t>{1}));
    // The device set must be released on this early exit too.
    EXPECT_EQ(fake.openSets, 0);
}

// An external hub in root port 1 (a drive in its port 1) and a drive in root port 2.
TEST(EnumWalk, FailingExternalHub) {
    struct Case {
        const char* name;
        std::function<void(FakeUsbPlatform&)> breakHub;
        // The list {1, 5} means the hub's four ports were counted and its drive listed; {1} means
        // they were not, and the drive in root port 2 took the first key.
        std::vector<uint32_t> keys;
        std::string hubHook;  // "" when OnHub must not be called for it
    };
    const std::u16string hub = FakeUsbPlatform::HubName(u"EXT");
    // The stages run as name, registry entry, hook, open and node information. A failure in the
    // first two suppresses the hook, while one in the last two comes after it. A missing
    // DeviceDesc is no failure: the hook gets an empty text and the ports are still walked.
    const Case cases[] = {
        {"healthy", [](auto&) {}, {1, 5}, "hub 'Ext Hub' @101"},
        {"missing from the registry",
         [](auto& f) { f.registry.erase(FakeUsbPlatform::HubEntry(u"EXT")); },
         {1},
         ""},
        {"no DeviceDesc",
         [](auto& f) { f.registry[FakeUsbPlatform::HubEntry(u"EXT")].clear(); },
         {1, 5},
         "hub '' @101"},
        {"does not open",
         [&](auto& f) { f.hubs[hub].openFails = true; },
         {1},
         "hub 'Ext Hub' @101"},
        {"node information fails",
         [&](auto& f) { f.hubs[hub].nodeInfoFails = true; },
         {1},
         "hub 'Ext Hub' @101"},
        {"no node name",
         [](auto& f) { f.hubs[FakeUsbPlatform::HubName(u"ROOT")].ports[1].hubName.reset(); },
         {1},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbPlatform fake;
        OneRootHub(fake);
        fake.AddHub(u"EXT", 4, u"Ext Hub");
        fake.PlugHub(u"ROOT", 1, u"EXT");
        fake.PlugDevice(u"EXT", 1, DevKey(1));
        fake.PlugDevice(u"ROOT", 2, DevKey(2));
        c.breakHub(fake);
        RecordingEnum e(fake);
        e.Enumerate();

        const auto list = Devices(e);
        // The list must not be empty, because back() is called on it below.
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(Keys(e), c.keys);
        // The drive in root port 2 follows whatever the hub's ports took.
        EXPECT_EQ(PathOf(list.back()), Path({1, 2}));
        // Entry 2 belongs to the external hub if it was announced, and otherwise to root port 2.
        // Looking for "hub" at position 0 tells the two apart.
        const bool hooked = e.calls.size() > 2 && e.calls[2].rfind("hub", 0) == 0;
        EXPECT_EQ(hooked ? e.calls[2] : "", c.hubHook);
        EXPECT_TRUE(fake.openHandles.empty());
        EXPECT_EQ(fake.openKeys, 0);
    }
}

TEST(EnumWalk, FailedPortQueryTakesNoOrdinalAndNoHook) {
    FakeUsbPlatform fake;
    OneRootHub(fake);
    // Root port 1 fails its query, so port 2 takes key 1 and the drive in port 3 takes key 2. A
    // port that is merely empty would have kept its key.
    fake.hubs[FakeUsbPlatform::HubName(u"ROOT")].ports[1].kind = FakePort::QueryFails;
    fake.PlugDevice(u"ROOT", 3, DevKey(1));
    RecordingEnum e(fake);
    e.Enumerate();
    EXPECT_EQ(Keys(e), (std::vector<uint32_t>{2}));
    // The hook still receives the real port number, 2, although the key for this port is 1.
    EXPECT_EQ(e.calls[2], "port 2 @101 empty");
}

// With an empty list there is nothing to attach disks or letters to, so Enumerate leaves out that
// part altogether.
TEST(EnumWalk, NoControllerGivesAnEmptyListAndNoMapping) {
    FakeUsbPlatform fake;
    CEnumUSB e(fake);
    e.Enumerate();
    EXPECT_EQ(e.GetDeviceCount(), 0u);
    EXPECT_EQ(e.GetFirstDevice(), nullptr);
    EXPECT_EQ(e.OpenDeviceByKey(1), kInvalidHandle);
    // Only the controller class was asked for: no disks, volumes or drive roots.
    ASSERT_EQ(fake.classDevs.size(), 1u);
    EXPECT_EQ(fake.classDevs[0], kGuidUsbHostController);
    EXPECT_EQ(fake.driveStringCalls, 0);
}

// A name that cannot be read leaves its field empty but does not cost the device its place.
// Without a driver key there is no description either, as the class entry is found through that
// key.
TEST(EnumWalk, DeviceNamesThatCannotBeRead) {
    struct Case {
        const char* name;
        // The fake is passed for changes to the registry and the port for changes to the device
        // itself.
        std::function<void(FakeUsbPlatform&, FakePort&)> setUp;
        std::u16string key, description;
    };
    const Case cases[] = {
        {"no driver key", [](auto&, auto& p) { p.device.driverKey.reset(); }, u"", u""},
        {"no class entry",
         [](auto& f, auto&) { f.registry.erase(testing::kClassPrefix + DevKey(7)); }, DevKey(7),
         u""},
        {"no DriverDesc",
         [](auto& f, auto&) { f.registry[testing::kClassPrefix + DevKey(7)].clear(); }, DevKey(7),
         u""},
        {"description of 29",
         [](auto& f, auto&) {
             f.SetString(testing::kClassPrefix + DevKey(7), u"DriverDesc",
                         std::u16string(29, u'd'));
         },
         DevKey(7), std::u16string(29, u'd')},
        {"description of 30",
         [](auto& f, auto&) {
             // The field holds 29 characters and a terminator. A text of 30 is dropped whole and
             // not cut to 29.
             f.SetString(testing::kClassPrefix + DevKey(7), u"DriverDesc",
                         std::u16string(30, u'd'));
         },
         DevKey(7), u""},
        {"30 units without terminator",
         [](auto& f, auto&) {
             // The 30 characters alone fill 60 bytes, which leaves no space for the missing
             // terminator, so the value is dropped like the longer one.
             f.SetPathValue(testing::kClassPrefix + DevKey(7), u"DriverDesc",
                            std::u16string(30, u'd'));
         },
         DevKey(7), u""},
        {"key of 43",
         [](auto& f, auto& p) {
             p.device.driverKey = std::u16string(43, u'k');
             // A matching class entry is registered as well, so the description "ok" proves that
             // the key of 43 was used at full length.
             f.SetString(testing::kClassPrefix + std::u16string(43, u'k'), u"DriverDesc", u"ok");
         },
         std::u16string(43, u'k'), u"ok"},
        {"key of 44",
         [](auto& f, auto& p) {
             p.device.driverKey = std::u16string(44, u'k');
             // The class entry exists here too, yet the description stays empty: a key of 44 is
             // given up before any lookup.
             f.SetString(testing::kClassPrefix + std::u16string(44, u'k'), u"DriverDesc", u"ok");
         },
         u"", u""},
        {"reply announcing no name", [](auto&, auto& p) { p.device.actualLengthOverride = 10; },
         u"", u""},
        {"reply announcing 2 GiB",
         [](auto&, auto& p) { p.device.actualLengthOverride = 0x7FFFFFFF; }, u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbPlatform fake;
        OneRootHub(fake);
        fake.PlugDevice(u"ROOT", 2, DevKey(7), u"Keyboard");
        // The port map is indexed by port number, so 2 is the port plugged in the line above. The
        // case has to change it before Enumerate.
        c.setUp(fake, fake.hubs[FakeUsbPlatform::HubName(u"ROOT")].ports[2]);
        RecordingEnum e(fake);
        e.Enumerate();
        const auto list = Devices(e);
        ASSERT_EQ(list.size(), 1u);  // listed whatever its names
        EXPECT_EQ(list[0].DeviceKey, 2u);
        EXPECT_EQ(std::u16string(list[0].DriverKeyName), c.key);
        EXPECT_EQ(std::u16string(list[0].DriverDescription), c.description);
        // Entry 3 is port 2, after the controller, the hub and the empty port 1. The hook sees the
        // same description as the record, empty or not.
        EXPECT_EQ(e.calls[3], "port 2 @101 device '" + Utf16ToUtf8(c.description) + "' listed=0");
    }
}

// The controller key has space for 60 characters and the hub name for 99, each with a terminator.
// Each limit is tried at the last length that fits and at the next one.
TEST(EnumWalk, ControllerKeyAndHubNameLimits) {
    struct Case {
        const char* name;
        std::u16string controllerKey;
        std::u16string rootHubName;
        bool listed;
        size_t keysOpened;  // a name too long for its buffer is never looked up cut short (listed:
                            // class, hub entry, device class, mounted devices)
    };
    // A controller key of 61 stops before the first lookup, hence 0 keys. A hub name of 100 stops
    // after the controller's class entry, hence 1.
    const Case cases[] = {
        {"controller key of 60", std::u16string(60, u'c'), u"ROOTHUB", true, 4},
        {"controller key of 61", std::u16string(61, u'c'), u"ROOTHUB", false, 0},
        {"hub name of 99", CtlKey(0), std::u16string(99, u'h'), true, 4},
        {"hub name of 100", CtlKey(0), std::u16string(100, u'h'), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbPlatform fake;
        fake.AddController(c.controllerKey, c.rootHubName);
        // A name without '#' is its own device entry path.
        fake.SetString(testing::kEnumPrefix + c.rootHubName, u"DeviceDesc", u"Root");
        // The hub is entered under its bare name, because the test needs exact control over the
        // length that the name is given.
        fake.hubs[c.rootHubName].portCount = 2;
        FakePort p;
        p.kind = FakePort::Device;
        p.device.driverKey = DevKey(1);
        fake.hubs[c.rootHubName].ports[1] = p;
        CEnumUSB e(fake);
        e.Enumerate();
        EXPECT_EQ(e.GetDeviceCount(), c.listed ? 1u : 0u);
        EXPECT_EQ(fake.keyOpens.size(), c.keysOpened);
    }
}

// The last '#' and what follows it are dropped, and the remaining '#' become backslashes. So "A#B"
// gives "A", and a name without '#' is used unchanged.
TEST(EnumWalk, HubEntryPathIsCutAtTheLastHash) {
    struct Case {
        std::u16string hubName, entry;
    };
    const Case cases[] = {
        {u"USB#ROOT_HUB30#4&2a&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
         u"USB\\ROOT_HUB30\\4&2a&0&0"},
        {u"ROOTHUB", u"ROOTHUB"},
        {u"A#B", u"A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.hubName));
        FakeUsbPlatform fake;
        fake.AddController(CtlKey(0), c.hubName);
        fake.SetString(testing::kEnumPrefix + c.entry, u"DeviceDesc", u"Root");
        fake.hubs[c.hubName].portCount = 1;
        CEnumUSB e(fake);
        e.Enumerate();
        // Opened key 0 is the controller's class entry, and key 1 is the entry of the hub.
        EXPECT_EQ(fake.keyOpens.at(1), testing::kEnumPrefix + c.entry);
        // The hub itself is opened by its full name.
        EXPECT_EQ(fake.opens.at(1).path, u"\\\\.\\" + c.hubName);
    }
}

// Hubs chained from the root down; each holds a drive in port 1 and the next hub in
// port 2. PortPath holds the controller and nine ports, so the hub whose ports would be
// the tenth is left out with everything below it.
TEST(EnumWalk, TreeDeeperThanThePortPathStopsAtTheNinthTier) {
    // Appended rather than u"T" + ..., which GCC 12 at -O3 flags with a false -Wrestrict.
    const auto hubId = [](int tier) {
        std::u16string id = u"T";
        id += Utf8ToUtf16(std::to_string(tier));
        return id;
    };
    FakeUsbPlatform fake;
    // Two ports per hub are enough: port 1 for a drive and port 2 for the next hub.
    OneRootHub(fake, 2);
    std::u16string parent = u"ROOT";
    // Tier 1 is the root hub, so the loop adds T2 to T10 and makes ten hubs in a row, one more
    // than the path can describe.
    for (int tier = 2; tier <= 10; ++tier) {
        fake.AddHub(hubId(tier), 2);
        fake.PlugHub(parent, 2, hubId(tier));
        parent = hubId(tier);
    }
    fake.PlugDevice(u"ROOT", 1, DevKey(1));
    for (int tier = 2; tier <= 10; ++tier) fake.PlugDevice(hubId(tier), 1, DevKey(tier));
    CEnumUSB e(fake);
    e.Enumerate();

    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 9u);  // root hub plus hubs T2..T9
    // The last drive sits in T9: controller 1, eight times port 2 to come down from the root hub,
    // then port 1. That fills the ten bytes, so no 0xFF is left at the end.
    EXPECT_EQ(PathOf(list.back()), (std::array<uint8_t, 10>{1, 2, 2, 2, 2, 2, 2, 2, 2, 1}));
    // Port 1 of each of the nine hubs takes one key, and the ports that lead to the next hub take
    // none.
    EXPECT_EQ(list.back().DeviceKey, 9u);
    EXPECT_TRUE(fake.openHandles.empty());
}

// The second run must replace the list and restart the key count; adding to the old one would give
// four devices and higher keys.
TEST(EnumWalk, RepeatedEnumerationGivesTheSameList) {
    FakeUsbPlatform fake;
    OneRootHub(fake);
    fake.AddHub(u"EXT", 4);
    fake.PlugHub(u"ROOT", 1, u"EXT");
    fake.PlugDevice(u"EXT", 3, DevKey(1), u"A", 1, 2);
    fake.PlugDevice(u"ROOT", 4, DevKey(2), u"B", 3, 4);
    CEnumUSB e(fake);
    e.Enumerate();
    const auto first = Devices(e);
    e.Enumerate();
    const auto second = Devices(e);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(e.GetDeviceCount(), 2u);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].DeviceKey, second[i].DeviceKey);
        EXPECT_EQ(PathOf(first[i]), PathOf(second[i]));
        EXPECT_EQ(first[i].VendorId, second[i].VendorId);
        EXPECT_EQ(first[i].ProductId, second[i].ProductId);
        EXPECT_EQ(std::u16string(first[i].DriverKeyName), std::u16string(second[i].DriverKeyName));
    }

    // A port's key does not depend on what sits in the other ports.
    fake.hubs[FakeUsbPlatform::HubName(u"EXT")].ports.erase(3);
    e.Enumerate();
    EXPECT_EQ(Keys(e), (std::vector<uint32_t>{7}));
}

TEST(EnumWalk, RequestsAndOpensAreShapedAsTheDriversExpect) {
    FakeUsbPlatform fake;
    OneRootHub(fake, 1);
    fake.AddHub(u"EXT", 1);
    fake.PlugHub(u"ROOT", 1, u"EXT");
    fake.PlugDevice(u"EXT", 1, DevKey(1));
    CEnumUSB e(fake);
    e.Enumerate();

    // Two-step names: the fixed size first, then the announced length.
    auto sizesOf = [&](uint32_t code, Handle h) {
        std::vector<std::array<uint32_t, 3>> v;
        for (const IoctlCall& c : fake.ioctls) {
            if (c.code == code && c.handle == h) v.push_back({c.hasInput, c.inSize, c.outSize});
        }
        return v;
    };
    // The fake numbers its handles upward in the order of opening: controller, root hub, external
    // hub. A change in that order would break the lookups below.
    const Handle controller = 0x100, root = 0x101, ext = 0x102;
    // The name follows a four-byte length, and the extra unit is the terminator. The key has 43
    // characters, so 4 + 2 * 44 gives 92 bytes; the first request has space for one character,
    // hence 6.
    const uint32_t ctlKeyBytes = 4 + 2 * uint32_t(CtlKey(0).size() + 1);
    EXPECT_EQ(sizesOf(kIoctlGetHcdDriverkeyName, controller),
              (std::vector<std::array<uint32_t, 3>>{{1, 6, 6}, {1, ctlKeyBytes, ctlKeyBytes}}));
    const uint32_t rootNameBytes = 4 + 2 * uint32_t(FakeUsbPlatform::HubName(u"ROOT").size() + 1);
    // This request takes no input, so the flag and the input size are 0 in both steps, unlike the
    // driver key request above.
    EXPECT_EQ(sizesOf(kIoctlUsbGetRootHubName, controller),
              (std::vector<std::array<uint32_t, 3>>{{0, 0, 6}, {0, 0, rootNameBytes}}));
    EXPECT_EQ(sizesOf(kIoctlUsbGetNodeInformation, root),
              (std::vector<std::array<uint32_t, 3>>{{1, 76, 76}}));
    EXPECT_EQ(sizesOf(kIoctlUsbGetNodeConnectionInformation, ext),
              (std::vector<std::array<uint32_t, 3>>{{1, 365, 365}}));
    // Requests about a port also carry the port number before the length, so the fixed part is 8
    // bytes and the first request 10.
    const uint32_t extNameBytes = 8 + 2 * uint32_t(FakeUsbPlatform::HubName(u"EXT").size() + 1);
    EXPECT_EQ(sizesOf(kIoctlUsbGetNodeConnectionName, root),
              (std::vector<std::array<uint32_t, 3>>{{1, 10, 10}, {1, extNameBytes, extNameBytes}}));
    const uint32_t devKeyBytes = 8 + 2 * uint32_t(DevKey(1).size() + 1);
    // The driver key is asked for on the external hub's handle, because that hub owns the port.
    // Its 43 characters make the second request 8 + 2 * 44 = 96 bytes.
    EXPECT_EQ(sizesOf(kIoctlUsbGetNodeConnectionDriverkeyName, ext),
              (std::vector<std::array<uint32_t, 3>>{{1, 10, 10}, {1, devKeyBytes, devKeyBytes}}));

    // One controller and two hubs make three opens. No disk was added, so none is opened for a
    // number.
    ASSERT_EQ(fake.opens.size(), 3u);
    using Flags = std::array<uint32_t, 4>;
    auto flagsOf = [](const OpenCall& c) {
        return Flags{c.access, c.share, c.disposition, c.flags};
    };
    EXPECT_EQ(flagsOf(fake.opens[0]),
              (Flags{kGenericRead, kFileShareRead | kFileShareWrite, kOpenExisting, 0}));
    // Both hubs must be opened for reading and writing, while reading is enough for the controller
    // above.
    for (size_t hub : {1, 2}) {
        EXPECT_EQ(flagsOf(fake.opens[hub]),
                  (Flags{kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                         kOpenExisting, 0}));
    }
    EXPECT_TRUE(fake.openHandles.empty());
    EXPECT_EQ(fake.openKeys, 0);
    EXPECT_EQ(fake.openSets, 0);
}

}  // namespace
}  // namespace kova
