// The parallel station against the sequential one: seeded random lines, settings (verify
// after write among them) and fault plans (faults by drive and command count, drives that
// keep their old block, drives pulled out at their k-th command) are played in both modes,
// and everything a drive or the operator keeps must come out the same: the rows, every
// drive's block, flash, labels and command trace, and the settings file. KOVA_DIFF_CASES
// sets the number of cases (a longer run as a tool), KOVA_DIFF_SEED the first seed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "app/control_ids.h"
#include "controller/vendor_commands.h"
#include "core_fixture.h"
#include "platform/sim/bench.h"
#include "settings/hex_number.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

struct Plan {
    sim::LineSpec Spec;
    std::string Ini;  // the System keys
    bool Run = false;
    bool Verify = false;  // [Station] Verify=1
    std::string Describe;
};

std::string Hex16(uint64_t value) {
    return N(FormatHex64(value, 16));
}

Plan MakePlan(uint64_t seed) {
    std::mt19937_64 random(seed);
    const auto pick = [&](uint64_t n) { return random() % n; };
    // Verify after write and the drives that keep their old block draw from a generator of
    // their own, so each seed keeps the rest of the plan it always had.
    std::mt19937_64 verifyRandom(seed ^ 0x5645524946590000u);
    const auto pickVerify = [&](uint64_t n) { return verifyRandom() % n; };
    Plan plan;
    std::ostringstream describe;

    sim::LineBuilder builder;
    builder.HostController();
    builder.Hub({1, 1}, 4).Hub({1, 2}, 4);
    std::vector<sim::PortPath> ports;
    for (uint8_t hub = 1; hub <= 2; ++hub) {
        for (uint8_t port = 1; port <= 4; ++port) ports.push_back({1, hub, port});
    }
    ports.push_back({1, 3});
    ports.push_back({1, 4});
    std::shuffle(ports.begin(), ports.end(), random);
    const size_t drives = 1 + pick(8);
    const uint8_t opcodes[] = {kOpReadControllerInfo, kOpReadPages, kOpPrepareBlock, kOpWritePages,
                               kOpWriteConfigField};
    for (size_t d = 0; d < drives; ++d) {
        const std::string id = "D" + std::to_string(d);
        sim::DeviceSpec drive = sim::MakeDrive(id, static_cast<uint32_t>(d + 1),
                                               std::u16string(1, static_cast<char16_t>(u'E' + d)));
        sim::ConfigFields fields;
        fields.fieldWriteMode = pick(3) == 0 ? 1 : 0;
        drive.controller.config = sim::MakeConfigBlock(fields);
        drive.controller.blockPage = 128 * static_cast<uint32_t>(1 + pick(12));
        switch (pick(12)) {
            case 0:
                drive.controller.kind = sim::ControllerKind::Foreign;
                drive.controller.identity = sim::MakeIdentity("XY1234");
                describe << id << " foreign; ";
                break;
            case 1:
                drive.disks[0].volumes.clear();
                describe << id << " no volume; ";
                break;
            case 2:
                drive.disks[0].volumes[0].labelFails = true;
                describe << id << " label fails; ";
                break;
            case 3:
                drive.disks[0].openFails = true;
                describe << id << " does not open; ";
                break;
            default:
                break;
        }
        if (pick(3) == 0) {
            sim::CommandFault fault;
            fault.opcode = opcodes[pick(5)];
            fault.nth = static_cast<uint32_t>(1 + pick(3));
            fault.action = pick(2) ? sim::FaultAction::Sense : sim::FaultAction::CallFails;
            if (pickVerify(4) == 0) fault.action = sim::FaultAction::Ignore;
            drive.controller.faults.push_back(fault);
            describe << id << " fault " << std::hex << fault.opcode << std::dec << "#" << fault.nth
                     << "; ";
        }
        if (pickVerify(5) == 0) {
            // Every block write ends GOOD and changes nothing.
            drive.controller.faults.push_back(
                {fields.fieldWriteMode ? kOpWriteConfigField : kOpWritePages, 0,
                 sim::FaultAction::Ignore});
            describe << id << " keeps its old block; ";
        }
        if (pick(8) == 0) {
            drive.controller.vanishBeforeCommand = static_cast<uint32_t>(1 + pick(14));
            describe << id << " vanishes at " << *drive.controller.vanishBeforeCommand << "; ";
        }
        builder.Device(ports[d], drive);
    }
    plan.Spec = builder.Build();

    std::ostringstream ini;
    const int type = std::array<int, 5>{0, 1, 1, 2, 7}[pick(5)];
    ini << "WriteInfo=" << pick(2) << "\nVID=ABCD\nPID=12EF\nManufacturer=ACME\n"
        << "Product=Stick\nVer=2.10\nWriteSN=" << (pick(4) != 0) << "\nSerialType=" << type
        << "\nSerialNumber=" << (pick(2) ? "SN" : "") << "\nStartSN=0000000000000010\n"
        << "EndSN=" << Hex16(type == 2 ? 0x10 - pick(8) : 0x10 + pick(8))
        << "\nWriteLed=" << pick(2) << "\nIdle=1\nBlink=3\nWriteVolume=" << pick(2)
        << "\nVolume=KOVA\nAutoEdit=" << pick(2) << "\n";
    plan.Ini = ini.str();
    plan.Run = pick(4) != 0;
    plan.Verify = pickVerify(2) == 0;
    describe << (plan.Run ? "Run" : "no Run") << (plan.Verify ? ", verify" : "");
    plan.Describe = describe.str();
    return plan;
}

// What a station leaves behind.
struct Result {
    std::vector<std::string> Rows;
    std::vector<std::string> Drives;
    std::string Settings;
};

Result Play(const Plan& plan, bool parallel) {
    ScratchDir dir;
    dir.WriteIni(plan.Ini + "[Station]\nParallel=" + (parallel ? "1" : "0") + "\n" +
                 (plan.Verify ? "Verify=1\n" : ""));
    sim::SimLine line(plan.Spec);
    Result result;
    {
        // The line's notifications are held until the dialog can take them: a drive that
        // vanishes in the very first pass must not be lost to the start-up.
        struct Forward {
            std::mutex Lock;
            std::function<void(uint32_t)> Sink;
            std::vector<uint32_t> Held;
        };
        auto forward = std::make_shared<Forward>();
        line.SetDeviceChangeListener([forward](uint32_t event) {
            std::lock_guard lock(forward->Lock);
            if (forward->Sink) {
                forward->Sink(event);
            } else {
                forward->Held.push_back(event);
            }
        });
        HeadlessApp app(line, AppOptions(dir, 1));
        {
            std::lock_guard lock(forward->Lock);
            forward->Sink = app.DeviceChangeSink();
            for (const uint32_t event : forward->Held) forward->Sink(event);
        }
        EXPECT_TRUE(app.WaitIdle());
        if (plan.Run) {
            app.PressRun();
            EXPECT_TRUE(app.WaitIdle());
        }
        for (const HeadlessRow& row : app.Rows()) {
            result.Rows.push_back(N(row.Letter) + " " + N(row.Status) + " " +
                                  std::to_string(row.DeviceKey) + " " +
                                  std::to_string(row.BlockAddress));
        }
        app.Close();
    }
    EXPECT_EQ(line.OpenHandleCount(), 0u);
    // Everything the line keeps of a drive: block, flash, labels, every command and its end.
    for (const sim::DriveSnapshot& drive : line.Snapshot().drives) {
        result.Drives.push_back(sim::ToJson(drive).dump());
    }
    result.Settings = dir.ReadIni();
    const size_t at = result.Settings.find("Parallel=1");
    if (at != std::string::npos) result.Settings[at + 9] = '0';
    return result;
}

TEST(ParallelStation, GivesTheOutcomesOfTheSequentialOne) {
    const int cases = EnvInt("KOVA_DIFF_CASES", 200);
    const auto first = static_cast<uint64_t>(EnvInt("KOVA_DIFF_SEED", 1));
    for (uint64_t seed = first; seed < first + static_cast<uint64_t>(cases); ++seed) {
        const Plan plan = MakePlan(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + plan.Describe);
        const Result sequential = Play(plan, false);
        const Result parallel = Play(plan, true);
        EXPECT_EQ(parallel.Rows, sequential.Rows);
        EXPECT_EQ(parallel.Drives, sequential.Drives);
        EXPECT_EQ(parallel.Settings, sequential.Settings);
        if (HasFailure()) break;  // one seed's story is enough to read
    }
}

// A line whose drives each take `latency` a command, with a gauge of how many commands are
// in flight at once.
class GaugedLine : public sim::SimLine {
  public:
    using SimLine::SimLine;
    int DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) override {
        const int now = ++InFlight;
        int seen = Most.load();
        while (now > seen && !Most.compare_exchange_weak(seen, now)) {
        }
        const int result =
            SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
        --InFlight;
        return result;
    }
    std::atomic<int> InFlight{0};
    std::atomic<int> Most{0};
};

sim::LineSpec SlowDrives(int count, std::chrono::microseconds latency,
                         sim::BlockPlacement placement = sim::BlockPlacement::AtPage) {
    sim::LineBuilder builder = Station(2);
    for (int i = 0; i < count; ++i) {
        sim::DeviceSpec drive =
            sim::MakeDrive("D" + std::to_string(i), static_cast<uint32_t>(i + 1),
                           std::u16string(1, static_cast<char16_t>(u'E' + i)));
        drive.controller.placement = placement;
        builder.Device({1, static_cast<uint32_t>(i / 4 + 1), static_cast<uint32_t>(i % 4 + 1)},
                       drive);
    }
    builder.Latency(latency);
    return builder.Build();
}

TEST(ParallelStation, WritesTheDrivesOfARunSideBySideWhileTheWindowIsServed) {
    GaugedLine line(SlowDrives(8, 2ms));
    ScratchDir dir;
    dir.WriteIni(std::string(kAllGroupsOn) + "[Station]\nParallel=1\n");
    HeadlessApp app(line, AppOptions(dir, 1));
    line.SetDeviceChangeListener(app.DeviceChangeSink());
    ASSERT_TRUE(app.WaitIdle());
    EXPECT_GT(line.Most.load(), 1) << "the attaches of one pass ran one after another";
    line.Most = 0;
    app.PressRun();
    ASSERT_TRUE(app.WaitIdle());
    EXPECT_GT(line.Most.load(), 1) << "the drives of a Run were written one after another";
    for (const HeadlessRow& row : app.Rows()) EXPECT_EQ(row.Status, u"OK") << N(row.Letter);
    // Serial numbers in row order, as one drive at a time gives them.
    const auto snapshot = line.Snapshot();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(snapshot.Find("D" + std::to_string(i))->fields.serial,
                  "SN0000000000000" + std::string(1, "0123456789ABCDEF"[i + 1]));
    }
    app.Close();
    EXPECT_EQ(line.OpenHandleCount(), 0u);
}

TEST(ParallelStation, ClosingDuringAParallelPassEndsWithinACommandPerDrive) {
    // Eight drives searching 4096 pages each at 2 ms a page: about 8 s a drive. The close
    // stops every search before its next page.
    sim::SimLine line(SlowDrives(8, 2ms, sim::BlockPlacement::Nowhere));
    ScratchDir dir;
    dir.WriteIni("WriteSN=1\nAutoEdit=1\n[Station]\nParallel=1\n");
    HeadlessApp app(line, AppOptions(dir, 1));
    line.SetDeviceChangeListener(app.DeviceChangeSink());
    for (int i = 0; i < 2000 && app.Rows().size() < 8; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(app.Rows().size(), 8u);
    std::this_thread::sleep_for(50ms);  // the searches are under way
    const auto start = std::chrono::steady_clock::now();
    app.Close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 4s) << "the close waited for the searches";
    EXPECT_EQ(line.OpenHandleCount(), 0u);
    EXPECT_EQ(dir.IniValue("Parallel"), "1");  // saved, with the rest of the settings
    EXPECT_EQ(dir.IniValue("WriteSN"), "1");
}

}  // namespace
}  // namespace kova::test
