#include "line/record_log.h"

#include <algorithm>

namespace kova::line {

namespace {
// A store that has been failing for a while may hold thousands; one attempt takes a slice.
constexpr size_t kBatch = 512;
// A burst of records is gathered until none has come for kGatherQuiet, at most kGatherAtMost.
constexpr auto kGatherQuiet = std::chrono::milliseconds(30);
constexpr auto kGatherAtMost = std::chrono::milliseconds(500);
}  // namespace

RecordLog::RecordLog(std::chrono::milliseconds retryEvery) : RetryEvery(retryEvery) {}

RecordLog::~RecordLog() {
    if (Writer.joinable()) {
        RequestStop();
        Join();
    }
}

void RecordLog::AddSink(std::unique_ptr<RecordSink> sink) {
    std::lock_guard lock(Lock);
    Stores.push_back({std::move(sink), {}});
}

void RecordLog::SetWake(std::function<void()> wake) {
    std::lock_guard lock(Lock);
    Wake = std::move(wake);
}

void RecordLog::Start() {
    std::lock_guard lock(Lock);
    if (Writer.joinable() || Ended) return;
    Writer = std::thread([this] { ThreadMain(); });
}

uint64_t RecordLog::Submit(DriveRecord record, Failed failed) {
    auto state = std::make_shared<Tracker>();
    state->OnFailed = std::move(failed);
    std::lock_guard lock(Lock);
    const uint64_t token = NextToken++;
    Submitted = token;
    for (Store& store : Stores) store.Queue.push_back({record, state});
    Fresh = true;
    Changed.notify_all();
    return token;
}

void RecordLog::RequestStop() {
    std::lock_guard lock(Lock);
    StopAsked = true;
    if (!Writer.joinable()) Ended = true;
    Changed.notify_all();
}

bool RecordLog::Stopped() const {
    std::lock_guard lock(Lock);
    return Ended;
}

size_t RecordLog::Join(std::string* lastError) {
    if (Writer.joinable()) Writer.join();
    std::lock_guard lock(Lock);
    if (lastError) *lastError = LastError;
    size_t left = 0;
    for (const Store& store : Stores) left = std::max(left, store.Queue.size());
    return left;
}

size_t RecordLog::Unstored() const {
    std::lock_guard lock(Lock);
    size_t left = 0;
    for (const Store& store : Stores) left = std::max(left, store.Queue.size());
    return left;
}

void RecordLog::WaitTried() {
    std::unique_lock lock(Lock);
    const uint64_t wanted = Submitted;
    Changed.wait(lock, [&] { return Tried >= wanted || Ended; });
}

bool RecordLog::WorkLocked() const {
    return Fresh || StopAsked;
}

void RecordLog::ThreadMain() {
    std::unique_lock lock(Lock);
    for (;;) {
        // Woken by new records or the stop; a timeout retries what is still queued.
        Changed.wait_for(lock, RetryEvery, [&] { return WorkLocked(); });
        // Records come in bursts (a Run ends on every drive at once): gather the burst
        // before storing it, so the stores' work does not run beside the drives'.
        const auto burstEnd = std::chrono::steady_clock::now() + kGatherAtMost;
        while (Fresh && !StopAsked && std::chrono::steady_clock::now() < burstEnd) {
            const uint64_t seen = Submitted;
            Changed.wait_for(lock, kGatherQuiet, [&] { return StopAsked || Submitted != seen; });
            if (Submitted == seen) break;
        }
        const bool last = StopAsked;
        Fresh = false;
        const uint64_t upTo = Submitted;
        std::vector<std::shared_ptr<Tracker>> touched;
        std::string roundError;
        for (Store& store : Stores) {
            // Slice after slice, until the store has taken everything or fails.
            while (!store.Queue.empty()) {
                // Only this thread takes entries off the front, so the first `take` entries
                // stay where they are while the lock is released.
                const size_t take = std::min(store.Queue.size(), kBatch);
                std::vector<DriveRecord> batch;
                batch.reserve(take);
                for (size_t i = 0; i < take; ++i) batch.push_back(store.Queue[i].Record);
                RecordSink& sink = *store.Sink;
                lock.unlock();
                std::string error;
                const size_t stored = std::min(sink.Store(batch, error), take);
                lock.lock();
                for (size_t i = 0; i < take; ++i) {
                    Tracker& state = *store.Queue[i].State;
                    state.Tried = true;
                    if (i < stored) ++state.StoredBy;
                    if (i >= stored && !state.Reported) touched.push_back(store.Queue[i].State);
                }
                store.Queue.erase(store.Queue.begin(),
                                  store.Queue.begin() + static_cast<std::ptrdiff_t>(stored));
                if (stored == take) continue;
                LastError = error;
                roundError = error;
                break;
            }
        }
        // Told once, and only about records no store holds.
        std::vector<Failed> report;
        for (const auto& state : touched) {
            if (state->StoredBy != 0 || state->Reported) continue;
            state->Reported = true;
            if (state->OnFailed) report.push_back(state->OnFailed);
        }
        if (!report.empty()) {
            lock.unlock();
            for (const Failed& onFailed : report) onFailed(roundError);
            lock.lock();
        }
        Tried = std::max(Tried, upTo);
        if (last) Ended = true;
        Changed.notify_all();
        if (Wake) {
            lock.unlock();
            Wake();
            lock.lock();
        }
        if (last) return;
    }
}

}  // namespace kova::line
