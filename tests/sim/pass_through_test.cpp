// The simulated KX7705 answering the vendor commands through the pass-through request.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "sim_test_util.h"

namespace kova::sim {
namespace {

using namespace testing;

class PassThroughTest : public ::testing::Test {
  protected:
    void SetUp() override { Open(DeskSpec()); }
    void Open(const LineSpec& spec) {
        line = std::make_unique<SimLine>(spec);
        h = OpenDrive(*line, 1);
        ASSERT_NE(h, kInvalidHandle);
    }
    Unit Config() { return line->Snapshot().Find("A")->config; }
    Answer Write(uint32_t address, const Unit& unit) {
        return Send(*line, h,
                    Request(Pages(0xFB, address, 1), false, 512,
                            std::vector<uint8_t>(unit.begin(), unit.end())));
    }

    std::unique_ptr<SimLine> line;
    Handle h = kInvalidHandle;
};

TEST_F(PassThroughTest, InformationPagesAnswerIdentityAndConfigBlock) {
    Answer id = Send(*line, h, Request(ReadInfo(0, 128), true, 128));
    ASSERT_TRUE(id.ok);
    EXPECT_EQ(id.sense, 0u);
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 6), "KX7705");

    Answer cfg = Send(*line, h, Request(ReadInfo(1, 512), true, 512));
    ASSERT_TRUE(cfg.ok);
    const Unit expected = MakeConfigBlock({});
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cfg.data.begin()));

    // Asking the 128-byte page for 512 moves 128 bytes; the rest of the area stays zero.
    Answer longer = Send(*line, h, Request(ReadInfo(0, 512), true, 512));
    ASSERT_TRUE(longer.ok);
    EXPECT_EQ(longer.data[0], 'K');
    EXPECT_EQ(longer.data[128], 0);

    Answer badPage = Send(*line, h, Request(ReadInfo(2, 128), true, 128));
    EXPECT_TRUE(badPage.ok);
    EXPECT_EQ(badPage.sense, kSenseInvalidFieldInCdb);
}

TEST_F(PassThroughTest, SenseIsWrittenInFixedFormat) {
    std::vector<uint8_t> r = Request(Cdb{0x42}, false, 0);
    uint32_t returned = 0;
    ASSERT_TRUE(line->DeviceIoControl(h, kIoctlScsiPassThrough, r.data(), kRequestSize, r.data(),
                                      kDataAt, &returned));
    EXPECT_EQ(r[kSenseAt + 0], 0x70);
    EXPECT_EQ(r[kSenseAt + 2], 0x05);
    EXPECT_EQ(r[kSenseAt + 12], 0x20);
    EXPECT_EQ(r[kSenseAt + 13], 0x00);
    EXPECT_EQ(r[2], 0x02);  // CHECK CONDITION
}

TEST_F(PassThroughTest, ReadPagesFindsTheBlockOnlyAtItsAddress) {
    const Unit block = Config();
    Answer at = Send(*line, h, Request(Pages(0xF9, 640, 1), true, 512));
    ASSERT_TRUE(at.ok);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), at.data.begin()));

    Answer elsewhere = Send(*line, h, Request(Pages(0xF9, 512, 1), true, 512));
    ASSERT_TRUE(elsewhere.ok);
    EXPECT_EQ(elsewhere.data[0], 0xFF);
    EXPECT_EQ(elsewhere.data[511], 0xFF);

    Answer beyond = Send(*line, h, Request(Pages(0xF9, 4096u * 128u, 1), true, 512));
    EXPECT_EQ(beyond.sense, kSenseLbaOutOfRange);
}

TEST_F(PassThroughTest, PrepareThenWriteAtTheBlockAddressReplacesTheBlock) {
    Unit next = MakeConfigBlock({.fieldWriteMode = 0, .vid = 0xABCD});
    ASSERT_TRUE(Send(*line, h, Request(Prepare(640), true, 1)).ok);
    Answer w = Write(640, next);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.sense, 0u);
    Answer cfg = Send(*line, h, Request(ReadInfo(1, 512), true, 512));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), cfg.data.begin()));
    const DriveSnapshot snap = *line->Snapshot().Find("A");
    EXPECT_EQ(snap.fields.vid, 0xABCD);
    EXPECT_EQ(snap.flashUnit, next);
}

TEST_F(PassThroughTest, WriteWithoutPrepareIsRefusedAndChangesNothing) {
    const Unit before = Config();
    Unit next = before;
    next[42] ^= 0xFF;
    EXPECT_EQ(Write(640, next).sense, kSenseSequenceError);
    EXPECT_EQ(Config(), before);

    // A prepare arms one write only, at its own address.
    ASSERT_TRUE(Send(*line, h, Request(Prepare(128), true, 1)).ok);
    EXPECT_EQ(Write(640, next).sense, kSenseSequenceError);
    EXPECT_EQ(Write(128, next).sense, 0u);
    EXPECT_EQ(Write(128, next).sense, kSenseSequenceError);
    EXPECT_EQ(Config(), before);  // 128 is not where the block lives
    Answer back = Send(*line, h, Request(Pages(0xF9, 128, 1), true, 512));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), back.data.begin()));
}

TEST_F(PassThroughTest, FieldWriteNeedsFieldWriteModeAndKeepsTheChecksum) {
    const std::vector<uint8_t> led{0, 3};
    Answer refused = Send(*line, h, Request(Field(90, 2), false, 2, led));
    EXPECT_EQ(refused.sense, kSenseInvalidOpcode);

    Open(DeskSpec({.fieldWriteMode = 0x0100}));  // only byte 5 set
    Answer ok = Send(*line, h, Request(Field(90, 2), false, 2, led));
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.sense, 0u);
    const DriveSnapshot snap = *line->Snapshot().Find("A");
    EXPECT_EQ(snap.fields.ledIdle, 0);
    EXPECT_EQ(snap.fields.ledCycle, 3);
    EXPECT_TRUE(snap.fields.checksumOk);

    EXPECT_EQ(Send(*line, h, Request(Field(511, 2), false, 2, led)).sense, kSenseInvalidFieldInCdb);
    EXPECT_EQ(Send(*line, h, Request(Field(90, 2), false, 1, led)).sense, kSenseInvalidFieldInCdb);
}

// A drive that takes a write and keeps its old bytes: GOOD status, nothing changed.
TEST_F(PassThroughTest, AnIgnoredCommandEndsGoodAndChangesNothing) {
    const std::vector<uint8_t> led{0, 3};
    for (const uint16_t fieldWriteMode : {0, 1}) {
        SCOPED_TRACE(fieldWriteMode ? "field write" : "block rewrite");
        Open(DeskSpec({.fieldWriteMode = fieldWriteMode}));
        const uint8_t write = fieldWriteMode ? 0xF2 : 0xFB;
        ASSERT_TRUE(line->AddFault("A", {write, 0, FaultAction::Ignore, 0x030C00}));
        const Unit before = Config();
        Unit next = before;
        next[90] = 0;
        next[91] = 3;
        Answer a = fieldWriteMode
                       ? Send(*line, h, Request(Field(90, 2), false, 2, led))
                       : (Send(*line, h, Request(Prepare(640), true, 1)), Write(640, next));
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.sense, 0u);
        EXPECT_EQ(line->Trace().back().outcome, Outcome::Ok);
        EXPECT_EQ(Config(), before);
        EXPECT_EQ(line->Snapshot().Find("A")->flashUnit, before);
    }
    // A read under the fault moves no data.
    Open(DeskSpec());
    ASSERT_TRUE(line->AddFault("A", {0xF9, 1, FaultAction::Ignore}));
    Answer read = Send(*line, h, Request(Pages(0xF9, 640, 1), true, 512));
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.sense, 0u);
    EXPECT_EQ(read.data[0], 0);
}

TEST_F(PassThroughTest, ForeignControllerKnowsOnlyItsIdentity) {
    LineSpec spec = DeskSpec();
    auto& dev = std::get<DeviceSpec>(spec.controllers[0].rootHub.ports[0].content);
    dev.controller.kind = ControllerKind::Foreign;
    dev.controller.identity = MakeIdentity("XT2301");
    Open(spec);
    Answer id = Send(*line, h, Request(ReadInfo(0, 128), true, 128));
    ASSERT_TRUE(id.ok);
    EXPECT_EQ(std::string(id.data.begin(), id.data.begin() + 6), "XT2301");
    for (const Cdb& cdb : {ReadInfo(1, 512), Pages(0xF9, 640, 1), Prepare(640)})
        EXPECT_EQ(Send(*line, h, Request(cdb, true, 512)).sense, kSenseInvalidOpcode);
}

// Requests the controller must never see: the call fails, nothing changes, and nothing is
// written outside the output buffer.
TEST_F(PassThroughTest, MalformedRequestsFailTheCall) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        uint32_t inSize = kRequestSize;
        uint32_t outSize = 512 + kDataAt;
    };
    const Case cases[] = {
        {"64-bit header length", [](auto& r) { r[0] = 56; }},
        {"no CDB", [](auto& r) { r[6] = 0; }},
        {"CDB longer than 16", [](auto& r) { r[6] = 17; }},
        {"direction 2", [](auto& r) { r[8] = 2; }},
        {"data beyond the output", [](auto& r) { usb_layout::Store32(&r[12], 600); }},
        {"data offset inside the header", [](auto& r) { usb_layout::Store32(&r[20], 8); }},
        {"data offset wraps", [](auto& r) { usb_layout::Store32(&r[20], 0xFFFFFFF0u); }},
        {"sense beyond the output", [](auto& r) { usb_layout::Store32(&r[24], 590); }},
        {"sense over the data", [](auto& r) { usb_layout::Store32(&r[24], 100); }},
        {"input shorter than the header", [](auto&) {}, 40},
        {"output shorter than the header", [](auto&) {}, kRequestSize, 40},
    };
    const Unit before = Config();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> r = Request(ReadInfo(1, 512), true, 512);
        c.spoil(r);
        std::vector<uint8_t> out(c.outSize + 64, 0xEE);
        uint32_t returned = 7;
        EXPECT_EQ(line->DeviceIoControl(h, kIoctlScsiPassThrough, r.data(), c.inSize, out.data(),
                                        c.outSize, &returned),
                  0);
        EXPECT_EQ(returned, 0u);
        for (size_t i = c.outSize; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
        EXPECT_EQ(line->Trace().back().outcome, Outcome::Failed);
    }
    EXPECT_EQ(line->DeviceIoControl(h, kIoctlScsiPassThrough, nullptr, kRequestSize, nullptr,
                                    kDataAt, nullptr),
              0);
    EXPECT_EQ(Config(), before);
}

TEST_F(PassThroughTest, EveryCommandIsTraced) {
    Send(*line, h, Request(ReadInfo(1, 512), true, 512));
    Send(*line, h, Request(Cdb{0x42}, false, 0));
    const std::vector<CommandRecord> trace = line->Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].driveId, "A");
    EXPECT_EQ(trace[0].cdb[0], 0xA1);
    EXPECT_EQ(trace[0].cdb[1], 1);
    EXPECT_EQ(trace[0].cdb[3], 2);
    EXPECT_TRUE(trace[0].dataIn);
    EXPECT_EQ(trace[0].dataLength, 512u);
    EXPECT_EQ(trace[0].outcome, Outcome::Ok);
    EXPECT_EQ(trace[1].outcome, Outcome::Sense);
    EXPECT_EQ(trace[1].sense, kSenseInvalidOpcode);
    EXPECT_FALSE(trace[1].dataIn);
    EXPECT_EQ(line->Snapshot().Find("A")->trace.size(), 2u);
}

TEST_F(PassThroughTest, InjectedFaultsHitTheChosenCommands) {
    struct Case {
        const char* name;
        CommandFault fault;
        std::vector<Outcome> expected;  // for: A1, F9, F9, F9, A1
    };
    const Case cases[] = {
        {"second read",
         {0xF9, 2, FaultAction::Sense, 0x031100},
         {Outcome::Ok, Outcome::Ok, Outcome::Sense, Outcome::Ok, Outcome::Ok}},
        {"every read fails the call",
         {0xF9, 0, FaultAction::CallFails, 0},
         {Outcome::Ok, Outcome::Failed, Outcome::Failed, Outcome::Failed, Outcome::Ok}},
        {"fifth command of any kind",
         {-1, 5, FaultAction::Sense, 0x020401},
         {Outcome::Ok, Outcome::Ok, Outcome::Ok, Outcome::Ok, Outcome::Sense}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(DeskSpec());
        ASSERT_TRUE(line->AddFault("A", c.fault));
        const Cdb cdbs[] = {ReadInfo(1, 512), Pages(0xF9, 0, 1), Pages(0xF9, 128, 1),
                            Pages(0xF9, 256, 1), ReadInfo(0, 128)};
        for (const Cdb& cdb : cdbs) {
            Answer a = Send(*line, h, Request(cdb, true, 512));
            if (a.ok && a.sense) {
                EXPECT_EQ(a.sense, c.fault.sense);
            }
        }
        std::vector<Outcome> got;
        for (const CommandRecord& r : line->Trace()) got.push_back(r.outcome);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(PassThroughTest, SlowCommandsTakeLongerAndTimeOut) {
    CommandFault slow;
    slow.opcode = 0xF9;
    slow.nth = 1;
    slow.action = FaultAction::Delay;
    slow.delay = std::chrono::milliseconds(2);
    ASSERT_TRUE(line->AddFault("A", slow));
    EXPECT_TRUE(Send(*line, h, Request(Pages(0xF9, 640, 1), true, 512)).ok);
    EXPECT_EQ(line->SimulatedCommandTime(), std::chrono::milliseconds(2));

    // A command that outlasts the request's time-out (1 s here) fails after it.
    slow.nth = 2;
    slow.delay = std::chrono::seconds(30);
    ASSERT_TRUE(line->AddFault("A", slow));
    std::vector<uint8_t> r = Request(Pages(0xF9, 640, 1), true, 512);
    usb_layout::Store32(&r[16], 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(*line, h, r).ok, 0);
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_GE(wall, std::chrono::seconds(1));
    EXPECT_LT(wall, std::chrono::seconds(5));
    EXPECT_EQ(line->Trace().back().outcome, Outcome::Failed);
    EXPECT_EQ(line->SimulatedCommandTime(), std::chrono::milliseconds(1002));
}

TEST_F(PassThroughTest, LatencyIsSleptAndSummed) {
    // Besides its latency each command puts three one-packet transfers on the bus (command
    // wrapper, 128 bytes, status), 125 µs / 13 each, rounded up to the nanosecond.
    constexpr auto kTransfers = 3 * std::chrono::nanoseconds(9616);
    LineSpec spec = DeskSpec();
    spec.latency = std::chrono::microseconds(400);
    Open(spec);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) Send(*line, h, Request(ReadInfo(0, 128), true, 128));
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(line->SimulatedCommandTime(), 5 * (std::chrono::microseconds(400) + kTransfers));
    EXPECT_GE(wall, line->SimulatedCommandTime());
    line->SetLatency("A", std::chrono::milliseconds(1));
    Send(*line, h, Request(ReadInfo(0, 128), true, 128));
    EXPECT_EQ(line->SimulatedCommandTime(), 5 * (std::chrono::microseconds(400) + kTransfers) +
                                                std::chrono::milliseconds(1) + kTransfers);
    line->ResetSimulatedCommandTime();
    EXPECT_EQ(line->SimulatedCommandTime().count(), 0);
    EXPECT_EQ(line->BusUsage(1).busy.count(), 0);
}

}  // namespace
}  // namespace kova::sim

namespace kova::sim {
namespace {

using namespace testing;

// Random requests on every kind of handle: whatever the bytes and sizes, the line answers
// without crashing and writes nothing past the output it was given. Run under ASan too.
TEST(RequestRobustnessTest, RandomRequestsStayInsideTheirBuffers) {
    HubSpec hub;
    hub.portCount = 3;
    SimLine line(LineBuilder()
                     .HostController()
                     .Hub({1, 1}, hub)
                     .Device({1, 1, 2}, MakeDrive("A", 1, u"E"))
                     .Device({1, 2}, MakeKeyboard())
                     .Build());
    std::vector<Handle> handles = {OpenDrive(line, 1)};
    handles.push_back(line.CreateFileW(
        u"\\\\?\\pci#ven_8086&dev_a36d&subsys_00000000&rev_10#3&11583659&0&a1#{3abf6f2d-71c4-462a-"
        u"8a92-1e6861e6af27}",
        kGenericRead, 3, kOpenExisting, 0));
    handles.push_back(line.CreateFileW(
        u"\\\\.\\USB#ROOT_HUB30#4&1b2d3c&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        kGenericRead | kGenericWrite, 3, kOpenExisting, 0));
    for (Handle h : handles) ASSERT_NE(h, kInvalidHandle);
    const uint32_t codes[] = {kIoctlScsiPassThrough,
                              kIoctlStorageGetDeviceNumber,
                              kIoctlGetHcdDriverkeyName,
                              kIoctlUsbGetNodeInformation,
                              kIoctlUsbGetNodeConnectionInformation,
                              kIoctlUsbGetNodeConnectionName,
                              kIoctlUsbGetNodeConnectionDriverkeyName,
                              0x12345};
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return uint32_t(seed);
    };
    const uint8_t opcodes[] = {0xA1, 0xF7, 0xF9, 0xFB, 0xF2, 0x00, 0xFF};
    for (int round = 0; round < 3000; ++round) {
        const uint32_t inSize = next() % 1200;
        const uint32_t outSize = next() % 1200;
        std::vector<uint8_t> in(inSize + 1);
        for (auto& b : in) b = uint8_t(next());
        if (inSize >= 44 && next() % 2) {  // mostly plausible headers
            usb_layout::Store16(&in[0], 44);
            in[6] = uint8_t(next() % 18);
            in[7] = uint8_t(next() % 40);
            in[8] = uint8_t(next() % 3);
            usb_layout::Store32(&in[12], next() % 1100);
            usb_layout::Store32(&in[20], next() % 2 ? 80 : next() % 1300);
            usb_layout::Store32(&in[24], next() % 2 ? 48 : next() % 1300);
            in[28] = opcodes[next() % std::size(opcodes)];
        }
        std::vector<uint8_t> out(outSize + 32, 0xEE);
        uint32_t returned = 0;
        const Handle h = handles[next() % handles.size()];
        const uint32_t code = codes[next() % std::size(codes)];
        line.DeviceIoControl(h, code, inSize ? in.data() : nullptr, inSize,
                             outSize ? out.data() : nullptr, outSize, &returned);
        EXPECT_LE(returned, outSize);
        for (size_t i = outSize; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << round;
    }
}

}  // namespace
}  // namespace kova::sim
