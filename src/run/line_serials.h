// Serial numbers from the line: the counting schemes draw from a pool the line database
// shares among its stations, and every serial text a station issues (a pool's, or an Auto
// draw) is claimed in the database first, which refuses a text issued twice anywhere on the
// line.
//
// All database work happens on one thread of its own, with its own connection: a draw asks
// and gets a ticket, and the drawing thread waits outside every lock (the dialog thread
// serving its window meanwhile; `Changed` wakes it). The station reserves a block of
// numbers at a time, so a crash skips at most what it held; a clean close gives back what
// it held and never wrote. Near a pool's end blocks shrink to a fair share and the station
// claims nothing ahead beyond the block in hand, so stations sharing a small pool all draw
// from it to its end. About once a second (while idle, and before a draw served from the
// numbers claimed ahead) the station checks that the pool is still the one it holds numbers
// of: a pool deleted, or deleted and made again under its name, is noticed within a couple
// of seconds. When the database cannot be reached, nothing is issued and the draw says so;
// the next draw connects again by itself. Nothing falls back to the station's own range.
//
// Every call on the database is answered within its limit (LineDatabase::Open) or ends
// Lost; after a database that did not answer, requests fail at once for kRetryAfter rather
// than each waiting as long again. A stop cuts the call in hand short (kStopGrace).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "line/line_database.h"

namespace kova {

// What the form shows of the pool in use.
struct LinePoolView {
    std::u16string Name;
    bool Known = false;  // the pool has been read from the database at least once
    std::u16string Prefix;
    int Direction = 1;
    uint64_t Next = 0;  // the number this station issues next
    uint64_t Last = 0;
    bool UsedUp = false;
    // A list pool: its texts are handed out in order, as the numbers 0 to n-1 behind no
    // prefix. NextText is the text this station issues next; Left the texts no station has
    // reserved or that were given back, and those this station holds unwritten.
    bool List = false;
    std::u16string NextText;
    uint64_t Left = 0;
    bool Connected = false;
    std::string Error;  // the last failure, one line
    // Another running station holds this station's name on the line (its computer): the
    // station draws nothing until the name is its own again.
    bool NameTaken = false;
    std::u16string NameHolder;
    // The pool read last makes texts no drive holds as they stand (Error says why).
    bool TextRefused = false;
};

// A station's hold on its name on the line (line::LineDatabase::ClaimStation).
struct StationClaim {
    std::u16string Computer;
    std::u16string Session;  // random per start
    // A name not claimed again for this long is free again: a crashed station's, or one
    // cut off the network. The station claims it again at a third of it (at most every 5 s).
    std::chrono::milliseconds FreeAfter = line::LineDatabase::kNameFreeAfter;
};

class LineSerials {
  public:
    using Open = std::function<std::unique_ptr<line::LineDatabase>(line::DbError& error)>;
    // Called on the line thread after every request and every change of the view, with no
    // lock held; never once the thread has been asked to stop and has ended.
    using Changed = std::function<void()>;

    // Once the database has not answered, how long requests fail at once without trying.
    static constexpr std::chrono::milliseconds kRetryAfter{5000};
    // How long a stop lets the call in hand and the giving back of unused numbers take.
    static constexpr std::chrono::milliseconds kStopGrace{2000};

    // `block` numbers are reserved at a time; `ahead` of them are claimed before any drive
    // asks (0: claim at the draw).
    LineSerials(Open open, std::u16string pool, std::u16string station, Changed changed,
                uint64_t block = 64, size_t ahead = 64);
    ~LineSerials();
    LineSerials(const LineSerials&) = delete;
    LineSerials& operator=(const LineSerials&) = delete;

    // Before Start: the station holds its name on the line while it runs (claimed when it
    // connects, claimed again while it runs, freed at a clean close). Without it the name
    // is not claimed.
    void HoldName(StationClaim claim);
    // Starts the line thread, which connects and reads the pool at once.
    void Start();
    // Asks the thread to end after the request in hand, which gets kStopGrace (a connection
    // attempt in hand ends within its own limit); Stopped() tells when it has, Join ends
    // it. Requests still queued fail as Unreachable.
    void RequestStop();
    bool Stopped() const;
    void Join();
    // Called on the line thread once it has ended (Stopped() holds), with no lock held: the
    // one waiting for Stopped() looks again at once. Set before Start.
    void SetEnded(std::function<void()> ended) { OnEnded = std::move(ended); }

    // NameTaken: another running station holds the name. WrongDirection: the draw counts
    // against the range pool's direction. TextInvalid: the pool's prefix and range, or a list's
    // text, make a serial text no drive holds as it stands (a pool made by hand or by an older
    // version); nothing is claimed.
    enum class Status {
        Pending,
        Issued,
        UsedUp,
        Unreachable,
        PoolMissing,
        Duplicate,
        NameTaken,
        WrongDirection,
        TextInvalid
    };
    struct Result {
        Status State = Status::Pending;
        std::u16string Text;  // the serial issued
        std::string Error;
    };
    // The pool's next serial number (in the pool's direction), claimed for this station.
    // `direction` the way the drawing scheme counts (+1, -1; 0: either): a range pool
    // counting the other way refuses the draw (WrongDirection). A list has no direction.
    uint64_t AskNumber(int direction = 0);
    // Claims a serial text drawn elsewhere (an Auto draw): Duplicate when the line has it.
    uint64_t AskClaim(std::u16string text);
    // The result of a request; Pending until the line thread has answered. A finished
    // result is handed out once.
    Result Take(uint64_t ticket);
    // Blocks until the request is answered (not for a thread that serves a window).
    Result Wait(uint64_t ticket);

    LinePoolView View() const;

  private:
    struct Request {
        uint64_t Ticket = 0;
        bool Claim = false;
        std::u16string Text;
        int Direction = 0;
    };
    struct Claimed {
        std::u16string Text;
        uint64_t Number = 0;
    };
    // The line thread's loop, in its steps; each takes and gives back `lock` held.
    void ThreadMain();
    void WaitForWorkLocked(std::unique_lock<std::mutex>& lock);
    void EndLocked(std::unique_lock<std::mutex>& lock);
    void ClaimAheadLocked(std::unique_lock<std::mutex>& lock);
    void ServeRequestLocked(std::unique_lock<std::mutex>& lock);
    bool EnsureConnected();            // line thread
    Result DrawNumber(int direction);  // line thread
    // Line thread: the name claimed again when due; a refusal when another holds it.
    std::optional<Result> NameRefused();
    bool ClaimName();    // line thread: false when the connection went with it
    void ReleaseName();  // line thread: at a clean close
    void Tend();         // line thread, idle: the pool's identity and the name
    std::optional<Result> DirectionRefusedLocked(int direction) const;
    Result ClaimNext(Claimed& claimed);  // line thread: reserve a block if needed, claim one
    // ClaimNext's steps (line thread). What stands before any claim: a pool named, a
    // connection, the pool read once.
    std::optional<Result> NotReady();
    enum class Step { Go, Again, Failed };
    Step ReserveBlock(Result& failed);
    // The serial text of a number of the pool: prefix and digits, or the list's text.
    bool TextOf(uint64_t number, std::u16string& text, Result& failed);
    // A claim refused but for a duplicate: Again when the draw goes on in a pool made again.
    // `blocksLost`: how many blocks this draw has dropped as no longer the station's.
    Step ClaimRefused(const line::DbError& error, Result& failed, int& blocksLost);
    bool RefillWantedLocked() const;
    bool WatchingLocked() const;  // line thread: the pool's identity is checked while idle
    void ShowNextLocked();
    void GiveBack(const std::deque<Claimed>& unused);  // line thread: at a clean close
    void Release(const std::deque<Claimed>& unused);   // line thread: texts only
    void DropHeld();                                   // line thread: the pool went away
    Result ClaimText(const std::u16string& text);      // line thread
    Result Broken(const line::DbError& error);         // line thread: maps a failure
    // Line thread: reads the pool, and drops what the station holds when the pool is gone
    // or is another one now (deleted and made again under the same name).
    void RefreshPool();
    void Notify();

    const Open OpenDatabase;
    const std::u16string PoolName;
    const std::u16string Station;
    const Changed OnChanged;
    std::function<void()> OnEnded;
    const uint64_t BlockSize;

    void SetDb(std::unique_ptr<line::LineDatabase> db);  // line thread

    // Set on the line thread under Lock (RequestStop cancels its call); used there freely.
    std::unique_ptr<line::LineDatabase> Db;
    // Line thread only.
    std::chrono::steady_clock::time_point RetryAt;  // no connection attempt before this
    uint64_t BlockNext = 0;
    uint64_t BlockLeft = 0;
    int64_t HeldPool = 0;     // the pool id of the block and the numbers claimed ahead; 0: none
    int64_t ShownPool = 0;    // the pool id whose prefix and direction Shown holds
    bool NearEnd = false;     // the last block came short: claim ahead only within the block
    std::string PoolRefusal;  // why the pool read last cannot be written; empty: it can
    // A list pool's texts of the block in hand, from ListFirst on (read with the block).
    std::vector<std::u16string> ListBlock;
    uint64_t ListFirst = 0;
    int64_t ListPool = 0;              // the pool id ListBlock is of
    bool HadConnection = false;        // the request in hand found a connection already open
    std::optional<StationClaim> Name;  // set before Start
    std::chrono::steady_clock::time_point NameDue;  // line thread: the next claim of the name
    bool NameHeld = false;  // line thread: the name was this session's at the last claim
    std::chrono::steady_clock::time_point NextCheck;  // the next try of the pool's identity

    mutable std::mutex Lock;
    std::condition_variable Cv;
    std::thread Thread;
    std::deque<Request> Queue;
    std::map<uint64_t, Result> Done;
    // Numbers of the pool claimed ahead of the draws, in order: a draw pops one without a
    // round trip. Topped up to AheadTarget whenever no drive waits.
    std::deque<Claimed> Ahead;
    const size_t AheadTarget;
    std::chrono::steady_clock::time_point LastDraw;  // the last draw served from Ahead
    // The pool's identity was last confirmed then: a draw is served from Ahead without the
    // line thread only within a second of it.
    std::chrono::steady_clock::time_point Checked;
    bool RefillHeld = false;  // a refill failed: wait for a drive to ask before trying again
    uint64_t NextTicket = 1;
    bool StopAsked = false;
    bool Ended = false;
    LinePoolView Shown;
};

// prefix + the number in upper-case hex, zero-filled to 16 units in all; empty when the
// digits do not fit behind the prefix (as the station's own counting schemes do).
std::u16string ComposeSerial(std::u16string_view prefix, uint64_t number);

}  // namespace kova
