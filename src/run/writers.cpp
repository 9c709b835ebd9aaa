// The configuration writers and the volume label writer: each puts one group of the
// operator's settings on one drive and, when it fails, writes the reason into the row.
#include <algorithm>
#include <array>
#include <string>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "controller/config_block.h"
#include "run/serial_number.h"
#include "settings/hex_number.h"

namespace kova {

namespace {

// The text read as a hexadecimal number the way a "%x" scan reads it into a 32-bit value
// that starts at 0: leading blanks, an optional sign and "0x", then digits; no digit
// leaves 0. Digits beyond 32 bits wrap.
uint32_t ScanHex32(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    auto digit = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    if (i + 2 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
        digit(text[i + 2]) >= 0) {
        i += 2;
    }
    uint32_t value = 0;
    for (; i < text.size() && digit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<uint32_t>(digit(text[i]));
    }
    return negative ? 0u - value : value;
}

// Copies the converted text over the padded field: as many bytes as the text has
// characters, at most the field's width, never more than the conversion produced.
void CopyText(Platform& platform, std::u16string_view text, uint8_t* field, size_t width) {
    const std::string converted = platform.WideToAnsi(text);
    const size_t count = std::min({text.size(), width, converted.size()});
    std::copy_n(converted.begin(), count, field);
}

}  // namespace

int CKOVADlg::ApplyInformation(Handle handle, DriveItemData& item, const RunContext& context) {
    const SettingsRecord& s = context.Settings;
    if (!s.WriteInfo) return 1;

    std::array<uint8_t, kInformationFieldLength> unit{};
    const uint32_t vid = ScanHex32(s.VID);
    const uint32_t pid = ScanHex32(s.PID);
    unit[0] = static_cast<uint8_t>(vid);
    unit[1] = static_cast<uint8_t>(vid >> 8);
    unit[2] = static_cast<uint8_t>(pid);
    unit[3] = static_cast<uint8_t>(pid >> 8);
    std::fill_n(unit.begin() + 4, 8, uint8_t{' '});
    CopyText(ThePlatform, s.Manufacturer, unit.data() + 4, 8);
    std::fill_n(unit.begin() + 12, 16, uint8_t{' '});
    CopyText(ThePlatform, s.Product, unit.data() + 12, 16);
    std::fill_n(unit.begin() + 28, 4, uint8_t{'0'});
    std::u16string version;
    if (context.SplitVersion) {
        version = s.VerHi.empty() ? std::u16string(u"0") : s.VerHi.substr(0, 1);
        version += u".";
        version += s.VerLow.substr(0, 2);
    } else {
        version = s.Ver;
    }
    CopyText(ThePlatform, version, unit.data() + 28, 4);

    if (!StoreConfigField(ThePlatform, handle, item.ConfigImage, item.BlockAddress,
                          kInformationFieldOffset, unit.data(), kInformationFieldLength)) {
        SetItemStatus(&item, IDS_STATUS_FAIL);
        return 0;
    }
    return 1;
}

int CKOVADlg::ApplySerialNumber(Handle handle, DriveItemData& item, const RunContext& context) {
    if (!context.Settings.WriteSN) return 1;

    std::u16string serial;
    for (;;) {
        bool held = false;
        uint64_t ticket = 0;
        auto decision = SerialReservation::Decision::Issue;
        {
            // SerialLock covers the whole draw, not only the step: the generator also reads
            // the scheme, the prefix and the bounds, which the form exchange commits under
            // this lock. The generator's own lock argument is then a private one. Nothing
            // in here waits: the reservation only decides and asks.
            std::lock_guard lock(SerialLock);
            std::mutex generatorLock;
            const SerialState count{Settings.SerialType, Settings.SerialNumber, 0,
                                    ParseHex64OrZero(Settings.EndSN)};
            serial = GenerateSerialNumber(
                Settings, generatorLock, AutoSerial,
                [&](uint64_t issued, uint64_t next) {
                    // Before a number goes anywhere, the settings file must already skip it:
                    // a kill or a lost close must not hand it out again on the next start.
                    decision = Reservation.Admit(count, issued, next, ticket);
                    return decision == SerialReservation::Decision::Issue;
                },
                &held);
        }
        if (!held) break;
        // The file does not skip the number yet. Wait for it outside the lock, then draw
        // again: the form or another drive may have moved StartSN meanwhile.
        if (decision == SerialReservation::Decision::Refuse ||
            WaitForReservation(ticket) != SerialReservation::Outcome::Written) {
            SetItemStatus(&item, IDS_STATUS_SN_NOT_SAVED);
            return 0;
        }
    }
    const std::string converted = ThePlatform.WideToAnsi(serial);
    if (converted.empty()) {
        SetItemStatus(&item, IDS_STATUS_SN_USED_UP);
        return 0;
    }

    Window.SendToDialog([this]() -> intptr_t { return OnUpdateToControls(0, 0); });

    std::array<uint8_t, kSerialTextLength + 1> buffer{};  // zeros after a short number
    std::copy_n(converted.begin(), std::min<size_t>(converted.size(), kSerialTextLength),
                buffer.begin());
    if (!StoreConfigField(ThePlatform, handle, item.ConfigImage, item.BlockAddress,
                          kSerialTextOffset, buffer.data(), kSerialTextLength)) {
        SetItemStatus(&item, IDS_STATUS_FAIL);
        return 0;
    }
    return 1;
}

SerialReservation::Outcome CKOVADlg::WaitForReservation(uint64_t ticket) {
    if (!Window.IsDialogThread()) return Reservation.Wait(ticket);
    // Run draws on the dialog thread: a stalled settings folder must not stop it serving
    // the workers that talk to the window. Every write attempt wakes it.
    Window.ServeUntil(
        [&] { return Reservation.Result(ticket) != SerialReservation::Outcome::Pending; });
    return Reservation.Result(ticket);
}

int CKOVADlg::ApplyLed(Handle handle, DriveItemData& item, const RunContext& context) {
    const SettingsRecord& s = context.Settings;
    if (!s.WriteLed) return 1;
    const std::array<uint8_t, kLedLength> unit{static_cast<uint8_t>(s.Idle),
                                               static_cast<uint8_t>(s.Blink)};
    if (!StoreConfigField(ThePlatform, handle, item.ConfigImage, item.BlockAddress, kLedOffset,
                          unit.data(), kLedLength)) {
        SetItemStatus(&item, IDS_STATUS_FAIL);
        return 0;
    }
    return 1;
}

int CKOVADlg::ApplyVolumeLabel(const DriveItemData& item, const RunContext& context) {
    if (!context.Settings.WriteVolume) return 1;
    for (char16_t letter : item.DriveLetters) {
        if (letter == 0) continue;
        const char16_t root[] = {letter, u':', u'\\'};
        if (!ThePlatform.SetVolumeLabelW(std::u16string_view(root, 3), context.Settings.Volume)) {
            SetItemStatus(&item, IDS_STATUS_VOLUME_FAILED);
            return 0;
        }
    }
    return 1;
}

}  // namespace kova
