#include "run/serial_desk.h"

#include <filesystem>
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
      Reservation([this](const SerialState& state) { return WriteSerialState(state); },
                  std::move(wake)) {}

// The line thread and the writer thread call back into this object: they are declared
// after what they use, so they end first.
SerialDesk::~SerialDesk() = default;

// --- Start and stop ----------------------------------------------------------------------------

void SerialDesk::Start(std::u16string settingsPath, const SettingsRecord& loaded,
                       std::function<void()> beforeWrite) {
    Reservation.Stop();  // a second start: the writer thread reads what follows
    SettingsPath = std::move(settingsPath);
    Loaded = loaded;
    PutCount(Loaded, {});  // each write takes the count from the state it is asked for
    BeforeWrite = std::move(beforeWrite);
    const SerialCount count = CountOf(loaded);
    // What a restart would count from.
    Reservation.Start(SerialState{count.SerialType, count.Prefix, ParseHex64OrZero(count.Next),
                                  ParseHex64OrZero(count.End)});
    std::lock_guard lock(SerialLock);
    Counted = count;
}

void SerialDesk::StopReservation() {
    Reservation.Stop();
}

bool SerialDesk::WriteSerialState(const SerialState& state) {
    if (BeforeWrite) BeforeWrite();
    if (SettingsPath.empty()) return false;
    SettingsRecord record = Loaded;
    PutCount(record, SerialCount{state.SerialType, state.Prefix, FormatHex64(state.Next, 16),
                                 FormatHex64(state.End, 16)});
    return SaveSerialKeys(ThePlatform, std::filesystem::path(SettingsPath), record);
}

// --- The line ------------------------------------------------------------------------------------

void SerialDesk::JoinLine(const std::u16string& connection, std::u16string pool,
                          std::u16string station, LineSerials::Changed changed) {
    Line = std::make_unique<LineSerials>(
        [connection](line::DbError& error) { return line::LineDatabase::Open(connection, error); },
        std::move(pool), std::move(station), std::move(changed));
    // One name, one station: held on the line while this one runs.
    Line->HoldName({ThePlatform.ComputerName(), line::NewRecordId(), Rules.NameFreeAfter});
    Line->Start();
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

void SerialDesk::FromForm(const SerialCount& pulled) {
    std::lock_guard lock(SerialLock);
    // A number stepped by a draw since the last push is not on the form yet: the form's
    // text replaces it only when the operator typed a different one.
    std::u16string next = std::move(Counted.Next);
    if (pulled.Next != Shown) {
        next = pulled.Next;
        Shown = pulled.Next;
    }
    Counted = pulled;
    Counted.Next = std::move(next);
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
    return OnLine() ? DrawOnLine() : DrawStation();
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
            const SerialState count{Counted.SerialType, Counted.Prefix, 0,
                                    ParseHex64OrZero(Counted.End)};
            draw.Text = NextSerialNumber(
                Counted, AutoSerial,
                [&](uint64_t issued, uint64_t next) {
                    // Before a number goes anywhere, the settings file must already skip it:
                    // a kill or a lost close must not hand it out again on the next start.
                    decision = Reservation.Admit(count, issued, next, ticket);
                    return decision == SerialReservation::Decision::Issue;
                },
                &held);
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
