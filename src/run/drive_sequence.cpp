#include "run/drive_sequence.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "controller/config_block.h"
#include "controller/vendor_commands.h"

namespace kova {

namespace {

constexpr char kFamilyName[6] = {'K', 'X', '7', '7', '0', '5'};

uint8_t AsciiLower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}

int Failed(DriveOutcome& outcome, DriveStep step, DriveStatus status) {
    outcome.Step = step;
    outcome.Status = status;
    return 0;
}

// Shows the status and records the failure.
int FailedOnRow(RunHost& host, const DriveItemData& item, DriveOutcome& outcome, DriveStep step,
                DriveStatus status) {
    host.ShowStatus(item, status);
    return Failed(outcome, step, status);
}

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

// The field units the writers store, built once here so that the verify compares against
// exactly what was written.
std::array<uint8_t, kInformationFieldLength> InformationUnit(Platform& platform,
                                                             const RunSettings& run) {
    const SettingsRecord& s = run.Settings;
    std::array<uint8_t, kInformationFieldLength> unit{};
    const uint32_t vid = ScanHex32(s.VID);
    const uint32_t pid = ScanHex32(s.PID);
    unit[0] = static_cast<uint8_t>(vid);
    unit[1] = static_cast<uint8_t>(vid >> 8);
    unit[2] = static_cast<uint8_t>(pid);
    unit[3] = static_cast<uint8_t>(pid >> 8);
    std::fill_n(unit.begin() + 4, 8, uint8_t{' '});
    CopyText(platform, s.Manufacturer, unit.data() + 4, 8);
    std::fill_n(unit.begin() + 12, 16, uint8_t{' '});
    CopyText(platform, s.Product, unit.data() + 12, 16);
    std::fill_n(unit.begin() + 28, 4, uint8_t{'0'});
    CopyText(platform, WrittenVersion(run), unit.data() + 28, 4);
    return unit;
}

// At most 16 bytes of the converted number; zeros after a short one.
std::array<uint8_t, kSerialTextLength> SerialUnit(const std::string& converted) {
    std::array<uint8_t, kSerialTextLength> unit{};
    std::copy_n(converted.begin(), std::min<size_t>(converted.size(), kSerialTextLength),
                unit.begin());
    return unit;
}

// Idle 0-1 and Blink 0-3 are the items of their lists; anything else (no item chosen) says
// nothing a drive could be given.
bool LedChosen(const SettingsRecord& s) {
    return s.Idle >= 0 && s.Idle <= 1 && s.Blink >= 0 && s.Blink <= 3;
}

std::u16string HexOf(const std::array<uint8_t, kSerialTextLength>& bytes) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string hex;
    for (const uint8_t b : bytes) {
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}

// The serial field as the record keeps it; false when `hex` is not 32 hex digits.
bool BytesOfHex(std::u16string_view hex, std::array<uint8_t, kSerialTextLength>& bytes) {
    if (hex.size() != 2 * kSerialTextLength) return false;
    auto nibble = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < kSerialTextLength; ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

std::array<uint8_t, kLedLength> LedUnit(const RunSettings& run) {
    return {static_cast<uint8_t>(run.Settings.Idle), static_cast<uint8_t>(run.Settings.Blink)};
}

// One field the verify compares: where it lies in the block and its name in records.
struct VerifiedField {
    uint32_t Offset;
    uint32_t Length;
    const char16_t* Name;
};

}  // namespace

std::u16string WrittenVersion(const RunSettings& run) {
    const SettingsRecord& s = run.Settings;
    if (!run.SplitVersion) return s.Ver;
    std::u16string version = s.VerHi.empty() ? std::u16string(u"0") : s.VerHi.substr(0, 1);
    version += u".";
    version += s.VerLow.substr(0, 2);
    return version;
}

int IsFamilyController(Platform& platform, Handle handle, DriveOutcome* outcome) {
    std::array<uint8_t, kIdentityBlockSize> identity{};
    CommandResult result;
    const bool read = ReadControllerInfo(platform, handle, kIdentityPage, identity.data(),
                                         kIdentityBlockSize, &result) != 0;
    bool family = read;
    for (size_t i = 0; family && i < sizeof kFamilyName; ++i) {
        family = AsciiLower(identity[i]) == AsciiLower(static_cast<uint8_t>(kFamilyName[i]));
    }
    if (!family && outcome) {
        // A page that reads fine but names another family leaves a good command behind.
        outcome->Command = result;
        Failed(*outcome, DriveStep::Identify, DriveStatus::Fail);
    }
    return family ? 1 : 0;
}

int ReadDriveBlock(Platform& platform, Handle handle, const SettingsRecord& settings,
                   const std::function<bool()>& stop, DriveItemData& item, DriveOutcome& outcome) {
    std::array<uint8_t, kConfigBlockSize> block{};
    if (!ReadControllerInfo(platform, handle, kConfigPage, block.data(), kConfigBlockSize,
                            &outcome.Command)) {
        return Failed(outcome, DriveStep::ReadBlock, DriveStatus::Fail);
    }
    item.ConfigImage = ConfigImageFromBlock(block);
    item.BlockAddress = 0;
    if (item.ConfigImage.FieldWriteMode() != 0) return 1;

    std::array<uint8_t, kFlashUnitSize> unit{};
    for (uint32_t i = 0; i < settings.BlkPerChip; ++i) {
        if (stop && stop()) return Failed(outcome, DriveStep::FlashSearch, DriveStatus::Fail);
        const uint32_t pageAddress = static_cast<uint32_t>(settings.BlkAddrPage) * i;
        if (!ReadPages(platform, handle, pageAddress, unit.data(), kFlashUnitSize, 1, 0, 1, 1, 0, 1,
                       &outcome.Command)) {
            return Failed(outcome, DriveStep::FlashSearch, DriveStatus::Fail);
        }
        if (std::equal(unit.begin(), unit.end(), block.begin())) {
            item.BlockAddress = pageAddress;
            break;
        }
    }
    // A match at page address 0 cannot be told from "not found".
    if (item.BlockAddress == 0) {
        outcome.Command = CommandResult{};
        return Failed(outcome, DriveStep::FlashSearch, DriveStatus::Fail);
    }
    return 1;
}

int ApplyInformation(Platform& platform, Handle handle, DriveItemData& item, const RunSettings& run,
                     RunHost& host, DriveOutcome& outcome) {
    if (!run.Settings.WriteInfo) return 1;
    const std::array<uint8_t, kInformationFieldLength> unit = InformationUnit(platform, run);
    if (!StoreConfigField(platform, handle, item.ConfigImage, item.BlockAddress,
                          kInformationFieldOffset, unit.data(), kInformationFieldLength,
                          &outcome.Command)) {
        return FailedOnRow(host, item, outcome, DriveStep::Information, DriveStatus::Fail);
    }
    return 1;
}

int ApplySerialNumber(Platform& platform, Handle handle, DriveItemData& item,
                      const RunSettings& run, RunHost& host, DriveOutcome& outcome) {
    if (!run.Settings.WriteSN) return 1;

    const RunHost::SerialDraw draw = host.DrawSerialNumber();
    outcome.Serial = draw.Text;
    outcome.SerialPool = draw.Pool;
    if (draw.Text.empty()) {
        outcome.Command = CommandResult{};
        outcome.Detail = draw.Detail;
        return FailedOnRow(host, item, outcome, DriveStep::SerialNumber, draw.Refusal);
    }
    host.SerialNumberDrawn();
    // The last word before the drive: its 16 bytes must hold the text whole and read back
    // as the same text, or the record would claim a serial the drive does not hold. The
    // number drawn is spent either way.
    const std::string converted = platform.WideToAnsi(draw.Text);
    if (converted.empty() || converted.size() > kSerialTextLength ||
        converted.find('\0') != std::string::npos || platform.AnsiToWide(converted) != draw.Text) {
        outcome.Command = CommandResult{};
        return FailedOnRow(host, item, outcome, DriveStep::SerialNumber,
                           DriveStatus::SerialTextInvalid);
    }

    const std::array<uint8_t, kSerialTextLength> unit = SerialUnit(converted);
    if (!StoreConfigField(platform, handle, item.ConfigImage, item.BlockAddress, kSerialTextOffset,
                          unit.data(), kSerialTextLength, &outcome.Command)) {
        return FailedOnRow(host, item, outcome, DriveStep::SerialNumber, DriveStatus::Fail);
    }
    outcome.SerialHex = HexOf(unit);
    return 1;
}

int ApplyLed(Platform& platform, Handle handle, DriveItemData& item, const RunSettings& run,
             RunHost& host, DriveOutcome& outcome) {
    if (!run.Settings.WriteLed) return 1;
    if (!LedChosen(run.Settings)) {
        outcome.Command = CommandResult{};
        return FailedOnRow(host, item, outcome, DriveStep::Led, DriveStatus::SettingInvalid);
    }
    const std::array<uint8_t, kLedLength> unit = LedUnit(run);
    if (!StoreConfigField(platform, handle, item.ConfigImage, item.BlockAddress, kLedOffset,
                          unit.data(), kLedLength, &outcome.Command)) {
        return FailedOnRow(host, item, outcome, DriveStep::Led, DriveStatus::Fail);
    }
    return 1;
}

int ApplyVolumeLabel(Platform& platform, const DriveItemData& item, const RunSettings& run,
                     RunHost& host, DriveOutcome& outcome) {
    if (!run.Settings.WriteVolume) return 1;
    for (char16_t letter : item.DriveLetters) {
        if (letter == 0) continue;
        const char16_t root[] = {letter, u':', u'\\'};
        if (!platform.SetVolumeLabelW(std::u16string_view(root, 3), run.Settings.Volume)) {
            outcome.Command = CommandResult{};
            return FailedOnRow(host, item, outcome, DriveStep::VolumeLabel,
                               DriveStatus::VolumeFailed);
        }
    }
    return 1;
}

int VerifyWrittenBlock(Platform& platform, Handle handle, const DriveItemData& item,
                       const RunSettings& run, RunHost& host, DriveOutcome& outcome) {
    if (!run.Verify) return 1;
    const SettingsRecord& s = run.Settings;
    // The block as it should read now: the writers' units over nothing else, so only the
    // fields written are compared (never the checksum or bytes the tool leaves alone).
    std::array<uint8_t, kConfigBlockSize> expected{};
    std::vector<VerifiedField> fields;
    if (s.WriteInfo) {
        const auto unit = InformationUnit(platform, run);
        std::copy(unit.begin(), unit.end(), expected.begin() + kInformationFieldOffset);
        const uint32_t at = kInformationFieldOffset;
        fields.insert(fields.end(), {{at, 2, u"vid"},
                                     {at + 2, 2, u"pid"},
                                     {at + 4, 8, u"manufacturer"},
                                     {at + 12, 16, u"product"},
                                     {at + 28, 4, u"version"}});
    }
    // Reaching the verify, a switched-on serial group has written the number it drew: the
    // field must hold the bytes the record keeps, and they must read as the record's text.
    const bool serialWritten = s.WriteSN && !outcome.Serial.empty();
    if (serialWritten) {
        std::array<uint8_t, kSerialTextLength> unit{};
        if (!BytesOfHex(outcome.SerialHex, unit)) {
            outcome.Command = CommandResult{};
            outcome.Detail = u"serial-number";
            return FailedOnRow(host, item, outcome, DriveStep::Verify, DriveStatus::VerifyFailed);
        }
        std::copy(unit.begin(), unit.end(), expected.begin() + kSerialTextOffset);
        fields.push_back({kSerialTextOffset, kSerialTextLength, u"serial-number"});
    }
    if (s.WriteLed) {
        const auto unit = LedUnit(run);
        std::copy(unit.begin(), unit.end(), expected.begin() + kLedOffset);
        fields.push_back({kLedOffset, kLedLength, u"led"});
    }
    if (fields.empty()) return 1;  // nothing of the block was written

    std::array<uint8_t, kConfigBlockSize> block{};
    const bool read = item.ConfigImage.FieldWriteMode() != 0
                          ? ReadControllerInfo(platform, handle, kConfigPage, block.data(),
                                               kConfigBlockSize, &outcome.Command) != 0
                          : ReadPages(platform, handle, item.BlockAddress, block.data(),
                                      kFlashUnitSize, 1, 0, 1, 1, 0, 1, &outcome.Command) != 0;
    if (!read) return FailedOnRow(host, item, outcome, DriveStep::Verify, DriveStatus::Fail);
    for (const VerifiedField& field : fields) {
        if (!std::equal(block.begin() + field.Offset, block.begin() + field.Offset + field.Length,
                        expected.begin() + field.Offset)) {
            // The read itself went well: the record shows it as a good command.
            outcome.Detail = field.Name;
            return FailedOnRow(host, item, outcome, DriveStep::Verify, DriveStatus::VerifyFailed);
        }
    }
    if (serialWritten) {
        const auto field = block.begin() + kSerialTextOffset;
        const auto end = std::find(field, field + kSerialTextLength, uint8_t{0});
        const std::string held(field, end);
        if (platform.AnsiToWide(held) != outcome.Serial) {
            outcome.Detail = u"serial-number";
            return FailedOnRow(host, item, outcome, DriveStep::Verify, DriveStatus::VerifyFailed);
        }
    }
    return 1;
}

DriveOutcome WriteDrive(Platform& platform, Handle handle, DriveItemData& item,
                        const RunSettings& run, RunHost& host) {
    DriveOutcome outcome;
    int ok = 1;
    // A LED mode that is no item of its list refuses the drive before anything is written.
    if (run.Settings.WriteLed && !LedChosen(run.Settings)) {
        ok = ApplyLed(platform, handle, item, run, host, outcome);
    }
    // So does a serial group that is certain to be refused: nothing else goes first.
    if (ok && run.Settings.WriteSN) {
        if (const std::optional<DriveStatus> refused = host.SerialRefusedAhead()) {
            outcome.Command = CommandResult{};
            ok = FailedOnRow(host, item, outcome, DriveStep::SerialNumber, *refused);
        }
    }
    if (ok) ok = ApplyInformation(platform, handle, item, run, host, outcome);
    if (ok) ok = ApplySerialNumber(platform, handle, item, run, host, outcome);
    if (ok) ok = ApplyLed(platform, handle, item, run, host, outcome);
    if (ok) ok = ApplyVolumeLabel(platform, item, run, host, outcome);
    if (ok) ok = VerifyWrittenBlock(platform, handle, item, run, host, outcome);
    platform.CloseHandle(handle);
    if (ok) host.ShowStatus(item, DriveStatus::Ok);
    return outcome;
}

}  // namespace kova
