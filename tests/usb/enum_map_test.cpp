// Disks, volumes and drive letters tied to the USB devices, the list queries, and
// opening a device by key.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/utf.h"
#include "enum_readers.h"
#include "fake_usb_platform.h"
#include "usb/enum_usb.h"

namespace kova {
namespace {

using test::Devices;
using test::Letters;
using test::Volumes;

using testing::FakeUsbPlatform;
using testing::OpenCall;

// Scripted disks, volumes and mount-table values are attached to USB devices here, and the tests
// check which record each one lands on. Line fills a FakeUsbPlatform first, CEnumUSB::Enumerate
// then reads it, and the results come back through the Devices, Volumes and Letters readers.
// Ownership runs through driver keys: a disk or volume made for owner n reaches the device plugged
// in with the same n. The EnumAccess tests go on to turn a record, or a bare number or letter,
// into an opened path and look it up in the fake's log of opens.
const std::u16string kMounted = u"SYSTEM\\MountedDevices";

// Adding 10 keeps the suffix at four digits without padding code: n = 1 gives "\0011". That holds
// for n from 0 to 89.
std::u16string MappedDevKey(int n) {
    return u"{36fc9e60-c465-11cf-8056-444553540000}\\00" + Utf8ToUtf16(std::to_string(10 + n));
}
// The path for n = 1 has "#0001&0#" before the class GUID, so different n give different paths.
std::u16string DiskPath(int n) {
    return u"\\\\?\\usbstor#disk&ven_kova&prod_flash&rev_1.00#000" +
           Utf8ToUtf16(std::to_string(n)) + u"&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}
// Volume interface paths start "\\?\"; the mounted-devices table names the same volume
// "\??\" (the tail is what matches).
std::u16string VolumeTail(int n) {
    // Both spellings of a volume are built from this one tail, so a test that matches them cannot
    // fail through a typing difference between two literals.
    return u"storage#volume#_??_usbstor#disk&ven_kova&prod_flash&rev_1.00#000" +
           Utf8ToUtf16(std::to_string(n)) + u"&0#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
}
std::u16string VolumePath(int n) {
    return u"\\\\?\\" + VolumeTail(n);
}
// The prefix here and the one in VolumePath are both four characters long, so dropping four from
// each leaves identical text.
std::u16string TableValue(int n) {
    return u"\\??\\" + VolumeTail(n);
}
// For u'E' this gives "\DosDevices\E:", the value name under which Mount files a letter.
std::u16string DosName(char16_t letter) {
    return u"\\DosDevices\\" + std::u16string(1, letter) + u":";
}

// A root hub of `ports` ports; devices are added with the helpers below.
struct Line {
    FakeUsbPlatform fake;
    // Steps of ten keep the nodes of separate disks and volumes apart. Nodes that tests write by
    // hand start at 500, far above what the helpers reach.
    uint32_t nextNode = 10;

    explicit Line(uint8_t ports = 4) {
        fake.AddController(u"{36fc9e6c-c465-11cf-8056-444553540000}\\0000",
                           FakeUsbPlatform::HubName(u"ROOT"));
        fake.AddHub(u"ROOT", ports);
    }
    // The port decides the record's key and place in the list, while n decides the driver key. The
    // two are independent, so two ports can be given the same n to share a driver key.
    void Device(uint32_t port, int n) { fake.PlugDevice(u"ROOT", port, MappedDevKey(n)); }
    // The owner is the n passed to Device, not a port number. A nullopt number gives a disk whose
    // number request fails.
    void Disk(int owner, const std::u16string& path, std::optional<uint32_t> number) {
        fake.AddDisk(path, nextNode, MappedDevKey(owner), number);
        nextNode += 10;
    }
    // Call order matters: the volumes of a device are expected back in the order in which they
    // were added.
    void Volume(int owner, const std::u16string& path) {
        fake.AddVolume(path, nextNode, MappedDevKey(owner));
        nextNode += 10;
    }
    // Letter `letter` names `value` in the table and is listed among the roots.
    void Mount(char16_t letter, const std::u16string& value) {
        // A letter needs both halves, the table value and the root. The order of Mount calls is
        // also the order of the roots, which decides between two letters for one volume.
        fake.SetPathValue(kMounted, DosName(letter), value);
        fake.driveRoots += letter;
    }
};

// Ports 1, 3 and 4 are filled, so the list holds devices 1, 2 and 3 in that order whatever the
// order of the disks.
TEST(EnumMap, DisksAndVolumesBelongToTheDeviceAboveThem) {
    Line line;
    line.Device(1, 1);
    line.Device(3, 2);
    line.Device(4, 3);  // a keyboard
    // The disks are added in the reverse of port order, so pairing by position instead of by
    // driver key would swap numbers 3 and 4.
    line.Disk(2, DiskPath(2), 4);
    line.Disk(1, DiskPath(1), 3);
    for (int v : {11, 12, 13}) line.Volume(1, VolumePath(v));
    line.Volume(2, VolumePath(21));
    // A disk on another bus: its ancestors carry no listed driver key.
    line.fake.disks.push_back({DiskPath(9), 500});
    // Number 0 is also what a record without a disk shows, so a wrong tie to the keyboard would be
    // seen in its path and not in its number.
    line.fake.diskNumbers[DiskPath(9)] = 0;
    line.fake.parents[500] = 501;
    line.fake.nodeDriverKeys[501] = u"{4d36e97b-e325-11ce-bfc1-08002be10318}\\0000";
    // A volume whose own driver key is the keyboard's but whose ancestors are not it: a
    // node's own key is never compared.
    line.fake.volumes.push_back({VolumePath(99), 600});
    line.fake.nodeDriverKeys[600] = MappedDevKey(3);
    // The climb from node 600 starts at 501, whose key belongs to no listed device, so the volume
    // stays out of every list checked below.
    line.fake.parents[600] = 501;
    CEnumUSB e(line.fake);
    e.Enumerate();

    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(std::u16string(list[0].DiskInterfacePath), DiskPath(1));
    EXPECT_EQ(list[0].PhysicalDriveNumber, 3u);
    EXPECT_EQ(std::u16string(list[1].DiskInterfacePath), DiskPath(2));
    EXPECT_EQ(list[1].PhysicalDriveNumber, 4u);
    EXPECT_EQ(list[2].DiskInterfacePath[0], 0);
    EXPECT_EQ(list[2].PhysicalDriveNumber, 0u);
    EXPECT_EQ(list[2].FirstVolume, nullptr);

    const auto volumes = Volumes(list[0]);
    ASSERT_EQ(volumes.size(), 3u);  // in the system's order, then the cursor ends
    EXPECT_EQ(std::u16string(volumes[0].VolumePath), VolumePath(11));
    EXPECT_EQ(std::u16string(volumes[1].VolumePath), VolumePath(12));
    EXPECT_EQ(std::u16string(volumes[2].VolumePath), VolumePath(13));
    EXPECT_EQ(volumes[0].DriveLetter, 0);  // no roots: no letters
    ASSERT_EQ(Volumes(list[1]).size(), 1u);
    EXPECT_EQ(std::u16string(Volumes(list[1])[0].VolumePath), VolumePath(21));

    // Disks are opened to read their number, then closed.
    const auto diskOpen = std::find_if(line.fake.opens.begin(), line.fake.opens.end(),
                                       [](const OpenCall& c) { return c.path == DiskPath(2); });
    // The assertion has to stop the test here, because the iterator is dereferenced in the lines
    // that follow.
    ASSERT_NE(diskOpen, line.fake.opens.end());
    EXPECT_EQ(diskOpen->access, kGenericRead | kGenericWrite);
    // This internal open shares write access but not read, unlike the open made by
    // OpenDeviceByKey, which shares both.
    EXPECT_EQ(diskOpen->share, kFileShareWrite);
    EXPECT_EQ(diskOpen->disposition, kOpenExisting);
    EXPECT_EQ(diskOpen->flags, 0u);
    EXPECT_TRUE(line.fake.openHandles.empty());
    EXPECT_EQ(line.fake.openKeys, 0);
    EXPECT_EQ(line.fake.openSets, 0);
}

// Ports 2 and 4 carry the same driver key. The search stops at the first match, so port 2 gets the
// disk and the volume while port 4 keeps number 0 and a null volume list.
TEST(EnumMap, EqualDriverKeysGoToTheFirstRecord) {
    Line line;
    line.Device(2, 1);
    line.Device(4, 1);
    line.Disk(1, DiskPath(1), 8);
    line.Volume(1, VolumePath(1));
    CEnumUSB e(line.fake);
    e.Enumerate();
    const auto list = Devices(e);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].PhysicalDriveNumber, 8u);
    EXPECT_NE(list[0].FirstVolume, nullptr);
    EXPECT_EQ(list[1].PhysicalDriveNumber, 0u);
    EXPECT_EQ(list[1].FirstVolume, nullptr);
}

// Disks of one device in the system's order; the last one visited wins.
TEST(EnumMap, DiskNumberAndPathFollowTheLastDisk) {
    // Path and number are updated separately: a later disk replaces the path even when its number
    // cannot be read, and the earlier number then stays. A record can therefore show the path of
    // disk 2 beside the number 5 of disk 1.
    struct Case {
        const char* name;
        std::function<void(Line&)> secondDisk;
        std::u16string path;
        uint32_t number;
    };
    const Case cases[] = {
        {"two disks", [](Line& l) { l.Disk(1, DiskPath(2), 7); }, DiskPath(2), 7},
        {"second number unreadable", [](Line& l) { l.Disk(1, DiskPath(2), std::nullopt); },
         DiskPath(2), 5},
        {"second does not open",
         [](Line& l) {
             // The disk is added whole and its entry is then erased, which makes the open fail.
             // The 7 is never read.
             l.Disk(1, DiskPath(2), 7);
             l.fake.diskNumbers.erase(DiskPath(2));
         },
         DiskPath(2), 5},
        {"only disk has number 0", [](Line&) {}, DiskPath(1), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.Device(2, 1);
        line.Disk(1, DiskPath(1), 5);
        // The second disk must be added after the first and before Enumerate, since the system's
        // order is what the case is about.
        c.secondDisk(line);
        CEnumUSB e(line.fake);
        e.Enumerate();
        const auto d = Devices(e).at(0);
        EXPECT_EQ(std::u16string(d.DiskInterfacePath), c.path);
        EXPECT_EQ(d.PhysicalDriveNumber, c.number);
    }
}

// With a single disk there is no earlier number to keep, so a failed read leaves 0. The path
// survives the first two failures and is lost in the third, where no owner can be found.
TEST(EnumMap, DiskFailures) {
    struct Case {
        const char* name;
        std::function<void(Line&)> breakIt;
        std::u16string path;
    };
    const Case cases[] = {
        {"does not open", [](Line& l) { l.fake.diskNumbers.erase(DiskPath(1)); }, DiskPath(1)},
        {"number request fails", [](Line& l) { l.fake.diskNumbers[DiskPath(1)].reset(); },
         DiskPath(1)},
        {"owner without driver key",
         [](Line& l) {
             // The disk still hangs below a node with the old driver key, but the record now has
             // an empty key, so there is nothing for the climb to match.
             l.fake.hubs[FakeUsbPlatform::HubName(u"ROOT")].ports[1].device.driverKey.reset();
         },
         u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.Device(1, 1);
        line.Disk(1, DiskPath(1), 6);
        c.breakIt(line);
        CEnumUSB e(line.fake);
        e.Enumerate();
        const auto d = Devices(e).at(0);
        EXPECT_EQ(std::u16string(d.DiskInterfacePath), c.path);
        EXPECT_EQ(d.PhysicalDriveNumber, 0u);
        // Without a drive number or a volume there is no path to open, and number 0 must not lead
        // to PHYSICALDRIVE0.
        EXPECT_EQ(e.OpenDeviceByKey(1), kInvalidHandle);
    }
}

// The failing positions count from zero. Disk 0 fails, yet the volume step still runs; volume 1
// fails, which keeps the first volume and ends that step before the third, so volumes are not
// merely skipped one by one.
TEST(EnumMap, DetailFailureEndsOnlyItsOwnStep) {
    Line line;
    line.Device(1, 1);
    line.Disk(1, DiskPath(1), 2);
    line.Volume(1, VolumePath(1));
    line.Volume(1, VolumePath(2));
    line.Volume(1, VolumePath(3));
    line.fake.diskDetailFailsAt = 0;
    line.fake.volumeDetailFailsAt = 1;
    CEnumUSB e(line.fake);
    e.Enumerate();
    const auto d = Devices(e).at(0);
    EXPECT_EQ(d.DiskInterfacePath[0], 0);
    const auto volumes = Volumes(d);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(std::u16string(volumes[0].VolumePath), VolumePath(1));
    EXPECT_EQ(line.fake.openSets, 0);
}

// A path field holds 259 characters and a terminator. Length 259 is the last that fits, 260 is the
// first that does not, and 400 is well past the limit.
TEST(EnumMap, InterfacePathsLongerThanTheirFieldAreSkipped) {
    for (size_t length : {259u, 260u, 400u}) {
        SCOPED_TRACE(length);
        // The padding count is unsigned, so the plain path must be shorter than the wanted length.
        const std::u16string disk = DiskPath(1) + std::u16string(length - DiskPath(1).size(), u'x');
        const std::u16string volume =
            VolumePath(1) + std::u16string(length - VolumePath(1).size(), u'x');
        Line line;
        line.Device(1, 1);
        line.Disk(1, disk, 3);
        line.Volume(1, volume);
        CEnumUSB e(line.fake);
        e.Enumerate();
        const auto d = Devices(e).at(0);
        const bool fits = length <= 259;
        EXPECT_EQ(std::u16string(d.DiskInterfacePath), fits ? disk : u"");
        // A disk whose path is skipped is not asked for its number either, so the record never
        // shows a number without its path.
        EXPECT_EQ(d.PhysicalDriveNumber, fits ? 3u : 0u);
        EXPECT_EQ(Volumes(d).size(), fits ? 1u : 0u);
        if (fits) {
            EXPECT_EQ(std::u16string(Volumes(d)[0].VolumePath), volume);
        }
    }
}

TEST(EnumMap, ParentChainThatLoopsEndsTheClimb) {
    Line line;
    line.Device(1, 1);
    line.fake.volumes.push_back({VolumePath(1), 700});
    // Nodes 700 and 701 are each other's parent and neither carries a listed key. Without a limit
    // on the climb, Enumerate would not return.
    line.fake.parents[700] = 701;
    line.fake.parents[701] = 700;
    CEnumUSB e(line.fake);
    e.Enumerate();
    EXPECT_EQ(Devices(e).at(0).FirstVolume, nullptr);
}

// Two drives: drive 1 with volumes 11 and 12, drive 2 with volume 21; roots C, E, F, G.
TEST(EnumMap, DriveLettersThroughTheMountedDevicesTable) {
    // The expected letters use the notation of Letters: "E-" means volume 11 is on E and volume 12
    // has no letter, and "F" means volume 21 is on F.
    struct Case {
        const char* name;
        std::function<void(Line&)> table;
        std::u16string letters1, letters2;
    };
    // C names a volume that belongs to no listed device, so it must be passed over without ending
    // the search for E and F.
    auto mountAll = [](Line& l) {
        l.Mount(u'C', u"\\??\\SCSI#Disk&Ven_ATA#4&1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}");
        l.Mount(u'E', TableValue(11));
        l.Mount(u'F', TableValue(21));
    };
    // Only a to z are changed, so the digits and punctuation of the paths stay as they are.
    auto upper = [](std::u16string s) {
        for (auto& c : s) {
            if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        }
        return s;
    };
    const Case cases[] = {
        {"plain", mountAll, u"E-", u"F"},
        {"case of A-Z ignored",
         [&](Line& l) {
             l.Mount(u'E', u"\\??\\" + upper(VolumeTail(11)));
             l.Mount(u'F', upper(TableValue(21)));
         },
         u"E-", u"F"},
        {"any prefix of four characters", [](Line& l) { l.Mount(u'E', u"\\xyz" + VolumeTail(11)); },
         u"E-", u"-"},
        {"value not starting with a backslash",
         [](Line& l) { l.Mount(u'E', u"/??\\" + VolumeTail(11)); }, u"--", u"-"},
        {"binary value of a partition",
         [](Line& l) {
             // These bytes do not begin with a backslash character, so the value is not compared.
             // SetRaw bypasses Mount, which is why the root has to be added by hand.
             l.fake.SetRaw(kMounted, DosName(u'E'),
                           {0x12, 0x34, 0x56, 0x78, 0, 0x7E, 0, 0, 0, 0, 0, 0});
             l.fake.driveRoots += u'E';
         },
         u"--", u"-"},
        {"differs after the prefix", [](Line& l) { l.Mount(u'E', TableValue(11) + u"x"); }, u"--",
         u"-"},
        {"two letters for one volume: the later root wins",
         [](Line& l) {
             // G comes first among the roots and E second, so E wins by position although it is
             // the earlier letter of the alphabet.
             l.Mount(u'G', TableValue(12));
             l.Mount(u'E', TableValue(12));
         },
         u"-E", u"-"},
        {"letter of an unknown volume", [](Line& l) { l.Mount(u'G', TableValue(77)); }, u"--",
         u"-"},
        {"root without a table value",
         [](Line& l) {
             // The root H has no table value. It costs just that letter, and E after it is still
             // looked up.
             l.fake.driveRoots += u'H';
             l.Mount(u'E', TableValue(11));
         },
         u"E-", u"-"},
        {"drive roots unreadable",
         [&](Line& l) {
             mountAll(l);
             l.fake.driveStringsFail = true;
         },
         u"--", u"-"},
        {"table missing",
         [&](Line& l) {
             mountAll(l);
             l.fake.registry.erase(kMounted);
         },
         u"--", u"-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.Device(1, 1);
        line.Device(2, 2);
        line.Volume(1, VolumePath(11));
        line.Volume(1, VolumePath(12));
        line.Volume(2, VolumePath(21));
        c.table(line);
        CEnumUSB e(line.fake);
        e.Enumerate();
        const auto list = Devices(e);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(Letters(list[0]), c.letters1);
        EXPECT_EQ(Letters(list[1]), c.letters2);
        // The table key has to be closed on the early exits too, such as unreadable roots.
        EXPECT_EQ(line.fake.openKeys, 0);
    }
}

TEST(EnumMap, OnlyAsciiLettersAreFoldedAndLongValuesStayInTheBuffer) {
    struct Case {
        const char* name;
        std::u16string volumeTail, tableTail;
        bool matches;
    };
    // Four prefix characters and 255 more make 259, which is 518 bytes; a terminator brings that
    // to the 520 bytes of the buffer. The two longer table values begin with the whole volume
    // tail, so a value cut to fit would match by mistake.
    const std::u16string longTail(255, u'v');  // a 259-character path, the longest field
    const Case cases[] = {
        {"non-ASCII letters differ in case", u"vol\u00e9", u"VOL\u00c9", false},
        {"same non-ASCII letters", u"vol\u00e9", u"VOL\u00e9", true},
        {"longest value that fits (518 bytes)", longTail, longTail, true},
        // 520 bytes: no terminator fits, so the value is not compared at all.
        {"value of 520 bytes", longTail, longTail + u"v", false},
        {"value over 520 bytes", longTail, longTail + u"vvvvvvvvvvvvvvvv", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        line.Device(1, 1);
        line.Volume(1, u"\\\\?\\" + c.volumeTail);
        line.Mount(u'E', u"\\??\\" + c.tableTail);
        CEnumUSB e(line.fake);
        e.Enumerate();
        EXPECT_EQ(Letters(Devices(e).at(0)), c.matches ? u"E" : u"-");
    }
}

// There are no external hubs here, so a device's key equals its root port. The drive number is
// tried first, then the letter of the first volume.
TEST(EnumAccess, OpenDeviceByKey) {
    Line line(6);
    line.Device(1, 1);  // disk 3 with a volume on E
    line.Disk(1, DiskPath(1), 3);
    line.Volume(1, VolumePath(11));
    line.Mount(u'E', TableValue(11));
    line.Device(2, 2);  // disk number unreadable, volume on F
    line.Disk(2, DiskPath(2), std::nullopt);
    line.Volume(2, VolumePath(21));
    line.Mount(u'F', TableValue(21));
    // Just the first volume counts for opening: G on the second one is not used, so key 3 gives an
    // invalid handle.
    line.Device(3, 3);  // no disk; first volume without letter, second on G
    line.Volume(3, VolumePath(31));
    line.Volume(3, VolumePath(32));
    line.Mount(u'G', TableValue(32));
    line.Device(4, 4);  // a keyboard
    line.Device(5, 5);  // disk 123
    line.Disk(5, DiskPath(5), 123);
    // The fake now accepts the drive and volume paths opened below. Switching this off at the end
    // makes the same calls fail.
    line.fake.acceptOtherOpens = true;
    CEnumUSB e(line.fake);
    e.Enumerate();

    struct Case {
        uint32_t key;
        std::u16string path;  // empty: kInvalidHandle without opening anything
    };
    // Key 1 goes by its drive number and key 2 falls back to the letter F. Keys 0, 7 and
    // 0xFFFFFFFF match no record.
    const Case cases[] = {
        {1, u"\\\\.\\PHYSICALDRIVE3"},   {2, u"\\\\.\\F:"}, {3, u""}, {4, u""},
        {5, u"\\\\.\\PHYSICALDRIVE123"}, {0, u""},          {7, u""}, {0xFFFFFFFF, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Enumerate has already logged its own opens, so the log is emptied to count just those of
        // this call.
        line.fake.opens.clear();
        const Handle h = e.OpenDeviceByKey(c.key);
        if (c.path.empty()) {
            EXPECT_EQ(h, kInvalidHandle);
            EXPECT_TRUE(line.fake.opens.empty());
            continue;
        }
        ASSERT_NE(h, kInvalidHandle);
        ASSERT_EQ(line.fake.opens.size(), 1u);
        const OpenCall& open = line.fake.opens[0];
        EXPECT_EQ(open.path, c.path);
        EXPECT_EQ(open.access, kGenericRead | kGenericWrite);
        EXPECT_EQ(open.share, kFileShareRead | kFileShareWrite);
        EXPECT_EQ(open.disposition, kOpenExisting);
        EXPECT_EQ(open.flags, kFileAttributeNormal);
        // The handle belongs to the caller, who has to close it.
        line.fake.CloseHandle(h);
    }

    // The system refusing the open is passed on.
    line.fake.acceptOtherOpens = false;
    EXPECT_EQ(e.OpenDeviceByKey(1), kInvalidHandle);
    EXPECT_EQ(e.OpenDeviceByKey(2), kInvalidHandle);
}

// The helpers are called without an enumerator. Drive 0 is a valid argument here, although a
// record with number 0 is not opened by that number.
TEST(EnumAccess, OpenHelpers) {
    FakeUsbPlatform fake;
    fake.acceptOtherOpens = true;
    EXPECT_NE(OpenPhysicalDrive(fake, 0), kInvalidHandle);
    // The number is above 2147483647, so it would come out negative if it were formatted as a
    // signed 32-bit value.
    EXPECT_NE(OpenPhysicalDrive(fake, 4000000000u), kInvalidHandle);
    EXPECT_NE(OpenVolumeByLetter(fake, u'Z'), kInvalidHandle);
    EXPECT_EQ(OpenVolumeByLetter(fake, 0), kInvalidHandle);
    // Four calls leave three opens, because letter 0 is refused before the platform is asked.
    ASSERT_EQ(fake.opens.size(), 3u);
    EXPECT_EQ(fake.opens[0].path, u"\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(fake.opens[1].path, u"\\\\.\\PHYSICALDRIVE4000000000");
    EXPECT_EQ(fake.opens[2].path, u"\\\\.\\Z:");
}

}  // namespace
}  // namespace kova
