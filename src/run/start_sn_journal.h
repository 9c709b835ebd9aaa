// Keeps the settings file's StartSN ahead of every serial number issued, so that a program
// that ends without closing (a crash, a power cut) never issues a number twice when it
// starts again, without a file write on the issuing path in the steady state.
//
// A durable write of the settings file costs milliseconds (two fsyncs), more than a whole
// drive's commands; one per number would multiply the time of a Run. So the file is made
// to reserve a block of numbers ahead: an ascending count writes StartSN = next + reserve,
// a descending one next - reserve, on a thread of its own, refreshed when half of the block
// is used. The issuing thread waits only when the file does not protect the number it is
// issuing yet (the first number of a session, or one the operator moved outside the
// block). A crash costs at most one block of unused numbers. The close saves the true next
// number as usual.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kova {

class StartSNJournal {
  public:
    // Writes StartSN (16 hex digits) to the settings file; false when it could not.
    using Writer = std::function<bool(const std::u16string& startSN)>;

    explicit StartSNJournal(Writer writer, uint64_t reserve = 64);
    ~StartSNJournal();
    StartSNJournal(const StartSNJournal&) = delete;
    StartSNJournal& operator=(const StartSNJournal&) = delete;

    // The StartSN the file holds now (as loaded); starts the writer thread on first use.
    void Reset(uint64_t fileStartSN);

    // A number was issued and StartSN stepped to `next`; direction +1 ascending, -1
    // descending, 0 no step. Returns once the file protects `issued` (or the write failed:
    // a settings file that cannot be written does not stop production, as before).
    void OnIssued(uint64_t issued, uint64_t next, int direction);

    // Finishes the pending write and stops the thread. Idempotent; Reset starts it again.
    void Stop();

    // The value the file holds, as far as the journal knows.
    uint64_t Durable() const;
    // File writes made so far.
    uint64_t WriteCount() const;

  private:
    void ThreadMain();
    bool Covers(uint64_t value, uint64_t issued, int direction) const {
        return direction > 0 ? value > issued : value < issued;
    }

    Writer Write;
    const uint64_t Reserve;
    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::thread WriterThread;
    bool Running = false;
    bool StopRequested = false;
    uint64_t Requested = 0;  // the latest value asked for
    uint64_t Durable_ = 0;   // the value the file holds
    bool Pending = false;    // Requested not written yet
    uint64_t Attempts = 0;   // writes finished, successful or not
    uint64_t Writes = 0;
    bool LastFailed = false;
};

}  // namespace kova
