// Plugging and pulling drives and hubs, notifications, and the line under several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim_test_util.h"

namespace kova::sim {
namespace {

using namespace testing;

struct Events {
    std::mutex mu;
    std::vector<uint32_t> seen;
    SimLine::Listener Listener() {
        return [this](uint32_t e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
        };
    }
    std::vector<uint32_t> Take() {
        std::lock_guard lock(mu);
        return std::exchange(seen, {});
    }
};

TEST(PlugTest, PlugAndUnplugChangeTheModelAndBroadcast) {
    SimLine line(LineBuilder().HostController().Build());
    Events events;
    line.SetDeviceChangeListener(events.Listener());
    EXPECT_EQ(OpenDrive(line, 1), kInvalidHandle);

    ASSERT_TRUE(line.Plug({1, 2}, MakeDrive("A", 1, u"E")));
    EXPECT_EQ(events.Take(), std::vector<uint32_t>{kDbtDeviceArrival});
    EXPECT_EQ(line.FindDrive("A"), (PortPath{1, 2}));
    const Handle h = OpenDrive(line, 1);
    ASSERT_NE(h, kInvalidHandle);

    EXPECT_FALSE(line.Plug({1, 2}, MakeKeyboard()));           // occupied
    EXPECT_FALSE(line.Plug({1, 5}, MakeKeyboard()));           // no such port
    EXPECT_FALSE(line.Plug({2, 1}, MakeKeyboard()));           // no such controller
    EXPECT_FALSE(line.Plug({1, 3}, MakeDrive("A", 2, u"F")));  // id already present
    EXPECT_TRUE(events.Take().empty());

    const auto pulled = line.UnplugDrive("A");
    ASSERT_TRUE(pulled);
    EXPECT_EQ(events.Take(), std::vector<uint32_t>{kDbtDeviceRemoveComplete});
    EXPECT_FALSE(line.Unplug({1, 2}));
    EXPECT_TRUE(events.Take().empty());

    // The handle stays bound to the pulled drive: every call on it fails.
    EXPECT_EQ(Send(line, h, Request(ReadInfo(0, 128), true, 128)).ok, 0);
    EXPECT_EQ(line.Trace().back().outcome, Outcome::Vanished);
    uint8_t number[12];
    EXPECT_EQ(
        line.DeviceIoControl(h, kIoctlStorageGetDeviceNumber, nullptr, 0, number, 12, nullptr), 0);
    EXPECT_EQ(line.SetVolumeLabelW(u"E:\\", u"X"), 0);
    EXPECT_EQ(line.CloseHandle(h), 1);
    EXPECT_FALSE(line.Snapshot().Find("A")->present);

    line.RaiseDeviceEvent(0x0007);
    EXPECT_EQ(events.Take(), std::vector<uint32_t>{0x0007u});
}

TEST(PlugTest, APulledDriveKeepsWhatWasWrittenToIt) {
    SimLine line(DeskSpec());
    Handle h = OpenDrive(line, 1);
    const Unit next = MakeConfigBlock({.fieldWriteMode = 0, .vid = 0x0BDA});
    ASSERT_TRUE(Send(line, h, Request(Prepare(640), true, 1)).ok);
    ASSERT_TRUE(Send(line, h,
                     Request(Pages(0xFB, 640, 1), false, 512,
                             std::vector<uint8_t>(next.begin(), next.end())))
                    .ok);
    ASSERT_TRUE(line.SetVolumeLabelW(u"E:\\", u"kova"));
    line.CloseHandle(h);

    auto pulled = line.UnplugDrive("A");
    ASSERT_TRUE(pulled);
    ASSERT_TRUE(line.Plug({1, 1}, *pulled));
    h = OpenDrive(line, 1);
    Answer cfg = Send(line, h, Request(ReadInfo(1, 512), true, 512));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), cfg.data.begin()));
    Answer flash = Send(line, h, Request(Pages(0xF9, 640, 1), true, 512));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), flash.data.begin()));
    const LineSnapshot snap = line.Snapshot();
    EXPECT_EQ(snap.Find("A")->volumes[0].label, u"KOVA");
    EXPECT_EQ(snap.Find("A")->port, (PortPath{1, 1}));
    EXPECT_EQ(snap.drives.size(), 1u);
}

TEST(PlugTest, PullingAHubTakesEverythingBelowIt) {
    HubSpec hub;
    hub.portCount = 2;
    SimLine line(LineBuilder()
                     .HostController()
                     .Hub({1, 4}, hub)
                     .Device({1, 4, 1}, MakeDrive("A", 1, u"E"))
                     .Device({1, 4, 2}, MakeDrive("B", 2, u"F"))
                     .Build());
    const Handle a = OpenDrive(line, 1);
    ASSERT_NE(a, kInvalidHandle);
    auto pulled = line.Unplug({1, 4});
    ASSERT_TRUE(pulled);
    EXPECT_TRUE(std::holds_alternative<HubSpec>(*pulled));
    EXPECT_EQ(OpenDrive(line, 2), kInvalidHandle);
    EXPECT_EQ(Send(line, a, Request(ReadInfo(0, 128), true, 128)).ok, 0);
    char16_t roots[50];
    EXPECT_EQ(line.GetLogicalDriveStringsW(50, roots), 0u);

    ASSERT_TRUE(line.Plug({1, 1}, std::get<HubSpec>(*pulled)));
    EXPECT_EQ(line.FindDrive("B"), (PortPath{1, 1, 2}));
    EXPECT_NE(OpenDrive(line, 2), kInvalidHandle);
}

TEST(PlugTest, DriveVanishesBeforeTheChosenCommand) {
    LineSpec spec = DeskSpec();
    std::get<DeviceSpec>(spec.controllers[0].rootHub.ports[0].content)
        .controller.vanishBeforeCommand = 3;
    SimLine line(spec);
    Events events;
    line.SetDeviceChangeListener(events.Listener());
    const Handle h = OpenDrive(line, 1);
    EXPECT_TRUE(Send(line, h, Request(ReadInfo(0, 128), true, 128)).ok);
    EXPECT_TRUE(Send(line, h, Request(ReadInfo(1, 512), true, 512)).ok);
    EXPECT_EQ(Send(line, h, Request(Pages(0xF9, 640, 1), true, 512)).ok, 0);
    EXPECT_EQ(Send(line, h, Request(Pages(0xF9, 640, 1), true, 512)).ok, 0);
    EXPECT_EQ(events.Take(), std::vector<uint32_t>{kDbtDeviceRemoveComplete});
    EXPECT_EQ(OpenDrive(line, 1), kInvalidHandle);
    const DriveSnapshot snap = *line.Snapshot().Find("A");
    EXPECT_FALSE(snap.present);
    ASSERT_EQ(snap.trace.size(), 4u);
    EXPECT_EQ(snap.trace[1].outcome, Outcome::Ok);
    EXPECT_EQ(snap.trace[2].outcome, Outcome::Vanished);
    EXPECT_EQ(snap.trace[3].outcome, Outcome::Vanished);
}

TEST(PlugTest, AVanishedDriveCanBePluggedBackAsItWas) {
    LineSpec spec = DeskSpec();
    std::get<DeviceSpec>(spec.controllers[0].rootHub.ports[0].content)
        .controller.vanishBeforeCommand = 2;
    SimLine line(spec);
    EXPECT_FALSE(line.FindVanished("A"));  // present
    ASSERT_TRUE(line.SetVolumeLabelW(u"E:\\", u"kept"));
    Handle h = OpenDrive(line, 1);
    EXPECT_TRUE(Send(line, h, Request(ReadInfo(0, 128), true, 128)).ok);
    EXPECT_EQ(Send(line, h, Request(ReadInfo(1, 512), true, 512)).ok, 0);
    line.CloseHandle(h);

    const auto vanished = line.FindVanished("A");
    ASSERT_TRUE(vanished);
    EXPECT_EQ(vanished->port, (PortPath{1, 3}));
    EXPECT_FALSE(vanished->device.controller.vanishBeforeCommand);
    ASSERT_TRUE(line.Plug(vanished->port, vanished->device));
    EXPECT_FALSE(line.FindVanished("A"));

    // Back with its label, and its commands counted afresh: the second one is answered.
    h = OpenDrive(line, 1);
    EXPECT_TRUE(Send(line, h, Request(ReadInfo(0, 128), true, 128)).ok);
    EXPECT_TRUE(Send(line, h, Request(ReadInfo(1, 512), true, 512)).ok);
    line.CloseHandle(h);
    const LineSnapshot snap = line.Snapshot();
    EXPECT_EQ(snap.Find("A")->volumes[0].label, u"KEPT");
    EXPECT_EQ(snap.Find("A")->trace.size(), 4u);

    // Pulled by hand, it is an unplugged drive, not a vanished one.
    ASSERT_TRUE(line.UnplugDrive("A"));
    EXPECT_FALSE(line.FindVanished("A"));
    EXPECT_FALSE(line.FindVanished("nobody"));
}

// A listener may call back into the line: it is called outside the line's lock.
TEST(PlugTest, ListenerMayUseTheLine) {
    SimLine line(LineBuilder().HostController().Build());
    std::atomic<int> handles{-1};
    line.SetDeviceChangeListener([&](uint32_t) {
        const Handle h = OpenDrive(line, 1);
        handles = h == kInvalidHandle ? 0 : 1;
        if (h != kInvalidHandle) line.CloseHandle(h);
    });
    ASSERT_TRUE(line.Plug({1, 1}, MakeDrive("A", 1, u"E")));
    EXPECT_EQ(handles, 1);
}

// One thread plugs and pulls while others enumerate and send commands; run it under
// ThreadSanitizer as well.
TEST(PlugTest, PlugAndCommandsFromSeveralThreads) {
    SimLine line(LineBuilder().HostController().Device({1, 1}, MakeDrive("A", 1, u"E")).Build());
    line.SetDefaultLatency(std::chrono::microseconds(20));
    std::atomic<int> events{0};
    line.SetDeviceChangeListener([&](uint32_t) { ++events; });
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t)
        workers.emplace_back([&] {
            while (!stop) {
                const Handle h = OpenDrive(line, 1 + uint32_t(answered % 2));
                if (h == kInvalidHandle) continue;
                for (int i = 0; i < 4; ++i)
                    if (Send(line, h, Request(ReadInfo(1, 512), true, 512)).ok) ++answered;
                char16_t roots[200];
                line.GetLogicalDriveStringsW(200, roots);
                line.CloseHandle(h);
            }
        });
    std::thread plugger([&] {
        // Only once the workers are answered: on a busy machine the churn could otherwise
        // be over before they send anything, and nothing would meet it.
        while (answered == 0) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            auto b = line.UnplugDrive("A");
            if (b) line.Plug({1, 2 + uint32_t(i % 3)}, *b);
            line.Plug({1, 1}, MakeDrive("B" + std::to_string(i), 2, u"F"));
            line.Unplug({1, 1});
        }
        stop = true;
    });
    plugger.join();
    for (auto& w : workers) w.join();
    EXPECT_EQ(events, 800);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(line.OpenHandleCount(), 0u);
    EXPECT_TRUE(line.FindDrive("A").has_value());
}

}  // namespace
}  // namespace kova::sim
