#include "settings/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "settings/ini_file.h"
#include "settings/ini_io.h"
#include "test_support.h"

namespace kova {
namespace {

using test::kUtf8Platform;
using test::Latin1Platform;
using test::Narrow;
using test::ReadBytes;
using test::ScratchFolder;
using test::Utf16LeFile;
using test::WriteBytes;

SettingsRecord Loaded(const std::filesystem::path& path, const Platform& platform = kUtf8Platform) {
    SettingsRecord record;
    LoadSettingsFile(platform, path, record);
    return record;
}

SettingsRecord LoadedFromText(const ScratchFolder& folder, std::string_view text) {
    const auto path = folder / "KOVA.ini";
    WriteBytes(path, text);
    return Loaded(path);
}

// Every field, so that a failing comparison names the field.
void ExpectSameRecord(const SettingsRecord& a, const SettingsRecord& b) {
    EXPECT_EQ(a.VID, b.VID);
    EXPECT_EQ(a.PID, b.PID);
    EXPECT_EQ(a.Manufacturer, b.Manufacturer);
    EXPECT_EQ(a.Product, b.Product);
    EXPECT_EQ(a.VerHi, b.VerHi);
    EXPECT_EQ(a.Ver, b.Ver);
    EXPECT_EQ(a.AutoEdit, b.AutoEdit);
    EXPECT_EQ(a.SerialType, b.SerialType);
    EXPECT_EQ(a.SerialNumber, b.SerialNumber);
    EXPECT_EQ(a.StartSN, b.StartSN);
    EXPECT_EQ(a.EndSN, b.EndSN);
    EXPECT_EQ(a.WriteSN, b.WriteSN);
    EXPECT_EQ(a.WriteLed, b.WriteLed);
    EXPECT_EQ(a.WriteVolume, b.WriteVolume);
    EXPECT_EQ(a.Idle, b.Idle);
    EXPECT_EQ(a.Blink, b.Blink);
    EXPECT_EQ(a.Volume, b.Volume);
    EXPECT_EQ(a.VerLow, b.VerLow);
    EXPECT_EQ(a.WriteInfo, b.WriteInfo);
    EXPECT_EQ(a.BlkPerChip, b.BlkPerChip);
    EXPECT_EQ(a.BlkAddrPage, b.BlkAddrPage);
}

SettingsRecord DefaultSettings() {
    SettingsRecord r;
    r.SerialType = 1;
    r.VerHi = u"0";
    r.VerLow = u"00";
    r.Ver = u"0.00";
    r.StartSN = u"0000000000000000";
    r.EndSN = u"FFFFFFFFFFFFFFFF";
    r.BlkPerChip = 4096;
    r.BlkAddrPage = 128;
    return r;
}

TEST(SettingsPath, StaysBesideTheExecutableAndNeverNamesIt) {
    struct Case {
        std::u16string_view module, settings;
    };
    const Case cases[] = {
        {u"D:\\Tools\\KOVA.exe", u"D:\\Tools\\KOVA.ini"},
        {u"D:\\a.exe.d\\KOVA.exe", u"D:\\a.exe.d\\KOVA.ini"},  // the folder is left alone
        {u"D:\\Tools\\my.exe.tool.exe", u"D:\\Tools\\my.ini.tool.ini"},
        {u"D:\\Tools\\KOVA.EXE", u"D:\\Tools\\KOVA.ini"},
        {u"D:\\Tools\\KOVA.Exe", u"D:\\Tools\\KOVA.ini"},
        {u"D:\\v1.2\\KOVA", u"D:\\v1.2\\KOVA.ini"},
        {u"D:\\Tools\\KOVA.ini", u"D:\\Tools\\KOVA.ini.ini"},
        {u"D:\\Tools\\KOVA.INI", u"D:\\Tools\\KOVA.INI.ini"},
        {u"D:\\Tools\\KOVA.", u"D:\\Tools\\KOVA..ini"},
        {u"D:\\Tools\\.hidden", u"D:\\Tools\\.hidden.ini"},
        {u"/opt/kova/kova", u"/opt/kova/kova.ini"},
        {u"/opt/kova/kova.bin", u"/opt/kova/kova.ini"},
        {u"KOVA.exe", u"KOVA.ini"},
        {u"D:\\Tools\\", u"D:\\Tools\\.ini"},
        {u"", u".ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.module));
        const std::u16string settings = SettingsPathFromModulePath(c.module);
        EXPECT_EQ(settings, c.settings);
        EXPECT_NE(settings, c.module);
    }
}

TEST(SettingsLoad, WithoutAFileEveryKeyTakesItsDefault) {
    const ScratchFolder folder;
    SettingsRecord record;
    record.Product = u"stale";
    record.WriteInfo = 1;
    LoadSettingsFile(kUtf8Platform, folder / "missing.ini", record);
    ExpectSameRecord(record, DefaultSettings());
    // A folder where the file should be, or a file without a [System] section, reads the same.
    ExpectSameRecord(Loaded(folder.path()), DefaultSettings());
    ExpectSameRecord(LoadedFromText(folder, "[Other]\nWriteInfo=1\n"), DefaultSettings());
}

TEST(SettingsLoad, ReadsEveryKey) {
    const ScratchFolder folder;
    const SettingsRecord r = LoadedFromText(folder,
                                            "[System]\r\n"
                                            "WriteInfo=1\r\nVID=abcd\r\nPID=1234\r\n"
                                            "Manufacturer=KOVA\r\nProduct=Flash Disk\r\n"
                                            "VerHi=1\r\nVerLow=23\r\nVer=1.23\r\nWriteSN=1\r\n"
                                            "SerialType=2\r\nSerialNumber=SN\r\n"
                                            "StartSN=00A\r\nEndSN=zz\r\nWriteLed=1\r\n"
                                            "Idle=5\r\nBlink=-1\r\nWriteVolume=1\r\n"
                                            "Volume=DATA\r\nAutoEdit=1\r\n"
                                            "BlkPerChip=2048\r\nBlkAddrPage=256\r\n");
    SettingsRecord expected;
    expected.WriteInfo = 1;
    expected.VID = u"abcd";
    expected.PID = u"1234";
    expected.Manufacturer = u"KOVA";
    expected.Product = u"Flash Disk";
    expected.VerHi = u"1";
    expected.VerLow = u"23";
    expected.Ver = u"1.23";
    expected.WriteSN = 1;
    expected.SerialType = 2;
    expected.SerialNumber = u"SN";
    expected.StartSN = u"00A";  // loading does not reformat the bounds
    expected.EndSN = u"zz";
    expected.WriteLed = 1;
    expected.Idle = 5;
    expected.Blink = -1;
    expected.WriteVolume = 1;
    expected.Volume = u"DATA";
    expected.AutoEdit = 1;
    expected.BlkPerChip = 2048;
    expected.BlkAddrPage = 256;
    ExpectSameRecord(r, expected);
}

TEST(SettingsLoad, EmptyKeysAndOddValues) {
    const ScratchFolder folder;
    const SettingsRecord r = LoadedFromText(folder,
                                            "[System]\n"
                                            "VerHi=\nVerLow=\nVer=\nStartSN=\nEndSN=\n"
                                            "SerialType=\nWriteInfo=yes\n"
                                            "Product=" +
                                                std::string(300, 'P') +
                                                "\n"
                                                "BlkPerChip=-1\nBlkAddrPage=65664\n");
    EXPECT_EQ(r.VerHi, u"");  // present and empty stays empty
    EXPECT_EQ(r.VerLow, u"");
    EXPECT_EQ(r.Ver, u"");
    EXPECT_EQ(r.StartSN, u"0000000000000000");  // ...except the serial bounds
    EXPECT_EQ(r.EndSN, u"FFFFFFFFFFFFFFFF");
    EXPECT_EQ(r.SerialType, 1);  // an empty integer takes the default
    EXPECT_EQ(r.WriteInfo, 0);   // a non-number reads as 0
    EXPECT_EQ(r.Product, std::u16string(259, u'P'));
    EXPECT_EQ(r.BlkPerChip, 0xFFFFFFFFu);
    EXPECT_EQ(r.BlkAddrPage, 128);  // 65664 = 0x10080, low 16 bits kept
}

TEST(SettingsLoad, ReadsAUnicodeFileWrittenByWindows) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    WriteBytes(path, Utf16LeFile(u"[System]\r\nManufacturer=\u5382\u5546\r\nProduct=\u4EA7\u54C1"
                                 u"\r\nSerialType=0\r\nBlkAddrPage=64\r\n"));
    const SettingsRecord r = Loaded(path);
    EXPECT_EQ(r.Manufacturer, u"\u5382\u5546");
    EXPECT_EQ(r.Product, u"\u4EA7\u54C1");
    EXPECT_EQ(r.SerialType, 0);
    EXPECT_EQ(r.BlkAddrPage, 64);
}

TEST(SettingsSave, NormalisesTheSerialBoundsThroughOneScratchValue) {
    struct Case {
        std::u16string_view start, end;
        std::u16string_view savedStart, savedEnd;
    };
    const Case cases[] = {
        {u"1A2B", u"7FFF", u"0000000000001A2B", u"0000000000007FFF"},
        {u"00000000000000FF", u"", u"00000000000000FF", u"00000000000000FF"},
        {u"", u"", u"0000000000000000", u"0000000000000000"},
        {u"", u"10", u"0000000000000000", u"0000000000000010"},
        {u"  ab", u"x1", u"00000000000000AB", u"00000000000000AB"},
        {u"ffffffffffffffff", u"1", u"FFFFFFFFFFFFFFFF", u"0000000000000001"},
        {u"123456789ABCDEF012", u"0", u"123456789ABCDEF0", u"0000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.start) + " / " + Narrow(c.end));
        SettingsRecord record;
        record.StartSN = c.start;
        record.EndSN = c.end;
        NormaliseSerialBounds(record);
        EXPECT_EQ(record.StartSN, c.savedStart);
        EXPECT_EQ(record.EndSN, c.savedEnd);
    }

    // The save itself normalises, in the record and in the file.
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    SettingsRecord record;
    record.StartSN = u"ff";
    ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record));
    EXPECT_EQ(record.StartSN, u"00000000000000FF");
    EXPECT_EQ(record.EndSN, u"00000000000000FF");
    EXPECT_EQ(Loaded(path).EndSN, u"00000000000000FF");
}

TEST(SettingsSave, NewFileListsTheNineteenKeysInOrder) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    SettingsRecord record = Loaded(path);  // the first run: defaults
    ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record));
    EXPECT_EQ(ReadBytes(path), Utf16LeFile(u"[System]\r\n"
                                           u"WriteInfo=0\r\n"
                                           u"VID=\r\n"
                                           u"PID=\r\n"
                                           u"Manufacturer=\r\n"
                                           u"Product=\r\n"
                                           u"VerHi=0\r\n"
                                           u"VerLow=00\r\n"
                                           u"Ver=0.00\r\n"
                                           u"WriteSN=0\r\n"
                                           u"SerialType=1\r\n"
                                           u"SerialNumber=\r\n"
                                           u"StartSN=0000000000000000\r\n"
                                           u"EndSN=FFFFFFFFFFFFFFFF\r\n"
                                           u"WriteLed=0\r\n"
                                           u"Idle=0\r\n"
                                           u"Blink=0\r\n"
                                           u"WriteVolume=0\r\n"
                                           u"Volume=\r\n"
                                           u"AutoEdit=0\r\n"));
    EXPECT_EQ(std::vector<std::string>{"KOVA.ini"}, folder.Names());
}

TEST(SettingsSave, KeepsHandAddedKeysOtherSectionsAndComments) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    WriteBytes(path,
               "; station 4\r\n"
               "[System]\r\n"
               "BlkPerChip=2048\r\n"
               "BlkAddrPage=256\r\n"
               "Product=Old\r\n"
               "Note=kept\r\n"
               "\r\n"
               "[Line]\r\n"
               "Operator=Li\r\n");
    SettingsRecord record = Loaded(path);
    record.Product = u"New";
    record.SerialType = 3;
    ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record));

    const std::string saved = ReadBytes(path);
    EXPECT_TRUE(
        saved.starts_with("; station 4\r\n[System]\r\nBlkPerChip=2048\r\nBlkAddrPage=256\r\n"
                          "Product=New\r\nNote=kept\r\nWriteInfo=0\r\n"))
        << saved;
    EXPECT_TRUE(saved.ends_with("AutoEdit=0\r\n\r\n[Line]\r\nOperator=Li\r\n")) << saved;
    const SettingsRecord reloaded = Loaded(path);
    EXPECT_EQ(reloaded.BlkPerChip, 2048u);
    EXPECT_EQ(reloaded.BlkAddrPage, 256);
    ExpectSameRecord(reloaded, record);
}

TEST(SettingsSave, EveryTextRoundTrips) {
    const Latin1Platform latin1;
    for (const Platform* platform :
         {static_cast<const Platform*>(&kUtf8Platform), static_cast<const Platform*>(&latin1)}) {
        for (const std::string_view before : {"", "[System]\r\nVolume=x\r\n"}) {
            SCOPED_TRACE(std::string(before));
            const ScratchFolder folder;
            const auto path = folder / "KOVA.ini";
            if (!before.empty()) WriteBytes(path, before);
            SettingsRecord record = DefaultSettings();
            record.Manufacturer = u"\u5382\u5546";
            record.Product = u"\u4EA7\u54C1 \u00E9";
            record.SerialNumber = u" SN";
            record.Volume = u"\"DATA\"";
            record.VID = u"ABCD";
            record.Idle = 1;
            ASSERT_TRUE(SaveSettingsFile(*platform, path, record));
            ExpectSameRecord(Loaded(path, *platform), record);
        }
    }
}

TEST(SettingsSave, UnwritableTargetsFailAndLeaveNoTrace) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const ScratchFolder&)> prepare;
    };
    const Case cases[] = {
        {"folder missing",
         [](const ScratchFolder& f) { return f / "no-such-folder" / "KOVA.ini"; }},
        {"parent is a file",
         [](const ScratchFolder& f) {
             WriteBytes(f / "file", "x");
             return f / "file" / "KOVA.ini";
         }},
        {"target is a folder",
         [](const ScratchFolder& f) {
             std::filesystem::create_directory(f / "KOVA.ini");
             return f / "KOVA.ini";
         }},
        {"read-only file",
         [](const ScratchFolder& f) {
             WriteBytes(f / "KOVA.ini", "[System]\r\nProduct=Old\r\n");
             std::filesystem::permissions(f / "KOVA.ini",
                                          std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_write |
                                              std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::remove);
             return f / "KOVA.ini";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder folder;
        const auto path = c.prepare(folder);
        const auto namesBefore = folder.Names();
        const std::string bytesBefore =
            std::filesystem::is_regular_file(path) ? ReadBytes(path) : std::string();
        SettingsRecord record = DefaultSettings();
        record.Product = u"New";
        EXPECT_FALSE(SaveSettingsFile(kUtf8Platform, path, record));
        EXPECT_FALSE(SaveSerialKeys(kUtf8Platform, path, record));
        EXPECT_EQ(folder.Names(), namesBefore);
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(ReadBytes(path), bytesBefore);
        }
    }
}

TEST(SettingsSave, ReplacesTheFileAtomically) {
    // A reader polling the file while saves go on must only ever see a whole file, old
    // or new, never a truncated or half-written one.
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    SettingsRecord record = DefaultSettings();
    record.Product = std::u16string(200, u'p');
    ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const SettingsRecord seen = Loaded(path);
            if (seen.Product.size() != 200 || seen.AutoEdit != 0 || seen.SerialType != 1) ++torn;
        }
    });
    for (int i = 0; i < 200; ++i) {
        record.StartSN = std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
        ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record));
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(std::vector<std::string>{"KOVA.ini"}, folder.Names());
}

TEST(SerialKeys, WritesTheSerialStateAndLeavesTheCloseWithTheUsualOrder) {
    // Whatever the file held, a reservation write followed by the close's save must give
    // the very bytes the close alone gives: missing keys in their usual order, the rest
    // untouched. And a restart after the reservation alone reads the serial state written
    // and every other key as before.
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file
    };
    const Case cases[] = {
        {"no file", nullptr},
        {"keys before the serial ones only", "[System]\nWriteInfo=1\nVID=ABCD\nWriteSN=1\n"},
        {"no StartSN, keys after it",
         "; station 4\n[System]\nSerialType=2\nWriteLed=1\nVolume=V\n[Other]\nStartSN=9\n"},
        {"every key", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder folder;
        const auto reserved = folder / "reserved.ini";
        const auto closedOnly = folder / "closed.ini";
        if (c.file) {
            WriteBytes(reserved, c.file);
            WriteBytes(closedOnly, c.file);
        } else if (std::string(c.name) == "every key") {
            SettingsRecord full = DefaultSettings();
            ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, reserved, full));
            ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, closedOnly, full));
        }
        const SettingsRecord before = Loaded(reserved);

        SettingsRecord serial = before;
        serial.SerialType = 1;
        serial.SerialNumber = u"KV";
        serial.StartSN = u"0000000000000141";
        serial.EndSN = u"000000000000FFFF";
        ASSERT_TRUE(SaveSerialKeys(kUtf8Platform, reserved, serial));
        SettingsRecord afterKill = Loaded(reserved);
        EXPECT_EQ(afterKill.SerialType, 1);
        EXPECT_EQ(afterKill.SerialNumber, u"KV");
        EXPECT_EQ(afterKill.StartSN, u"0000000000000141");
        EXPECT_EQ(afterKill.EndSN, u"000000000000FFFF");
        afterKill.SerialType = before.SerialType;
        afterKill.SerialNumber = before.SerialNumber;
        afterKill.StartSN = before.StartSN;
        afterKill.EndSN = before.EndSN;
        EXPECT_TRUE(afterKill == before) << "a key other than the serial ones changed";

        SettingsRecord closing = before;
        closing.Product = u"Closing";
        closing.StartSN = u"0000000000000103";
        SettingsRecord closingAgain = closing;
        ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, reserved, closing));
        ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, closedOnly, closingAgain));
        EXPECT_EQ(ReadBytes(reserved), ReadBytes(closedOnly));
    }
}

TEST(StationSettings, ParallelAndVerifyLiveInTheirOwnSectionAndOnlyWhereTheyWereUsed) {
    struct Case {
        const char* name;
        int32_t StationSettings::*key;  // Parallel or Verify
        const char* file;
        int32_t loaded;      // the key as read
        int32_t saved;       // the key as the close leaves it
        const char* expect;  // the file's "Station" section after the save; "" none
    };
    constexpr auto P = &StationSettings::Parallel;
    constexpr auto V = &StationSettings::Verify;
    const Case cases[] = {
        {"never used: the file gains nothing", P, "[System]\nWriteSN=1\n", 0, 0, ""},
        {"switched on", P, "[System]\nWriteSN=1\n", 0, 1, "[Station]\r\nParallel=1\r\n"},
        {"switched off again, key kept", P, "[System]\n[Station]\nParallel=1\n", 1, 0,
         "[Station]\nParallel=0\n"},
        {"hand-edited text reads as a number", P, "[Station]\nParallel= 1x\n", 1, 1,
         "[Station]\nParallel= 1\n"},
        {"verify never used: the file gains nothing", V, "[System]\nWriteSN=1\n", 0, 0, ""},
        {"verify switched on", V, "[System]\nWriteSN=1\n", 0, 1, "[Station]\r\nVerify=1\r\n"},
        {"verify switched off again, key kept", V, "[System]\n[Station]\nVerify=1\n", 1, 0,
         "[Station]\nVerify=0\n"},
        {"verify beside parallel, each kept as it was", V,
         "[System]\n[Station]\nParallel=1\nVerify=1\n", 1, 1, "[Station]\nParallel=1\nVerify=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFolder folder;
        const auto path = folder / "KOVA.ini";
        WriteBytes(path, c.file);
        StationSettings station;
        LoadStationSettings(kUtf8Platform, path, station);
        EXPECT_EQ(station.*c.key, c.loaded);
        station.*c.key = c.saved;
        SettingsRecord record = Loaded(path);
        ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record, &station));
        const std::string bytes = ReadBytes(path);
        const size_t at = bytes.find("[Station]");
        const size_t end = at == std::string::npos ? at : bytes.find('[', at + 1);
        EXPECT_EQ(at == std::string::npos ? std::string() : bytes.substr(at, end - at), c.expect);
        EXPECT_EQ(Loaded(path).WriteSN, record.WriteSN);  // the System keys are untouched
    }
}

TEST(SettingsSave, LeftoverTemporaryFilesOfOursAreRemovedAndNothingElse) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    WriteBytes(path, "[System]\n");
    const char* ours[] = {"KOVA.ini.0123456789ABCDEF.tmp", "KOVA.ini.FFFFFFFFFFFFFFFF.tmp"};
    const char* others[] = {
        "KOVA.ini.0123456789abcdef.tmp",  // not a name we make (lower case)
        "KOVA.ini.0123456789ABCDE.tmp",   // 15 digits
        "KOVA.ini.0123456789ABCDEF.tmp.bak", "KOVA.ini.0123456789ABCDEG.tmp",
        "OTHER.ini.0123456789ABCDEF.tmp",    "KOVA.ini.tmp",
    };
    for (const char* name : ours) WriteBytes(folder / name, "partial");
    for (const char* name : others) WriteBytes(folder / name, "keep");
    std::filesystem::create_directory(folder / "KOVA.ini.00000000000000AA.tmp");  // a folder

    EXPECT_EQ(RemoveLeftoverTemporaryFiles(path), 2u);
    std::vector<std::string> expected(std::begin(others), std::end(others));
    expected.push_back("KOVA.ini");
    expected.push_back("KOVA.ini.00000000000000AA.tmp");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = folder.Names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

TEST(IssuedSection, IsWrittenInTheSerialReplaceKeepingTheFilesOtherLinesAndOrder) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    WriteBytes(path,
               "[System]\r\n"
               "SerialType=1\r\n"
               "Note=kept\r\n"
               "[Issued]\r\n"
               "; by hand\r\n"
               "1=KV00000000000001-KV00000000000003\r\n"
               "[Line]\r\n"
               "Operator=Li\r\n");
    IssuedNumbers issued = LoadIssuedNumbers(kUtf8Platform, path);
    ASSERT_EQ(issued.Within(u"KV", 0, 0xFF)->Count, 3u);
    issued.Add(u"KV", 4, 9);  // adjacent: one range
    issued.Add(u"AB", 0x10, 0x20);
    SettingsRecord record = Loaded(path);
    ASSERT_TRUE(SaveSerialKeys(kUtf8Platform, path, record, &issued));

    const std::string saved = ReadBytes(path);
    EXPECT_TRUE(saved.starts_with("[System]\r\nSerialType=1\r\nNote=kept\r\n")) << saved;
    EXPECT_NE(saved.find("[Issued]\r\n; by hand\r\n1=KV00000000000001-KV00000000000009\r\n"
                         "2=AB00000000000010-AB00000000000020\r\n[Line]\r\nOperator=Li\r\n"),
              std::string::npos)
        << saved;
    EXPECT_EQ(LoadIssuedNumbers(kUtf8Platform, path), issued);
    // The close's save keeps it the same way.
    ASSERT_TRUE(SaveSettingsFile(kUtf8Platform, path, record, nullptr, nullptr, &issued));
    EXPECT_EQ(LoadIssuedNumbers(kUtf8Platform, path), issued);
    EXPECT_TRUE(ReadBytes(path).ends_with("[Line]\r\nOperator=Li\r\n"));
}

TEST(IssuedSection, AFileWithoutItKnowsNothingAndADamagedValueIsKeptButNotUsed) {
    const ScratchFolder folder;
    const auto path = folder / "KOVA.ini";
    EXPECT_TRUE(LoadIssuedNumbers(kUtf8Platform, path).Empty());
    WriteBytes(path,
               "[Issued]\r\n"
               "1=KV00000000000001-KV00000000000003\r\n"
               "2=KV00000000000010-KV00000000000020,oops\r\n"  // a range spoilt by hand
               "3=KV00000000000009-KV00000000000008\r\n"       // backwards
               "4=KV00000000000001-KW00000000000003\r\n"       // two heads
               "5=\r\n"
               "x=AB0000000000000F-AB00000000000010\r\n");  // any key name is read
    IssuedNumbers issued = LoadIssuedNumbers(kUtf8Platform, path);
    EXPECT_EQ(issued.Within(u"KV", 0, 0xFFFF)->Count, 3u);
    EXPECT_FALSE(issued.Within(u"KW", 0, 0xFFFF));
    EXPECT_EQ(issued.Within(u"AB", 0, 0xFFFF)->Count, 2u);
    EXPECT_EQ(issued.Unreadable(), (std::vector<std::u16string>{u"2", u"3", u"4", u"5"}));

    // Written back, each head keeps its key, a new one takes a number no key uses, and
    // what could not be read stays for the engineer to mend.
    issued.Add(u"AB", 0x11, 0x11);
    issued.Add(u"NEW", 1, 1);
    SettingsRecord record = Loaded(path);
    ASSERT_TRUE(SaveSerialKeys(kUtf8Platform, path, record, &issued));
    const std::string saved = ReadBytes(path);
    EXPECT_NE(saved.find("[Issued]\r\n1=KV00000000000001-KV00000000000003\r\n"
                         "2=KV00000000000010-KV00000000000020,oops\r\n"
                         "3=KV00000000000009-KV00000000000008\r\n"
                         "4=KV00000000000001-KW00000000000003\r\n5=\r\n"
                         "x=AB0000000000000F-AB00000000000011\r\n"
                         "6=NEW0000000000001-NEW0000000000001\r\n"),
              std::string::npos)
        << saved;
}

TEST(IssuedNumbers, KeepsNumbersByTheTextTheyMakeInAFewRanges) {
    IssuedNumbers issued;
    issued.Add(u"KV", 5, 1);  // either order
    // "KV0" + 3 makes the text "KV" + 3 made; "KA" + 3 is "K" + A00000000000003.
    EXPECT_TRUE(issued.Contains(u"KV0", 3));
    EXPECT_FALSE(issued.Contains(u"KV1", 3));
    issued.Add(u"KA", 3, 3);
    EXPECT_TRUE(issued.Contains(u"K", 0xA00000000000003));
    // Digits that do not fit behind the prefix make no text: nothing recorded.
    issued.Add(u"P1234567890ABCD", 0x10, 0x20);
    EXPECT_FALSE(issued.Within(u"P1234567890ABCD", 0, 0xF));
    const auto overlap = issued.Within(u"KV", 3, 100);
    ASSERT_TRUE(overlap);
    EXPECT_EQ(overlap->Count, 3u);
    EXPECT_EQ(overlap->Low, 3u);
    EXPECT_EQ(overlap->High, 5u);

    // Past the cap the closest two merge over their gap: more numbers, never fewer.
    IssuedNumbers many;
    for (uint64_t i = 0; i <= IssuedNumbers::kMaxRanges; ++i) many.Add(u"", i * 100, i * 100);
    many.Add(u"", 1650, 1650);  // the closest to 1600 of all: 1600..1650 become one
    ASSERT_EQ(many.Heads().size(), 1u);
    EXPECT_EQ(many.Heads()[0].Ranges.size(), IssuedNumbers::kMaxRanges);
    for (uint64_t i = 0; i <= IssuedNumbers::kMaxRanges; ++i)
        EXPECT_TRUE(many.Contains(u"", i * 100));
    EXPECT_TRUE(many.Contains(u"", 1650));
    EXPECT_TRUE(many.Contains(u"", 1620));
    EXPECT_FALSE(many.Contains(u"", 1660));
    // The whole 16-digit range counts without wrapping.
    IssuedNumbers all;
    all.Add(u"", 0, ~uint64_t{0});
    EXPECT_EQ(all.Within(u"", 0, ~uint64_t{0})->Count, ~uint64_t{0});
}

}  // namespace
}  // namespace kova
