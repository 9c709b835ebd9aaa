// What the USB walk and the disk/volume/letter mapping get from the simulated system.
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace kova::sim {
namespace {

using namespace testing;
namespace L = usb_layout;

std::u16string NameAt(const std::vector<uint8_t>& buf, uint32_t at) {
    std::u16string s;
    for (uint32_t i = at; i + 1 < buf.size(); i += 2) {
        const char16_t c = char16_t(buf[i] | buf[i + 1] << 8);
        if (!c) break;
        s += c;
    }
    return s;
}

// The two-step name query as the walk performs it; nullopt when the name is missing.
std::optional<std::u16string> TwoStep(Platform& p, Handle h, uint32_t code, uint32_t fixed,
                                      uint32_t lengthAt, uint32_t textAt, uint32_t port) {
    std::vector<uint8_t> small(fixed, 0);
    if (fixed == 10) L::Store32(small.data(), port);
    uint32_t ret = 0;
    if (!p.DeviceIoControl(h, code, small.data(), fixed, small.data(), fixed, &ret)) return {};
    const uint32_t actual = L::Load32(&small[lengthAt]);
    if (actual <= fixed) return {};
    std::vector<uint8_t> big(actual, 0);
    if (fixed == 10) L::Store32(big.data(), port);
    if (!p.DeviceIoControl(h, code, big.data(), actual, big.data(), actual, &ret)) return {};
    return NameAt(big, textAt);
}

std::optional<std::u16string> RegString(Platform& p, std::u16string_view key,
                                        std::u16string_view value) {
    const RegKey k = p.RegOpenKeyExW(key);
    if (!k) return {};
    std::vector<uint8_t> data(520, 0);
    uint32_t size = 520;
    const int ok = p.RegQueryValueExW(k, value, data.data(), &size);
    p.RegCloseKey(k);
    if (!ok) return {};
    return NameAt(data, 0);
}

std::vector<std::pair<std::u16string, uint32_t>> Interfaces(Platform& p, const Guid& g) {
    std::vector<std::pair<std::u16string, uint32_t>> out;
    const DevInfoSet set = p.SetupDiGetClassDevsW(g);
    for (uint32_t i = 0; p.SetupDiEnumDeviceInterfaces(set, g, i); ++i) {
        uint32_t need = 0, node = 0;
        EXPECT_EQ(p.SetupDiGetDeviceInterfaceDetailW(set, g, i, nullptr, 0, &need, nullptr), 0);
        std::u16string path(need, u'\0');
        if (!p.SetupDiGetDeviceInterfaceDetailW(set, g, i, path.data(), need, &need, &node)) break;
        path.resize(need - 1);
        out.emplace_back(path, node);
    }
    p.SetupDiDestroyDeviceInfoList(set);
    return out;
}

// The driver keys met when climbing from a node (its own key excluded).
std::vector<std::u16string> AncestorKeys(Platform& p, uint32_t node) {
    std::vector<std::u16string> keys;
    uint32_t parent = 0;
    while (p.CM_Get_Parent(&parent, node)) {
        node = parent;
        char16_t buf[44];
        uint32_t bytes = sizeof buf;
        if (p.CM_Get_DevNode_Registry_Property_Driver(node, buf, &bytes)) keys.emplace_back(buf);
    }
    return keys;
}

class TopologyTest : public ::testing::Test {
  protected:
    TopologyTest() {
        HubSpec hub;
        hub.portCount = 4;
        DeviceSpec drive = MakeDrive("A", 3, u"E");
        drive.driverKey = u"{36fc9e60-c465-11cf-8056-444553540000}\\0042";
        drive.driverDesc = u"USB Mass Storage Device";
        spec = LineBuilder()
                   .HostController()
                   .Hub({1, 1}, hub)
                   .Device({1, 1, 2}, drive)
                   .Device({1, 3}, MakeKeyboard())
                   .EmptyPort({1, 4}, true)
                   .Build();
    }
    LineSpec spec;
};

TEST_F(TopologyTest, HostControllerRootHubAndPortsAnswerTheWalk) {
    SimLine line(spec);
    const auto hcs = Interfaces(line, kGuidUsbHostController);
    ASSERT_EQ(hcs.size(), 1u);
    const Handle hc = line.CreateFileW(hcs[0].first, kGenericRead, 3, kOpenExisting, 0);
    ASSERT_NE(hc, kInvalidHandle);
    const auto key = TwoStep(line, hc, kIoctlGetHcdDriverkeyName, 6, 0, 4, 0);
    ASSERT_TRUE(key);
    EXPECT_EQ(RegString(line, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + *key, u"DriverDesc"),
              u"USB xHCI Compliant Host Controller");
    const auto root = TwoStep(line, hc, kIoctlUsbGetRootHubName, 6, 0, 4, 0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->rfind(u"USB#ROOT_HUB30#", 0), 0u);
    line.CloseHandle(hc);

    // The hub's Enum entry: '#' -> '\', cut at the last '#'.
    std::u16string entry = u"SYSTEM\\CurrentControlSet\\Enum\\" + *root;
    const size_t last = entry.rfind(u'#');
    for (char16_t& c : entry) c = c == u'#' ? u'\\' : c;
    entry.resize(last);
    EXPECT_EQ(RegString(line, entry, u"DeviceDesc"), u"USB Root Hub (USB 3.0)");

    const Handle hub =
        line.CreateFileW(u"\\\\.\\" + *root, kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
    ASSERT_NE(hub, kInvalidHandle);
    std::vector<uint8_t> info(L::kNodeInfoSize, 0);
    ASSERT_TRUE(line.DeviceIoControl(hub, kIoctlUsbGetNodeInformation, info.data(),
                                     L::kNodeInfoSize, info.data(), L::kNodeInfoSize, nullptr));
    EXPECT_EQ(info[L::kNodeInfoNumberOfPorts], 4);

    auto conn = [&](uint32_t port, std::vector<uint8_t>& buf) {
        buf.assign(L::kConnInfoSize, 0);
        L::Store32(buf.data(), port);
        return line.DeviceIoControl(hub, kIoctlUsbGetNodeConnectionInformation, buf.data(),
                                    L::kConnInfoSize, buf.data(), L::kConnInfoSize, nullptr);
    };
    std::vector<uint8_t> buf;
    ASSERT_TRUE(conn(1, buf));  // external hub
    EXPECT_EQ(L::Load32(&buf[L::kConnInfoConnectionStatus]), L::kDeviceConnected);
    EXPECT_EQ(buf[L::kConnInfoDeviceIsHub], 1);
    ASSERT_TRUE(conn(2, buf));  // empty
    EXPECT_EQ(L::Load32(&buf[L::kConnInfoConnectionStatus]), 0u);
    ASSERT_TRUE(conn(3, buf));  // keyboard
    EXPECT_EQ(buf[L::kConnInfoDeviceIsHub], 0);
    EXPECT_EQ(L::Load16(&buf[L::kConnInfoIdVendor]), 0x046D);
    EXPECT_EQ(L::Load16(&buf[L::kConnInfoIdProduct]), 0xC31C);
    EXPECT_FALSE(conn(4, buf));  // query fails
    EXPECT_FALSE(conn(5, buf));  // no such port
    EXPECT_FALSE(conn(0, buf));

    const auto external = TwoStep(line, hub, kIoctlUsbGetNodeConnectionName, 10, 4, 8, 1);
    ASSERT_TRUE(external);
    EXPECT_FALSE(TwoStep(line, hub, kIoctlUsbGetNodeConnectionName, 10, 4, 8, 3));
    EXPECT_FALSE(TwoStep(line, hub, kIoctlUsbGetNodeConnectionDriverkeyName, 10, 4, 8, 2));
    line.CloseHandle(hub);

    const Handle ext =
        line.CreateFileW(u"\\\\.\\" + *external, kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
    ASSERT_NE(ext, kInvalidHandle);
    const auto driveKey = TwoStep(line, ext, kIoctlUsbGetNodeConnectionDriverkeyName, 10, 4, 8, 2);
    EXPECT_EQ(driveKey, u"{36fc9e60-c465-11cf-8056-444553540000}\\0042");
    EXPECT_EQ(
        RegString(line, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + *driveKey, u"DriverDesc"),
        u"USB Mass Storage Device");
    line.CloseHandle(ext);
    EXPECT_EQ(line.OpenHandleCount(), 0u);
    EXPECT_EQ(line.OpenRegKeyCount(), 0u);
    EXPECT_EQ(line.OpenDevInfoSetCount(), 0u);
}

TEST_F(TopologyTest, DisksAndVolumesClimbToTheirUsbDevice) {
    spec.systemDisks.push_back(DiskSpec{});
    spec.systemDisks[0].number = 0;
    spec.systemDisks[0].volumes.emplace_back().letters = u"C";
    SimLine line(spec);
    const std::u16string usbKey = u"{36fc9e60-c465-11cf-8056-444553540000}\\0042";
    const auto disks = Interfaces(line, kGuidDisk);
    ASSERT_EQ(disks.size(), 2u);
    const auto systemKeys = AncestorKeys(line, disks[0].second);
    EXPECT_EQ(std::count(systemKeys.begin(), systemKeys.end(), usbKey), 0);
    const auto keys = AncestorKeys(line, disks[1].second);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), usbKey);

    const Handle d = line.CreateFileW(disks[1].first, kGenericRead | kGenericWrite, kFileShareWrite,
                                      kOpenExisting, 0);
    ASSERT_NE(d, kInvalidHandle);
    uint8_t number[L::kStorageDeviceNumberSize] = {};
    ASSERT_TRUE(line.DeviceIoControl(d, kIoctlStorageGetDeviceNumber, nullptr, 0, number,
                                     sizeof number, nullptr));
    EXPECT_EQ(L::Load32(number + L::kStorageDeviceNumberNumber), 3u);
    line.CloseHandle(d);

    const auto volumes = Interfaces(line, kGuidVolume);
    ASSERT_EQ(volumes.size(), 2u);
    const auto volKeys = AncestorKeys(line, volumes[1].second);
    EXPECT_NE(std::find(volKeys.begin(), volKeys.end(), usbKey), volKeys.end());

    // A driver key that does not fit the offered bytes is not read.
    char16_t tiny[4];
    uint32_t bytes = sizeof tiny;
    EXPECT_EQ(line.CM_Get_DevNode_Registry_Property_Driver(disks[1].second, tiny, &bytes), 0);
    EXPECT_GT(bytes, sizeof tiny);
}

TEST_F(TopologyTest, MountedDevicesNameEachLetteredVolume) {
    LineSpec s = LineBuilder().HostController().Device({1, 2}, MakeDrive("A", 1, u"")).Build();
    auto& disk = std::get<DeviceSpec>(s.controllers[0].rootHub.ports[0].content).disks[0];
    disk.volumes[0].interfacePath =
        u"\\\\?\\STORAGE#Volume#{aaaa}#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
    disk.volumes[0].letters = u"GE";
    disk.volumes.emplace_back();  // no letter
    s.rootOrder = u"G";
    s.extraRoots = u"Z";
    SimLine line(s);

    char16_t roots[200] = {};
    ASSERT_EQ(line.GetLogicalDriveStringsW(200, roots), 12u);
    EXPECT_EQ(std::u16string(roots, 12), std::u16string(u"G:\\\0E:\\\0Z:\\\0", 12));
    EXPECT_EQ(line.GetLogicalDriveStringsW(12, roots), 13u);  // too small: the size needed

    const RegKey k = line.RegOpenKeyExW(u"SYSTEM\\MountedDevices");
    ASSERT_NE(k, 0u);
    for (std::u16string_view name : {u"\\DosDevices\\E:", u"\\DosDevices\\G:"}) {
        uint8_t data[520] = {};
        uint32_t size = sizeof data;
        ASSERT_TRUE(line.RegQueryValueExW(k, name, data, &size));
        const std::u16string text(reinterpret_cast<const char16_t*>(data), size / 2);
        EXPECT_EQ(text, u"\\??\\STORAGE#Volume#{aaaa}#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}");
    }
    uint32_t size = 4;
    uint8_t small[4];
    EXPECT_EQ(line.RegQueryValueExW(k, u"\\DosDevices\\E:", small, &size), 0);
    EXPECT_GT(size, 4u);
    EXPECT_EQ(line.RegQueryValueExW(k, u"\\DosDevices\\Z:", small, &size), 0);
    line.RegCloseKey(k);
}

TEST_F(TopologyTest, MissingPiecesFailWhereTheRealSystemWould) {
    spec.controllers.insert(spec.controllers.begin(), HostControllerSpec{});
    spec.controllers[0].openFails = true;
    auto& hub = std::get<HubSpec>(spec.controllers[1].rootHub.ports[0].content);
    hub.registryMissing = true;
    hub.nodeNameMissing = true;
    spec.controllers[1].driverDesc.reset();
    spec.mountedDevicesMissing = true;
    spec.hostDetailFailsAt = 1;
    SimLine line(spec);

    const auto hcs = Interfaces(line, kGuidUsbHostController);
    ASSERT_EQ(hcs.size(), 1u);  // the second detail call fails at index 1
    EXPECT_EQ(line.CreateFileW(hcs[0].first, kGenericRead, 3, kOpenExisting, 0), kInvalidHandle);
    EXPECT_EQ(line.RegOpenKeyExW(u"SYSTEM\\MountedDevices"), 0u);
    EXPECT_EQ(line.OpenDevInfoSetCount(), 0u);
}

TEST(VolumeLabelTest, FileSystemRulesDecideWhatIsStored) {
    struct Case {
        FileSystem fs;
        std::u16string label;
        std::optional<std::u16string> stored;
    };
    const Case cases[] = {
        {FileSystem::Fat32, u"kova drive", u"KOVA DRIVE"},
        {FileSystem::Fat32, u"ABCDEFGHIJK", u"ABCDEFGHIJK"},
        {FileSystem::Fat32, u"ABCDEFGHIJKL", std::nullopt},
        {FileSystem::Fat, u"A.B", std::nullopt},
        {FileSystem::Fat32, u"A+B", std::nullopt},
        {FileSystem::Fat32, u"", u""},
        {FileSystem::ExFat, u"kova.drive", u"kova.drive"},
        {FileSystem::ExFat, u"a:b", std::nullopt},
        {FileSystem::Ntfs, u"A volume label of 32 characters!",
         u"A volume label of 32 characters!"},
        {FileSystem::Ntfs, u"A volume label of 33 characters!!", std::nullopt},
        {FileSystem::Ntfs, u"tab\there", std::nullopt},
    };
    for (const Case& c : cases) {
        LineSpec s = LineBuilder().HostController().Device({1, 1}, MakeDrive("A", 1, u"E")).Build();
        std::get<DeviceSpec>(s.controllers[0].rootHub.ports[0].content)
            .disks[0]
            .volumes[0]
            .fileSystem = c.fs;
        SimLine line(s);
        EXPECT_EQ(line.SetVolumeLabelW(u"E:\\", c.label), c.stored ? 1 : 0);
        const std::u16string now = line.Snapshot().Find("A")->volumes[0].label;
        EXPECT_EQ(now, c.stored.value_or(u""));
    }
    SimLine line(LineBuilder().HostController().Device({1, 1}, MakeDrive("A", 1, u"E")).Build());
    EXPECT_EQ(line.SetVolumeLabelW(u"F:\\", u"X"), 0);  // no such letter
    EXPECT_EQ(line.SetVolumeLabelW(u"E:", u"X"), 0);    // not a root path
    EXPECT_EQ(line.SetVolumeLabelW(u"e:\\", u"X"), 1);
}

}  // namespace
}  // namespace kova::sim
