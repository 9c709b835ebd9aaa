// CDeviceDlg: notifications to scans, one scan at a time, the passes through the hooks,
// and closing while workers sleep, queue or run.
#include "monitor/device_dlg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core_fixture.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

// Records what the monitor asks of the dialog. Items for the removal pass come from `Keys`.
class ProbeDlg : public CDeviceDlg {
  public:
    ProbeDlg(Platform& platform, DialogThread& dialog) : CDeviceDlg(platform, dialog) {}
    ~ProbeDlg() override { CloseScans(); }

    // Overrides used only when the test asks for them; otherwise the base behaviour.
    bool ListNothing = false;
    int BeginResult = 1;
    std::chrono::milliseconds PassTime{0};
    bool SendDuringPass = false;
    std::vector<int> Keys;

    std::mutex Lock;
    int ArrivalBegins = 0, ArrivalEnds = 0, RemovalBegins = 0, RemovalEnds = 0;
    int ListedQueries = 0, InPass = 0, MaxInPass = 0;
    std::vector<uint32_t> SeenKeys;
    std::vector<int> Released;

    void Lock_() { LockScanMutex(); }
    void Unlock_() { UnlockScanMutex(); }

  protected:
    int IsDeviceListed(const UsbDeviceInfo& device) override {
        std::lock_guard lock(Lock);
        ++ListedQueries;
        SeenKeys.push_back(device.DeviceKey);
        return ListNothing ? 0 : CDeviceDlg::IsDeviceListed(device);
    }
    int IsSupportedDevice(Handle) override { return 0; }  // never attach: closes each handle
    int BeginArrivalPass() override {
        Enter();
        std::lock_guard lock(Lock);
        ++ArrivalBegins;
        if (!BeginResult) --InPass;
        return BeginResult;
    }
    void EndArrivalPass() override {
        std::lock_guard lock(Lock);
        ++ArrivalEnds;
        --InPass;
    }
    void BeginRemovalPass() override {
        Enter();
        std::lock_guard lock(Lock);
        ++RemovalBegins;
    }
    void EndRemovalPass() override {
        std::lock_guard lock(Lock);
        ++RemovalEnds;
        --InPass;
    }
    int GetDeviceItemCount() override {
        std::lock_guard lock(Lock);
        return static_cast<int>(Keys.size());
    }
    int GetDeviceItemKey(int item) override {
        std::lock_guard lock(Lock);
        return Keys[static_cast<size_t>(item)];
    }
    void ReleaseDeviceItem(int item) override {
        std::lock_guard lock(Lock);
        Released.push_back(item);
    }

  private:
    void Enter() {
        {
            std::lock_guard lock(Lock);
            ++InPass;
            MaxInPass = std::max(MaxInPass, InPass);
        }
        if (SendDuringPass) {
            // Like BeginArrivalPass asking for the form: the worker waits for the dialog.
            Dialog.SendToDialog([] { return intptr_t{1}; });
        }
        std::this_thread::sleep_for(PassTime);
    }
};

struct MonitorFixture : ::testing::Test {
    sim::SimLine Line{Station().Device({1, 1}, sim::MakeDrive("A", 1, u"E")).Build()};
    HeadlessWindow Window;
    ProbeDlg Dlg{Line, Window};

    void Notify(uint32_t event, intptr_t* result = nullptr) {
        Window.Invoke([&] {
            const intptr_t r = Dlg.OnDeviceChange(event, 0);
            if (result) *result = r;
        });
    }
    void WaitIdle() { ASSERT_TRUE(Dlg.WaitScansIdle(10s)); }
};

TEST_F(MonitorFixture, OnlyArrivalAndRemoveCompleteStartScansAndEveryEventReturnsTrue) {
    struct Case {
        uint32_t Event;
        int Arrivals, Removals;
    };
    const Case cases[] = {{0x0007, 0, 0},  // DBT_DEVNODES_CHANGED
                          {0x8001, 0, 0},  // query remove
                          {0x8003, 0, 0},  // remove pending
                          {kDbtDeviceArrival, 1, 0},
                          {kDbtDeviceRemoveComplete, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Event);
        const int arrivalsBefore = Dlg.ArrivalBegins, removalsBefore = Dlg.RemovalBegins;
        intptr_t result = 0;
        Notify(c.Event, &result);
        EXPECT_EQ(result, 1);
        WaitIdle();
        std::lock_guard lock(Dlg.Lock);
        EXPECT_EQ(Dlg.ArrivalBegins - arrivalsBefore, c.Arrivals);
        EXPECT_EQ(Dlg.RemovalBegins - removalsBefore, c.Removals);
    }
}

TEST_F(MonitorFixture, BaseHooksOpenNothingAndReleaseNothing) {
    // The plain base class: every device counts as listed, there are no items.
    HeadlessWindow window;
    CDeviceDlg plain(Line, window);
    window.Invoke([&] {
        plain.OnDeviceChange(kDbtDeviceArrival, 0);
        plain.OnDeviceChange(kDbtDeviceRemoveComplete, 0);
    });
    ASSERT_TRUE(plain.WaitScansIdle(10s));
    EXPECT_TRUE(Line.Trace().empty());
    EXPECT_EQ(Line.OpenHandleCount(), 0u);
    window.Invoke([&] { plain.CloseScans(); });
}

TEST_F(MonitorFixture, BurstOfArrivalsRunsEveryScanAndNeverTwoAtOnce) {
    Dlg.ScanDelay = 20;  // all ten sleep together, then queue for the mutex
    Dlg.PassTime = 3ms;
    Dlg.SendDuringPass = true;
    for (int i = 0; i < 10; ++i) Notify(kDbtDeviceArrival);
    WaitIdle();
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ArrivalBegins, 10);
    EXPECT_EQ(Dlg.ArrivalEnds, 10);
    EXPECT_EQ(Dlg.MaxInPass, 1);
}

TEST_F(MonitorFixture, ArrivalAndRemovalWithinTheDelayRunOnePassEach) {
    Dlg.ScanDelay = 50;
    Notify(kDbtDeviceArrival);
    Notify(kDbtDeviceRemoveComplete);
    WaitIdle();
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ArrivalBegins, 1);
    EXPECT_EQ(Dlg.RemovalBegins, 1);
    EXPECT_EQ(Dlg.MaxInPass, 1);
}

TEST_F(MonitorFixture, UnlistedUnsupportedDeviceIsOpenedOnceAndClosed) {
    Dlg.ListNothing = true;
    Notify(kDbtDeviceArrival);
    WaitIdle();
    EXPECT_EQ(Line.OpenHandleCount(), 0u);
    EXPECT_EQ(Line.CommandCount("A"), 0u);  // IsSupportedDevice of the probe sends nothing
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ListedQueries, 1);
}

TEST_F(MonitorFixture, CancelledArrivalPassOpensNothingAndSkipsItsEnd) {
    Dlg.ListNothing = true;
    Dlg.BeginResult = 0;
    Notify(kDbtDeviceArrival);
    WaitIdle();
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ArrivalBegins, 1);
    EXPECT_EQ(Dlg.ArrivalEnds, 0);
    EXPECT_EQ(Dlg.ListedQueries, 0);
}

TEST_F(MonitorFixture, RemovalReleasesOnlyItemsWhoseDeviceIsGone) {
    Dlg.ListNothing = true;
    Notify(kDbtDeviceArrival);
    WaitIdle();
    uint32_t presentKey = 0;
    {
        std::lock_guard lock(Dlg.Lock);
        ASSERT_EQ(Dlg.SeenKeys.size(), 1u);
        presentKey = Dlg.SeenKeys[0];
        // A keyless item, the present device, a key nobody has.
        Dlg.Keys = {kNoDeviceKey, static_cast<int>(presentKey), static_cast<int>(presentKey) + 7};
    }
    Notify(kDbtDeviceRemoveComplete);
    WaitIdle();
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.Released, std::vector<int>{2});
    EXPECT_EQ(Dlg.RemovalEnds, 1);
}

TEST_F(MonitorFixture, ClosingWakesSleepingWorkersWhichGiveUp) {
    Dlg.ScanDelay = 60'000;
    for (int i = 0; i < 3; ++i) Notify(kDbtDeviceArrival);
    EXPECT_EQ(Dlg.ActiveScanCount(), 3);
    const auto start = std::chrono::steady_clock::now();
    Window.Invoke([&] { Dlg.CloseScans(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(Dlg.ActiveScanCount(), 0);
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ArrivalBegins, 0);
    // After closing, notifications start nothing.
    Notify(kDbtDeviceArrival);
    EXPECT_EQ(Dlg.ActiveScanCount(), 0);
}

TEST_F(MonitorFixture, ClosingFinishesAPassThatWaitsForTheDialogAndDropsQueuedOnes) {
    Dlg.PassTime = 100ms;
    Dlg.SendDuringPass = true;
    Notify(kDbtDeviceArrival);
    Notify(kDbtDeviceArrival);
    // Let the first worker get into its pass; the second queues behind it.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(Dlg.Lock);
            if (Dlg.InPass > 0) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    Window.Invoke([&] { Dlg.CloseScans(); });
    EXPECT_EQ(Dlg.ActiveScanCount(), 0);
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ArrivalBegins, 1);
    EXPECT_EQ(Dlg.ArrivalEnds, 1);
}

TEST_F(MonitorFixture, DialogTakesTheScanMutexWhileServingAWorkerThatHoldsIt) {
    // The worker holds the mutex and sends to the dialog in its pass; the dialog thread asks
    // for the mutex at the same time. Serving while waiting is what keeps this from hanging.
    Dlg.PassTime = 50ms;
    Dlg.SendDuringPass = true;
    Notify(kDbtDeviceArrival);
    Notify(kDbtDeviceArrival);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(Dlg.Lock);
            if (Dlg.InPass > 0) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    bool gotIt = false;
    Window.Invoke([&] {
        Dlg.Lock_();
        gotIt = true;
        Dlg.Unlock_();
    });
    EXPECT_TRUE(gotIt);
    WaitIdle();
    std::lock_guard lock(Dlg.Lock);
    EXPECT_EQ(Dlg.ArrivalEnds, 2);
}

}  // namespace
}  // namespace kova::test
