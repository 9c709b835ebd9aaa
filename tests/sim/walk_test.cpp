// The enumerator walking the awkward bench: the simulated system and the walk must agree
// on every layout and rule for this to come out right.
#include <gtest/gtest.h>

#include "platform/sim/bench.h"
#include "sim_test_util.h"
#include "usb/enum_usb.h"

namespace kova::sim {
namespace {

using namespace testing;

struct Listed {
    uint32_t key;
    std::vector<uint8_t> path;
    uint32_t number;
    std::u16string letters;
};

std::vector<Listed> Walk(CEnumUSB& e) {
    std::vector<Listed> out;
    for (auto cursor = e.GetFirstDevice(); cursor;) {
        UsbDeviceInfo d;
        e.GetNextDevice(d, cursor);
        Listed l{d.DeviceKey, {}, d.PhysicalDriveNumber, {}};
        for (uint8_t b : d.PortPath)
            if (b != 0xFF) l.path.push_back(b);
        for (auto v = CEnumUSB::GetFirstVolume(d.FirstVolume); v;) {
            VolumeInfo vi;
            CEnumUSB::GetNextVolume(vi, v);
            l.letters += vi.DriveLetter ? char16_t(vi.DriveLetter) : u'-';
        }
        out.push_back(l);
    }
    return out;
}

TEST(WalkTest, AwkwardBenchListsWhatTheWalkRulesGive) {
    BenchLine b = LoadBenchFile(std::string(KOVA_BENCH_DIR) + "/awkward.json");
    ASSERT_TRUE(b.ok()) << b.error;
    CEnumUSB e(*b.line);
    e.Enumerate();
    const std::vector<Listed> got = Walk(e);
    // Controller 1 fails to open (no ordinal), controller 2 has no description (opened,
    // so its ordinal is taken), controller 3 carries everything; on its root hub port 1
    // holds a hub missing from the registry and port 4 fails its query: neither counts.
    // The 300-character volume path of "four-volumes" is skipped by the walk, whose
    // disk number cannot be read.
    const std::vector<std::tuple<uint32_t, std::vector<uint8_t>, uint32_t, std::u16string>>
        expected = {
            {1, {2, 2}, 0, u""},        // keyboard
            {3, {2, 5}, 102, u"EF"},    // two disks: the last one's number
            {4, {2, 6}, 3, u"-H"},      // no letter; G and H: the later root wins
            {5, {2, 7}, 4, u"I"},       // foreign
            {6, {2, 8, 1}, 5, u"J"},    // block only at 0
            {7, {2, 8, 2}, 6, u"K"},    // block nowhere
            {8, {2, 8, 3}, 100, u"L"},  // field write mode
            {9, {2, 8, 4}, 0, u"MOP"},  // four volumes
        };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].key, std::get<0>(expected[i]));
        EXPECT_EQ(got[i].path, std::get<1>(expected[i]));
        EXPECT_EQ(got[i].number, std::get<2>(expected[i]));
        EXPECT_EQ(got[i].letters, std::get<3>(expected[i]));
    }

    EXPECT_EQ(e.OpenDeviceByKey(1), kInvalidHandle);
    const Handle h = e.OpenDeviceByKey(9);  // through its first volume, M:
    ASSERT_NE(h, kInvalidHandle);
    Answer id = Send(*b.line, h, Request(ReadInfo(0, 128), true, 128));
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 6), "KX7705");
    b.line->CloseHandle(h);
    EXPECT_EQ(b.line->OpenHandleCount(), 0u);
    EXPECT_EQ(b.line->OpenRegKeyCount(), 0u);
    EXPECT_EQ(b.line->OpenDevInfoSetCount(), 0u);
}

TEST(WalkTest, DeviceKeysFollowThePortsWhateverIsPlugged) {
    SimLine line(LineBuilder().HostController().Build());
    CEnumUSB e(line);
    ASSERT_TRUE(line.Plug({1, 3}, MakeDrive("A", 1, u"E")));
    e.Enumerate();
    ASSERT_EQ(Walk(e).size(), 1u);
    EXPECT_EQ(Walk(e)[0].key, 3u);
    HubSpec hub;
    hub.portCount = 4;
    ASSERT_TRUE(line.Plug({1, 1}, hub));
    ASSERT_TRUE(line.Plug({1, 1, 2}, MakeDrive("B", 2, u"F")));
    e.Enumerate();
    const auto got = Walk(e);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, 2u);
    EXPECT_EQ(got[0].path, (std::vector<uint8_t>{1, 1, 2}));
    EXPECT_EQ(got[1].key, 6u);  // the hub's four ports took 1 to 4, root port 2 took 5
    EXPECT_EQ(got[1].letters, u"E");
}

}  // namespace
}  // namespace kova::sim
