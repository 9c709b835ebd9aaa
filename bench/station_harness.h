// The station the benchmarks share: a simulated line of N drives on one or two host
// controllers, a settings file with every group on, a dialog on a headless window, the
// clocks and processor counters the cases read, and the line alone: the commands KOVA sent
// in a case sent again straight to the line, with nothing of KOVA between them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"

namespace kova {
class CKOVADlg;
}

namespace kova::bench {

namespace sim = kova::sim;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr auto kLatency = std::chrono::microseconds(400);  // the USB 2.0 floor
constexpr int kScanDelayMs = 20;                           // 200 in the product
constexpr int kLettered = 23;                              // D: to Z:

// ----- Clocks and processors -------------------------------------------------------------------

double Ms(nanoseconds t);
double Processors();
// This process's processor time, every thread, to the scheduler's nanosecond.
double ProcessCpuMs();

// Processor time of the whole machine and of this process, in clock ticks: what other
// processes took while a case ran.
struct CpuSample {
    double busy = 0;  // every processor, not idle (steal included: the host took it)
    double own = 0;   // this process, every thread
    Clock::time_point at = Clock::now();

    static CpuSample Now();
    // Processors kept busy by everything else since `start`; 0 over less than a tenth of a
    // second, which a few clock ticks would blur.
    double OthersSince(const CpuSample& start) const;
};

// ----- The line ---------------------------------------------------------------------------------

struct Layout {
    int drives = 1;
    int controllers = 1;
};

// Where MakeDrive puts the configuration block: the sixth read of the flash search.
uint32_t TypicalPage();
// Drive i: the first half on controller 1, the second on controller 2; on each, 16-port
// hubs in the root hub's ports.
sim::PortPath PortOf(const Layout& layout, int i);
sim::LineSpec EmptyStation(const Layout& layout, nanoseconds latency);
// The same with every drive plugged, its block at `blockPage`.
sim::LineSpec FullStation(const Layout& layout, nanoseconds latency, uint32_t blockPage);
std::string DriveId(int i);
// Drives beyond the 23rd have a volume without a letter.
sim::DeviceSpec Drive(int i, uint32_t blockPage);

// A vendor command as KOVA sent it: the disk it opened, the request (of a data-in request
// only what lies before its data area, which the line does not read), and what came back.
struct SentCommand {
    std::shared_ptr<const std::u16string> path;
    std::vector<uint8_t> request;
    uint32_t inSize = 0;
    uint32_t outSize = 0;
    int result = 0;
};

// The simulated line, noting when the first vendor command of a stretch began and when the
// last one ended (what lies outside is KOVA's own work: scan, rows, threads, list), and
// every vendor command sent since Mark.
class TimedLine : public sim::SimLine {
  public:
    using SimLine::SimLine;

    void Mark();
    // When the first device walk since Mark began.
    std::optional<Clock::time_point> ScanStart() const;
    std::optional<std::pair<Clock::time_point, Clock::time_point>> Commands() const;
    // The vendor commands since Mark, in the order they arrived; clears them.
    std::vector<SentCommand> TakeSent();

    Handle CreateFileW(std::u16string_view path, uint32_t desiredAccess, uint32_t shareMode,
                       uint32_t creationDisposition, uint32_t flagsAndAttributes) override;
    DevInfoSet SetupDiGetClassDevsW(const Guid& interfaceClass) override;
    int DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t outSize, uint32_t* returned) override;
    // Forgets the handle's path: KOVA opens every disk again on each arrival pass, so a map
    // that kept them all would grow with the drives times the passes (a storm of N arrivals
    // runs about N passes).
    int CloseHandle(Handle handle) override;

  private:
    std::atomic<int64_t> Scan{INT64_MAX};
    std::atomic<int64_t> First{INT64_MAX};
    std::atomic<int64_t> Last{INT64_MIN};
    std::mutex SentLock;
    // The path of each open handle, for the commands sent on it (each keeps its own share).
    std::map<Handle, std::shared_ptr<const std::u16string>> Paths;
    std::vector<SentCommand> Sent;
};

// The line alone: `sent` again on `line`, each command straight after the one before it.
// Parallel: one thread a disk, all started together; else one thread, in the order sent.
// Opening the disks is not timed. ok is false when a command's result differs from KOVA's.
struct AloneRun {
    double wallMs = 0;
    double cpuMs = 0;  // this process's processor time over the same stretch
    size_t commands = 0;
    bool ok = true;
};
AloneRun ReplayAlone(sim::SimLine& line, const std::vector<SentCommand>& sent, bool parallel);

// ----- Settings ---------------------------------------------------------------------------------

// Every group on, and a serial range that never runs out over a benchmark.
extern const char kSettings[];

// A fresh folder holding KOVA.ini (kSettings and `more`); gone with the object.
class SettingsFolder {
  public:
    SettingsFolder(const std::string& stem, std::string_view more);
    ~SettingsFolder();
    SettingsFolder(const SettingsFolder&) = delete;
    SettingsFolder& operator=(const SettingsFolder&) = delete;
    // Where the program would be: the settings file is beside it.
    std::u16string ModulePath() const;

  private:
    std::filesystem::path Path;
};

// ----- The station ------------------------------------------------------------------------------

// The headless window, noting the moment the last expected row holds its record (checked
// after every call a worker sends to the dialog) and the moment the last one turned "OK".
class TimedWindow : public HeadlessWindow {
  public:
    void Watch(const CKOVADlg* dialog) { Dialog = dialog; }
    void Arm(size_t rows);
    std::optional<Clock::time_point> WaitAttached(std::chrono::seconds timeout);
    std::optional<Clock::time_point> WaitOk(std::chrono::seconds timeout);

    intptr_t SendToDialog(const std::function<intptr_t()>& call) override;
    void ListSetStatus(int row, std::u16string_view status) override;

  private:
    void NoteAttached();  // dialog thread
    std::optional<Clock::time_point> WaitFor(const std::optional<Clock::time_point>& moment,
                                             std::chrono::seconds timeout);

    const CKOVADlg* Dialog = nullptr;
    std::mutex Lock;
    std::condition_variable Changed;
    size_t Expected = 0;
    std::vector<bool> OkRows;
    std::optional<Clock::time_point> AttachedAt;
    std::optional<Clock::time_point> OkAt;
};

// What the simulator counted since the last reset.
struct Work {
    nanoseconds ownSum{0};   // every drive's own time, summed
    nanoseconds ownMax{0};   // the slowest drive's own time
    nanoseconds busMax{0};   // the busiest bus's busy time
    bool accounted = false;  // the drives' shares add up to the line's total
};

// A dialog on its own window, a line of `layout` with no drive plugged yet, and the drives
// to plug.
class Station {
  public:
    Station(const Layout& layout, nanoseconds latency, bool parallel, bool autoRun);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    bool Ok() const { return Started; }
    // The page address of the flash search's last read.
    uint32_t LastPage() const { return PageStep * (SearchPages - 1); }
    // The reads the search makes to find a block at `page`.
    uint32_t SearchReads(uint32_t page) const { return page / PageStep + 1; }

    // Plugs `count` drives with their block at `blockPage` while holding the notifications,
    // then hands them all to the dialog at once; returns the moment the first was handed.
    Clock::time_point PlugStorm(uint32_t blockPage, size_t count);
    void PlugStorm(uint32_t blockPage) { PlugStorm(blockPage, static_cast<size_t>(Shape.drives)); }
    // Takes every drive off the line (one removal notification) and waits for the rows to go.
    bool UnplugAll();
    // Presses Run; `wait`: returns once the dialog thread has handled the press.
    void PressRun(bool wait);
    // Nothing queued for the dialog, no scan running, and every drive record handed to the
    // record writer tried by its stores: nothing of one iteration runs into the next.
    bool WaitIdle();

    // Empty when all `count` rows show `status` and hold their records; else what is wrong.
    std::string CheckRows(std::u16string_view status, size_t count);
    // Empty when every drive holds what the settings write, with a serial number it did not
    // hold at the last check; else what is wrong.
    std::string CheckWritten();

    void ResetCounts();
    Work Counted() const;

    const Layout Shape;
    TimedLine Line;
    TimedWindow Window;

  private:
    struct Row {
        std::u16string Status;
        bool HasRecord = false;
    };
    std::vector<Row> Rows();
    Clock::time_point HoldNotifications(bool hold);

    SettingsFolder Folder;
    std::unique_ptr<CKOVADlg> Dialog;
    bool Started = false;
    uint32_t SearchPages = 0;
    uint32_t PageStep = 0;
    std::map<std::string, std::string> LastSerials;
    std::mutex GateLock;
    bool Holding = false;
    std::vector<uint32_t> Held;
};

}  // namespace kova::bench
