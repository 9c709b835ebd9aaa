// The enumerator on the simulated line: the station layouts the operators meet, from the
// USB tree down to opening a drive, with every handle, key and set given back.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "enum_readers.h"
#include "platform/sim/sim_line.h"
#include "usb/enum_usb.h"

namespace kova {
namespace {

using test::Devices;
using test::Letters;
using test::Path;
using test::PathOf;

using sim::LineBuilder;
using sim::MakeDrive;
using sim::MakeKeyboard;
using sim::SimLine;

// Stations described with LineBuilder are run as a SimLine, enumerated by CEnumUSB and compared
// with the expected keys, port paths, drive numbers and letters. A test that changes the line
// calls Enumerate again before reading the list, since the records come from the last walk. This
// check counts the handles, registry keys and device sets the line still holds. It has to come
// after a test has closed the handles it got from OpenDeviceByKey, because those count as well.
void ExpectNothingLeftOpen(const SimLine& line) {
    EXPECT_EQ(line.OpenHandleCount(), 0u);
    EXPECT_EQ(line.OpenRegKeyCount(), 0u);
    EXPECT_EQ(line.OpenDevInfoSetCount(), 0u);
}

// Keys count ports and not devices, so the empty ports 1 and 2 take keys 1 and 2 and the drive
// gets 3. Its path reads controller 1, port 3.
TEST(EnumSim, DriveInThirdPortOfTheRootHub) {
    SimLine line(LineBuilder().HostController().Device({1, 3}, MakeDrive("A", 2, u"E")).Build());
    CEnumUSB e(line);
    e.Enumerate();
    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].DeviceKey, 3u);
    EXPECT_EQ(PathOf(list[0]), Path({1, 3}));
    EXPECT_NE(list[0].DriverKeyName[0], 0);
    EXPECT_EQ(std::u16string(list[0].DriverDescription), u"USB Mass Storage Device");
    EXPECT_NE(list[0].DiskInterfacePath[0], 0);
    EXPECT_EQ(list[0].PhysicalDriveNumber, 2u);
    EXPECT_EQ(Letters(list[0]), u"E");
    ExpectNothingLeftOpen(line);

    const Handle h = e.OpenDeviceByKey(3);
    EXPECT_NE(h, kInvalidHandle);
    // OpenDeviceByKey hands the handle over, so without this close the second check would find one
    // still open.
    line.CloseHandle(h);
    ExpectNothingLeftOpen(line);
}

// The external hub's four ports take keys 1 to 4 and the remaining root ports 5 to 7, so port 4 of
// the last controller is 11. The builder counts the broken controller, hence {3, 4} on input and
// {2, 4} in the record.
TEST(EnumSim, HubAndSecondControllerKeys) {
    sim::HostControllerSpec broken;
    broken.openFails = true;
    SimLine line(LineBuilder()
                     .HostController()
                     .Hub({1, 1}, 4)
                     .Device({1, 1, 2}, MakeDrive("A", 1, u"E"))
                     .Device({1, 2}, MakeDrive("B", 2, u"F"))
                     .HostController(broken)
                     .HostController()
                     .Device({3, 4}, MakeDrive("C", 3, u"G"))
                     .Build());
    CEnumUSB e(line);
    e.Enumerate();
    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].DeviceKey, 2u);
    EXPECT_EQ(PathOf(list[0]), Path({1, 1, 2}));
    EXPECT_EQ(list[1].DeviceKey, 5u);
    EXPECT_EQ(PathOf(list[1]), Path({1, 2}));
    // The controller that does not open takes no path byte; keys go on after the first
    // controller's seven counted ports.
    EXPECT_EQ(list[2].DeviceKey, 11u);
    EXPECT_EQ(PathOf(list[2]), Path({2, 4}));
    ExpectNothingLeftOpen(line);
}

TEST(EnumSim, HubMissingFromTheRegistryHidesItsSubtree) {
    sim::HubSpec hub;
    // The hub is dropped before its ports are counted, so the drive in root port 2 gets key 1.
    // With a readable hub of four ports it would be 5.
    hub.registryMissing = true;
    SimLine line(LineBuilder()
                     .HostController()
                     .Hub({1, 1}, hub)
                     .Device({1, 1, 1}, MakeDrive("A", 1, u"E"))
                     .Device({1, 2}, MakeDrive("B", 2, u"F"))
                     .Build());
    CEnumUSB e(line);
    e.Enumerate();
    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].DeviceKey, 1u);
    EXPECT_EQ(list[0].PhysicalDriveNumber, 2u);
}

TEST(EnumSim, OpeningEachKindOfDevice) {
    sim::DeviceSpec viaVolume = MakeDrive("V", 4, u"F");
    // A failed number request leaves 0 in the record, which sends the open to the volume letter F.
    viaVolume.disks[0].numberFails = true;
    sim::DeviceSpec noLetterFirst = MakeDrive("N", 6, u"");
    noLetterFirst.disks[0].numberFails = true;
    // The second volume has the letter K but the first has none. Since the first volume alone is
    // consulted, key 4 does not open.
    noLetterFirst.disks[0].volumes.emplace_back().letters = u"K";
    SimLine line(LineBuilder()
                     .HostController()
                     .RootPorts(6)
                     .Device({1, 1}, MakeKeyboard())
                     .Device({1, 2}, viaVolume)
                     .Device({1, 3}, MakeDrive("B", 5, u"GH"))
                     .Device({1, 4}, noLetterFirst)
                     .Build());
    CEnumUSB e(line);
    e.Enumerate();
    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].FirstVolume, nullptr);
    EXPECT_EQ(list[1].PhysicalDriveNumber, 0u);
    EXPECT_EQ(Letters(list[1]), u"F");
    EXPECT_EQ(Letters(list[2]), u"GH");
    EXPECT_EQ(Letters(list[3]), u"-K");

    struct Case {
        uint32_t key;
        bool opens;
    };
    // Keys equal root ports here; key 5 is an empty port and key 1 a keyboard without disk or
    // volume.
    for (const Case& c :
         {Case{1, false}, Case{2, true}, Case{3, true}, Case{4, false}, Case{5, false}}) {
        SCOPED_TRACE(c.key);
        const Handle h = e.OpenDeviceByKey(c.key);
        EXPECT_EQ(h != kInvalidHandle, c.opens);
        if (h != kInvalidHandle) line.CloseHandle(h);
    }
    ExpectNothingLeftOpen(line);
}

TEST(EnumSim, VolumeWithTwoLettersKeepsTheLaterRoot) {
    // An empty order keeps the simulated line's own sequence, in which F follows E. The order "FE"
    // puts E last, so the winner changes with the order of the roots alone.
    for (const std::u16string order : {u"", u"FE"}) {
        auto spec = LineBuilder().HostController().Device({1, 1}, MakeDrive("A", 1, u"E")).Build();
        auto& volume = std::get<sim::DeviceSpec>(spec.controllers[0].rootHub.ports[0].content)
                           .disks[0]
                           .volumes[0];
        // MakeDrive spreads its letters over separate volumes, as "GH" shows above, so two letters
        // on one volume have to be set by hand.
        volume.letters = u"EF";
        spec.rootOrder = order;
        SimLine line(spec);
        CEnumUSB e(line);
        e.Enumerate();
        EXPECT_EQ(Letters(Devices(e).at(0)), order.empty() ? u"F" : u"E");
    }
}

// The keys are 1, 4 and 7: the hub in root port 2 takes 2 to 5 and root port 3 takes 6. Unplugging
// B empties a port but does not remove it, so C keeps 7.
TEST(EnumSim, KeysSurviveChangesInOtherPorts) {
    SimLine line(LineBuilder()
                     .HostController()
                     .Hub({1, 2}, 4)
                     .Device({1, 1}, MakeDrive("A", 1, u"E"))
                     .Device({1, 2, 3}, MakeDrive("B", 2, u"F"))
                     .Device({1, 4}, MakeDrive("C", 3, u"G"))
                     .Build());
    CEnumUSB e(line);
    e.Enumerate();
    const auto before = Devices(e);
    ASSERT_EQ(before.size(), 3u);
    e.Enumerate();
    const auto again = Devices(e);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again[i].DeviceKey, before[i].DeviceKey);
        EXPECT_EQ(PathOf(again[i]), PathOf(before[i]));
        EXPECT_EQ(std::u16string(again[i].DriverKeyName), std::u16string(before[i].DriverKeyName));
    }

    ASSERT_TRUE(line.UnplugDrive("B"));
    e.Enumerate();
    const auto after = Devices(e);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].DeviceKey, before[0].DeviceKey);
    EXPECT_EQ(after[1].DeviceKey, before[2].DeviceKey);
    // The old key of B now belongs to an empty port and must not fall through to a neighbouring
    // drive.
    EXPECT_EQ(e.OpenDeviceByKey(before[1].DeviceKey), kInvalidHandle);
    ExpectNothingLeftOpen(line);
}

}  // namespace
}  // namespace kova
