#include "run/line_serials.h"

#include <algorithm>

#include "common/utf.h"
#include "line/serial_text.h"

namespace kova {

using line::DbError;

namespace {
// The top-up of numbers claimed ahead waits this long after the last draw, unless fewer
// than kUrgent are left.
constexpr auto kQuiet = std::chrono::milliseconds(250);
constexpr size_t kUrgent = 8;
// How old a check of the pool's identity may be before a draw from the numbers claimed
// ahead waits for another; also the pace of the checks while idle.
constexpr auto kRecheck = std::chrono::seconds(1);

uint64_t SaturatedAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// What no station holds: never reserved, or given back.
uint64_t LeftInPool(const line::PoolInfo& pool) {
    if (pool.UsedUp) return 0;
    if (pool.NewUsedUp) return pool.Returned;
    const uint64_t span = pool.Direction > 0 ? pool.Last - pool.NextNew : pool.NextNew - pool.Last;
    return SaturatedAdd(SaturatedAdd(span, 1), pool.Returned);
}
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

void LineSerials::HoldName(StationClaim claim) {
    std::lock_guard lock(Lock);
    if (!Thread.joinable()) Name = std::move(claim);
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

uint64_t LineSerials::AskNumber(int direction) {
    std::lock_guard lock(Lock);
    const uint64_t ticket = NextTicket++;
    bool numberQueued = false;
    for (const Request& request : Queue) numberQueued = numberQueued || !request.Claim;
    const std::optional<Result> wrongWay = DirectionRefusedLocked(direction);
    if (Ended || StopAsked) {
        Done[ticket] = {Status::Unreachable, {}, "the station is closing"};
    } else if (wrongWay && !numberQueued) {
        Done[ticket] = *wrongWay;
    } else if (Shown.NameTaken && !Ahead.empty() && !numberQueued) {
        // Known a moment ago: the line thread confirms a name back in its own time.
        Done[ticket] = {Status::NameTaken, {}, "the station name is held by another station"};
    } else if (!Ahead.empty() && !numberQueued &&
               std::chrono::steady_clock::now() < Checked + kRecheck) {
        // Claimed already, from a pool checked a moment ago: the draw costs no round trip.
        Done[ticket] = {Status::Issued, Ahead.front().Text, {}};
        Ahead.pop_front();
        if (Shown.Left > 0) --Shown.Left;
        ShowNextLocked();
        LastDraw = std::chrono::steady_clock::now();
    } else {
        Queue.push_back({ticket, false, {}, direction});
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
        WaitForWorkLocked(lock);
        if (!StopAsked && Queue.empty() && !RefillWantedLocked()) continue;
        if (StopAsked) {
            EndLocked(lock);
            lock.unlock();
            if (OnEnded) OnEnded();
            return;
        }
        if (Queue.empty()) {
            ClaimAheadLocked(lock);
        } else {
            ServeRequestLocked(lock);
        }
    }
}

void LineSerials::WaitForWorkLocked(std::unique_lock<std::mutex>& lock) {
    const auto wanted = [&] { return StopAsked || !Queue.empty() || RefillWantedLocked(); };
    // Idle: check now and then that the pool is still the one the numbers came from.
    while (!wanted()) {
        if (!WatchingLocked()) {
            Cv.wait(lock, [&] { return wanted() || WatchingLocked(); });
            continue;
        }
        if (Cv.wait_until(lock, NextCheck, wanted)) break;
        lock.unlock();
        Tend();
        Notify();
        lock.lock();
    }
    // While drives are drawing (a Run), the top-up waits for a quiet moment: on a server
    // beside the station its work would slow the Run down.
    while (!StopAsked && Queue.empty() && Ahead.size() >= kUrgent &&
           std::chrono::steady_clock::now() < LastDraw + kQuiet) {
        Cv.wait_until(lock, LastDraw + kQuiet);
    }
}

void LineSerials::EndLocked(std::unique_lock<std::mutex>& lock) {
    for (const Request& request : Queue) {
        Done[request.Ticket] = {Status::Unreachable, {}, "the station is closing"};
    }
    Queue.clear();
    std::deque<Claimed> unused;
    unused.swap(Ahead);
    lock.unlock();
    GiveBack(unused);
    ReleaseName();
    lock.lock();
    // No Notify here (the view no longer matters); OnEnded follows once the lock is free.
    Ended = true;
    Cv.notify_all();
}

void LineSerials::ClaimAheadLocked(std::unique_lock<std::mutex>& lock) {
    // Nobody waits: claim the next number ahead, so that draws find it ready.
    const bool wasEmpty = Ahead.empty();
    lock.unlock();
    Claimed next;
    const Result result = ClaimNext(next);
    lock.lock();
    if (result.State == Status::Issued) {
        Ahead.push_back(std::move(next));
        ShowNextLocked();
        if (!wasEmpty) return;
    } else {
        RefillHeld = true;  // until a drive asks again
    }
    lock.unlock();
    // A pool deleted under the station (its reservations go with it) must stop the draws
    // now, not after the numbers claimed ahead: RefreshPool drops them.
    if (result.State != Status::Issued && Db) RefreshPool();
    Notify();
    lock.lock();
}

void LineSerials::ServeRequestLocked(std::unique_lock<std::mutex>& lock) {
    const Request request = std::move(Queue.front());
    Queue.pop_front();
    RefillHeld = false;
    lock.unlock();
    const auto serve = [&] {
        if (std::optional<Result> refused = NameRefused()) return *refused;
        return request.Claim ? ClaimText(request.Text) : DrawNumber(request.Direction);
    };
    Result result = serve();
    if (result.State == Status::Unreachable && !Db && HadConnection) {
        // A connection that died while idle (a server restart) is found out only now: one
        // fresh attempt before the drive is told.
        result = serve();
    }
    lock.lock();
    Done[request.Ticket] = std::move(result);
    Cv.notify_all();
    lock.unlock();
    Notify();
    lock.lock();
}

bool LineSerials::RefillWantedLocked() const {
    if (RefillHeld || PoolName.empty() || AheadTarget == 0) return false;
    // Under a name another station holds, nothing is reserved or claimed.
    if (Shown.NameTaken) return false;
    // Near the pool's end the numbers are left to the drives that ask, on any station.
    if (NearEnd && BlockLeft == 0) return false;
    return Ahead.size() < AheadTarget;
}

bool LineSerials::WatchingLocked() const {
    // Without a connection the next draw connects and checks.
    return Db != nullptr && (!PoolName.empty() || Name.has_value());
}

void LineSerials::Tend() {
    const auto now = std::chrono::steady_clock::now();
    NextCheck = now + kRecheck;
    RefreshPool();
    if (Name && Db && now >= NameDue) ClaimName();
}

bool LineSerials::ClaimName() {
    if (!Name || !Db) return true;
    const auto again =
        std::min<std::chrono::milliseconds>(std::chrono::seconds(5), Name->FreeAfter / 3);
    NameDue = std::chrono::steady_clock::now() + again;
    DbError error;
    const std::optional<line::StationHolder> holder =
        Db->ClaimStation(Station, Name->Computer, Name->Session, Name->FreeAfter, error);
    if (!holder) {
        if (error.Kind == DbError::Kind::Lost) {
            Broken(error);
            return false;
        }
        return true;  // cannot tell: the name stays as it was last known
    }
    NameHeld = holder->Ours;
    std::lock_guard lock(Lock);
    Shown.NameTaken = !holder->Ours;
    Shown.NameHolder = holder->Ours ? std::u16string() : holder->Computer;
    // A name back (its holder closed): what waited for it may go on.
    if (holder->Ours) RefillHeld = false;
    return true;
}

void LineSerials::ReleaseName() {
    if (!Name || !Db || !NameHeld) return;
    DbError error;
    Db->ReleaseStation(Station, Name->Session, error);  // not freed: it frees itself in time
    NameHeld = false;
}

std::optional<LineSerials::Result> LineSerials::NameRefused() {
    if (!Name) return std::nullopt;
    // Without a connection the draw says so itself.
    if (!EnsureConnected()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= NameDue && !ClaimName()) return std::nullopt;
    std::lock_guard lock(Lock);
    if (!Shown.NameTaken) return std::nullopt;
    return Result{Status::NameTaken,
                  {},
                  "the station name is held by computer " + Utf16ToUtf8(Shown.NameHolder)};
}

std::optional<LineSerials::Result> LineSerials::DirectionRefusedLocked(int direction) const {
    if (direction == 0 || !Shown.Known || Shown.List || Shown.Direction == direction) {
        return std::nullopt;
    }
    return Result{Status::WrongDirection,
                  {},
                  Shown.Direction > 0
                      ? "the pool counts up: a scheme counting down cannot draw it"
                      : "the pool counts down: a scheme counting up cannot draw it"};
}

void LineSerials::ShowNextLocked() {
    if (!Ahead.empty()) {
        Shown.Next = Ahead.front().Number;
        Shown.NextText = Ahead.front().Text;
        Shown.UsedUp = false;
    }
}

void LineSerials::GiveBack(const std::deque<Claimed>& unused) {
    // What the station reserved and never wrote goes back to the pool, to be issued again:
    // the numbers claimed ahead and the rest of the block. A crash keeps them: skipped,
    // never issued twice.
    if (!Db || HeldPool == 0) return;
    int direction = 1;
    {
        std::lock_guard lock(Lock);
        direction = Shown.Direction;
    }
    const uint64_t step = direction > 0 ? 1 : static_cast<uint64_t>(-1);
    // Runs of consecutive numbers in the pool's direction; a number skipped as a duplicate
    // of another pool's text splits a run and stays with this station.
    std::vector<line::Block> runs;
    const auto add = [&](uint64_t first, uint64_t count) {
        if (count == 0) return;
        if (!runs.empty() && runs.back().First + runs.back().Count * step == first) {
            runs.back().Count += count;
        } else {
            runs.push_back({first, count});
        }
    };
    for (const Claimed& claimed : unused) add(claimed.Number, 1);
    add(BlockNext, BlockLeft);
    BlockLeft = 0;
    for (const line::Block& run : runs) {
        DbError error;
        if (Db->GiveBack(PoolName, Station, run, error)) continue;
        if (error.Kind == DbError::Kind::Lost) return;
        // Not this station's numbers any more (the pool was deleted): the texts still go.
        std::deque<Claimed> texts;
        for (const Claimed& claimed : unused) {
            const uint64_t offset = (claimed.Number - run.First) * step;
            if (offset < run.Count) texts.push_back(claimed);
        }
        Release(texts);
    }
}

void LineSerials::Release(const std::deque<Claimed>& unused) {
    if (!Db) return;
    for (const Claimed& claimed : unused) {
        DbError error;
        if (!Db->ReleaseSerial(claimed.Text, Station, error) && error.Kind == DbError::Kind::Lost) {
            break;
        }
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

void LineSerials::DropHeld() {
    // The pool these came from is gone: nothing of it is handed out any more. The texts
    // claimed ahead were never written, so they go back to the line.
    std::deque<Claimed> unused;
    {
        std::lock_guard lock(Lock);
        unused.swap(Ahead);
    }
    BlockLeft = 0;
    HeldPool = 0;
    NearEnd = false;
    ListBlock.clear();
    ListPool = 0;
    Release(unused);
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
    {
        std::lock_guard lock(Lock);
        Shown.Connected = connected;
        if (!connected) Shown.Error = error.Message;
    }
    // A fresh connection claims the name first: a station that lost it while away finds
    // out now, before it draws.
    if (connected && Name) return ClaimName();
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
    NextCheck = std::chrono::steady_clock::now() + kRecheck;
    DbError error;
    const std::optional<line::PoolInfo> pool = Db->GetPool(PoolName, error);
    if (!pool && error.Kind != DbError::Kind::PoolMissing) {
        // Cannot tell: what the station holds stays until a check succeeds.
        Broken(error.Kind == DbError::Kind::None ? DbError{DbError::Kind::Other, "no pool"}
                                                 : error);
        return;
    }
    const bool replaced = !pool || (HeldPool != 0 && pool->Id != HeldPool);
    if (replaced) DropHeld();
    if (!pool) {
        Broken(error);
        ShownPool = 0;
        std::lock_guard lock(Lock);
        Checked = std::chrono::steady_clock::now();
        return;
    }
    ShownPool = pool->Id;
    PoolRefusal = pool->Kind == line::PoolKind::List
                      ? std::string()
                      : line::PoolSerialProblem(pool->Prefix, pool->First, pool->Last);
    std::lock_guard lock(Lock);
    // A pool made again (or back after a delete): claims ahead start again, from it.
    if (replaced || !Shown.Known) RefillHeld = false;
    Checked = std::chrono::steady_clock::now();
    Shown.Known = true;
    Shown.Prefix = pool->Prefix;
    Shown.Direction = pool->Direction;
    Shown.Last = pool->Last;
    Shown.Next = !Ahead.empty() ? Ahead.front().Number : BlockLeft > 0 ? BlockNext : pool->Next;
    Shown.UsedUp = Ahead.empty() && BlockLeft == 0 && pool->UsedUp;
    Shown.List = pool->Kind == line::PoolKind::List;
    Shown.Left = SaturatedAdd(LeftInPool(*pool), Ahead.size() + BlockLeft);
    if (!Ahead.empty()) {
        Shown.NextText = Ahead.front().Text;
    } else if (BlockLeft > 0 && ListPool == HeldPool && BlockNext >= ListFirst &&
               BlockNext - ListFirst < ListBlock.size()) {
        Shown.NextText = ListBlock[BlockNext - ListFirst];
    } else {
        Shown.NextText = BlockLeft > 0 ? std::u16string() : pool->NextText;
    }
    Shown.Error = PoolRefusal;
    Shown.TextRefused = !PoolRefusal.empty();
}

LineSerials::Result LineSerials::DrawNumber(int direction) {
    if (direction != 0) {
        // The pool as it is now decides, before anything of it is drawn.
        if (std::optional<Result> failed = NotReady()) return *failed;
        std::lock_guard lock(Lock);
        if (std::optional<Result> wrongWay = DirectionRefusedLocked(direction)) return *wrongWay;
    }
    const auto now = std::chrono::steady_clock::now();
    bool stale = false;
    {
        std::lock_guard lock(Lock);
        stale = !Ahead.empty() && now >= Checked + kRecheck;
    }
    // Numbers claimed ahead are handed out only from a pool checked a moment ago. A check
    // that cannot be made (the server away) is tried once a second; the numbers are the
    // station's claims all the same.
    if (stale && now >= NextCheck) {
        NextCheck = now + kRecheck;
        if (EnsureConnected()) RefreshPool();
    }
    {
        std::lock_guard lock(Lock);
        if (!Ahead.empty()) {
            Result result{Status::Issued, Ahead.front().Text, {}};
            Ahead.pop_front();
            if (Shown.Left > 0) --Shown.Left;
            ShowNextLocked();
            return result;
        }
    }
    Claimed claimed;
    Result result = ClaimNext(claimed);
    if (result.State == Status::Issued) {
        {
            std::lock_guard lock(Lock);
            if (Shown.Left > 0) --Shown.Left;
        }
        if (BlockLeft == 0) {
            RefreshPool();  // the next number lies in a block not reserved yet
        } else {
            const bool cached = ListPool == HeldPool && BlockNext >= ListFirst &&
                                BlockNext - ListFirst < ListBlock.size();
            std::lock_guard lock(Lock);
            Shown.Next = BlockNext;
            Shown.NextText = cached ? ListBlock[BlockNext - ListFirst] : std::u16string();
        }
    }
    return result;
}

LineSerials::Result LineSerials::ClaimNext(Claimed& claimed) {
    if (std::optional<Result> failed = NotReady()) return *failed;
    // A number the line already holds as a text (another pool whose prefix and digits spell
    // the same serial, a list's text claimed some other way) is skipped; the next is tried.
    int blocksLost = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Result failed;
        if (BlockLeft == 0) {
            const Step step = ReserveBlock(failed);
            if (step == Step::Failed) return failed;
            if (step == Step::Again) continue;
        }
        const uint64_t number = BlockNext;
        std::u16string text;
        if (!TextOf(number, text, failed)) return failed;
        int direction = 1;
        {
            std::lock_guard lock(Lock);
            direction = Shown.Direction;
        }
        const uint64_t step = direction > 0 ? 1 : static_cast<uint64_t>(-1);
        BlockNext += step;
        --BlockLeft;
        DbError error;
        if (Db->ClaimSerial(text, PoolName, Station, error, number)) {
            claimed = {text, number};
            return {Status::Issued, text, {}};
        }
        if (error.Kind == DbError::Kind::Duplicate) continue;
        if (error.Kind == DbError::Kind::Lost) {
            // Not issued. A claim that reached the database before the connection dropped
            // comes back as a duplicate next time and is skipped then.
            BlockNext -= step;
            ++BlockLeft;
        }
        if (ClaimRefused(error, failed, blocksLost) == Step::Failed) return failed;
    }
    return {Status::Unreachable, {}, "no free serial text in a thousand numbers"};
}

std::optional<LineSerials::Result> LineSerials::NotReady() {
    if (PoolName.empty()) {
        return Broken({DbError::Kind::PoolMissing, "no serial pool is named in the settings"});
    }
    if (!EnsureConnected()) {
        std::lock_guard lock(Lock);
        return Result{Status::Unreachable, {}, Shown.Error};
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
            return Result{Db ? Status::PoolMissing : Status::Unreachable, {}, Shown.Error};
        }
    }
    // Checked before a number is reserved or claimed: a pool no drive can hold spends none.
    if (!PoolRefusal.empty()) return Result{Status::TextInvalid, {}, PoolRefusal};
    return std::nullopt;
}

LineSerials::Step LineSerials::ReserveBlock(Result& failed) {
    DbError error;
    const std::optional<line::Block> block =
        Db->Reserve(PoolName, Station, BlockSize, error, /*fairShare=*/true);
    if (!block) {
        failed = Broken(error);
        RefreshPool();
        return Step::Failed;
    }
    // The pool was made again since it was last read: the numbers claimed ahead are of the
    // old one, the prefix and direction may be new.
    if (HeldPool != 0 && block->PoolId != HeldPool) DropHeld();
    HeldPool = block->PoolId;
    BlockNext = block->First;
    BlockLeft = block->Count;
    NearEnd = block->Capped;
    if (ShownPool != HeldPool) {
        RefreshPool();
        if (BlockLeft == 0) return Step::Again;  // made again once more meanwhile
    }
    return Step::Go;
}

bool LineSerials::TextOf(uint64_t number, std::u16string& text, Result& failed) {
    bool list = false;
    std::u16string prefix;
    {
        std::lock_guard lock(Lock);
        list = Shown.List;
        prefix = Shown.Prefix;
    }
    if (!list) {
        if (!PoolRefusal.empty()) {  // the pool was made again, unwritable, since the last check
            failed = {Status::TextInvalid, {}, PoolRefusal};
            return false;
        }
        text = ComposeSerial(prefix, number);
        if (text.empty()) {
            failed = {Status::UsedUp, {}, "the number does not fit behind the pool's prefix"};
        }
        return !text.empty();
    }
    // The rest of the block's texts come in one read, with its first number.
    if (ListPool != HeldPool || number < ListFirst || number - ListFirst >= ListBlock.size()) {
        DbError error;
        std::optional<std::vector<std::u16string>> texts =
            Db->ListTexts(HeldPool, number, BlockLeft, error);
        if (!texts) {
            failed = Broken(error);
            return false;
        }
        ListBlock = std::move(*texts);
        ListFirst = number;
        ListPool = HeldPool;
    }
    if (number - ListFirst >= ListBlock.size()) {
        failed = {Status::Unreachable, {}, "the list pool has no text at a number reserved"};
        return false;
    }
    text = ListBlock[number - ListFirst];
    if (std::string problem = line::ListTextProblem(text); !problem.empty()) {
        // Left where it is: the list is wrong, and each draw says so until it is mended.
        failed = {Status::TextInvalid, {}, std::move(problem)};
        return false;
    }
    return true;
}

LineSerials::Step LineSerials::ClaimRefused(const DbError& error, Result& failed, int& blocksLost) {
    failed = Broken(error);
    if (error.Kind != DbError::Kind::Invalid && error.Kind != DbError::Kind::PoolMissing) {
        return Step::Failed;
    }
    // The block is no longer this station's: the pool was deleted, perhaps made again. From
    // a new pool the draw goes on.
    RefreshPool();
    bool known = false;
    {
        std::lock_guard lock(Lock);
        known = Shown.Known;
    }
    if (error.Kind != DbError::Kind::Invalid || !known) return Step::Failed;
    if (BlockLeft == 0) return Step::Again;  // the pool was made again: RefreshPool dropped it
    // The same pool, but the server no longer holds the block as this station's: a
    // reservation lost with a server's crash (committed, answered, never on its disk), or
    // removed by hand. Nothing of it can be issued, nor can the numbers claimed ahead from it
    // be trusted to be on the line: all dropped, and a new block reserved at once. Twice at
    // most in one draw, so a server that refuses every claim ends the draw, saying why.
    if (blocksLost++ < 2) {
        DropHeld();
        return Step::Again;
    }
    failed.Error = "the block reserved for this station is no longer on the line database (" +
                   failed.Error + ")";
    std::lock_guard lock(Lock);
    Shown.Error = failed.Error;
    return Step::Failed;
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
