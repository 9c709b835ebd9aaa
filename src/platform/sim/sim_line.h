// The simulated line: a stateful stand-in for the Windows device stack and the KX7705
// controllers behind it. Tests, the headless runner and the demo hand a SimLine to the
// code that expects a kova::Platform; everything that code sees (USB tree, registry,
// disks, volumes, drive letters, the controllers' answers) comes from the model here.
//
// How to build one:
//   - describe the whole line as a LineSpec (plain data; LineBuilder fills one fluently,
//     the bench loader in bench.h fills one from JSON) and construct SimLine from it;
//   - change it at run time from any thread: Plug/Unplug at a port path, faults, latency.
//
// Time: a command costs its latency on its own drive and its bytes on its host
// controller's bus, which carries one transfer at a time (the model: docs/bench.md).
//
// Thread safety: every public member may be called from any thread. One internal mutex
// guards the model; a command's simulated time is waited out outside it, and the
// device-change listener is called outside it (so it may call back into the line).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "platform/types.h"

namespace kova::sim {

using Unit = std::array<uint8_t, 512>;  // one flash unit, also the size of a ConfigBlock
using IdentityPage = std::array<uint8_t, 128>;

// Where a port sits: element 0 is the host controller, 1-based in the system's interface
// order (controllers that fail to open count too); then the port on the root hub, then
// the port on each external hub down. {1, 3} = controller 1, root port 3.
using PortPath = std::vector<uint32_t>;
std::string ToString(const PortPath& path);  // "1-3-2"

// ----- Controller ------------------------------------------------------------------------

enum class ControllerKind {
    Kx7705,   // answers the vendor command set
    Foreign,  // answers 0xA1 page 0 with its identity (if any); every other vendor
              // command gets ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE
};

enum class BlockPlacement {
    AtPage,      // the config block lies in flash at blockPage (and nowhere else)
    Nowhere,     // no flash unit holds the block
    OnlyAtZero,  // the block lies only at page address 0
};

enum class FaultAction {
    Sense,      // the command ends with the fault's sense data (the call itself succeeds)
    CallFails,  // DeviceIoControl returns 0 (the request was not carried out)
    Delay,      // the command takes `delay` longer and is carried out normally; a command
                // outlasting the request's TimeOutValue fails the call after the time-out
    Ignore,     // the command ends GOOD but is not carried out: a write keeps the old bytes,
                // a read returns no data
};

// Fails commands of one opcode (or any opcode) on one drive.
struct CommandFault {
    int opcode = -1;   // -1 = any opcode
    uint32_t nth = 0;  // 1 = the first command with that opcode since plug-in; 0 = every one
    FaultAction action = FaultAction::Sense;
    uint32_t sense = 0x030C00;  // key << 16 | ASC << 8 | ASCQ (default MEDIUM ERROR, WRITE ERROR)
    std::chrono::nanoseconds delay{0};  // for FaultAction::Delay
};

// Sense codes the controller answers with (key << 16 | ASC << 8 | ASCQ).
inline constexpr uint32_t kSenseInvalidOpcode = 0x052000;      // ILLEGAL REQUEST
inline constexpr uint32_t kSenseLbaOutOfRange = 0x052100;      // ILLEGAL REQUEST
inline constexpr uint32_t kSenseInvalidFieldInCdb = 0x052400;  // ILLEGAL REQUEST
inline constexpr uint32_t kSenseSequenceError = 0x052C00;      // ILLEGAL REQUEST, write w/o prepare

// The fields of a ConfigBlock the tool works with.
struct ConfigFields {
    uint16_t fieldWriteMode = 0;
    uint16_t vid = 0x1234;
    uint16_t pid = 0x5678;
    std::string vendor = "KOVA";              // padded with spaces to 8
    std::string product = "Flash Disk";       // padded with spaces to 16
    std::string revision = "1.00";            // padded with '0' to 4
    std::string serial = "0000000000000001";  // up to 16; a shorter one is followed by 0
    uint8_t ledIdle = 1;
    uint8_t ledCycle = 2;
};

struct DecodedConfig {
    uint16_t fieldWriteMode = 0;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string vendor, product, revision;  // raw 8/16/4 characters
    std::string serial;                     // up to the first 0 byte, at most 16
    uint8_t ledIdle = 0;
    uint8_t ledCycle = 0;
    uint8_t checksum = 0;
    bool checksumOk = false;  // XOR of bytes 0..384 is 0
};

// A block with `fields` set, bytes 0-3 = "KX77", recognisable filler elsewhere, and a
// valid checksum.
Unit MakeConfigBlock(const ConfigFields& fields);
DecodedConfig DecodeConfig(const Unit& block);
void RefreshChecksum(Unit& block);                       // byte 6 = XOR of 0..384 with byte 6 as 0
IdentityPage MakeIdentity(std::string_view familyText);  // text at the start, zeros after

struct ControllerSpec {
    ControllerKind kind = ControllerKind::Kx7705;
    IdentityPage identity = MakeIdentity("KX7705");  // page 0 of 0xA1
    Unit config = MakeConfigBlock({});               // what the controller holds (page 1)
    BlockPlacement placement = BlockPlacement::AtPage;
    uint32_t blockPage = 640;             // page address of the block when placement == AtPage
    uint32_t flashUnits = 4096u * 128u;   // 512-byte units addressable; beyond = out of range
    std::map<uint32_t, Unit> extraUnits;  // other written units (unset units read as 0xFF)
    std::vector<CommandFault> faults;
    std::optional<uint32_t> vanishBeforeCommand;  // k: pulled out when command k arrives (1-based)
    // The controller's own work on each command, besides the command's transfers on the
    // bus; default: the line's.
    std::optional<std::chrono::nanoseconds> latency;
};

// ----- Storage ---------------------------------------------------------------------------

enum class FileSystem { Fat, Fat32, ExFat, Ntfs };
std::string_view ToString(FileSystem fs);  // "FAT", "FAT32", "exFAT", "NTFS"

// The label the file system would store for `label`, or nullopt when it refuses it.
// FAT/FAT32: at most 11 characters, stored upper-case, refuses control characters and
// * ? . , ; : / \ | + = < > [ ] ". exFAT: at most 11, case kept, refuses control
// characters and * ? / \ | : < > ". NTFS: at most 32, case kept, refuses control
// characters. An empty label is always accepted (it removes the label).
std::optional<std::u16string> NormalizeLabel(FileSystem fs, std::u16string_view label);

struct VolumeSpec {
    std::u16string interfacePath;  // "\\?\STORAGE#Volume#{...}#{53f5630d-...}"; empty = generated
    FileSystem fileSystem = FileSystem::Fat32;
    std::u16string label;
    std::u16string letters;   // drive letters, upper-case: u"" none, u"E", u"EF" two letters
    bool labelFails = false;  // SetVolumeLabelW fails whatever the label
};

struct DiskSpec {
    std::u16string interfacePath;  // "\\?\usbstor#disk&...#{53f56307-...}"; empty = generated
    uint32_t number = 1;           // N of \\.\PHYSICALDRIVEN
    bool numberFails = false;      // IOCTL_STORAGE_GET_DEVICE_NUMBER fails
    bool openFails = false;        // CreateFileW fails on every path leading to this disk
    std::vector<VolumeSpec> volumes;
};

// Any non-hub USB device. With no disks it is not a storage device (a keyboard).
struct DeviceSpec {
    // Drive id in traces and snapshots; empty = generated ("drive<N>"). An id already
    // present on the line gets a suffix ("A~2"); Plug() refuses it instead.
    std::string id;
    uint16_t vendorId = 0x1234;
    uint16_t productId = 0x5678;
    std::u16string driverKey;  // "{36fc9e60-c465-11cf-8056-444553540000}\0012"; empty = generated
    bool driverKeyMissing = false;  // the hub reports no driver key name for the port
    std::optional<std::u16string> driverDesc = u"USB Mass Storage Device";  // nullopt: no value
    bool classEntryMissing = false;  // no "...\Control\Class\<key>" registry key
    bool interfaceLevel = false;     // a devnode level without driver key between device and disks
    std::vector<DiskSpec> disks;
    ControllerSpec controller;  // meaningful only with disks
};

struct HubSpec;

struct PortSpec;

struct HubSpec {
    std::u16string name;  // symbolic name without "\\.\"; empty = generated
    std::optional<std::u16string> deviceDesc = u"USB Hub";  // nullopt: no "DeviceDesc" value
    bool registryMissing = false;                           // the hub's Enum entry is absent
    bool openFails = false;
    bool nodeInfoFails = false;
    bool nodeNameMissing = false;  // external hub: the parent hub gives no node name for it
    uint8_t portCount = 4;
    // External hubs only (the root hub has no port of its own):
    uint16_t vendorId = 0x05E3;
    uint16_t productId = 0x0610;
    std::u16string driverKey;     // empty = generated
    std::vector<PortSpec> ports;  // occupied or special ports; unlisted ports are empty
};

struct PortSpec {
    uint32_t number = 1;
    bool queryFails = false;  // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION fails here
    std::variant<std::monostate, DeviceSpec, HubSpec> content;
};

struct HostControllerSpec {
    std::u16string devicePath;  // host controller interface path; empty = generated
    std::u16string driverKey;   // empty = generated
    bool driverKeyMissing = false;
    std::optional<std::u16string> driverDesc = u"USB xHCI Compliant Host Controller";
    bool classEntryMissing = false;
    bool openFails = false;
    bool rootHubNameMissing = false;
    HubSpec rootHub = MakeRootHub();
    // What its bus carries. Given, the bus is modelled for every command on it; absent, only
    // for drives with a latency above 0, at kHighSpeedBulkBytesPerSecond. Must not be 0.
    std::optional<uint64_t> busBytesPerSecond;

    static HubSpec MakeRootHub();  // 4 ports, "USB Root Hub (USB 3.0)"
};

// A raw value of the mounted-devices table, in addition to those made from the volumes.
struct MountedDeviceSpec {
    std::u16string name;        // "\DosDevices\G:"
    std::vector<uint8_t> data;  // REG_BINARY
};

struct LineSpec {
    std::vector<HostControllerSpec> controllers;  // in the system's interface order
    std::vector<DiskSpec> systemDisks;            // disks on another bus (no USB owner), e.g. C:
    std::u16string rootOrder;   // GetLogicalDriveStringsW order; letters not named follow A-Z
    std::u16string extraRoots;  // letters listed as roots without any volume behind them
    std::vector<MountedDeviceSpec> mountedDevices;  // extra table values (override same name)
    bool mountedDevicesMissing = false;  // the "SYSTEM\MountedDevices" key cannot be opened
    bool driveStringsFail = false;       // GetLogicalDriveStringsW returns 0
    // Index of the interface at which the second SetupDiGetDeviceInterfaceDetailW call fails.
    std::optional<uint32_t> hostDetailFailsAt, diskDetailFailsAt, volumeDetailFailsAt;
    std::chrono::nanoseconds latency{0};  // default per-command latency of every drive
};

// Fluent construction for tests. Paths name ports as in Plug().
//   LineSpec spec = LineBuilder().HostController().Hub({1, 1}, 4)
//                       .Device({1, 1, 2}, MakeDrive("A", 1, u"E")).Build();
class LineBuilder {
  public:
    LineBuilder& HostController(HostControllerSpec hc = {});  // root hub of 4 ports by default
    LineBuilder& RootPorts(uint8_t count);  // port count of the last controller's root hub
    LineBuilder& Hub(const PortPath& at, uint8_t portCount);
    LineBuilder& Hub(const PortPath& at, HubSpec hub);
    LineBuilder& Device(const PortPath& at, DeviceSpec device);
    LineBuilder& EmptyPort(const PortPath& at, bool queryFails);
    LineBuilder& SystemDisk(DiskSpec disk);
    LineBuilder& Latency(std::chrono::nanoseconds perCommand);
    LineBuilder& BusBytesPerSecond(uint64_t rate);  // of the last controller's bus
    LineSpec& Spec() { return TheSpec; }            // for anything the shortcuts do not cover
    // A path naming no port throws std::invalid_argument at once (a test set-up error).
    LineSpec Build() const;

  private:
    LineSpec TheSpec;
};

// A KX7705 drive: one disk numbered `driveNumber`, one FAT32 volume per letter in
// `letters` (u"" gives one volume without a letter), config from `fields`, block at 640.
DeviceSpec MakeDrive(std::string id, uint32_t driveNumber, std::u16string_view letters,
                     const ConfigFields& fields = {});
DeviceSpec MakeKeyboard();

// ----- Trace and snapshot -----------------------------------------------------------------

enum class Outcome {
    Ok,        // executed, no sense
    Sense,     // executed, ended with sense data
    Failed,    // the platform call failed (malformed request or injected failure)
    Vanished,  // the drive was gone when the command arrived
};
std::string_view ToString(Outcome outcome);

struct CommandRecord {
    std::string driveId;
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 0;
    bool dataIn = false;
    uint32_t dataLength = 0;  // DataTransferLength as requested
    Outcome outcome = Outcome::Ok;
    uint32_t sense = 0;  // key << 16 | ASC << 8 | ASCQ when outcome == Sense
    uint8_t opcode() const { return cdb[0]; }
};

struct VolumeSnapshot {
    std::u16string interfacePath;
    FileSystem fileSystem = FileSystem::Fat32;
    std::u16string label;
    std::u16string letters;
};

struct DriveSnapshot {
    std::string id;
    bool present = false;
    PortPath port;  // where it sits (or sat last)
    ControllerKind kind = ControllerKind::Kx7705;
    Unit config{};                         // as the controller holds it
    std::optional<uint32_t> blockAddress;  // nullopt: the block lies nowhere
    std::optional<Unit> flashUnit;         // the unit at blockAddress
    DecodedConfig fields;                  // decoded from `config`
    std::vector<VolumeSnapshot> volumes;
    std::vector<CommandRecord> trace;  // every command this drive id received
};

struct LineSnapshot {
    std::vector<DriveSnapshot> drives;  // in order of first plug-in
    std::chrono::nanoseconds simulatedCommandTime{0};
    const DriveSnapshot* Find(std::string_view id) const;
};

// ----- Time ------------------------------------------------------------------------------

// USB 2.0 high-speed bulk transfers: 512-byte packets, at most 13 of them per 125 µs
// microframe. A Bulk-Only mass-storage command is a 31-byte command wrapper, the data and a
// 13-byte status wrapper.
inline constexpr uint32_t kBulkPacketBytes = 512;
inline constexpr uint64_t kHighSpeedBulkBytesPerSecond = 13ull * 512 * 8000;  // 53,248,000
inline constexpr uint32_t kCommandWrapperBytes = 31;
inline constexpr uint32_t kCommandStatusBytes = 13;
inline constexpr uint32_t kRequestSenseBytes = 18;  // the sense fetched after CHECK CONDITION

// One host controller's bus since the line was made (or its time reset).
struct BusUse {
    std::chrono::nanoseconds busy{0};    // the transfers' own times, summed
    std::chrono::nanoseconds waited{0};  // time transfers waited for the bus another one held
    uint64_t transfers = 0;
    uint64_t packets = 0;
    uint64_t bytes = 0;
};

// The line's clock. Tests put in their own to follow the model without sleeping: Now() is
// read when a command arrives (under the line's lock, so it must not call the line) and
// WaitUntil() gets the moment the command ends.
class LineClock {
  public:
    virtual ~LineClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void WaitUntil(std::chrono::steady_clock::time_point deadline) = 0;
};

// ----- The line -------------------------------------------------------------------------

class SimLine : public Platform {
  public:
    SimLine();
    explicit SimLine(const LineSpec& spec);
    ~SimLine() override;

    // --- Model changes (any thread). Each successful plug/unplug broadcasts
    // DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE to the listener.
    // Plug fails (false) when the path names no empty port.
    bool Plug(const PortPath& at, DeviceSpec device);
    bool Plug(const PortPath& at, HubSpec hub);
    // The device or hub as it is now (config, flash, labels kept) so that it can be
    // plugged in again; nullopt when the port holds nothing.
    std::optional<std::variant<DeviceSpec, HubSpec>> Unplug(const PortPath& at);
    std::optional<DeviceSpec> UnplugDrive(std::string_view driveId);
    std::optional<PortPath> FindDrive(std::string_view driveId) const;
    // A drive pulled out by a vanish (vanishBeforeCommand), as Unplug would have returned
    // it then, and the port it sat in; nullopt unless that drive vanished and has not been
    // plugged in again since.
    struct Vanished {
        DeviceSpec device;
        PortPath port;
    };
    std::optional<Vanished> FindVanished(std::string_view driveId) const;

    // Faults and latency at run time (false: no such present drive).
    bool AddFault(std::string_view driveId, const CommandFault& fault);
    bool ClearFaults(std::string_view driveId);
    bool SetVanishBeforeCommand(std::string_view driveId, std::optional<uint32_t> k);
    bool SetLatency(std::string_view driveId, std::chrono::nanoseconds perCommand);
    void SetDefaultLatency(std::chrono::nanoseconds perCommand);
    // Commands counted per drive since it was plugged in.
    uint32_t CommandCount(std::string_view driveId) const;
    // An arrival pass of the station has ended (its walk is the line's last one): every drive
    // that walk found, still present and sent no command at all is counted as passed over.
    // A station that attaches every drive it sees never makes this count move.
    void ArrivalPassEnded();
    // How many arrival passes passed the drive over (see ArrivalPassEnded).
    uint32_t PassedOverCount(std::string_view driveId) const;

    // --- Notifications
    using Listener = std::function<void(uint32_t event)>;
    void SetDeviceChangeListener(Listener listener);
    void RaiseDeviceEvent(uint32_t event);  // a raw broadcast (any event code)

    // --- Observation
    LineSnapshot Snapshot() const;
    std::vector<CommandRecord> Trace() const;  // every drive, in arrival order
    void ClearTrace();
    // Every command's own time summed: its latency (delays included) and its transfers on
    // the bus, not the waits for a bus or drive busy with another command. Commands sent
    // one after another take this long.
    std::chrono::nanoseconds SimulatedCommandTime() const;
    // The same for the commands of one drive id; zero for an id that sent none.
    std::chrono::nanoseconds SimulatedCommandTimeOf(std::string_view driveId) const;
    BusUse BusUsage(uint32_t hostController) const;  // 1-based; zeros for no such controller
    void ResetSimulatedCommandTime();                // and the drives' shares and every bus's usage
    // Where the line reads the time and waits out commands; nullptr: the steady clock. Set
    // it before the first command: bookings made on one clock mean nothing on another.
    void SetClock(std::shared_ptr<LineClock> clock);
    size_t OpenHandleCount() const;  // CreateFileW handles not yet closed
    size_t OpenRegKeyCount() const;
    size_t OpenDevInfoSetCount() const;

    // --- kova::Platform
    Handle CreateFileW(std::u16string_view path, uint32_t desiredAccess, uint32_t shareMode,
                       uint32_t creationDisposition, uint32_t flagsAndAttributes) override;
    int CloseHandle(Handle handle) override;
    int DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* in, uint32_t inSize,
                        void* out, uint32_t outSize, uint32_t* returned) override;
    DevInfoSet SetupDiGetClassDevsW(const Guid& interfaceClass) override;
    int SetupDiEnumDeviceInterfaces(DevInfoSet set, const Guid& interfaceClass,
                                    uint32_t index) override;
    int SetupDiGetDeviceInterfaceDetailW(DevInfoSet set, const Guid& interfaceClass, uint32_t index,
                                         char16_t* pathBuffer, uint32_t pathBufferChars,
                                         uint32_t* requiredChars, uint32_t* devInst) override;
    int SetupDiDestroyDeviceInfoList(DevInfoSet set) override;
    int CM_Get_Parent(uint32_t* parent, uint32_t devInst) override;
    int CM_Get_DevNode_Registry_Property_Driver(uint32_t devInst, char16_t* buffer,
                                                uint32_t* bufferBytes) override;
    RegKey RegOpenKeyExW(std::u16string_view subKey) override;
    int RegQueryValueExW(RegKey key, std::u16string_view valueName, uint8_t* data,
                         uint32_t* dataBytes) override;
    int RegCloseKey(RegKey key) override;
    uint32_t GetLogicalDriveStringsW(uint32_t bufferChars, char16_t* buffer) override;
    int SetVolumeLabelW(std::u16string_view rootPath, std::u16string_view label) override;
    std::string WideToAnsi(std::u16string_view text) const override;
    std::u16string AnsiToWide(std::string_view text) const override;

    struct Model;  // the internal state (sim_model.h)

  private:
    void Broadcast(uint32_t event);

    mutable std::mutex Mutex;
    std::unique_ptr<Model> TheModel;
    Listener TheListener;
};

}  // namespace kova::sim
