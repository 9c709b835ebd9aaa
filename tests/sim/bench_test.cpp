// Bench files: the examples, located errors, and the snapshot's JSON form.
#include "platform/sim/bench.h"

#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace kova::sim {
namespace {

using namespace testing;

// Joins with a slash, so the name is given without a leading one. The file need not exist: the
// bad-bench test also builds the path of a missing file here.
std::string BenchPath(const char* name) {
    return std::string(KOVA_BENCH_DIR) + "/" + name;
}

// The expected values are pinned to desk.json, which the snapshot JSON test below reads too, so a
// change to that bench has to be matched in both tests.
TEST(BenchTest, DeskHasOneDriveInRootPortThree) {
    BenchLine b = LoadBenchFile(BenchPath("desk.json"));
    // ASSERT rather than EXPECT: the lines below dereference b.line, so a bench that failed to
    // load must end the test here, with its error shown.
    ASSERT_TRUE(b.ok()) << b.error;
    // A port path opens with a leading 1 that comes before the root port; the 3 is the root port
    // itself.
    EXPECT_EQ(b.line->FindDrive("desk"), (PortPath{1, 3}));
    const Handle h = OpenDrive(*b.line, 1);
    ASSERT_NE(h, kInvalidHandle);
    Answer id = Send(*b.line, h, Request(ReadInfo(0, 128), true, 128));
    // Only the first six bytes are compared, so the reply must hold at least that many.
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 6), "KX7705");
    // Copies the drive out, so d does not depend on the snapshot after this statement.
    const DriveSnapshot d = *b.line->Snapshot().Find("desk");
    EXPECT_EQ(d.fields.vid, 0x1234);
    // The field keeps its padding: four letters and four spaces fill the eight bytes.
    EXPECT_EQ(d.fields.vendor, "KOVA    ");
    EXPECT_EQ(d.fields.serial, "0000000000000001");
    EXPECT_TRUE(d.fields.checksumOk);
    EXPECT_EQ(d.blockAddress, 640u);
    EXPECT_EQ(d.volumes[0].letters, u"E");
}

TEST(BenchTest, StationHasSixteenDrivesBehindHubs) {
    BenchLine b = LoadBenchFile(BenchPath("station16.json"));
    ASSERT_TRUE(b.ok()) << b.error;
    const LineSnapshot snap = b.line->Snapshot();
    ASSERT_EQ(snap.drives.size(), 16u);
    // The last of the sixteen sits at port 4 of the hub in root port 4.
    EXPECT_EQ(snap.drives[15].port, (PortPath{1, 4, 4}));
    for (uint32_t n = 1; n <= 16; ++n) EXPECT_NE(OpenDrive(*b.line, n), kInvalidHandle) << n;
    char16_t roots[200];
    EXPECT_EQ(b.line->GetLogicalDriveStringsW(200, roots), 17u * 4);
}

TEST(BenchTest, AwkwardHoldsEveryAwkwardCase) {
    BenchLine b = LoadBenchFile(BenchPath("awkward.json"));
    ASSERT_TRUE(b.ok()) << b.error;
    SimLine& line = *b.line;
    const LineSnapshot snap = line.Snapshot();
    EXPECT_EQ(snap.Find("two-disks")->volumes.size(), 2u);
    // One volume can hold several letters, which the snapshot joins into one string.
    EXPECT_EQ(snap.Find("lower-case")->volumes[1].letters, u"GH");
    // Page 0 is a real address and must stay distinct from having no block, which the next line
    // checks. That works only while blockAddress can be empty: with a plain number both lines
    // would accept 0.
    EXPECT_EQ(snap.Find("only-zero")->blockAddress, 0u);
    EXPECT_FALSE(snap.Find("nowhere")->blockAddress);
    EXPECT_EQ(snap.Find("field-mode")->fields.fieldWriteMode, 1);
    EXPECT_EQ(snap.Find("four-volumes")->volumes.size(), 4u);
    // 300 characters is longer than the 260 of MAX_PATH, so a buffer of that size would not hold
    // this path.
    EXPECT_EQ(snap.Find("four-volumes")->volumes[1].interfacePath.size(), 300u);
    EXPECT_EQ(snap.Find("foreign")->kind, ControllerKind::Foreign);
    // Numbers of three digits catch code that handles a physical drive number as a single digit.
    EXPECT_NE(OpenDrive(line, 100), kInvalidHandle);
    EXPECT_NE(OpenDrive(line, 102), kInvalidHandle);

    const Handle lower = OpenDrive(line, 3);
    Answer id = Send(line, lower, Request(ReadInfo(0, 128), true, 128));
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 6), "kx7705");
    const Handle zero = OpenDrive(line, 5);
    Answer at0 = Send(line, zero, Request(Pages(0xF9, 0, 1), true, 512));
    const Unit block = snap.Find("only-zero")->config;
    // This form of std::equal goes by the length of block alone, so the reply must be at least as
    // long; the read above asks for 512 bytes.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), at0.data.begin()));
}

std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A drive behind `tiers` external hubs chained from root port 1.
std::string ChainedHubs(size_t tiers) {
    // Each tier opens an object, an array and an object, which "}]}" closes again, so it adds
    // three JSON levels. With 0 tiers the drive sits directly in root port 1.
    return R"({"controllers": [{"hub": {"ports": [{"port": 1, )" +
           Repeat(R"("hub": {"ports": [{"port": 1, )", tiers) +
           R"("drive": {"id": "deep", "number": 1})" + Repeat("}]}", tiers) + "}]}}]}";
}

TEST(BenchTest, HubsChainAsDeepAsUsbAllows) {
    BenchLine b = LoadBench(ChainedHubs(5));
    ASSERT_TRUE(b.ok()) << b.error;
    // Seven entries: the leading 1, root port 1, and port 1 of each of the five hubs. Five
    // external hubs in a chain is the USB limit; the bad benches below try six.
    EXPECT_EQ(b.line->FindDrive("deep"), (PortPath{1, 1, 1, 1, 1, 1, 1}));
}

TEST(BenchTest, BusRateBelongsToEachController) {
    // The two rates are the ends of the accepted range, and the second is given as a string to
    // show that numbers may be written so. The middle controller has no rate and must stay unset
    // rather than take its neighbour's.
    const BenchSpec b = ParseBench(
        R"({"controllers": [{"busBytesPerSecond": 4096000}, {}, {"busBytesPerSecond": "53248000"}]})");
    ASSERT_TRUE(b.ok()) << b.error;
    EXPECT_EQ(b.spec.controllers[0].busBytesPerSecond, 4'096'000u);
    EXPECT_FALSE(b.spec.controllers[1].busBytesPerSecond);
    EXPECT_EQ(b.spec.controllers[2].busBytesPerSecond, 53'248'000u);
}

TEST(BenchTest, FaultsTakeEachAction) {
    const BenchSpec b = ParseBench(R"({"controllers": [{"hub": {"ports": [{"port": 1,
        "drive": {"number": 1, "faults": [
            {"opcode": "0xFB", "action": "ignore"},
            {"opcode": "0xF9", "nth": 2, "action": "sense", "sense": "03/11/00"},
            {"action": "fail"},
            {"opcode": "0xA1", "action": "delay", "delayUs": 7}]}}]}}]})");
    ASSERT_TRUE(b.ok()) << b.error;
    // The reference points into b.spec, so b must outlive it. std::get throws if the port holds
    // something other than a device.
    const auto& faults =
        std::get<DeviceSpec>(b.spec.controllers[0].rootHub.ports[0].content).controller.faults;
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(faults.size(), 4u);
    EXPECT_EQ(faults[0].action, FaultAction::Ignore);
    EXPECT_EQ(faults[0].opcode, 0xFB);
    // An omitted nth is stored as 0.
    EXPECT_EQ(faults[0].nth, 0u);
    EXPECT_EQ(faults[1].action, FaultAction::Sense);
    // The three parts of "03/11/00" are packed one byte each, sense key highest: 03, 11, 00 become
    // 0x031100.
    EXPECT_EQ(faults[1].sense, 0x031100u);
    EXPECT_EQ(faults[2].action, FaultAction::CallFails);
    // An omitted opcode is stored as -1, a value that no opcode byte can have.
    EXPECT_EQ(faults[2].opcode, -1);
    EXPECT_EQ(faults[3].action, FaultAction::Delay);
    EXPECT_EQ(faults[3].delay, std::chrono::microseconds(7));
}

// Each error starts with the path of the offending value, in JSON Pointer form with indexes from
// 0. In a key "~" becomes ~0 and "/" becomes ~1, and a newline is shown as \n. For a duplicate,
// the path names the second use.
TEST(BenchTest, BadBenchesNameThePlaceOfTheError) {
    // Used twice in one bench it repeats both the number and the letter; the expected error there
    // is the one about the number.
    const std::string drive = R"("drive": {"number": 1, "volumes": [{"letter": "E"}]})";
    struct Case {
        std::string json;
        // The start of the expected message; a case may leave out the rest.
        std::string error;
    };
    // Nesting is counted from the outer object as level 1. In the 30000-tier bench
    // "/controllers/0" reaches level 3 and twenty "/hub/ports/0" add 60, so the next hub is level
    // 64 and its ports array, level 65, is refused. With six tiers the path has six
    // "/hub/ports/0", the root hub and five external ones, and the error falls on the hub after
    // them. Port 5 is refused because a hub without portCount has four ports. Letters are compared
    // without regard to case, so "e" clashes with "E".
    const Case cases[] = {
        {"{", "/: not valid JSON"},
        {"[]", "/: expected an object"},
        {R"({"controlers": []})", "/controlers: unknown key"},
        {R"({"controllers": {}})", "/controllers: expected an array"},
        {R"({"controllers": [{"hub": {"portCount": 0}}]})",
         "/controllers/0/hub/portCount: expected a number from 1 to 255"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 5, )" + drive + "}]}}]}",
         "/controllers/0/hub/ports/0/port: expected a number from 1 to 4"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 3, "drive": {"number": 1,
            "volumes": [{"letter": "E"}, {"letter": "EF"}]}}]}}]})",
         "/controllers/0/hub/ports/0/drive/volumes/1/letter: expected a single letter A-Z"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, )" + drive + R"(}, {"port": 2, )" +
             drive + "}]}}]}",
         "/controllers/0/hub/ports/1/drive/number: physical drive number 1 is used twice"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "volumes": [{"letters": ["E", "e"]}]}}]}}]})",
         "/controllers/0/hub/ports/0/drive/volumes/0/letters/1: drive letter E is used twice"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "configHex": "00"}}]}}]})",
         "/controllers/0/hub/ports/0/drive/configHex: expected 512 bytes"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "block": -1}}]}}]})",
         "/controllers/0/hub/ports/0/drive/block: expected a page address, \"none\" or \"only-0\""},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "flashUnits": 100}}]}}]})",
         "/controllers/0/hub/ports/0/drive: the default block page 640 lies beyond"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "blocksPerChip": 8, "block": 1024}}]}}]})",
         "/controllers/0/hub/ports/0/drive/block: expected a number from 0 to 1023"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "faults": [{"opcode": "0xF9", "sense": "13/00/00"}]}}]}}]})",
         "/controllers/0/hub/ports/0/drive/faults/0/sense: sense key must be 0 to F"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "faults": [{"action": "fail", "delayUs": 5}]}}]}}]})",
         "/controllers/0/hub/ports/0/drive/faults/0/delayUs: only a \"delay\" has this"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "faults": [{"action": "lose"}]}}]}}]})",
         "/controllers/0/hub/ports/0/drive/faults/0/action: expected \"sense\", \"fail\", "
         "\"delay\" or \"ignore\""},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"volumes": []}}]}}]})",
         "/controllers/0/hub/ports/0/drive: missing \"number\""},
        {R"({"controllers": [{"hub": {"vid": 1}}]})",
         "/controllers/0/hub/vid: only an external hub has this"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"id": "x", "number": 1}},
            {"port": 2, "keyboard": {"id": "x"}}]}}]})",
         "/controllers/0/hub/ports/1/keyboard/id: id \"x\" is used twice"},
        {R"({"rootOrder": ["C", "1"]})", "/rootOrder/1: expected a single letter A-Z"},
        {R"({"latencyUs": "fast"})", "/latencyUs: expected a number"},
        {R"({"controllers": [{"busBytesPerSecond": 0}]})",
         "/controllers/0/busBytesPerSecond: expected a number from 4096000 to 53248000"},
        {R"({"controllers": [{}, {"busBytesPerSecond": 53248001}]})",
         "/controllers/1/busBytesPerSecond: expected a number from 4096000 to 53248000"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "busBytesPerSecond": 4096000}}]}}]})",
         "/controllers/0/hub/ports/0/drive/busBytesPerSecond: unknown key"},
        {R"({"mountedDevices": [{"name": "\\DosDevices\\Q:", "hex": "0g"}]})",
         "/mountedDevices/0/hex: expected hex digits"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1,
            "config": {"vendor": "LONGER THAN 8"}}}]}}]})",
         "/controllers/0/hub/ports/0/drive/config/vendor: at most 8 bytes"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "drive": {"number": 1e400}}]}}]})",
         "/controllers/0/hub/ports/0/drive/number: number out of range (1e400)"},
        {R"({"rootOrder": [-1e999]})", "/rootOrder/0: number out of range"},
        {ChainedHubs(6), "/controllers/0" + Repeat("/hub/ports/0", 6) +
                             "/hub: hub nested deeper than 5 tiers of external hubs"},
        {ChainedHubs(30000), "/controllers/0" + Repeat("/hub/ports/0", 20) +
                                 "/hub/ports: nested deeper than 64 levels"},
        // 64 levels are read (the value is refused by the loader), 65 are not.
        {R"({"comment": )" + Repeat("[", 63) + Repeat("]", 63) + "}",
         "/comment: expected a string"},
        {R"({"comment": )" + Repeat("[", 200000) + Repeat("]", 200000) + "}",
         "/comment" + Repeat("/0", 63) + ": nested deeper than 64 levels"},
        {R"({"controllers": [{"hub": {"ports": [{"port": 1, "a/b~\n": 1}]}}]})",
         R"(/controllers/0/hub/ports/0/a~1b~0\n: unknown key)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The deep cases must come back as an error too, so the depth limit has to act before
        // recursion can exhaust the stack.
        BenchLine b = LoadBench(c.json);
        EXPECT_FALSE(b.ok());
        // Compares only as many characters as the case gives; substr copes with a shorter message,
        // and the full text is printed on a mismatch.
        EXPECT_EQ(b.error.substr(0, c.error.size()), c.error) << b.error;
    }
    // A missing file is reported through ok() as well, not by an exception.
    EXPECT_FALSE(LoadBenchFile(BenchPath("no-such-bench.json")).ok());
}

TEST(BenchTest, SnapshotJsonCarriesFieldsVolumesAndTrace) {
    BenchLine b = LoadBenchFile(BenchPath("desk.json"));
    ASSERT_TRUE(b.ok()) << b.error;
    const Handle h = OpenDrive(*b.line, 1);
    // The order of the two sends matters: the trace checks below expect this read as entry 0 and
    // the refused command as entry 1. Opening the drive leaves no entry before them.
    Send(*b.line, h, Request(ReadInfo(1, 512), true, 512));
    Send(*b.line, h, Request(Cdb{0x42}, false, 0));
    const nlohmann::json j = ToJson(b.line->Snapshot());
    // On a const json, operator[] does not add a missing key, and using one is undefined, so the
    // keys read below must exist.
    const nlohmann::json& d = j["drives"][0];
    EXPECT_EQ(d["id"], "desk");
    EXPECT_EQ(d["port"], "1-3");
    EXPECT_EQ(d["fields"]["product"], "Flash Disk      ");
    EXPECT_EQ(d["fields"]["checksumOk"], true);
    EXPECT_EQ(d["volumes"][0]["letters"], "E");
    EXPECT_EQ(d["blockAddress"], 640);
    // 512 bytes as hex, two digits each.
    EXPECT_EQ(d["config"].get<std::string>().size(), 1024u);
    // The 01 is the first argument of ReadInfo, and the length follows low byte first: 512 is
    // 0x0200, hence 00 02.
    EXPECT_EQ(d["trace"][0]["cdb"], "A1 01 00 02 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(d["trace"][1]["outcome"], "sense");
    // In SCSI terms this is an illegal request with an invalid operation code, the answer to the
    // 0x42 sent above.
    EXPECT_EQ(d["trace"][1]["sense"], "05/20/00");
    // dump() throws on strings that are not valid UTF-8, so text taken from the drive must have
    // been made valid before it entered the JSON.
    EXPECT_NO_THROW((void)j.dump());
}

}  // namespace
}  // namespace kova::sim
