#include "line/record_log.h"

#include <algorithm>
#include <climits>
#include <random>

namespace kova::line {

namespace {
// A store that has been failing for a while may hold thousands; one attempt takes a slice.
constexpr size_t kBatch = 512;
// The table store gathers a burst until none has come for kGatherQuiet, at most
// kGatherAtMost, so its work does not run beside the drives'.
constexpr auto kGatherQuiet = std::chrono::milliseconds(30);
constexpr auto kGatherAtMost = std::chrono::milliseconds(500);
}  // namespace

std::u16string NewRecordId() {
    // The system's source (the kernel's on Linux, the CRT's rand_s on Windows): stations
    // never share a sequence, whatever their clocks say.
    static std::mutex lock;
    static std::random_device source;
    uint32_t words[4];
    {
        std::lock_guard guard(lock);
        for (uint32_t& w : words) w = source();
    }
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string id;
    id.reserve(32);
    for (const uint32_t w : words) {
        for (int shift = 28; shift >= 0; shift -= 4) id += digits[(w >> shift) & 0xF];
    }
    return id;
}

RecordLog::RecordLog(std::chrono::milliseconds retryEvery, std::chrono::milliseconds closeCatchUp)
    : RetryEvery(retryEvery), CloseCatchUp(closeCatchUp) {}

RecordLog::~RecordLog() {
    RequestStop();
    Join();
}

void RecordLog::SetFileStore(std::unique_ptr<RecordSink> sink) {
    std::lock_guard lock(Lock);
    FileLane = std::make_unique<Lane>();
    FileLane->Sink = std::move(sink);
    FileLane->IsFile = true;
}

void RecordLog::SetTableStore(std::unique_ptr<RecordSink> sink, bool followsFile) {
    std::lock_guard lock(Lock);
    TableLane = std::make_unique<Lane>();
    TableLane->Sink = std::move(sink);
    TableLane->Follows = followsFile;
    // A table that reads the file back starts by catching up with what an earlier run left.
    TableLane->Fresh = followsFile;
}

void RecordLog::SetWake(std::function<void()> wake) {
    std::lock_guard lock(Lock);
    Wake = std::move(wake);
}

void RecordLog::Start() {
    std::lock_guard lock(Lock);
    if (Started || StopAsked) return;
    Started = true;
    if (TableLane && !FileLane) TableLane->Follows = false;
    for (Lane* lane : {FileLane.get(), TableLane.get()}) {
        if (lane) lane->Thread = std::thread([this, lane] { LaneMain(*lane); });
    }
}

RecordLog::Hold& RecordLog::HoldOf(Tracker& state, const Lane& lane) {
    return lane.IsFile ? state.File : state.Table;
}

bool RecordLog::Held(const Tracker& t) {
    return t.File == Hold::Taken || t.Table == Hold::Taken;
}

bool RecordLog::LostNow(const Tracker& t) {
    auto tried = [](Hold h) { return h == Hold::None || h == Hold::Refused; };
    return tried(t.File) && tried(t.Table) && !Held(t);
}

uint64_t RecordLog::Submit(DriveRecord record, Failed failed) {
    if (record.RecordId.empty()) record.RecordId = NewRecordId();
    auto state = std::make_shared<Tracker>();
    state->OnFailed = std::move(failed);
    std::lock_guard lock(Lock);
    if (Newest != INT64_MIN && record.TimeUtcMs < Newest - kClockSlackMs) {
        record.Detail = record.Detail.empty() ? u"clock-back" : record.Detail + u" clock-back";
        if (BackFrom == INT64_MIN) BackFrom = Newest;
    }
    Newest = std::max(Newest, record.TimeUtcMs);
    const uint64_t token = NextToken++;
    state->Token = token;
    if (!FileLane && !TableLane) return token;  // nowhere to go, nothing promised
    Open.emplace(token, state);
    for (Lane* lane : {FileLane.get(), TableLane.get()}) {
        if (!lane) continue;
        HoldOf(*state, *lane) = Hold::Pending;
        lane->Queue.push_back({record, state});
        lane->Fresh = true;
        ++lane->Arrivals;
    }
    Changed.notify_all();
    return token;
}

void RecordLog::SeenUpTo(int64_t timeUtcMs) {
    std::lock_guard lock(Lock);
    Newest = std::max(Newest, timeUtcMs);
}

bool RecordLog::ClockWentBack(int64_t* newest) {
    std::lock_guard lock(Lock);
    if (BackFrom == INT64_MIN || BackTold) return false;
    BackTold = true;
    if (newest) *newest = BackFrom;
    return true;
}

RecordLog::Fate RecordLog::FateLocked(uint64_t token) const {
    const auto it = Open.find(token);
    if (it == Open.end()) return Fate::Durable;
    return LostNow(*it->second) ? Fate::Lost : Fate::Pending;
}

RecordLog::Fate RecordLog::FateOf(uint64_t token) const {
    std::lock_guard lock(Lock);
    return FateLocked(token);
}

RecordLog::Fate RecordLog::WaitFate(uint64_t token) {
    std::unique_lock lock(Lock);
    Fate fate = Fate::Pending;
    Changed.wait(lock, [&] {
        fate = FateLocked(token);
        const bool ended = (!FileLane || FileLane->Ended) && (!TableLane || TableLane->Ended);
        return fate != Fate::Pending || (StopAsked && ended);
    });
    return fate;
}

void RecordLog::RequestStop() {
    std::lock_guard lock(Lock);
    StopAsked = true;
    Stopping = true;
    if (!Started) {
        for (Lane* lane : {FileLane.get(), TableLane.get()}) {
            if (lane) lane->Ended = true;
        }
    }
    Changed.notify_all();
}

bool RecordLog::Stopped() const {
    std::lock_guard lock(Lock);
    return StopAsked && (!FileLane || FileLane->Ended) && (!TableLane || TableLane->Ended);
}

size_t RecordLog::Join(std::string* lastError) {
    for (Lane* lane : {FileLane.get(), TableLane.get()}) {
        if (lane && lane->Thread.joinable()) lane->Thread.join();
    }
    std::lock_guard lock(Lock);
    if (lastError) *lastError = LastError;
    return Open.size();
}

size_t RecordLog::Unstored() const {
    std::lock_guard lock(Lock);
    return Open.size();
}

size_t RecordLog::Queued() const {
    std::lock_guard lock(Lock);
    size_t queued = 0;
    for (const Lane* lane : {FileLane.get(), TableLane.get()}) {
        if (lane) queued = std::max(queued, lane->Queue.size());
    }
    return queued;
}

void RecordLog::WaitTried() {
    std::unique_lock lock(Lock);
    const uint64_t wanted = NextToken;
    Changed.wait(lock, [&] {
        if (StopAsked && (!FileLane || FileLane->Ended) && (!TableLane || TableLane->Ended)) {
            return true;
        }
        for (const auto& [token, state] : Open) {
            if (token < wanted && !LostNow(*state)) return false;
        }
        return true;
    });
}

void RecordLog::StoreQueued(Lane& lane, std::unique_lock<std::mutex>& lock, bool last,
                            std::vector<std::shared_ptr<Tracker>>& touched) {
    // Only this thread takes entries out of the queue, and others only append: positions
    // stay put while the lock is released.
    for (;;) {
        if (lane.Follows) {
            // What the file holds comes back through CatchUp.
            std::erase_if(lane.Queue, [](const Entry& e) { return e.State->File == Hold::Taken; });
        }
        // The file's attempt comes first; until it is known the table leaves the record.
        std::vector<size_t> picked;
        for (size_t i = 0; i < lane.Queue.size() && picked.size() < kBatch; ++i) {
            if (lane.Follows && lane.Queue[i].State->File == Hold::Pending && !last) continue;
            picked.push_back(i);
        }
        if (picked.empty()) return;
        std::vector<DriveRecord> batch;
        batch.reserve(picked.size());
        for (const size_t i : picked) batch.push_back(lane.Queue[i].Record);
        RecordSink& sink = *lane.Sink;
        lock.unlock();
        std::string error;
        const size_t stored = std::min(sink.Store(batch, error), batch.size());
        lock.lock();
        for (size_t n = 0; n < picked.size(); ++n) {
            const std::shared_ptr<Tracker>& state = lane.Queue[picked[n]].State;
            HoldOf(*state, lane) = n < stored ? Hold::Taken : Hold::Refused;
            touched.push_back(state);
        }
        // Taken entries leave the queue, back to front so the positions hold.
        for (size_t n = stored; n-- > 0;) {
            lane.Queue.erase(lane.Queue.begin() + static_cast<std::ptrdiff_t>(picked[n]));
        }
        if (stored == picked.size()) continue;
        LastError = error;
        return;
    }
}

void RecordLog::LaneMain(Lane& lane) {
    std::unique_lock lock(Lock);
    for (;;) {
        // Woken by new records or the stop; a timeout retries what is still queued.
        Changed.wait_for(lock, RetryEvery, [&] { return lane.Fresh || StopAsked; });
        if (!lane.IsFile) {
            // Gather the burst (a Run ends on every drive at once).
            const auto burstEnd = std::chrono::steady_clock::now() + kGatherAtMost;
            while (lane.Fresh && !StopAsked && std::chrono::steady_clock::now() < burstEnd) {
                const uint64_t seen = lane.Arrivals;
                Changed.wait_for(lock, kGatherQuiet,
                                 [&] { return StopAsked || lane.Arrivals != seen; });
                if (lane.Arrivals == seen) break;
            }
        }
        const bool last = StopAsked;
        if (last && !lane.IsFile && FileLane) {
            // The table's last attempt covers what the file's last attempt left.
            Changed.wait(lock, [&] { return FileLane->Ended; });
        }
        lane.Fresh = false;
        std::vector<std::shared_ptr<Tracker>> touched;
        bool tableOk = true;
        // The close brings the table level with the file when the server answered the last
        // read-back (a station closed at the end of a shift would otherwise leave its last
        // drives out of the line's table until its next start), but only for so long: a
        // large backlog waits for the next start, and a server that did not answer is not
        // waited for again.
        if (lane.Follows && (!last || lane.Answering)) {
            RecordSink& sink = *lane.Sink;
            lock.unlock();
            std::string error;
            if (last) {
                const auto until = std::chrono::steady_clock::now() + CloseCatchUp;
                tableOk = sink.CatchUp(
                    [until] { return std::chrono::steady_clock::now() >= until; }, error);
            } else {
                // A stop cuts a catch-up short: the close's own attempt follows.
                tableOk = sink.CatchUp([this] { return Stopping.load(); }, error);
            }
            lock.lock();
            lane.Answering = tableOk;
            if (!tableOk) LastError = error;
        }
        if (tableOk || last) StoreQueued(lane, lock, last, touched);
        if (!tableOk && lane.Follows) {
            // Down: the records the file refused are refused here too, until it is back.
            for (const Entry& e : lane.Queue) {
                if (e.State->File == Hold::Refused && e.State->Table == Hold::Pending) {
                    e.State->Table = Hold::Refused;
                    touched.push_back(e.State);
                }
            }
        }
        // Told once, and only about records no store holds.
        std::vector<std::pair<Failed, std::string>> report;
        for (const auto& state : touched) {
            if (Held(*state)) {
                Open.erase(state->Token);
            } else if (LostNow(*state) && !state->Reported) {
                state->Reported = true;
                if (state->OnFailed) report.emplace_back(state->OnFailed, LastError);
            }
        }
        if (lane.IsFile && TableLane && TableLane->Follows && !touched.empty()) {
            TableLane->Fresh = true;  // the table reads the file back, or takes what it refused
            ++TableLane->Arrivals;
        }
        Changed.notify_all();
        if (!report.empty()) {
            lock.unlock();
            for (const auto& [onFailed, error] : report) onFailed(error);
            lock.lock();
        }
        // Ended only after the reports: a closing window serves them until then.
        if (last) lane.Ended = true;
        Changed.notify_all();
        if (Wake) {
            const std::function<void()> wake = Wake;
            lock.unlock();
            wake();
            lock.lock();
        }
        if (last) return;
    }
}

}  // namespace kova::line
