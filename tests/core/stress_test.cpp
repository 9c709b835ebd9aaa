// Many drives, AutoRun on, bursts of plug and unplug notifications while the operator keeps
// pressing Run and Rescan: nothing hangs, nothing crashes, no serial number is issued twice
// and the settings file is always ahead of every number issued.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "app/control_ids.h"
#include "controller/transport.h"
#include "controller/vendor_commands.h"
#include "core_fixture.h"
#include "settings/hex_number.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

// The line, plus a record of every serial number that reached a drive: the data of each
// direct field write at the serial offset and of each block rewrite (the only rewrites in
// this test, since the serial group is the only one switched on).
class SerialRecordingLine : public sim::SimLine {
  public:
    using SimLine::SimLine;

    int DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) override {
        if (code == kIoctlScsiPassThrough && in != nullptr) {
            Record({static_cast<const uint8_t*>(in), inSize});
        }
        return SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
    }

    std::vector<std::string> Serials() {
        std::lock_guard lock(mutex_);
        return serials_;
    }

  private:
    void Record(std::span<const uint8_t> request) {
        const auto header = DecodePassThroughHeader(request);
        if (!header || header->DataIn != 0) return;
        const uint8_t* data = request.data() + header->DataBufferOffset;
        const uint32_t length = header->DataTransferLength;
        std::string serial;
        if (header->Cdb[0] == kOpWriteConfigField && length == 16) {
            const uint32_t offset = uint32_t{header->Cdb[2]} << 24 |
                                    uint32_t{header->Cdb[3]} << 16 | uint32_t{header->Cdb[4]} << 8 |
                                    header->Cdb[5];
            if (offset != 74) return;
            serial.assign(reinterpret_cast<const char*>(data), 16);
        } else if (header->Cdb[0] == kOpWritePages && length >= 90) {
            serial.assign(reinterpret_cast<const char*>(data) + 74, 16);
        } else {
            return;
        }
        std::lock_guard lock(mutex_);
        serials_.push_back(serial);
    }

    std::mutex mutex_;
    std::vector<std::string> serials_;
};

// One drive at a time, or every drive of a pass or Run at once.
class Stress : public ::testing::TestWithParam<bool> {};

TEST_P(Stress, PlugStormWithRunAndRescanKeepsSerialsUniqueAndNeverHangs) {
    const bool parallel = GetParam();
    constexpr int kDrives = 16;
    sim::LineBuilder builder = Station(4);
    std::vector<std::pair<std::string, sim::PortPath>> drives;
    for (int i = 0; i < kDrives; ++i) {
        const std::string id = "D" + std::to_string(i);
        const sim::PortPath at{1, static_cast<uint32_t>(i / 4 + 1),
                               static_cast<uint32_t>(i % 4 + 1)};
        sim::ConfigFields fields;
        fields.fieldWriteMode = i % 2;  // half take direct field writes, half rewrite the block
        const char16_t letter[] = {static_cast<char16_t>(u'E' + i), 0};
        builder.Device(at, sim::MakeDrive(id, static_cast<uint32_t>(i + 1), letter, fields));
        drives.emplace_back(id, at);
    }
    builder.Latency(200us);
    SerialRecordingLine line(builder.Build());

    ScratchDir dir;
    dir.WriteIni(std::string("WriteSN=1\nSerialType=1\nSerialNumber=\nStartSN=0000000000000001\n"
                             "EndSN=FFFFFFFFFFFFFFFF\nAutoEdit=1\n") +
                 (parallel ? "[Station]\nParallel=1\n" : ""));
    auto app = std::make_unique<HeadlessApp>(line, AppOptions(dir, 2));
    line.SetDeviceChangeListener(app->DeviceChangeSink());

    // A hang must fail the test rather than stall the suite.
    std::promise<void> finished;
    std::thread watchdog([done = finished.get_future()]() mutable {
        if (done.wait_for(240s) != std::future_status::ready) {
            std::cerr << "stress test: no progress for 240 s (deadlock?)\n";
            std::abort();
        }
    });

    std::atomic<bool> storming{true};
    std::thread plugger([&] {
        std::mt19937 random(12345);
        int notifications = 0;
        while (notifications < 200) {
            // A burst of up to eight unplug/plug pairs, then a pause for the scans.
            const int burst = 1 + static_cast<int>(random() % 8);
            for (int b = 0; b < burst && notifications < 200; ++b) {
                const auto& [id, at] = drives[random() % drives.size()];
                auto spec = line.UnplugDrive(id);
                ++notifications;
                if (random() % 2)
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                if (spec) {
                    line.Plug(at, *spec);
                    ++notifications;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        }
        storming = false;
    });
    std::thread operatorThread([&] {
        int presses = 0;
        while (storming) {
            if (presses++ % 3 == 2) {
                app->PressRescan();
            } else {
                app->PressRun();
            }
            std::this_thread::sleep_for(7ms);
        }
    });
    plugger.join();
    operatorThread.join();
    ASSERT_TRUE(app->WaitIdle(120s));

    // Settled: one last Rescan lists every drive once, and AutoRun has written each.
    app->PressRescan();
    ASSERT_TRUE(app->WaitIdle(120s));
    const auto rows = app->Rows();
    EXPECT_EQ(rows.size(), static_cast<size_t>(kDrives));
    std::set<uint32_t> keys;
    for (const auto& row : rows) {
        EXPECT_EQ(row.Status, u"OK") << N(row.Letter);
        keys.insert(row.DeviceKey);
    }
    EXPECT_EQ(keys.size(), rows.size());

    app->Close();
    finished.set_value();
    watchdog.join();
    EXPECT_EQ(line.OpenHandleCount(), 0u);

    const std::vector<std::string> serials = line.Serials();
    ASSERT_FALSE(serials.empty());
    std::map<std::string, int> seen;
    uint64_t highest = 0;
    for (const std::string& serial : serials) {
        if (++seen[serial] == 2) ADD_FAILURE() << "serial issued twice: " << serial;
        highest = std::max(highest, ParseHex64OrZero(U(serial)));
    }
    const uint64_t saved = ParseHex64OrZero(U(dir.IniValue("StartSN")));
    EXPECT_GT(saved, highest);
    std::cout << serials.size() << " serial numbers written, next " << dir.IniValue("StartSN")
              << "\n";
}

INSTANTIATE_TEST_SUITE_P(Station, Stress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Parallel" : "Sequential";
                         });

}  // namespace
}  // namespace kova::test
