// The serial desk: the one owner of the station's serial count. It holds SerialLock, the
// count (scheme, prefix, next number, bound), the Auto source, the reservation that keeps
// the settings file ahead of every counting number, and the line's pool when the station
// is on a line, and it answers "the next serial for this drive" one drive at a time or for
// drives written side by side (in row order).
//
// The form is the dialog's: it hands the desk what the operator typed (FromForm) and asks
// what to show (ToForm); the desk never calls the dialog. Where a draw has to wait (for the
// settings file, or for the line's database) it waits outside SerialLock, through the
// `serve` callable it was given: the dialog's serves the window meanwhile when the draw runs
// on the dialog thread, and says "not here" elsewhere, where the desk blocks by itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "run/line_serials.h"
#include "run/run_host.h"
#include "run/serial_number.h"
#include "run/serial_reservation.h"
#include "run/serial_turnstile.h"
#include "settings/settings_record.h"

namespace kova {

class SerialDesk {
  public:
    using SerialDraw = RunHost::SerialDraw;
    // Waits until `ready` holds while serving a window, and returns true; false when the
    // calling thread serves no window (the desk then blocks on its own).
    using Serve = std::function<bool(const std::function<bool()>& ready)>;
    // `wake`: called with no lock held after each write attempt of the settings file, so a
    // thread serving a window while it waits looks again.
    SerialDesk(Platform& platform, std::function<void()> wake, Serve serve);
    ~SerialDesk();
    SerialDesk(const SerialDesk&) = delete;
    SerialDesk& operator=(const SerialDesk&) = delete;

    // --- Start and stop (dialog thread) ------------------------------------------------------
    // The count as loaded from the settings file at `settingsPath` (empty: there is none, and
    // no counting number can be issued). `loaded` also gives the values of keys the file
    // lacks when the reservation has to add them. `beforeWrite` runs on the writer thread
    // before each write (tests stand a stalled folder there). Starts the writer thread.
    // `issued`: the file's record of what was issued (its "Issued" section).
    void Start(std::u16string settingsPath, const SettingsRecord& loaded,
               std::function<void()> beforeWrite = {}, const IssuedNumbers& issued = {});
    // Finishes the reservation's write in hand; later counting draws are refused. Idempotent.
    void StopReservation();

    // --- The line (set up once at start, before any draw) ------------------------------------
    // What the line's settings allow, before JoinLine or RefuseLine.
    struct LineRules {
        bool AllowFixed = false;  // [Line] AllowFixed=1: Fixed writes one text on every drive
        // A crashed station's name is free again this long after it was last seen.
        std::chrono::milliseconds NameFreeAfter = line::LineDatabase::kNameFreeAfter;
        // The session the name is held under. One settings folder of one computer keeps
        // the same one from start to start (the folder lock lets a single KOVA use the
        // folder), so a station restarted after a crash takes its own name back at once;
        // any other holder waits for NameFreeAfter. Empty: a new session per start.
        std::u16string NameSession;
    };
    void SetLineRules(LineRules rules) { Rules = rules; }
    // Counting draws come from the line's pool `pool` over `connection`, Auto draws are
    // claimed there; `changed` as LineSerials::Changed. Starts the line thread.
    void JoinLine(const std::u16string& connection, std::u16string pool, std::u16string station,
                  LineSerials::Changed changed);
    // The line setting was refused: the station stays off the database, and every counting
    // or Auto draw says so.
    void RefuseLine();
    bool OnLine() const { return Line != nullptr || Refused; }
    // Every draw, whatever the scheme, is refused with `why` from now on (set once at start,
    // before any draw): the settings say the station is on a line it cannot read.
    void HoldSerials(DriveStatus why);
    bool LineRefused() const { return Refused; }
    // The pool as the line thread last saw it; none when the station draws from no pool.
    std::optional<LinePoolView> Pool() const;
    // Ends the line thread (serving the window meanwhile, when on the dialog thread).
    void StopLine();

    // --- The form (any thread; never waits for the disk or the line) -------------------------
    // The count to show on the form; remembers its next number as the text the form shows.
    SerialCount ToForm();
    // The count with the next number the form was last given: what a pull starts from, so
    // that "not changed on the form" can be told.
    SerialCount FormBase() const;
    // Takes the form's scheme, prefix and bound, and its next number only when the operator
    // changed it from what the form was given: a number stepped by a draw since the last
    // ToForm survives a pull. A pull that would issue numbers again is not taken (false):
    // see the answered FromForm below.
    bool FromForm(const SerialCount& pulled);
    // The count as it stands.
    SerialCount Count() const;

    // --- Numbers issued again (dialog thread, at the pull) ------------------------------------
    // A counting range (Ascending or Reduced, the station's own count) that holds numbers
    // this station issued already is taken only on the operator's word. The pull asks the
    // desk what it would repeat, asks the operator outside every lock, and hands the
    // answer back; draws may go on meanwhile.
    struct Repeat {
        SerialCount Count;               // the count the pull would leave
        IssuedNumbers::Overlap Numbers;  // what of its range was issued already
    };
    enum class Answer { NotAsked, Yes, No };
    // What taking `pulled` would issue again, `shown` being the next number the form was
    // given before the exchange (FormBase): none when the pull changes no counting range
    // or its range repeats nothing. A count loaded at start that repeats asks once too.
    std::optional<Repeat> Repeats(const SerialCount& pulled, const std::u16string& shown) const;
    // Takes the pull as FromForm does, with the operator's answer to the repeat `asked`.
    // Yes: taken when it repeats no more than `asked`. No: taken with First moved past the
    // issued numbers of its range (a count used up when none is left). False, taking
    // nothing, when the pull repeats something not asked about: ask again.
    bool FromForm(const SerialCount& pulled, const std::u16string& shown, Answer answer,
                  const std::optional<IssuedNumbers::Overlap>& asked);
    // What this station issued, as far as it knows: the file's record at start and every
    // counting number drawn since (what the close saves).
    IssuedNumbers Issued() const;
    // The close's save rewrote the bounds as 16 hex digits: the count takes them.
    void SetBounds(std::u16string next, std::u16string end);

    // --- Draws (any thread) ------------------------------------------------------------------
    // The next serial number of the count (or the line's pool).
    SerialDraw Draw();
    // The same for row `row` of drives written side by side: it draws only after every row
    // above it has drawn or passed, so each drive gets the number it would get one at a time.
    SerialDraw DrawInTurn(SerialTurnstile& order, size_t row);
    // Why every draw would be refused now, whatever it would draw: known from the settings
    // and the line's last word alone, without drawing or waiting; none when a draw may work.
    std::optional<DriveStatus> RefusedAhead() const;

  private:
    // The count a pull leaves, and what it repeats. SerialLock held.
    SerialCount Pulled(const SerialCount& pulled, const std::u16string& shown) const;
    std::optional<IssuedNumbers::Overlap> RepeatsLocked(const SerialCount& count) const;
    SerialDraw DrawOnLine();
    SerialDraw DrawStation();
    bool WriteSerialState(const SerialState& state, const IssuedNumbers& issued);  // writer
    LineSerials::Result WaitForLine(uint64_t ticket);
    SerialReservation::Outcome WaitForReservation(uint64_t ticket);
    static DriveStatus LineRefusal(LineSerials::Status status);
    SerialDraw Refusal(const LineSerials::Result& result) const;

    Platform& ThePlatform;
    const Serve ServeWindow;
    // Makes a serving window look again: the line thread calls it as it ends.
    const std::function<void()> WakeWindow;
    // The count. Every read and write is made under SerialLock, and nothing waits holding it.
    mutable std::mutex SerialLock;
    SerialCount Counted;
    std::u16string Shown;        // the next number as the form was last given it
    IssuedNumbers Known;         // what was issued: the file's record at start and every draw
    bool Unconfirmed = false;    // the loaded count repeats numbers: the first pull asks
    bool RecordDamaged = false;  // the file's "Issued" section holds a value not read
    AutoSerialSource AutoSerial;
    // Written in Start before the writer thread starts; read-only afterwards.
    std::u16string SettingsPath;
    SettingsRecord Loaded;  // the keys the file may lack, as loaded (its count left empty)
    std::function<void()> BeforeWrite;
    // Keeps the file's serial state ahead of every counting number issued.
    SerialReservation Reservation;
    // Set at start, read-only afterwards.
    std::unique_ptr<LineSerials> Line;
    bool Refused = false;
    std::optional<DriveStatus> Held;
    LineRules Rules;
};

// One drive's host: its serial number from the desk (in row order when `order` is given),
// the form and its row through `view`.
class DeskHost final : public RunHost {
  public:
    DeskHost(SerialDesk& desk, RunView& view, SerialTurnstile* order = nullptr, size_t row = 0)
        : Desk(desk), View(view), Order(order), Row(row) {}
    // The same drive's draws, shown through another view.
    DeskHost Through(RunView& view) const { return DeskHost(Desk, view, Order, Row); }

    SerialDraw DrawSerialNumber() override {
        return Order ? Desk.DrawInTurn(*Order, Row) : Desk.Draw();
    }
    std::optional<DriveStatus> SerialRefusedAhead() override { return Desk.RefusedAhead(); }
    void SerialNumberDrawn() override { View.SerialNumberDrawn(); }
    void ShowStatus(const DriveItemData& item, DriveStatus status) override {
        View.ShowStatus(item, status);
    }

  private:
    SerialDesk& Desk;
    RunView& View;
    SerialTurnstile* const Order;
    const size_t Row;
};

}  // namespace kova
