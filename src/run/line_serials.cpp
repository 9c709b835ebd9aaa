#include "run/line_serials.h"

namespace kova {

using line::DbError;

namespace {
// The top-up of numbers claimed ahead waits this long after the last draw, unless fewer
// than kUrgent are left.
constexpr auto kQuiet = std::chrono::milliseconds(250);
constexpr size_t kUrgent = 8;
}  // namespace

std::u16string ComposeSerial(std::u16string_view prefix, uint64_t number) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string digits;
    do {
        digits.insert(digits.begin(), kDigits[number & 0xF]);
        number >>= 4;
    } while (number != 0);
    if (prefix.size() >= 16 || digits.size() > 16 - prefix.size()) return {};
    std::u16string text(prefix);
    text.append(16 - prefix.size() - digits.size(), u'0');
    text += digits;
    return text;
}

LineSerials::LineSerials(Open open, std::u16string pool, std::u16string station, Changed changed,
                         uint64_t block, size_t ahead)
    : OpenDatabase(std::move(open)),
      PoolName(std::move(pool)),
      Station(std::move(station)),
      OnChanged(std::move(changed)),
      BlockSize(block == 0 ? 1 : block),
      AheadTarget(ahead) {
    Shown.Name = PoolName;
}

LineSerials::~LineSerials() {
    RequestStop();
    Join();
}

void LineSerials::Start() {
    std::lock_guard lock(Lock);
    if (Thread.joinable() || Ended) return;
    Thread = std::thread([this] { ThreadMain(); });
}

void LineSerials::RequestStop() {
    std::lock_guard lock(Lock);
    StopAsked = true;
    // A server that stopped answering must not hold up the close: the call in hand, and
    // the numbers given back after it, get a short while.
    if (Db) Db->CancelAt(std::chrono::steady_clock::now() + kStopGrace);
    if (!Thread.joinable()) Ended = true;
    Cv.notify_all();
}

bool LineSerials::Stopped() const {
    std::lock_guard lock(Lock);
    return Ended;
}

void LineSerials::Join() {
    if (Thread.joinable()) Thread.join();
}

uint64_t LineSerials::AskNumber() {
    std::lock_guard lock(Lock);
    const uint64_t ticket = NextTicket++;
    bool numberQueued = false;
    for (const Request& request : Queue) numberQueued = numberQueued || !request.Claim;
    if (Ended || StopAsked) {
        Done[ticket] = {Status::Unreachable, {}, "the station is closing"};
    } else if (!Ahead.empty() && !numberQueued) {
        // Claimed already: the draw costs no round trip to the database.
        Done[ticket] = {Status::Issued, Ahead.front().Text, {}};
        Ahead.pop_front();
        ShowNextLocked();
        LastDraw = std::chrono::steady_clock::now();
    } else {
        Queue.push_back({ticket, false, {}});
    }
    Cv.notify_all();
    return ticket;
}

uint64_t LineSerials::AskClaim(std::u16string text) {
    std::lock_guard lock(Lock);
    const uint64_t ticket = NextTicket++;
    if (Ended || StopAsked) {
        Done[ticket] = {Status::Unreachable, {}, "the station is closing"};
    } else {
        Queue.push_back({ticket, true, std::move(text)});
    }
    Cv.notify_all();
    return ticket;
}

LineSerials::Result LineSerials::Take(uint64_t ticket) {
    std::lock_guard lock(Lock);
    const auto it = Done.find(ticket);
    if (it == Done.end()) return {};
    Result result = std::move(it->second);
    Done.erase(it);
    return result;
}

LineSerials::Result LineSerials::Wait(uint64_t ticket) {
    std::unique_lock lock(Lock);
    Cv.wait(lock, [&] { return Done.count(ticket) != 0; });
    Result result = std::move(Done[ticket]);
    Done.erase(ticket);
    return result;
}

LinePoolView LineSerials::View() const {
    std::lock_guard lock(Lock);
    return Shown;
}

void LineSerials::Notify() {
    if (OnChanged) OnChanged();
}

void LineSerials::ThreadMain() {
    // Connect and show the pool before the first drive asks.
    if (EnsureConnected()) RefreshPool();
    Notify();
    std::unique_lock lock(Lock);
    for (;;) {
        Cv.wait(lock, [&] { return StopAsked || !Queue.empty() || RefillWantedLocked(); });
        // While drives are drawing (a Run), the top-up waits for a quiet moment: on a
        // server beside the station its work would slow the Run down.
        while (!StopAsked && Queue.empty() && Ahead.size() >= kUrgent &&
               std::chrono::steady_clock::now() < LastDraw + kQuiet) {
            Cv.wait_until(lock, LastDraw + kQuiet);
        }
        if (!StopAsked && Queue.empty() && !RefillWantedLocked()) continue;
        if (StopAsked) {
            for (const Request& request : Queue) {
                Done[request.Ticket] = {Status::Unreachable, {}, "the station is closing"};
            }
            Queue.clear();
            std::deque<Claimed> unused;
            unused.swap(Ahead);
            lock.unlock();
            GiveBack(unused);
            lock.lock();
            // No Notify here: whoever stops us stops serving its window once Ended is seen.
            Ended = true;
            Cv.notify_all();
            return;
        }
        if (Queue.empty()) {
            // Nobody waits: claim the next number ahead, so that draws find it ready.
            const bool wasEmpty = Ahead.empty();
            lock.unlock();
            Claimed next;
            const Result result = ClaimNext(next);
            lock.lock();
            if (result.State == Status::Issued) {
                Ahead.push_back(std::move(next));
                ShowNextLocked();
                if (!wasEmpty) continue;
            } else {
                RefillHeld = true;  // until a drive asks again
            }
            lock.unlock();
            if (result.State != Status::Issued && Db) {
                // A pool deleted under the station (its reservations go with it) must stop
                // the draws now, not after the numbers claimed ahead: they go back.
                RefreshPool();
                std::deque<Claimed> unused;
                {
                    std::lock_guard guard(Lock);
                    if (!Shown.Known) unused.swap(Ahead);
                }
                GiveBack(unused);
            }
            Notify();
            lock.lock();
            continue;
        }
        const Request request = std::move(Queue.front());
        Queue.pop_front();
        RefillHeld = false;
        lock.unlock();
        Result result = request.Claim ? ClaimText(request.Text) : DrawNumber();
        if (result.State == Status::Unreachable && !Db && HadConnection) {
            // A connection that died while idle (a server restart) is found out only now:
            // one fresh attempt before the drive is told.
            result = request.Claim ? ClaimText(request.Text) : DrawNumber();
        }
        lock.lock();
        Done[request.Ticket] = std::move(result);
        Cv.notify_all();
        lock.unlock();
        Notify();
        lock.lock();
    }
}

bool LineSerials::RefillWantedLocked() const {
    if (RefillHeld || PoolName.empty() || AheadTarget == 0) return false;
    return Ahead.size() < AheadTarget;
}

void LineSerials::ShowNextLocked() {
    if (!Ahead.empty()) {
        Shown.Next = Ahead.front().Number;
        Shown.UsedUp = false;
    }
}

void LineSerials::GiveBack(const std::deque<Claimed>& unused) {
    // Numbers claimed ahead and never written go back, so a close costs the pool nothing
    // beyond its block. A crash keeps them claimed: skipped, never issued twice.
    if (unused.empty() || !Db) return;
    for (const Claimed& claimed : unused) {
        DbError error;
        if (!Db->ReleaseSerial(claimed.Text, Station, error)) break;
    }
}

void LineSerials::SetDb(std::unique_ptr<line::LineDatabase> db) {
    {
        std::lock_guard lock(Lock);
        Db.swap(db);
        if (Db && StopAsked) Db->CancelAt(std::chrono::steady_clock::now() + kStopGrace);
    }
    // The old one goes outside the lock; it never waits for a call left unanswered.
}

bool LineSerials::EnsureConnected() {
    HadConnection = Db != nullptr;
    if (Db) return true;
    // A server that just did not answer would make every request wait as long again.
    if (std::chrono::steady_clock::now() < RetryAt) return false;
    DbError error;
    std::unique_ptr<line::LineDatabase> db = OpenDatabase(error);
    if (!db && error.NoAnswer) RetryAt = std::chrono::steady_clock::now() + kRetryAfter;
    const bool connected = db != nullptr;
    SetDb(std::move(db));
    std::lock_guard lock(Lock);
    Shown.Connected = connected;
    if (!connected) Shown.Error = error.Message;
    return connected;
}

LineSerials::Result LineSerials::Broken(const DbError& error) {
    Result result;
    result.Error = error.Message;
    switch (error.Kind) {
        case DbError::Kind::PoolFull:
            result.State = Status::UsedUp;
            break;
        case DbError::Kind::PoolMissing:
            result.State = Status::PoolMissing;
            break;
        case DbError::Kind::Duplicate:
            result.State = Status::Duplicate;
            break;
        default:
            // Lost, refused, or anything the station cannot explain: nothing is issued.
            result.State = Status::Unreachable;
            break;
    }
    if (error.Kind == DbError::Kind::Lost || error.Kind == DbError::Kind::Refused) {
        SetDb(nullptr);  // the next request connects again
        if (error.NoAnswer) RetryAt = std::chrono::steady_clock::now() + kRetryAfter;
    }
    std::lock_guard lock(Lock);
    Shown.Connected = Db != nullptr;
    Shown.Error = error.Message;
    if (error.Kind == DbError::Kind::PoolMissing) Shown.Known = false;
    return result;
}

void LineSerials::RefreshPool() {
    if (!Db || PoolName.empty()) return;
    DbError error;
    const std::optional<line::PoolInfo> pool = Db->GetPool(PoolName, error);
    if (!pool) {
        Broken(error.Kind == DbError::Kind::None ? DbError{DbError::Kind::PoolMissing, "no pool"}
                                                 : error);
        return;
    }
    std::lock_guard lock(Lock);
    Shown.Known = true;
    Shown.Prefix = pool->Prefix;
    Shown.Direction = pool->Direction;
    Shown.Last = pool->Last;
    Shown.Next = !Ahead.empty() ? Ahead.front().Number : BlockLeft > 0 ? BlockNext : pool->Next;
    Shown.UsedUp = Ahead.empty() && BlockLeft == 0 && pool->UsedUp;
    Shown.Error.clear();
}

LineSerials::Result LineSerials::DrawNumber() {
    {
        std::lock_guard lock(Lock);
        if (!Ahead.empty()) {
            Result result{Status::Issued, Ahead.front().Text, {}};
            Ahead.pop_front();
            ShowNextLocked();
            return result;
        }
    }
    Claimed claimed;
    Result result = ClaimNext(claimed);
    if (result.State == Status::Issued) {
        if (BlockLeft == 0) {
            RefreshPool();  // the next number lies in a block not reserved yet
        } else {
            std::lock_guard lock(Lock);
            Shown.Next = BlockNext;
        }
    }
    return result;
}

LineSerials::Result LineSerials::ClaimNext(Claimed& claimed) {
    if (PoolName.empty()) {
        return Broken({DbError::Kind::PoolMissing, "no serial pool is named in the settings"});
    }
    if (!EnsureConnected()) {
        std::lock_guard lock(Lock);
        return {Status::Unreachable, {}, Shown.Error};
    }
    bool known = false;
    {
        std::lock_guard lock(Lock);
        known = Shown.Known;
    }
    if (!known) {
        RefreshPool();
        std::lock_guard lock(Lock);
        if (!Shown.Known) {
            return {Db ? Status::PoolMissing : Status::Unreachable, {}, Shown.Error};
        }
    }
    // A number the line already holds as a text (another pool whose prefix and digits
    // spell the same serial) is skipped; the next one is tried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        DbError error;
        if (BlockLeft == 0) {
            const std::optional<line::Block> block =
                Db->Reserve(PoolName, Station, BlockSize, error);
            if (!block) {
                Result failed = Broken(error);
                RefreshPool();
                return failed;
            }
            BlockNext = block->First;
            BlockLeft = block->Count;
        }
        std::u16string prefix;
        int direction = 1;
        {
            std::lock_guard lock(Lock);
            prefix = Shown.Prefix;
            direction = Shown.Direction;
        }
        const uint64_t number = BlockNext;
        BlockNext += direction > 0 ? 1 : static_cast<uint64_t>(-1);
        --BlockLeft;
        const std::u16string text = ComposeSerial(prefix, number);
        if (text.empty()) {
            return {Status::UsedUp, {}, "the number does not fit behind the pool's prefix"};
        }
        if (Db->ClaimSerial(text, PoolName, Station, error, number)) {
            claimed = {text, number};
            return {Status::Issued, text, {}};
        }
        if (error.Kind != DbError::Kind::Duplicate) {
            // Not issued. A claim that reached the database before the connection dropped
            // comes back as a duplicate next time and is skipped then.
            if (error.Kind == DbError::Kind::Lost) {
                BlockNext -= direction > 0 ? 1 : static_cast<uint64_t>(-1);
                ++BlockLeft;
            }
            return Broken(error);
        }
    }
    return {Status::Unreachable, {}, "no free serial text in a thousand numbers"};
}

LineSerials::Result LineSerials::ClaimText(const std::u16string& text) {
    if (!EnsureConnected()) {
        std::lock_guard lock(Lock);
        return {Status::Unreachable, {}, Shown.Error};
    }
    DbError error;
    if (Db->ClaimSerial(text, u"", Station, error)) {
        std::lock_guard lock(Lock);
        Shown.Connected = true;
        return {Status::Issued, text, {}};
    }
    return Broken(error);
}

}  // namespace kova
