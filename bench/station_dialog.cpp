// The station's window and dialog: everything the benchmarks ask of CKOVADlg is here.
#include <algorithm>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "station_harness.h"

namespace kova::bench {

// ----- The window -------------------------------------------------------------------------------

void TimedWindow::Arm(size_t rows) {
    // Call it before the drives are plugged or Run is pressed. The two moments are cleared here
    // because a wait returns at once when its moment is already set, and one left from an earlier
    // batch would end the next wait too soon.
    std::lock_guard lock(Lock);
    Expected = rows;
    OkRows.assign(rows, false);
    AttachedAt.reset();
    OkAt.reset();
}

std::optional<Clock::time_point> TimedWindow::WaitAttached(std::chrono::seconds timeout) {
    return WaitFor(AttachedAt, timeout);
}

std::optional<Clock::time_point> TimedWindow::WaitOk(std::chrono::seconds timeout) {
    return WaitFor(OkAt, timeout);
}

intptr_t TimedWindow::SendToDialog(const std::function<intptr_t()>& call) {
    // The check runs inside the call handed to the base class, straight after the dialog's own
    // work, so the moment is taken there and not when the caller gets its answer back. The result
    // passes through unchanged.
    return HeadlessWindow::SendToDialog([&]() -> intptr_t {
        const intptr_t result = call();
        NoteAttached();
        return result;
    });
}

void TimedWindow::ListSetStatus(int row, std::u16string_view status) {
    HeadlessWindow::ListSetStatus(row, status);
    const bool ok = status == LoadString(IDS_STATUS_OK);
    std::lock_guard lock(Lock);
    // A row outside the armed count is ignored. With nothing armed every row is outside, which
    // also keeps all_of from being asked about an empty list, for which it is true.
    if (row < 0 || static_cast<size_t>(row) >= OkRows.size()) return;
    OkRows[static_cast<size_t>(row)] = ok;
    // A row may leave OK again and clear its flag, but the first moment at which all rows were OK
    // together stays until the next Arm. With three rows armed, two at OK set nothing and the
    // third sets it.
    if (!OkAt && std::all_of(OkRows.begin(), OkRows.end(), [](bool b) { return b; })) {
        OkAt = Clock::now();
        Changed.notify_all();
    }
}

void TimedWindow::NoteAttached() {
    if (Dialog == nullptr) return;
    std::lock_guard lock(Lock);
    if (AttachedAt || Expected == 0) return;
    const auto& rows = Dialog->Rows();
    // Rows may be listed before their records arrive, so the count alone is not enough: each row
    // must also have its data. After Arm(4), three complete rows, or four with one still empty,
    // leave the moment unset.
    if (rows.size() != Expected) return;
    for (const DeviceRow& row : rows) {
        if (!row.Data) return;
    }
    AttachedAt = Clock::now();
    Changed.notify_all();
}

std::optional<Clock::time_point> TimedWindow::WaitFor(
    const std::optional<Clock::time_point>& moment, std::chrono::seconds timeout) {
    std::unique_lock lock(Lock);
    // The moment is passed by reference so that the predicate reads its current value under the
    // lock at each wake. A moment set before the wait began returns at once; a timeout returns an
    // empty optional.
    Changed.wait_for(lock, timeout, [&] { return moment.has_value(); });
    return moment;
}

// ----- The station ------------------------------------------------------------------------------

Station::Station(const Layout& layout, nanoseconds latency, bool parallel, bool autoRun)
    : Shape(layout),
      Line(EmptyStation(layout, latency)),
      Folder("kova-bench-station-", autoRun ? "AutoEdit=1\r\n" : "AutoEdit=0\r\n") {
    Dialog = std::make_unique<CKOVADlg>(Line, Window, Folder.ModulePath(), u"1.0.2.5");
    // The delay and the mode are set before OnInitDialog is run on the window, so the dialog has
    // them when it starts.
    Dialog->ScanDelay = kScanDelayMs;
    Dialog->ParallelAtStart = parallel;
    Window.Watch(Dialog.get());
    Line.SetDeviceChangeListener([this](uint32_t event) {
        // The lock makes holding or posting one decision, so an event cannot slip into Held after
        // HoldNotifications has emptied it for release.
        std::lock_guard lock(GateLock);
        if (Holding) {
            Held.push_back(event);
        } else {
            Window.Post([this, event] { Dialog->OnDeviceChange(event, 0); });
        }
    });
    Window.Invoke([this] { Dialog->OnInitDialog(); });
    Started = WaitIdle();
    const SettingsRecord settings = Dialog->SettingsSnapshot();
    SearchPages = settings.BlkPerChip;
    PageStep = settings.BlkAddrPage;
}

Station::~Station() {
    // The order matters: the listener goes first so that no new event is posted, then the dialog
    // is closed through its window, and only after the window has stopped is the dialog freed,
    // since posted calls use it.
    Line.SetDeviceChangeListener(nullptr);
    Window.Invoke([this] { Dialog->DestroyWindow(); });
    Window.Stop();
    Dialog.reset();
}

Clock::time_point Station::PlugStorm(uint32_t blockPage, size_t count) {
    // With the events held, every drive is on the line before the dialog hears of the first. The
    // moment returned is taken just before the events are released, so plugging time is not
    // measured.
    HoldNotifications(true);
    for (size_t i = 0; i < count; ++i) {
        const int d = static_cast<int>(i);
        Line.Plug(PortOf(Shape, d), Drive(d, blockPage));
    }
    return HoldNotifications(false);
}

bool Station::UnplugAll() {
    HoldNotifications(true);
    bool any = false;
    // Unplug stands on the left of the || so that it is called for each drive even after one has
    // succeeded.
    for (int i = 0; i < Shape.drives; ++i) any = Line.Unplug(PortOf(Shape, i)) || any;
    {
        // The held events are dropped, not released, and one removal event stands for them all.
        // HoldNotifications(false) would post each of them.
        std::lock_guard lock(GateLock);
        Holding = false;
        Held.clear();
    }
    if (any) Window.Post([this] { Dialog->OnDeviceChange(kDbtDeviceRemoveComplete, 0); });
    return WaitIdle() && Rows().empty();
}

void Station::PressRun(bool wait) {
    if (wait) {
        Window.Invoke([this] { Dialog->OnRun(); });
    } else {
        Window.Post([this] { Dialog->OnRun(); });
    }
}

bool Station::WaitIdle() {
    const auto deadline = Clock::now() + std::chrono::seconds(600);
    while (Clock::now() < deadline) {
        bool idle = false;
        Window.Invoke([&] { idle = Dialog->ActiveScanCount() == 0; });
        // Both conditions are needed: with no scan active, a message still in the queue may start
        // one. The count is read through the window so that it does not race with the dialog's own
        // work.
        if (idle && Window.IsQueueEmpty()) {
            Dialog->WaitRecordsTried();
            return true;
        }
        Dialog->WaitScansIdle(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<Station::Row> Station::Rows() {
    std::vector<Row> rows;
    // Both lists are read in a single call on the window, so they describe the same moment. A
    // shown row with no counterpart in the model counts as having no record.
    Window.Invoke([&] {
        const auto shown = Window.ListRows();
        const auto& model = Dialog->Rows();
        for (size_t i = 0; i < shown.size(); ++i) {
            rows.push_back({shown[i].Status, i < model.size() && model[i].Data != nullptr});
        }
    });
    return rows;
}

std::string Station::CheckRows(std::u16string_view status, size_t count) {
    // An empty string means success; otherwise the text names the first mismatch, with rows
    // numbered from 1.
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

std::string Station::CheckWritten() {
    Line.ClearTrace();  // the snapshot needs no trace
    const sim::LineSnapshot snapshot = Line.Snapshot();
    for (int i = 0; i < Shape.drives; ++i) {
        const sim::DriveSnapshot* drive = snapshot.Find(DriveId(i));
        if (drive == nullptr || !drive->present) return DriveId(i) + " is not on the line";
        const sim::DecodedConfig& f = drive->fields;
        // rfind with position 0 can match only at the start, so these two are prefix tests.
        const bool written = f.vid == 0x0D7D && f.pid == 0x1320 &&
                             f.product.rfind("LineDisk", 0) == 0 && f.serial.rfind("KV", 0) == 0 &&
                             f.checksumOk;
        if (!written) return DriveId(i) + " does not hold the settings";
        // The last serial of each drive is remembered between calls, so every run has to write a
        // new one; call this once after each run, as a second call without a run reports the
        // serial as kept.
        std::string& last = LastSerials[DriveId(i)];
        if (f.serial == last) return DriveId(i) + " kept its serial number";
        last = f.serial;
        if (i < kLettered && (drive->volumes.empty() || drive->volumes[0].label != u"KOVA")) {
            return DriveId(i) + " has not been labelled";
        }
    }
    return {};
}

void Station::ResetCounts() {
    // Call it just before the stretch to be measured: Counted reads totals that the line keeps
    // adding to.
    Line.ClearTrace();
    Line.ResetSimulatedCommandTime();
    Line.Mark();
}

Work Station::Counted() const {
    Work w;
    for (int i = 0; i < Shape.drives; ++i) {
        const nanoseconds own = Line.SimulatedCommandTimeOf(DriveId(i));
        w.ownSum += own;
        w.ownMax = std::max(w.ownMax, own);
    }
    for (int c = 1; c <= Shape.controllers; ++c) {
        // Buses are numbered from 1, drives from 0. Three drives of 100, 120 and 80 ms on one bus
        // busy for 200 ms give a sum of 300, a slowest of 120 and a busiest bus of 200, so the
        // sequential limit is 300 ms and the parallel one 200 ms.
        w.busMax = std::max(w.busMax, Line.BusUsage(static_cast<uint32_t>(c)).busy);
    }
    // False when the line spent command time that belongs to none of the layout's drives. The
    // times are whole nanoseconds, so the comparison is exact.
    w.accounted = w.ownSum == Line.SimulatedCommandTime();
    return w;
}

Clock::time_point Station::HoldNotifications(bool hold) {
    std::vector<uint32_t> release;
    {
        std::lock_guard lock(GateLock);
        Holding = hold;
        // The events are taken out under the lock but posted after it is released, in the order
        // they came. The time is read before the first post, so it cannot be later than the
        // dialog's first reaction.
        release.swap(Held);
    }
    const Clock::time_point at = Clock::now();
    for (const uint32_t event : release) {
        Window.Post([this, event] { Dialog->OnDeviceChange(event, 0); });
    }
    return at;
}

}  // namespace kova::bench
