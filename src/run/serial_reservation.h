// Keeps the settings file ahead of every counting serial number issued, so that a program
// that ends without closing (a crash, a kill, a power cut) never issues a number twice when
// it starts again.
//
// What a restart counts from is the file's serial state: the scheme, the prefix, StartSN
// and EndSN. The reservation writes the four together, in one atomic replace of the file,
// with StartSN a block beyond the number being issued. A number is handed out only when
// the state the file durably holds is the count being drawn from (same scheme, prefix and
// bound) and its StartSN already lies beyond the number. A crash costs at most one block of
// unused numbers; the close saves the true next number as usual.
//
// Beside the state, the same write holds what was issued (IssuedNumbers): every write adds
// the numbers it reserves, from the one being issued up to the StartSN written, so the
// record may run up to a block ahead of what was really issued, never behind it. A number
// is handed out only once the file's record holds it as well.
//
// A durable write costs milliseconds (two fsyncs) and on a network share it may stall for
// seconds, so nothing here ever waits under the caller's serial lock: Admit only decides and
// asks, on a writer thread of its own; the caller waits outside the lock and asks again.
// A fresh block is asked for when half of the current one is used, so in the steady state
// nobody waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "settings/issued_numbers.h"

namespace kova {

// The serial keys of the settings file that a restart counts from.
struct SerialState {
    int32_t SerialType = 1;
    std::u16string Prefix;  // SerialNumber
    uint64_t Next = 0;      // StartSN
    uint64_t End = 0;       // EndSN, as the generator reads it

    // Numbers of one count: same scheme, prefix and bound.
    bool SameCount(const SerialState& other) const {
        return SerialType == other.SerialType && Prefix == other.Prefix && End == other.End;
    }
    bool operator==(const SerialState&) const = default;
};

class SerialReservation {
  public:
    // Writes the four serial keys and the record of what was issued in one atomic replace;
    // false when the file was not written.
    using Writer = std::function<bool(const SerialState& state, const IssuedNumbers& issued)>;
    // Called on the writer thread after every write attempt, without any lock held, so that
    // a dialog thread serving its window while it waits can look again.
    using Notify = std::function<void()>;

    explicit SerialReservation(Writer writer, Notify attempted = {}, uint64_t block = 64);
    ~SerialReservation();
    SerialReservation(const SerialReservation&) = delete;
    SerialReservation& operator=(const SerialReservation&) = delete;

    // The state and the record the file holds now (as loaded); starts the writer thread.
    void Start(const SerialState& file, const IssuedNumbers& issued = {});
    // Finishes the write in progress (and one asked for) and stops the thread. Idempotent.
    void Stop();

    enum class Decision {
        Issue,  // the file skips the number: issue it
        Wait,   // a write was asked for: Wait(ticket) outside the lock, then ask again
        Refuse  // not running: nothing can be reserved
    };
    // Under the caller's serial lock; never blocks on the disk. `count` is the state being
    // drawn from (its Next is ignored), `issued` the number and `next` the StartSN after
    // the step.
    Decision Admit(const SerialState& count, uint64_t issued, uint64_t next, uint64_t& ticket);

    enum class Outcome { Pending, Written, Failed };
    // Whether the write asked for with `ticket` (or one asked for later) has reached the
    // file. Failed when its attempt failed, or when the reservation has stopped.
    Outcome Result(uint64_t ticket) const;
    // Blocks until Result(ticket) is no longer Pending. Not for a thread that must keep
    // serving a window: that one polls Result between its own waits (see Notify).
    Outcome Wait(uint64_t ticket);

    // The state the file holds, as far as the reservation knows.
    SerialState Durable() const;
    // The record of what was issued that the file holds, as far as the reservation knows.
    IssuedNumbers DurableIssued() const;
    // Successful file writes so far.
    uint64_t WriteCount() const;

  private:
    void ThreadMain();
    uint64_t Ask(const SerialState& wanted);  // Lock held
    Outcome ResultLocked(uint64_t ticket) const;

    Writer Write;
    Notify Attempted;
    const uint64_t Block;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::thread WriterThread;
    bool Running = false;
    bool StopRequested = false;
    SerialState Requested;  // the latest state asked for
    SerialState OnFile;     // the state the file holds
    IssuedNumbers Issued;   // the record asked for: what the file holds and every reserve
    IssuedNumbers IssuedOnFile;
    bool Pending = false;      // Requested has not been taken by the writer yet
    uint64_t LastAsked = 0;    // ticket of the latest request
    uint64_t LastWritten = 0;  // ticket of the latest request that reached the file
    uint64_t LastFailed = 0;   // ticket of the latest request whose write failed
    uint64_t Writes = 0;
};

}  // namespace kova
