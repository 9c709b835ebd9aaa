#include "station_harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "controller/vendor_commands.h"
#include "platform/pass_through_layout.h"

namespace kova::bench {

namespace fs = std::filesystem;

// ----- Clocks and processors -------------------------------------------------------------------

double Ms(nanoseconds t) {
    return std::chrono::duration<double, std::milli>(t).count();
}

double Processors() {
    static const double count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

CpuSample CpuSample::Now() {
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
            if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                            &stime) == 2) {
                s.own = static_cast<double>(utime + stime);
            }
        }
    }
    return s;
}

double CpuSample::OthersSince(const CpuSample& start) const {
    const double seconds = std::chrono::duration<double>(at - start.at).count();
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (seconds < 0.1 || ticks <= 0) return 0;
    return std::max(0.0, (busy - start.busy) - (own - start.own)) / ticks / seconds;
}

// ----- The line ---------------------------------------------------------------------------------

namespace {
constexpr uint32_t kHubPorts = 16;

int PerController(const Layout& layout) {
    return (layout.drives + layout.controllers - 1) / layout.controllers;
}
}  // namespace

uint32_t TypicalPage() {
    return sim::ControllerSpec{}.blockPage;
}

sim::PortPath PortOf(const Layout& layout, int i) {
    const int perController = PerController(layout);
    const auto c = static_cast<uint32_t>(i / perController);
    const auto j = static_cast<uint32_t>(i % perController);
    return {c + 1, j / kHubPorts + 1, j % kHubPorts + 1};
}

namespace {
sim::LineBuilder StationBuilder(const Layout& layout, nanoseconds latency) {
    const auto hubs = static_cast<uint32_t>((PerController(layout) + kHubPorts - 1) / kHubPorts);
    sim::LineBuilder b;
    for (uint32_t c = 1; c <= static_cast<uint32_t>(layout.controllers); ++c) {
        b.HostController().RootPorts(static_cast<uint8_t>(std::max(hubs, 4u)));
        for (uint32_t h = 1; h <= hubs; ++h) b.Hub({c, h}, static_cast<uint8_t>(kHubPorts));
    }
    b.Latency(latency);
    return b;
}
}  // namespace

sim::LineSpec EmptyStation(const Layout& layout, nanoseconds latency) {
    return StationBuilder(layout, latency).Build();
}

sim::LineSpec FullStation(const Layout& layout, nanoseconds latency, uint32_t blockPage) {
    sim::LineBuilder b = StationBuilder(layout, latency);
    for (int i = 0; i < layout.drives; ++i) b.Device(PortOf(layout, i), Drive(i, blockPage));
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

namespace {
int64_t Ticks(Clock::time_point t) {
    return t.time_since_epoch().count();
}
void LowerTo(std::atomic<int64_t>& value, int64_t v) {
    for (int64_t seen = value.load(); v < seen && !value.compare_exchange_weak(seen, v);) {
    }
}
void RaiseTo(std::atomic<int64_t>& value, int64_t v) {
    for (int64_t seen = value.load(); v > seen && !value.compare_exchange_weak(seen, v);) {
    }
}
}  // namespace

void TimedLine::Mark() {
    Scan = INT64_MAX;
    First = INT64_MAX;
    Last = INT64_MIN;
    std::lock_guard lock(SentLock);
    Sent.clear();
}

std::optional<Clock::time_point> TimedLine::ScanStart() const {
    if (Scan.load() == INT64_MAX) return std::nullopt;
    return Clock::time_point(nanoseconds(Scan.load()));
}

std::optional<std::pair<Clock::time_point, Clock::time_point>> TimedLine::Commands() const {
    if (First.load() == INT64_MAX) return std::nullopt;
    return std::make_pair(Clock::time_point(nanoseconds(First.load())),
                          Clock::time_point(nanoseconds(Last.load())));
}

std::vector<SentCommand> TimedLine::TakeSent() {
    std::lock_guard lock(SentLock);
    return std::exchange(Sent, {});
}

Handle TimedLine::CreateFileW(std::u16string_view path, uint32_t desiredAccess, uint32_t shareMode,
                              uint32_t creationDisposition, uint32_t flagsAndAttributes) {
    const Handle handle = SimLine::CreateFileW(path, desiredAccess, shareMode, creationDisposition,
                                               flagsAndAttributes);
    if (handle != kInvalidHandle) {
        std::lock_guard lock(SentLock);
        Paths[handle] = std::make_shared<const std::u16string>(path);
    }
    return handle;
}

int TimedLine::CloseHandle(Handle handle) {
    {
        std::lock_guard lock(SentLock);
        Paths.erase(handle);
    }
    return SimLine::CloseHandle(handle);
}

DevInfoSet TimedLine::SetupDiGetClassDevsW(const Guid& interfaceClass) {
    LowerTo(Scan, Ticks(Clock::now()));
    return SimLine::SetupDiGetClassDevsW(interfaceClass);
}

namespace {
// A data-in request's data area is only written to: what lies before it is enough to send
// the request again (a page read's area is up to 64 KB, thousands of them a case).
size_t KeptBytes(const uint8_t* request, uint32_t size) {
    namespace layout = pass_through_layout;
    if (size < layout::kHeaderSize || request[layout::kDataIn] != 1) return size;
    uint32_t dataAt = 0;
    for (int i = 3; i >= 0; --i) dataAt = dataAt << 8 | request[layout::kDataBufferOffset + i];
    return std::min<size_t>(size, dataAt);
}
}  // namespace

int TimedLine::DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize,
                               void* out, uint32_t outSize, uint32_t* returned) {
    if (code != kIoctlScsiPassThrough) {
        return SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
    }
    SentCommand sent;
    const auto* bytes = static_cast<const uint8_t*>(in);
    sent.request.assign(bytes, bytes + KeptBytes(bytes, inSize));
    sent.inSize = inSize;
    sent.outSize = outSize;
    const int64_t start = Ticks(Clock::now());
    const int result = SimLine::DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
    sent.result = result;
    const int64_t end = Ticks(Clock::now());
    LowerTo(First, start);
    RaiseTo(Last, end);
    std::lock_guard lock(SentLock);
    const auto path = Paths.find(handle);
    if (path != Paths.end()) sent.path = path->second;
    Sent.push_back(std::move(sent));
    return result;
}

namespace {

struct DiskCommands {
    std::u16string path;
    std::vector<const SentCommand*> commands;
    Handle handle = kInvalidHandle;
};

std::vector<DiskCommands> ByDisk(const std::vector<SentCommand>& sent) {
    std::vector<DiskCommands> disks;
    std::map<std::u16string, size_t> index;
    for (const SentCommand& c : sent) {
        const std::u16string path = c.path ? *c.path : std::u16string();
        const auto [it, added] = index.emplace(path, disks.size());
        if (added) disks.push_back({path, {}, kInvalidHandle});
        disks[it->second].commands.push_back(&c);
    }
    return disks;
}

Handle OpenDisk(sim::SimLine& line, std::u16string_view path) {
    return line.CreateFileW(path, kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite,
                            kOpenExisting, 0);
}

// Sends one command again; false when its result differs from the one KOVA got.
bool Resend(sim::SimLine& line, Handle disk, const SentCommand& c, std::vector<uint8_t>& buffer) {
    // What lies beyond the kept bytes is a data-in area: the line only writes it.
    if (buffer.size() < std::max(c.inSize, c.outSize)) buffer.resize(std::max(c.inSize, c.outSize));
    std::copy(c.request.begin(), c.request.end(), buffer.begin());
    uint32_t returned = 0;
    const int result = line.DeviceIoControl(disk, kIoctlScsiPassThrough, buffer.data(), c.inSize,
                                            buffer.data(), c.outSize, &returned);
    return result == c.result;
}

}  // namespace

namespace {

// Every disk's commands on a thread of its own, started together.
bool ResendInParallel(sim::SimLine& line, const std::vector<DiskCommands>& disks) {
    std::atomic<bool> go{false};
    std::atomic<bool> same{true};
    std::vector<std::thread> threads;
    for (const DiskCommands& d : disks) {
        threads.emplace_back([&line, &d, &go, &same] {
            std::vector<uint8_t> buffer;
            go.wait(false);
            for (const SentCommand* c : d.commands) {
                if (!Resend(line, d.handle, *c, buffer)) same = false;
            }
        });
    }
    go = true;
    go.notify_all();
    for (std::thread& t : threads) t.join();
    return same;
}

// Every command on this thread, in the order sent.
bool ResendInOrder(sim::SimLine& line, const std::vector<SentCommand>& sent,
                   const std::vector<DiskCommands>& disks) {
    std::map<std::u16string, Handle> handles;
    for (const DiskCommands& d : disks) handles[d.path] = d.handle;
    bool same = true;
    std::vector<uint8_t> buffer;
    for (const SentCommand& c : sent) {
        const Handle disk = handles[c.path ? *c.path : std::u16string()];
        if (!Resend(line, disk, c, buffer)) same = false;
    }
    return same;
}

}  // namespace

AloneRun ReplayAlone(sim::SimLine& line, const std::vector<SentCommand>& sent, bool parallel) {
    AloneRun run;
    run.commands = sent.size();
    std::vector<DiskCommands> disks = ByDisk(sent);
    for (DiskCommands& d : disks) {
        d.handle = OpenDisk(line, d.path);
        if (d.handle == kInvalidHandle) run.ok = false;
    }
    if (run.ok) {
        const double cpuStart = ProcessCpuMs();
        const Clock::time_point start = Clock::now();
        run.ok = parallel ? ResendInParallel(line, disks) : ResendInOrder(line, sent, disks);
        run.wallMs = Ms(Clock::now() - start);
        run.cpuMs = ProcessCpuMs() - cpuStart;
    }
    for (const DiskCommands& d : disks) {
        if (d.handle != kInvalidHandle) line.CloseHandle(d.handle);
    }
    return run;
}

// ----- Settings ---------------------------------------------------------------------------------

const char kSettings[] =
    "[System]\r\nWriteInfo=1\r\nVID=0D7D\r\nPID=1320\r\nManufacturer=KOVA\r\nProduct=LineDisk\r\n"
    "Ver=1.10\r\nWriteSN=1\r\nSerialType=1\r\nSerialNumber=KV\r\nStartSN=0000000000000001\r\n"
    "EndSN=00000000FFFFFFFF\r\nWriteLed=1\r\nIdle=1\r\nBlink=2\r\nWriteVolume=1\r\n"
    "Volume=KOVA\r\n";

SettingsFolder::SettingsFolder(const std::string& stem, std::string_view more) {
    static std::atomic<int> made{0};
    Path = fs::temp_directory_path() /
           (stem + std::to_string(getpid()) + "-" + std::to_string(Ticks(Clock::now())) + "-" +
            std::to_string(made++));
    fs::create_directories(Path);
    std::ofstream(Path / "KOVA.ini", std::ios::binary) << kSettings << more;
}

SettingsFolder::~SettingsFolder() {
    std::error_code ec;
    fs::remove_all(Path, ec);
}

std::u16string SettingsFolder::ModulePath() const {
    return (Path / "KOVA.exe").u16string();
}

}  // namespace kova::bench
