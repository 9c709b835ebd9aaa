#include "run/serial_desk.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "common/utf.h"
#include "line/drive_record.h"
#include "line/line_database.h"
#include "settings/hex_number.h"
#include "settings/settings_file.h"

namespace kova {

SerialDesk::SerialDesk(Platform& platform, std::function<void()> wake, Serve serve)
    : ThePlatform(platform),
      ServeWindow(std::move(serve)),
      WakeWindow(wake),
      Reservation([this](const SerialState& state,
                         const IssuedNumbers& issued) { return WriteSerialState(state, issued); },
                  std::move(wake)) {}

// The line thread and the writer thread call back into this object: they are declared
// after what they use, so they end first.
SerialDesk::~SerialDesk() = default;

// --- Start and stop ----------------------------------------------------------------------------

void SerialDesk::Start(std::u16string settingsPath, const SettingsRecord& loaded,
                       std::function<void()> beforeWrite, const IssuedNumbers& issued) {
    Reservation.Stop();  // a second start: the writer thread reads what follows
    SettingsPath = std::move(settingsPath);
    Loaded = loaded;
    PutCount(Loaded, {});  // each write takes the count from the state it is asked for
    BeforeWrite = std::move(beforeWrite);
    const SerialCount count = CountOf(loaded);
    // What a restart would count from.
    Reservation.Start(SerialState{count.SerialType, count.Prefix, ParseHex64OrZero(count.Next),
                                  ParseHex64OrZero(count.End)},
                      issued);
    std::lock_guard lock(SerialLock);
    Counted = count;
    Known = issued;
    RecordDamaged = !issued.Unreadable().empty();
    // A StartSN among issued numbers (typed into the file by hand, or left by a count the
    // operator agreed to repeat): asked about again like a change on the form.
    Unconfirmed = RepeatsLocked(Counted).has_value();
}

void SerialDesk::StopReservation() {
    Reservation.Stop();
}

bool SerialDesk::WriteSerialState(const SerialState& state, const IssuedNumbers& issued) {
    if (BeforeWrite) BeforeWrite();
    if (SettingsPath.empty()) return false;
    SettingsRecord record = Loaded;
    PutCount(record, SerialCount{state.SerialType, state.Prefix, FormatHex64(state.Next, 16),
                                 FormatHex64(state.End, 16)});
    return SaveSerialKeys(ThePlatform, std::filesystem::path(SettingsPath), record, &issued);
}

// --- The line ------------------------------------------------------------------------------------

void SerialDesk::JoinLine(const std::u16string& connection, std::u16string pool,
                          std::u16string station, LineSerials::Changed changed) {
    Line = std::make_unique<LineSerials>(
        [connection](line::DbError& error) { return line::LineDatabase::Open(connection, error); },
        std::move(pool), std::move(station), std::move(changed));
    // One name, one station: held on the line while this one runs.
    Line->HoldName({ThePlatform.ComputerName(),
                    Rules.NameSession.empty() ? line::NewRecordId() : Rules.NameSession,
                    Rules.NameFreeAfter});
    // The close serves the window until the thread has ended: its end must wake it.
    Line->SetEnded(WakeWindow);
    Line->Start();
}

void SerialDesk::HoldSerials(DriveStatus why) {
    Held = why;
}

void SerialDesk::RefuseLine() {
    Refused = true;
}

std::optional<LinePoolView> SerialDesk::Pool() const {
    if (!Line) return std::nullopt;
    return Line->View();
}

void SerialDesk::StopLine() {
    if (!Line) return;
    // The line thread may be showing the pool on the form: serve it while it ends.
    Line->RequestStop();
    if (ServeWindow) ServeWindow([this] { return Line->Stopped(); });
    Line->Join();
}

// --- The form ------------------------------------------------------------------------------------

SerialCount SerialDesk::ToForm() {
    std::lock_guard lock(SerialLock);
    Shown = Counted.Next;
    return Counted;
}

SerialCount SerialDesk::FormBase() const {
    std::lock_guard lock(SerialLock);
    SerialCount count = Counted;
    count.Next = Shown;  // stands for "not changed on the form"
    return count;
}

bool SerialDesk::FromForm(const SerialCount& pulled) {
    std::u16string shown;
    {
        std::lock_guard lock(SerialLock);
        shown = Shown;
    }
    return FromForm(pulled, shown, Answer::NotAsked, std::nullopt);
}

SerialCount SerialDesk::Pulled(const SerialCount& pulled, const std::u16string& shown) const {
    SerialCount count = pulled;
    if (pulled.Next == shown) count.Next = Counted.Next;  // not typed: the desk's stands
    return count;
}

std::optional<IssuedNumbers::Overlap> SerialDesk::RepeatsLocked(const SerialCount& count) const {
    // On a line the pool decides; Fixed, Auto and Not set do not count.
    if (Line || Refused) return std::nullopt;
    const uint64_t next = ParseHex64OrZero(count.Next);
    const uint64_t end = ParseHex64OrZero(count.End);
    // The range the count issues, as NextSerialNumber steps it.
    if (count.SerialType == kSerialAscending) {
        if (next > end || next == std::numeric_limits<uint64_t>::max()) return std::nullopt;
        return Known.Within(count.Prefix, next,
                            std::min(end, std::numeric_limits<uint64_t>::max() - 1));
    }
    if (count.SerialType == kSerialReduced) {
        if (next < end || next == 0) return std::nullopt;
        return Known.Within(count.Prefix, std::max<uint64_t>(end, 1), next);
    }
    return std::nullopt;
}

std::optional<SerialDesk::Repeat> SerialDesk::Repeats(const SerialCount& pulled,
                                                      const std::u16string& shown) const {
    std::lock_guard lock(SerialLock);
    const SerialCount count = Pulled(pulled, shown);
    if (count == Counted && !Unconfirmed) return std::nullopt;  // no change of the range
    const auto numbers = RepeatsLocked(count);
    if (!numbers) return std::nullopt;
    return Repeat{count, *numbers};
}

bool SerialDesk::FromForm(const SerialCount& pulled, const std::u16string& shown, Answer answer,
                          const std::optional<IssuedNumbers::Overlap>& asked) {
    std::lock_guard lock(SerialLock);
    SerialCount count = Pulled(pulled, shown);
    const bool changed = !(count == Counted) || Unconfirmed;
    if (const auto numbers = changed ? RepeatsLocked(count) : std::nullopt) {
        if (answer == Answer::No) {
            // Nothing issued is issued again: First goes past the last issued number of
            // the range, in the direction of the count.
            count.Next = FormatHex64(
                count.SerialType == kSerialAscending ? numbers->High + 1 : numbers->Low - 1, 16);
        } else if (answer != Answer::Yes || !asked || numbers->Low < asked->Low ||
                   numbers->High > asked->High || numbers->Count > asked->Count) {
            return false;  // more than the operator agreed to: ask again
        }
    }
    if (pulled.Next != shown) Shown = pulled.Next;
    Counted = std::move(count);
    Unconfirmed = false;
    return true;
}

IssuedNumbers SerialDesk::Issued() const {
    std::lock_guard lock(SerialLock);
    return Known;
}

SerialCount SerialDesk::Count() const {
    std::lock_guard lock(SerialLock);
    return Counted;
}

void SerialDesk::SetBounds(std::u16string next, std::u16string end) {
    std::lock_guard lock(SerialLock);
    Counted.Next = std::move(next);
    Counted.End = std::move(end);
}

// --- Draws ---------------------------------------------------------------------------------------

SerialDesk::SerialDraw SerialDesk::DrawInTurn(SerialTurnstile& order, size_t row) {
    order.WaitTurn(row);
    SerialDraw draw = Draw();
    order.Pass(row);
    return draw;
}

SerialDesk::SerialDraw SerialDesk::Draw() {
    if (Held) return SerialDraw{{}, *Held, {}};
    {
        // No scheme of the list is chosen (the file held another value): nothing to write.
        std::lock_guard lock(SerialLock);
        if (Counted.SerialType < kSerialFixed || Counted.SerialType > kSerialNotSet) {
            return SerialDraw{{}, DriveStatus::SchemeNotChosen, {}};
        }
    }
    return OnLine() ? DrawOnLine() : DrawStation();
}

std::optional<DriveStatus> SerialDesk::RefusedAhead() const {
    if (Held) return *Held;
    int32_t scheme = 0;
    {
        std::lock_guard lock(SerialLock);
        scheme = Counted.SerialType;
    }
    if (scheme < kSerialFixed || scheme > kSerialNotSet) return DriveStatus::SchemeNotChosen;
    if (!OnLine()) return std::nullopt;
    const bool counting = scheme == kSerialAscending || scheme == kSerialReduced;
    if (scheme == kSerialFixed && !Rules.AllowFixed) return DriveStatus::FixedRefused;
    if (Refused && (counting || scheme == kSerialAuto)) return DriveStatus::LineRefused;
    if (!Line) return std::nullopt;
    const LinePoolView view = Line->View();
    if (view.NameTaken) return DriveStatus::StationNameTaken;
    if (counting && view.Known && view.TextRefused) return DriveStatus::SerialTextInvalid;
    // A range pool counts one way; a list has no direction of its own.
    if (counting && view.Known && !view.List &&
        view.Direction != (scheme == kSerialAscending ? 1 : -1)) {
        return DriveStatus::SettingInvalid;
    }
    return std::nullopt;
}

SerialDesk::SerialDraw SerialDesk::DrawOnLine() {
    int32_t scheme = 0;
    {
        std::lock_guard lock(SerialLock);
        scheme = Counted.SerialType;
    }
    // The line's promise is one text once: Fixed gives every drive the same one, so only
    // where the engineer allowed it.
    if (scheme == kSerialFixed && !Rules.AllowFixed) {
        return SerialDraw{{}, DriveStatus::FixedRefused, {}};
    }
    // A station whose line setting was refused is still on the line: it never counts on its
    // own, and Fixed and Not set need no database.
    if (Refused &&
        (scheme == kSerialAscending || scheme == kSerialReduced || scheme == kSerialAuto)) {
        return SerialDraw{{}, DriveStatus::LineRefused, {}};
    }
    // On a line, counting numbers come from the line's pool only: whatever the form says
    // of prefix and bounds, the station never counts on its own, and only in the pool's
    // direction.
    if (scheme == kSerialAscending || scheme == kSerialReduced) {
        const LineSerials::Result result =
            WaitForLine(Line->AskNumber(scheme == kSerialAscending ? 1 : -1));
        if (result.State == LineSerials::Status::Issued) {
            return SerialDraw{result.Text, DriveStatus::Ok, Line->View().Name};
        }
        return Refusal(result);
    }
    if (scheme == kSerialAuto) {
        // A random serial the line has issued before is drawn again.
        for (int attempt = 0; attempt < 100; ++attempt) {
            SerialDraw draw = DrawStation();
            if (draw.Text.empty()) return draw;
            const LineSerials::Result result = WaitForLine(Line->AskClaim(draw.Text));
            if (result.State == LineSerials::Status::Issued) return draw;
            if (result.State != LineSerials::Status::Duplicate) return Refusal(result);
        }
        return SerialDraw{{}, DriveStatus::LineUnreachable, {}};
    }
    // Fixed (allowed) and Not set give every drive the same text and need no database; but
    // not under a name another running station holds on the line.
    if (Line && Line->View().NameTaken) {
        return SerialDraw{{}, DriveStatus::StationNameTaken, {}};
    }
    return DrawStation();
}

SerialDesk::SerialDraw SerialDesk::Refusal(const LineSerials::Result& result) const {
    SerialDraw draw{{}, LineRefusal(result.State), {}};
    // The line's own words go to the drive's record (the ODBC diagnostic: SQLSTATE and text,
    // scrubbed of passwords).
    draw.Detail = Utf8ToUtf16(result.Error);
    return draw;
}

DriveStatus SerialDesk::LineRefusal(LineSerials::Status status) {
    switch (status) {
        case LineSerials::Status::UsedUp:
            return DriveStatus::SerialUsedUp;
        case LineSerials::Status::PoolMissing:
            return DriveStatus::PoolMissing;
        case LineSerials::Status::TextInvalid:
            return DriveStatus::SerialTextInvalid;
        case LineSerials::Status::NameTaken:
            return DriveStatus::StationNameTaken;
        case LineSerials::Status::WrongDirection:
            return DriveStatus::SettingInvalid;
        default:
            return DriveStatus::LineUnreachable;
    }
}

SerialDesk::SerialDraw SerialDesk::DrawStation() {
    for (;;) {
        SerialDraw draw;
        bool held = false;
        uint64_t ticket = 0;
        auto decision = SerialReservation::Decision::Issue;
        {
            // SerialLock covers the whole draw, not only the step: the scheme, the prefix
            // and the bounds are read too, and the form commits them under this lock.
            // Nothing in here waits: the reservation only decides and asks.
            std::lock_guard lock(SerialLock);
            // A record of what was issued that cannot be read may hold any number: none is
            // issued until it is mended.
            if (RecordDamaged &&
                (Counted.SerialType == kSerialAscending || Counted.SerialType == kSerialReduced)) {
                return SerialDraw{{}, DriveStatus::SettingInvalid, {}};
            }
            const SerialState count{Counted.SerialType, Counted.Prefix, 0,
                                    ParseHex64OrZero(Counted.End)};
            // The digits fill the drive's 16 bytes, not 16 characters.
            const size_t prefixBytes = ThePlatform.WideToAnsi(Counted.Prefix).size();
            draw.Text = NextSerialNumber(
                Counted, AutoSerial,
                [&](uint64_t issued, uint64_t next) {
                    // Before a number goes anywhere, the settings file must already skip it:
                    // a kill or a lost close must not hand it out again on the next start.
                    decision = Reservation.Admit(count, issued, next, ticket);
                    const bool issue = decision == SerialReservation::Decision::Issue;
                    if (issue && next != issued) Known.Add(Counted.Prefix, issued, issued);
                    return issue;
                },
                &held, prefixBytes);
        }
        if (!held) return draw;  // a number, or used up
        // The file does not skip the number yet. Wait for it outside the lock, then draw
        // again: the form or another drive may have moved the count meanwhile.
        if (decision == SerialReservation::Decision::Refuse ||
            WaitForReservation(ticket) != SerialReservation::Outcome::Written) {
            return SerialDraw{{}, DriveStatus::SerialNotSaved, {}};
        }
    }
}

SerialReservation::Outcome SerialDesk::WaitForReservation(uint64_t ticket) {
    // On the dialog thread a stalled settings folder must not stop it serving the workers
    // that talk to the window: every write attempt wakes it.
    const bool served =
        ServeWindow && ServeWindow([&] {
            return Reservation.Result(ticket) != SerialReservation::Outcome::Pending;
        });
    if (!served) return Reservation.Wait(ticket);
    return Reservation.Result(ticket);
}

LineSerials::Result SerialDesk::WaitForLine(uint64_t ticket) {
    // On the dialog thread it keeps serving the window while the database answers (or a
    // connection attempt times out).
    LineSerials::Result result;
    const bool served = ServeWindow && ServeWindow([&] {
                            result = Line->Take(ticket);
                            return result.State != LineSerials::Status::Pending;
                        });
    if (!served) return Line->Wait(ticket);
    return result;
}

}  // namespace kova
