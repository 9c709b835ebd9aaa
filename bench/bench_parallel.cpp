// The parallel station against the time the line itself needs. Stations of N = 1, 8, 16, 32
// and 64 drives on one host controller, and 64 drives spread over two (32 on each), at
// 400 µs per command (the USB 2.0 floor), each drive's configuration block at a typical
// page (640, where MakeDrive puts it: the sixth read of the flash search) or at the
// search's last page (its 4,096th read, page 524,160), one drive at a time and in parallel:
//
//   arrival-Ready  every drive plugged at once (the notifications held until the last is
//                  in, then handed to the dialog together, as a storm), to the moment the
//                  last row holds its record: every drive identified, its block read and
//                  found;
//   arrival-OK     the same with AutoRun, to the moment the last row shows "OK";
//   Run            one Run with every group on (information, serial number, LED, volume
//                  label), from the press to the last "OK". A Run writes at the address the
//                  attach found, so its commands do not depend on the page: one page only.
//
// Each time is divided by the limit the line's bus model implies for the work done in that
// same run, as the simulator counted it (SimulatedCommandTimeOf per drive, BusUsage per
// host controller); nothing of it is written down here:
//   parallel    max(the slowest drive's own time, the busiest bus's busy time). A drive's
//               own time is its commands' latency plus their own transfers; a bus carries
//               one transfer at a time, so its busy time is the sum of every transfer on
//               it. Target: at most 1.2.
//   sequential  the drives' own times summed: one command in flight at a time. Target: at
//               most 1.02.
// Arrival times run from the first notification and leave out the scan delay, the
// dialog's deliberate wait for the system to settle: 20 ms here (200 in the product),
// subtracted; a late wake from it counts against KOVA.
//
// Setups are honest: every iteration checks that each row ends "Ready" with its record, or
// "OK"; after "OK", that each drive holds the settings (ids, product, label) and a serial
// number it did not hold at the last check; and that the drives' times add up to the
// line's. Otherwise the case ends with an error (its row in the table says which). Drives
// beyond the 23rd have a volume without a letter: listed and written like the others, only
// not labelled. The session's first serial number waits for a durable write of the
// settings file; one drive, or one Run, written before the measured ones takes it.
//
// Time spent: a typical-page case takes milliseconds, so it repeats 10 times. A last-page
// drive searches 4,096 pages, 1.76 s of its own time, and one iteration already averages
// over thousands of commands, so the last-page cases run once. One drive at a time these
// add up (64 drives: 113 s), so of the sequential last-page cases the default run takes the
// Ready phase on one controller only (3.5 min of its 7). With AutoRun the sequential mode
// only adds the writes the typical-page OK rows measure, and a second controller changes
// nothing while one command is in flight; those cases (another 7.5 min) run with --full.
// A busy machine makes the run longer: see the retries below.
//
// The table is printed last; before it, what explains it:
//   where the time goes  per case: from the notification to the device walk, to the first
//                        command (walk, rows, threads), the commands' span (first start to
//                        last end) against the limit, after the last command; the share of
//                        the machine's processors this process kept busy (its processor
//                        time over the wall time: near 1, the processors set the pace);
//                        and how many processors other processes kept busy meanwhile
//                        (/proc/stat less this process), since the machine may be shared:
//                        a case during which they kept more than a tenth of a processor
//                        busy is measured again, three times at most (not one that took
//                        over half a minute), and the quietest attempt counts;
//   the line alone       one thread a drive sending page reads back to back straight to the
//                        simulated line (no dialog, no rows), against the same limit: on
//                        this machine's threads, and on a host that takes no time (a line
//                        clock that moves only while every thread waits for a command),
//                        which is what the bus model itself allows;
//   thread start         starting and joining N threads that do nothing;
//   memory               the heap in use (every operator new, as malloc_usable_size counts
//                        it, on any thread) per listed drive for N = 1, 16, 64, 127, in both
//                        modes: the first batch a fresh station lists, the next batch after
//                        the first has gone, and what stayed in between; the line's own
//                        share, the same drives plugged with no station, beside it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "controller/vendor_commands.h"
#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"

// ----- Heap in use, on every thread -------------------------------------------------------------
// glibc's mallinfo2 reports the main arena only, and the dialog thread and the workers
// allocate in arenas of their own; so the program counts what operator new hands out.

namespace {
std::atomic<int64_t> gHeapInUse{0};
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    gHeapInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    gHeapInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

namespace fs = std::filesystem;
namespace sim = kova::sim;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr auto kLatency = std::chrono::microseconds(400);
constexpr int kScanDelayMs = 20;
constexpr uint32_t kHubPorts = 16;
constexpr int kLettered = 23;  // D: to Z:

// Where MakeDrive puts the block: the sixth read of the search.
uint32_t TypicalPage() {
    return sim::ControllerSpec{}.blockPage;
}

// Every group on, and a serial range that never runs out over the benchmark (bench_run's).
const char kSettings[] =
    "[System]\r\nWriteInfo=1\r\nVID=0D7D\r\nPID=1320\r\nManufacturer=KOVA\r\nProduct=LineDisk\r\n"
    "Ver=1.10\r\nWriteSN=1\r\nSerialType=1\r\nSerialNumber=KV\r\nStartSN=0000000000000001\r\n"
    "EndSN=00000000FFFFFFFF\r\nWriteLed=1\r\nIdle=1\r\nBlink=2\r\nWriteVolume=1\r\n"
    "Volume=KOVA\r\n";

double Ms(nanoseconds t) {
    return std::chrono::duration<double, std::milli>(t).count();
}

double Processors() {
    static const double count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

// This process's processor time, every thread, to the scheduler's nanosecond.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Processor time of the whole machine and of this process, in clock ticks: what other
// processes took while a case ran.
struct CpuSample {
    double busy = 0;  // every processor, not idle (steal included: the host took it)
    double own = 0;   // this process, every thread
    Clock::time_point at = Clock::now();

    static CpuSample Now() {
        CpuSample s;
        if (FILE* f = std::fopen("/proc/stat", "r")) {
            unsigned long long v[8] = {};
            if (std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]) == 8) {
                s.busy = static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]);
            }
            std::fclose(f);
        }
        if (FILE* f = std::fopen("/proc/self/stat", "r")) {
            char line[1024] = {};
            const size_t got = std::fread(line, 1, sizeof line - 1, f);
            line[got] = 0;
            std::fclose(f);
            // Fields after the command name: state is the 3rd, utime the 14th, stime the 15th.
            if (const char* p = std::strrchr(line, ')')) {
                unsigned long long utime = 0, stime = 0;
                if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                &utime, &stime) == 2) {
                    s.own = static_cast<double>(utime + stime);
                }
            }
        }
        return s;
    }
    // Processors kept busy by everything else since `start`; 0 over less than a tenth of a
    // second, which a few clock ticks would blur.
    double OthersSince(const CpuSample& start) const {
        const double seconds = std::chrono::duration<double>(at - start.at).count();
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        if (seconds < 0.1 || ticks <= 0) return 0;
        return std::max(0.0, (busy - start.busy) - (own - start.own)) / ticks / seconds;
    }
};

// ----- The station ------------------------------------------------------------------------------

struct Layout {
    int drives = 1;
    int controllers = 1;
};

// Drive i: the first half on controller 1, the second on controller 2; on each, 16-port
// hubs in the root hub's ports.
sim::PortPath PortOf(const Layout& layout, int i) {
    const int perController = (layout.drives + layout.controllers - 1) / layout.controllers;
    const auto c = static_cast<uint32_t>(i / perController);
    const auto j = static_cast<uint32_t>(i % perController);
    return {c + 1, j / kHubPorts + 1, j % kHubPorts + 1};
}

sim::LineSpec EmptyStation(const Layout& layout, nanoseconds latency) {
    const int perController = (layout.drives + layout.controllers - 1) / layout.controllers;
    const auto hubs = static_cast<uint32_t>((perController + kHubPorts - 1) / kHubPorts);
    sim::LineBuilder b;
    for (uint32_t c = 1; c <= static_cast<uint32_t>(layout.controllers); ++c) {
        b.HostController().RootPorts(static_cast<uint8_t>(std::max(hubs, 4u)));
        for (uint32_t h = 1; h <= hubs; ++h) b.Hub({c, h}, static_cast<uint8_t>(kHubPorts));
    }
    b.Latency(latency);
    return b.Build();
}

std::string DriveId(int i) {
    return "D" + std::to_string(i + 1);
}

sim::DeviceSpec Drive(int i, uint32_t blockPage) {
    const std::u16string letter =
        i < kLettered ? std::u16string(1, static_cast<char16_t>(u'D' + i)) : std::u16string();
    sim::DeviceSpec drive = sim::MakeDrive(DriveId(i), static_cast<uint32_t>(i + 1), letter);
    drive.controller.blockPage = blockPage;
    return drive;
}

// The simulated line, noting when the first vendor command of a stretch began and when the
// last one ended: what lies outside is KOVA's own work (scan, rows, threads, list).
class TimedLine : public sim::SimLine {
  public:
    using SimLine::SimLine;

    void Mark() {
        Scan = INT64_MAX;
        First = INT64_MAX;
        Last = INT64_MIN;
    }
    // When the first device walk since Mark began.
    std::optional<Clock::time_point> ScanStart() const {
        if (Scan.load() == INT64_MAX) return std::nullopt;
        return Clock::time_point(nanoseconds(Scan.load()));
    }
    std::optional<std::pair<Clock::time_point, Clock::time_point>> Commands() const {
        if (First.load() == INT64_MAX) return std::nullopt;
        return std::make_pair(Clock::time_point(nanoseconds(First.load())),
                              Clock::time_point(nanoseconds(Last.load())));
    }

    kova::DevInfoSet SetupDiGetClassDevsW(const kova::Guid& interfaceClass) override {
        const int64_t now = Clock::now().time_since_epoch().count();
        for (int64_t seen = Scan.load(); now < seen && !Scan.compare_exchange_weak(seen, now);) {
        }
        return SimLine::SetupDiGetClassDevsW(interfaceClass);
    }

    int DeviceIoControl(kova::Handle handle, uint32_t code, const void* in, uint32_t inSize,
                        void* out, uint32_t outSize, uint32_t* returned) override {
        if (code != kova::kIoctlScsiPassThrough) {
            return SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
        }
        const int64_t start = Clock::now().time_since_epoch().count();
        const int result =
            SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
        const int64_t end = Clock::now().time_since_epoch().count();
        for (int64_t seen = First.load();
             start < seen && !First.compare_exchange_weak(seen, start);) {
        }
        for (int64_t seen = Last.load(); end > seen && !Last.compare_exchange_weak(seen, end);) {
        }
        return result;
    }

  private:
    std::atomic<int64_t> Scan{INT64_MAX};
    std::atomic<int64_t> First{INT64_MAX};
    std::atomic<int64_t> Last{INT64_MIN};
};

// The headless window, noting the moment the last expected row holds its record (checked
// after every call a worker sends to the dialog) and the moment the last one turned "OK".
class TimedWindow : public kova::HeadlessWindow {
  public:
    void Watch(const kova::CKOVADlg* dialog) { Dialog = dialog; }

    void Arm(size_t rows) {
        std::lock_guard lock(Lock);
        Expected = rows;
        OkRows.assign(rows, false);
        AttachedAt.reset();
        OkAt.reset();
    }
    std::optional<Clock::time_point> WaitAttached(std::chrono::seconds timeout) {
        return WaitFor(AttachedAt, timeout);
    }
    std::optional<Clock::time_point> WaitOk(std::chrono::seconds timeout) {
        return WaitFor(OkAt, timeout);
    }

    intptr_t SendToDialog(const std::function<intptr_t()>& call) override {
        return HeadlessWindow::SendToDialog([&]() -> intptr_t {
            const intptr_t result = call();
            NoteAttached();
            return result;
        });
    }
    void ListSetStatus(int row, std::u16string_view status) override {
        HeadlessWindow::ListSetStatus(row, status);
        const bool ok = status == LoadString(IDS_STATUS_OK);
        std::lock_guard lock(Lock);
        if (row < 0 || static_cast<size_t>(row) >= OkRows.size()) return;
        OkRows[static_cast<size_t>(row)] = ok;
        if (!OkAt && std::all_of(OkRows.begin(), OkRows.end(), [](bool b) { return b; })) {
            OkAt = Clock::now();
            Changed.notify_all();
        }
    }

  private:
    // Dialog thread.
    void NoteAttached() {
        if (Dialog == nullptr) return;
        std::lock_guard lock(Lock);
        if (AttachedAt || Expected == 0) return;
        const auto& rows = Dialog->Rows();
        if (rows.size() != Expected) return;
        for (const kova::DeviceRow& row : rows) {
            if (!row.Data) return;
        }
        AttachedAt = Clock::now();
        Changed.notify_all();
    }
    std::optional<Clock::time_point> WaitFor(const std::optional<Clock::time_point>& moment,
                                             std::chrono::seconds timeout) {
        std::unique_lock lock(Lock);
        Changed.wait_for(lock, timeout, [&] { return moment.has_value(); });
        return moment;
    }

    const kova::CKOVADlg* Dialog = nullptr;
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
    Station(const Layout& layout, nanoseconds latency, bool parallel, bool autoRun)
        : Shape(layout), Line(EmptyStation(layout, latency)) {
        Folder = fs::temp_directory_path() /
                 ("kova-bench-parallel-" + std::to_string(Clock::now().time_since_epoch().count()));
        fs::create_directories(Folder);
        std::ofstream(Folder / "KOVA.ini", std::ios::binary)
            << kSettings << (autoRun ? "AutoEdit=1\r\n" : "AutoEdit=0\r\n");
        Dialog = std::make_unique<kova::CKOVADlg>(Line, Window, (Folder / "KOVA.exe").u16string(),
                                                  u"1.0.2.5");
        Dialog->ScanDelay = kScanDelayMs;
        Dialog->ParallelAtStart = parallel;
        Window.Watch(Dialog.get());
        Line.SetDeviceChangeListener([this](uint32_t event) {
            std::lock_guard lock(GateLock);
            if (Holding) {
                Held.push_back(event);
            } else {
                Window.Post([this, event] { Dialog->OnDeviceChange(event, 0); });
            }
        });
        Window.Invoke([this] { Dialog->OnInitDialog(); });
        Started = WaitIdle();
        const kova::SettingsRecord settings = Dialog->SettingsSnapshot();
        SearchPages = settings.BlkPerChip;
        PageStep = settings.BlkAddrPage;
    }
    ~Station() {
        Line.SetDeviceChangeListener(nullptr);
        Window.Invoke([this] { Dialog->DestroyWindow(); });
        Window.Stop();
        Dialog.reset();
        std::error_code ec;
        fs::remove_all(Folder, ec);
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    bool Ok() const { return Started; }
    // The page address of the flash search's last read.
    uint32_t LastPage() const { return PageStep * (SearchPages - 1); }
    // The reads the search makes to find a block at `page`.
    uint32_t SearchReads(uint32_t page) const { return page / PageStep + 1; }

    // Plugs every drive with its block at `blockPage` while holding the notifications, then
    // hands them all to the dialog at once; returns the moment the first was handed over.
    Clock::time_point PlugStorm(uint32_t blockPage, size_t count) {
        HoldNotifications(true);
        for (size_t i = 0; i < count; ++i) {
            const int d = static_cast<int>(i);
            Line.Plug(PortOf(Shape, d), Drive(d, blockPage));
        }
        return HoldNotifications(false);
    }
    void PlugStorm(uint32_t blockPage) { PlugStorm(blockPage, static_cast<size_t>(Shape.drives)); }
    // Takes every drive off the line (one removal notification) and waits for the rows to go.
    bool UnplugAll() {
        HoldNotifications(true);
        bool any = false;
        for (int i = 0; i < Shape.drives; ++i) any = Line.Unplug(PortOf(Shape, i)) || any;
        {
            std::lock_guard lock(GateLock);
            Holding = false;
            Held.clear();
        }
        if (any) Window.Post([this] { Dialog->OnDeviceChange(kova::kDbtDeviceRemoveComplete, 0); });
        return WaitIdle() && Rows().empty();
    }

    // Nothing queued for the dialog, no scan running, and every drive record handed to the
    // record writer tried by its stores: nothing of one iteration runs into the next.
    bool WaitIdle() {
        const auto deadline = Clock::now() + std::chrono::seconds(600);
        while (Clock::now() < deadline) {
            bool idle = false;
            Window.Invoke([&] { idle = Dialog->ActiveScanCount() == 0; });
            if (idle && Window.IsQueueEmpty()) {
                Dialog->WaitRecordsTried();
                return true;
            }
            Dialog->WaitScansIdle(std::chrono::milliseconds(50));
        }
        return false;
    }

    struct Row {
        std::u16string Status;
        bool HasRecord = false;
    };
    std::vector<Row> Rows() {
        std::vector<Row> rows;
        Window.Invoke([&] {
            const auto shown = Window.ListRows();
            const auto& model = Dialog->Rows();
            for (size_t i = 0; i < shown.size(); ++i) {
                rows.push_back({shown[i].Status, i < model.size() && model[i].Data != nullptr});
            }
        });
        return rows;
    }

    // Empty when all `count` rows show `status` and hold their records; else what is wrong.
    std::string CheckRows(std::u16string_view status, size_t count) {
        const std::vector<Row> rows = Rows();
        if (rows.size() != count) {
            return std::to_string(rows.size()) + " rows listed, " + std::to_string(count) +
                   " drives plugged";
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].Status != status || !rows[i].HasRecord) {
                return "row " + std::to_string(i + 1) + " did not end as expected";
            }
        }
        return {};
    }

    // Empty when every drive holds what the settings write, with a serial number it did not
    // hold at the last check; else what is wrong.
    std::string CheckWritten() {
        Line.ClearTrace();  // the snapshot needs no trace
        const sim::LineSnapshot snapshot = Line.Snapshot();
        for (int i = 0; i < Shape.drives; ++i) {
            const sim::DriveSnapshot* drive = snapshot.Find(DriveId(i));
            if (drive == nullptr || !drive->present) return DriveId(i) + " is not on the line";
            const sim::DecodedConfig& f = drive->fields;
            const bool written = f.vid == 0x0D7D && f.pid == 0x1320 &&
                                 f.product.rfind("LineDisk", 0) == 0 &&
                                 f.serial.rfind("KV", 0) == 0 && f.checksumOk;
            if (!written) return DriveId(i) + " does not hold the settings";
            std::string& last = LastSerials[DriveId(i)];
            if (f.serial == last) return DriveId(i) + " kept its serial number";
            last = f.serial;
            if (i < kLettered && (drive->volumes.empty() || drive->volumes[0].label != u"KOVA")) {
                return DriveId(i) + " has not been labelled";
            }
        }
        return {};
    }

    void ResetCounts() {
        Line.ClearTrace();
        Line.ResetSimulatedCommandTime();
        Line.Mark();
    }
    Work Counted() const {
        Work w;
        for (int i = 0; i < Shape.drives; ++i) {
            const nanoseconds own = Line.SimulatedCommandTimeOf(DriveId(i));
            w.ownSum += own;
            w.ownMax = std::max(w.ownMax, own);
        }
        for (int c = 1; c <= Shape.controllers; ++c) {
            w.busMax = std::max(w.busMax, Line.BusUsage(static_cast<uint32_t>(c)).busy);
        }
        w.accounted = w.ownSum == Line.SimulatedCommandTime();
        return w;
    }

    const Layout Shape;
    TimedLine Line;
    TimedWindow Window;
    std::unique_ptr<kova::CKOVADlg> Dialog;

  private:
    Clock::time_point HoldNotifications(bool hold) {
        std::vector<uint32_t> release;
        {
            std::lock_guard lock(GateLock);
            Holding = hold;
            release.swap(Held);
        }
        const Clock::time_point at = Clock::now();
        for (const uint32_t event : release) {
            Window.Post([this, event] { Dialog->OnDeviceChange(event, 0); });
        }
        return at;
    }

    fs::path Folder;
    bool Started = false;
    uint32_t SearchPages = 0;
    uint32_t PageStep = 0;
    std::map<std::string, std::string> LastSerials;
    std::mutex GateLock;
    bool Holding = false;
    std::vector<uint32_t> Held;
};

// ----- The table --------------------------------------------------------------------------------

enum class Page { Typical, Last, Any };
enum class Phase { Ready, Ok, Run };

struct Case {
    Layout layout;
    Page page = Page::Typical;
    bool parallel = false;
    Phase phase = Phase::Ready;
};

struct TableLine {
    Case c;
    double wallMs = 0;
    double limitMs = 0;
    // Where the wall time went: before the first command, from it to the end of the last,
    // and after.
    double toScanMs = -1;  // beyond the scan delay; -1: no walk (Run)
    double leadMs = 0;
    double spanMs = 0;
    double tailMs = 0;
    double others = 0;  // processors other processes kept busy meanwhile
    double busy = 0;    // share of the machine's processors this process kept busy
    int attempts = 1;   // how many times the case was measured (see Quietest)
    std::string error;
};

std::vector<TableLine> gTable;

constexpr double kParallelTarget = 1.2;
constexpr double kSequentialTarget = 1.02;

double Target(const Case& c) {
    return c.parallel ? kParallelTarget : kSequentialTarget;
}

const char* PageName(Page page) {
    switch (page) {
        case Page::Typical:
            return "typical";
        case Page::Last:
            return "last";
        case Page::Any:
            return "-";
    }
    return "?";
}

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Ready:
            return "arrival-Ready";
        case Phase::Ok:
            return "arrival-OK";
        case Phase::Run:
            return "Run";
    }
    return "?";
}

double LimitOf(const Case& c, const Work& w) {
    return Ms(c.parallel ? std::max(w.ownMax, w.busMax) : w.ownSum);
}

// Totals over a case's iterations; the ratio is that of the totals.
struct Tally {
    CpuSample cpu = CpuSample::Now();
    double toScan = 0;
    int64_t scans = 0;
    double wall = 0;
    double limit = 0;
    double lead = 0;
    double span = 0;
    double tail = 0;
    double busy = 0;
    int64_t n = 0;
    // `start`: the notification (the scan delay later) or the press; `end`: the last row;
    // `cpuMs`: this process's processor time between the two.
    void Add(Clock::time_point start, Clock::time_point end, double delayMs, double limitMs,
             const TimedLine& line, double cpuMs) {
        busy += cpuMs / Ms(end - start) / Processors();
        wall += Ms(end - start) - delayMs;
        limit += limitMs;
        if (const auto scan = line.ScanStart()) {
            toScan += Ms(*scan - start) - delayMs;
            ++scans;
        }
        if (const auto commands = line.Commands()) {
            lead += Ms(commands->first - start) - delayMs;
            span += Ms(commands->second - commands->first);
            tail += Ms(end - commands->second);
        }
        ++n;
    }
};

// What one attempt at a case amounts to.
TableLine Summary(const Case& c, const Tally& t, std::string error) {
    TableLine line;
    line.c = c;
    line.error = std::move(error);
    line.others = CpuSample::Now().OthersSince(t.cpu);
    if (t.n > 0) {
        const auto n = static_cast<double>(t.n);
        if (t.scans == t.n) line.toScanMs = t.toScan / n;
        line.wallMs = t.wall / n;
        line.limitMs = t.limit / n;
        line.leadMs = t.lead / n;
        line.spanMs = t.span / n;
        line.tailMs = t.tail / n;
        line.busy = t.busy / n;
    }
    return line;
}

// The machine may be shared. An attempt during which other processes kept more than a
// tenth of a processor busy is made again, three attempts at most, unless it took longer
// than half a minute (the long sequential cases: their own column says how busy it was);
// the quietest attempt counts.
template <class Result, class Measure>
Result Quietest(Measure&& measure) {
    constexpr double kBusy = 0.1;
    constexpr int kAttempts = 3;
    constexpr auto kRetryWithin = std::chrono::seconds(30);
    Result best;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const Clock::time_point start = Clock::now();
        Result result = measure();
        if (attempt == 1 || result.others < best.others) best = std::move(result);
        best.attempts = attempt;
        if (!best.error.empty() || best.others <= kBusy || Clock::now() - start > kRetryWithin) {
            break;
        }
    }
    return best;
}

std::chrono::seconds Patience(const Case& c, uint32_t searchReads) {
    // Three times the drives' own time one after another, at half a millisecond a command.
    const double perDrive = (searchReads + 16) * 0.0005;
    return std::chrono::seconds(30 + static_cast<int>(3 * perDrive * c.layout.drives));
}

// ----- Arrival ----------------------------------------------------------------------------------

TableLine MeasureArrival(const Case& c, int iterations) {
    const bool autoRun = c.phase == Phase::Ok;
    Station station(c.layout, kLatency, c.parallel, autoRun);
    Tally tally;
    if (!station.Ok()) return Summary(c, tally, "the station did not start");
    const uint32_t page = c.page == Page::Last ? station.LastPage() : TypicalPage();
    const auto patience = Patience(c, station.SearchReads(page));
    const size_t n = static_cast<size_t>(c.layout.drives);
    const std::u16string status = autoRun ? u"OK" : u"Ready";
    if (autoRun) {
        // The session's first serial number waits for a durable write of the settings file,
        // once: one drive written first takes it.
        station.Window.Arm(1);
        station.PlugStorm(TypicalPage(), 1);
        if (!station.Window.WaitOk(Patience(c, 16)) || !station.WaitIdle()) {
            return Summary(c, tally, "the first drive was not written");
        }
    }
    for (int i = 0; i < iterations; ++i) {
        if (!station.UnplugAll()) return Summary(c, tally, "the drives did not go");
        station.ResetCounts();
        station.Window.Arm(n);
        const double cpuStart = ProcessCpuMs();
        const Clock::time_point notified = station.PlugStorm(page, n);
        const auto end =
            autoRun ? station.Window.WaitOk(patience) : station.Window.WaitAttached(patience);
        const double cpuMs = ProcessCpuMs() - cpuStart;
        if (!end) return Summary(c, tally, "the last row was never reached");
        if (!station.WaitIdle()) return Summary(c, tally, "the station did not settle");
        const Work work = station.Counted();
        std::string wrong = station.CheckRows(status, n);
        if (wrong.empty() && autoRun) wrong = station.CheckWritten();
        if (wrong.empty() && !work.accounted) wrong = "the drives' times do not add up";
        if (!wrong.empty()) return Summary(c, tally, wrong);
        tally.Add(notified, *end, kScanDelayMs, LimitOf(c, work), station.Line, cpuMs);
    }
    return Summary(c, tally, {});
}

// ----- Run --------------------------------------------------------------------------------------

TableLine MeasureRun(const Case& c, int iterations) {
    Station station(c.layout, kLatency, c.parallel, false);
    Tally tally;
    if (!station.Ok()) return Summary(c, tally, "the station did not start");
    const size_t n = static_cast<size_t>(c.layout.drives);
    station.Window.Arm(n);
    station.PlugStorm(TypicalPage());
    if (!station.Window.WaitAttached(Patience(c, 6)) || !station.WaitIdle() ||
        !station.CheckRows(u"Ready", n).empty()) {
        return Summary(c, tally, "the station's drives were not attached");
    }
    // The session's first serial number waits for a durable write of the settings file,
    // once: a Run before the measured ones takes it.
    station.Window.Invoke([&station] { station.Dialog->OnRun(); });
    if (!station.WaitIdle() || !station.CheckRows(u"OK", n).empty() ||
        !station.CheckWritten().empty()) {
        return Summary(c, tally, "the first Run did not write every drive");
    }
    for (int i = 0; i < iterations; ++i) {
        station.ResetCounts();
        station.Window.Arm(n);
        const double cpuStart = ProcessCpuMs();
        const Clock::time_point pressed = Clock::now();
        station.Window.Post([&station] { station.Dialog->OnRun(); });
        const auto end = station.Window.WaitOk(Patience(c, 0));
        const double cpuMs = ProcessCpuMs() - cpuStart;
        if (!end) return Summary(c, tally, "the last row never showed OK");
        if (!station.WaitIdle()) return Summary(c, tally, "the run did not end");
        const Work work = station.Counted();
        std::string wrong = station.CheckRows(u"OK", n);
        if (wrong.empty()) wrong = station.CheckWritten();
        if (wrong.empty() && !work.accounted) wrong = "the drives' times do not add up";
        if (!wrong.empty()) return Summary(c, tally, wrong);
        tally.Add(pressed, *end, 0, LimitOf(c, work), station.Line, cpuMs);
    }
    return Summary(c, tally, {});
}

// One case: its iterations on a fresh station, made again while the machine was busy. The
// benchmark's one iteration is the case; its time is the mean wall time of an iteration.
void BM_Case(benchmark::State& state, Case c, int iterations) {
    for (auto _ : state) {
        TableLine line = Quietest<TableLine>([&] {
            return c.phase == Phase::Run ? MeasureRun(c, iterations)
                                         : MeasureArrival(c, iterations);
        });
        state.SetIterationTime(line.wallMs / 1000.0);
        state.counters["wall_ms"] = line.wallMs;
        state.counters["limit_ms"] = line.limitMs;
        if (line.limitMs > 0) state.counters["over_limit"] = line.wallMs / line.limitMs;
        state.counters["attempts"] = line.attempts;
        if (!line.error.empty()) state.SkipWithError(line.error.c_str());
        gTable.push_back(std::move(line));
    }
}

// ----- The line alone ---------------------------------------------------------------------------

struct Alone {
    Layout layout;
    double wallMs = 0;  // this machine's threads
    double limitMs = 0;
    double idealMs = 0;  // a host that takes no time
    double idealLimitMs = 0;
    double others = 0;
    int attempts = 1;
    std::string error;
};
std::vector<Alone> gAlone;

constexpr uint32_t kAloneReads = 500;

// A host that takes no time: the line's clock stands still while any thread works and
// moves to the earliest end of a command once every thread waits for one. What the bus
// model itself allows when each command follows the previous one at once.
class IdealHost : public sim::LineClock {
  public:
    explicit IdealHost(int threads) : Running(threads) {}

    Clock::time_point Now() override {
        std::lock_guard lock(M);
        return Virtual;
    }
    void WaitUntil(Clock::time_point deadline) override {
        std::unique_lock lock(M);
        if (deadline <= Virtual) return;
        Deadlines.insert(deadline);
        --Running;
        Advance();
        Moved.wait(lock, [&] { return Virtual >= deadline; });
    }
    // The calling thread sends no more commands.
    void Leave() {
        std::lock_guard lock(M);
        --Running;
        Advance();
    }
    nanoseconds Elapsed() const {
        std::lock_guard lock(M);
        return Virtual - Origin;
    }

  private:
    void Advance() {
        if (Running > 0 || Deadlines.empty()) return;
        Virtual = *Deadlines.begin();
        while (!Deadlines.empty() && *Deadlines.begin() <= Virtual) {
            Deadlines.erase(Deadlines.begin());
            ++Running;
        }
        Moved.notify_all();
    }

    mutable std::mutex M;
    std::condition_variable Moved;
    int Running;
    std::multiset<Clock::time_point> Deadlines;
    const Clock::time_point Origin = Clock::now();
    Clock::time_point Virtual = Origin;
};

// One thread a drive, each sending kAloneReads page reads back to back once all are ready.
// Returns the wall time from the start to the last thread's end; nullopt when a read failed.
std::optional<double> SendReads(sim::SimLine& line, const Layout& layout, IdealHost* ideal) {
    std::mutex lock;
    std::condition_variable go;
    int waiting = 0;
    bool started = false;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < layout.drives; ++i) {
        threads.emplace_back([&, i] {
            std::u16string path = u"\\\\.\\PHYSICALDRIVE";
            for (char ch : std::to_string(i + 1)) path += static_cast<char16_t>(ch);
            const kova::Handle disk = line.CreateFileW(
                path, kova::kGenericRead | kova::kGenericWrite,
                kova::kFileShareRead | kova::kFileShareWrite, kova::kOpenExisting, 0);
            uint8_t unit[512];
            {
                std::unique_lock wait(lock);
                ++waiting;
                go.notify_all();
                go.wait(wait, [&] { return started; });
            }
            for (uint32_t r = 0; r < kAloneReads && disk != kova::kInvalidHandle; ++r) {
                if (!kova::ReadPages(line, disk, 128 * r, unit, sizeof unit, 1, 0, 1, 1, 0, 1))
                    failed = true;
            }
            if (disk == kova::kInvalidHandle) failed = true;
            line.CloseHandle(disk);
            if (ideal) ideal->Leave();
        });
    }
    Clock::time_point start;
    {
        std::unique_lock hold(lock);
        go.wait(hold, [&] { return waiting == layout.drives; });
        started = true;
        start = Clock::now();
    }
    go.notify_all();
    for (std::thread& t : threads) t.join();
    const double wallMs = Ms(Clock::now() - start);
    if (failed) return std::nullopt;
    return wallMs;
}

double LimitOf(const sim::SimLine& line, const Layout& layout) {
    nanoseconds ownMax{0};
    for (int i = 0; i < layout.drives; ++i)
        ownMax = std::max(ownMax, line.SimulatedCommandTimeOf(DriveId(i)));
    nanoseconds busMax{0};
    for (int c = 1; c <= layout.controllers; ++c)
        busMax = std::max(busMax, line.BusUsage(static_cast<uint32_t>(c)).busy);
    return Ms(std::max(ownMax, busMax));
}

// One attempt: `iterations` rounds on this machine's threads, then one on the ideal host.
Alone MeasureAlone(const Layout& layout, int iterations) {
    const sim::LineSpec spec = EmptyStation(layout, kLatency);
    sim::SimLine line(spec);
    for (int i = 0; i < layout.drives; ++i) line.Plug(PortOf(layout, i), Drive(i, TypicalPage()));
    Alone alone;
    alone.layout = layout;
    const CpuSample cpu = CpuSample::Now();
    for (int i = 0; i < iterations; ++i) {
        line.ClearTrace();
        line.ResetSimulatedCommandTime();
        const std::optional<double> wallMs = SendReads(line, layout, nullptr);
        if (!wallMs) {
            alone.error = "a page read failed";
            return alone;
        }
        alone.wallMs += *wallMs / iterations;
        alone.limitMs += LimitOf(line, layout) / iterations;
    }
    alone.others = CpuSample::Now().OthersSince(cpu);

    sim::SimLine idealLine(spec);
    const auto ideal = std::make_shared<IdealHost>(layout.drives);
    idealLine.SetClock(ideal);
    for (int i = 0; i < layout.drives; ++i)
        idealLine.Plug(PortOf(layout, i), Drive(i, TypicalPage()));
    if (!SendReads(idealLine, layout, ideal.get())) {
        alone.error = "a page read failed on the ideal host";
        return alone;
    }
    alone.idealMs = Ms(ideal->Elapsed());
    alone.idealLimitMs = LimitOf(idealLine, layout);
    return alone;
}

void BM_LineAlone(benchmark::State& state, Layout layout) {
    for (auto _ : state) {
        Alone alone = Quietest<Alone>([&] { return MeasureAlone(layout, 3); });
        state.SetIterationTime(alone.wallMs / 1000.0);
        if (!alone.error.empty()) {
            state.SkipWithError(alone.error.c_str());
            return;
        }
        state.counters["over_limit"] = alone.wallMs / alone.limitMs;
        state.counters["ideal_over_limit"] = alone.idealMs / alone.idealLimitMs;
        gAlone.push_back(alone);
    }
}

// ----- Thread start -----------------------------------------------------------------------------

struct ThreadStart {
    int threads = 0;
    double ms = 0;
};
std::vector<ThreadStart> gThreadStart;

// Starting and joining N threads that do nothing: what a parallel pass or Run pays before
// its drives' first commands, at the least.
void BM_ThreadStart(benchmark::State& state, int count) {
    double total = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        threads.reserve(static_cast<size_t>(count));
        std::atomic<int> ran{0};
        for (int i = 0; i < count; ++i) threads.emplace_back([&ran] { ++ran; });
        for (std::thread& t : threads) t.join();
        const double ms = Ms(Clock::now() - start);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
    }
    gThreadStart.push_back({count, total / static_cast<double>(state.iterations())});
}

// ----- Memory -----------------------------------------------------------------------------------

struct Memory {
    const char* mode = "";  // "seq", "par", or "line" for the line without a station
    int drives = 0;
    double first = 0;  // bytes per drive of the station's first batch
    double later = 0;  // of the next batch, after the first has gone
    double kept = 0;   // still held per drive once the first batch had gone
};
std::vector<Memory> gMemory;

// Plugs the station's drives, waits until every row is listed with its record; false when
// they were not.
bool ListBatch(Station& station) {
    const auto n = static_cast<size_t>(station.Shape.drives);
    station.Window.Arm(n);
    station.PlugStorm(TypicalPage());
    return station.Window.WaitAttached(std::chrono::seconds(60)) && station.WaitIdle() &&
           station.CheckRows(u"Ready", n).empty();
}

void BM_Memory(benchmark::State& state, int drives, bool parallel) {
    for (auto _ : state) {
        Station station(Layout{drives, 1}, nanoseconds{0}, parallel, false);
        if (!station.Ok()) {
            state.SkipWithError("the station did not start");
            return;
        }
        const int64_t fresh = gHeapInUse.load();
        if (!ListBatch(station)) {
            state.SkipWithError("the first batch was not listed");
            return;
        }
        const int64_t firstListed = gHeapInUse.load();
        if (!station.UnplugAll()) {
            state.SkipWithError("the first batch did not go");
            return;
        }
        station.ResetCounts();
        const int64_t gone = gHeapInUse.load();
        if (!ListBatch(station)) {
            state.SkipWithError("the next batch was not listed");
            return;
        }
        const int64_t laterListed = gHeapInUse.load();
        const auto per = [drives](int64_t bytes) { return static_cast<double>(bytes) / drives; };
        const Memory m{parallel ? "par" : "seq", drives, per(firstListed - fresh),
                       per(laterListed - gone), per(gone - fresh)};
        state.counters["first_batch_bytes_per_drive"] = m.first;
        state.counters["later_batch_bytes_per_drive"] = m.later;
        gMemory.push_back(m);
    }
}

// The line's own share: the same drives plugged, pulled and plugged again with no station
// listening (so without the commands and their trace).
void BM_LineMemory(benchmark::State& state, int drives) {
    const Layout layout{drives, 1};
    for (auto _ : state) {
        sim::SimLine line(EmptyStation(layout, nanoseconds{0}));
        const int64_t fresh = gHeapInUse.load();
        for (int i = 0; i < drives; ++i) line.Plug(PortOf(layout, i), Drive(i, TypicalPage()));
        const int64_t firstListed = gHeapInUse.load();
        for (int i = 0; i < drives; ++i) line.Unplug(PortOf(layout, i));
        const int64_t gone = gHeapInUse.load();
        for (int i = 0; i < drives; ++i) line.Plug(PortOf(layout, i), Drive(i, TypicalPage()));
        const int64_t laterListed = gHeapInUse.load();
        const auto per = [drives](int64_t bytes) { return static_cast<double>(bytes) / drives; };
        gMemory.push_back(
            {"line", drives, per(firstListed - fresh), per(laterListed - gone), per(gone - fresh)});
    }
}

// ----- Registration and the report --------------------------------------------------------------

void Register(bool full) {
    const std::vector<Layout> layouts = {{1, 1}, {8, 1}, {16, 1}, {32, 1}, {64, 1}, {64, 2}};

    for (const Layout& l : layouts) {
        const std::string station =
            "/N:" + std::to_string(l.drives) + "/hc:" + std::to_string(l.controllers);
        benchmark::RegisterBenchmark(("line_alone" + station).c_str(), BM_LineAlone, l)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    for (const int count : {1, 8, 16, 32, 64}) {
        benchmark::RegisterBenchmark(("thread_start/N:" + std::to_string(count)).c_str(),
                                     BM_ThreadStart, count)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(20);
    }

    for (const Page page : {Page::Typical, Page::Last}) {
        for (const Phase phase : {Phase::Ready, Phase::Ok}) {
            for (const bool parallel : {false, true}) {
                for (const Layout& l : layouts) {
                    const bool costly = page == Page::Last && !parallel &&
                                        (phase == Phase::Ok || l.controllers > 1);
                    if (costly && !full) continue;
                    const Case c{l, page, parallel, phase};
                    const std::string name = std::string("arrival/") + PhaseName(phase) +
                                             "/N:" + std::to_string(l.drives) +
                                             "/hc:" + std::to_string(l.controllers) + "/" +
                                             PageName(page) + (parallel ? "/par" : "/seq");
                    benchmark::RegisterBenchmark(name.c_str(), BM_Case, c,
                                                 page == Page::Last ? 1 : 10)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond)
                        ->Iterations(1);
                }
            }
        }
    }

    for (const bool parallel : {false, true}) {
        for (const Layout& l : layouts) {
            const Case c{l, Page::Any, parallel, Phase::Run};
            const std::string name = "run/N:" + std::to_string(l.drives) +
                                     "/hc:" + std::to_string(l.controllers) +
                                     (parallel ? "/par" : "/seq");
            benchmark::RegisterBenchmark(name.c_str(), BM_Case, c, 10)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }

    for (const bool parallel : {false, true}) {
        for (const int drives : {1, 16, 64, 127}) {
            const std::string name =
                "memory/N:" + std::to_string(drives) + (parallel ? "/par" : "/seq");
            benchmark::RegisterBenchmark(name.c_str(), BM_Memory, drives, parallel)->Iterations(1);
        }
    }
    for (const int drives : {1, 16, 64, 127}) {
        benchmark::RegisterBenchmark(("memory/N:" + std::to_string(drives) + "/line").c_str(),
                                     BM_LineMemory, drives)
            ->Iterations(1);
    }
}

void Report(const CpuSample& runStart) {
    std::printf(
        "\nwhere the time goes: to the scan = notification to the device walk, beyond the scan "
        "delay; lead = to the first command (walk, rows, threads); span = first command's start "
        "to last one's end, against the limit; tail = last command to the last row; busy = "
        "share of the machine's processors the station and the line kept busy from the "
        "notification or press to the last row (near 1: this machine's processors, not the "
        "station, set the pace); "
        "others = processors other processes kept busy; tries = attempts made at the case\n");
    std::printf("%4s %3s %-8s %-4s %-14s %8s %8s %10s %10s %8s %5s %7s %5s\n", "N", "hc", "page",
                "mode", "phase", "scan ms", "lead ms", "span ms", "span/limit", "tail ms", "busy",
                "others", "tries");
    for (const TableLine& l : gTable) {
        if (!l.error.empty() || l.limitMs <= 0) continue;
        const Case& c = l.c;
        std::printf("%4d %3d %-8s %-4s %-14s ", c.layout.drives, c.layout.controllers,
                    PageName(c.page), c.parallel ? "par" : "seq", PhaseName(c.phase));
        if (l.toScanMs >= 0) {
            std::printf("%8.2f ", l.toScanMs);
        } else {
            std::printf("%8s ", "-");
        }
        std::printf("%8.2f %10.1f %10.3f %8.2f %5.2f %7.2f %5d\n", l.leadMs, l.spanMs,
                    l.spanMs / l.limitMs, l.tailMs, l.busy, l.others, l.attempts);
    }

    if (!gAlone.empty()) {
        std::printf(
            "\nthe line alone: one thread a drive, %u page reads each straight to the line, "
            "against max(slowest drive, busiest bus); on this machine's threads, and on a host "
            "that takes no time (what the bus model itself allows)\n",
            kAloneReads);
        std::printf("%4s %3s %10s %10s %7s %12s %7s %7s %5s\n", "N", "hc", "wall ms", "limit ms",
                    "ratio", "ideal ms", "ratio", "others", "tries");
        for (const Alone& a : gAlone) {
            std::printf("%4d %3d %10.1f %10.1f %7.3f %12.1f %7.3f %7.2f %5d\n", a.layout.drives,
                        a.layout.controllers, a.wallMs, a.limitMs, a.wallMs / a.limitMs, a.idealMs,
                        a.idealMs / a.idealLimitMs, a.others, a.attempts);
        }
    }

    if (!gThreadStart.empty()) {
        std::printf("\nstarting and joining threads that do nothing:");
        for (const ThreadStart& t : gThreadStart) {
            std::printf(" %d: %.3f ms;", t.threads, t.ms);
        }
        std::printf("\n");
    }

    if (!gMemory.empty()) {
        std::printf(
            "\nheap per listed drive (bytes): the first batch a fresh station lists, the next "
            "batch once the first has gone, and what was still held per drive between them; "
            "\"line\" is the simulated line's own share, the drives plugged with no station\n");
        std::printf("%-4s %6s %12s %12s %12s\n", "mode", "drives", "first batch", "next batch",
                    "kept");
        for (const Memory& m : gMemory) {
            std::printf("%-4s %6d %12.0f %12.0f %12.0f\n", m.mode, m.drives, m.first, m.later,
                        m.kept);
        }
        for (const char* mode : {"seq", "par", "line"}) {
            double least[2] = {0, 0};
            double most[2] = {0, 0};
            bool any = false;
            for (const Memory& m : gMemory) {
                if (std::string_view(m.mode) != mode) continue;
                const double v[2] = {m.first, m.later};
                for (int k = 0; k < 2; ++k) {
                    least[k] = any ? std::min(least[k], v[k]) : v[k];
                    most[k] = any ? std::max(most[k], v[k]) : v[k];
                }
                any = true;
            }
            if (any && least[0] > 0 && least[1] > 0) {
                std::printf("%s: largest / smallest per drive: first batch %.3f, next batch %.3f\n",
                            mode, most[0] / least[0], most[1] / least[1]);
            }
        }
    }

    std::printf("\nbench_parallel: %d us per command, scan delay %d ms subtracted from arrivals\n",
                static_cast<int>(kLatency.count()), kScanDelayMs);
    std::printf(
        "limit: parallel = max(slowest drive's own time, busiest bus's busy time); "
        "sequential = the drives' own times summed\n");
    std::printf("%4s %3s %-8s %-4s %-14s %10s %10s %7s %7s %s\n", "N", "hc", "page", "mode",
                "phase", "wall ms", "limit ms", "ratio", "target", "result");
    for (const TableLine& l : gTable) {
        const Case& c = l.c;
        std::printf("%4d %3d %-8s %-4s %-14s ", c.layout.drives, c.layout.controllers,
                    PageName(c.page), c.parallel ? "par" : "seq", PhaseName(c.phase));
        if (!l.error.empty()) {
            std::printf("%10s %10s %7s %7.2f error: %s\n", "-", "-", "-", Target(c),
                        l.error.c_str());
            continue;
        }
        const double ratio = l.limitMs > 0 ? l.wallMs / l.limitMs : 0;
        std::printf("%10.1f %10.1f %7.3f %7.2f %s\n", l.wallMs, l.limitMs, ratio, Target(c),
                    ratio <= Target(c) ? "pass" : "FAIL");
    }

    double most = 0;
    for (const TableLine& l : gTable) most = std::max(most, l.others);
    for (const Alone& a : gAlone) most = std::max(most, a.others);
    std::printf(
        "\nother processes kept %.2f of the machine's processors busy over the whole run, at "
        "most %.2f during one case\n",
        CpuSample::Now().OthersSince(runStart), most);
}

}  // namespace

int main(int argc, char** argv) {
    // --full: also the long sequential last-page cases (AutoRun, two controllers).
    bool full = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--full") {
            full = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const CpuSample runStart = CpuSample::Now();
    Register(full);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Report(runStart);
    return 0;
}
