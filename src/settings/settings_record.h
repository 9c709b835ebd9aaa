// The form values of the main dialog. Field names are the names of the settings keys;
// a default-constructed record holds empty texts and zeros, the values the form shows
// before the settings file has been read.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

struct SettingsRecord {
    std::u16string VID;           // USB vendor id, hexadecimal digits
    std::u16string PID;           // USB product id, hexadecimal digits
    std::u16string Manufacturer;  // inquiry vendor text
    std::u16string Product;       // inquiry product text
    std::u16string VerHi;         // version digit before the point (two-edit form)
    std::u16string Ver;           // whole version text (single-edit form)
    int32_t AutoEdit = 0;         // flag: run the write sequence as soon as a drive attaches
    int32_t SerialType = 0;       // index: 0 Fixed, 1 Ascending, 2 Reduced, 3 Auto, 4 Not set
    std::u16string SerialNumber;  // serial-number prefix
    std::u16string StartSN;       // next serial number, hexadecimal
    std::u16string EndSN;         // last serial number, hexadecimal (inclusive)
    int32_t WriteSN = 0;          // flag: write the serial-number group
    int32_t WriteLed = 0;         // flag: write the LED group
    int32_t WriteVolume = 0;      // flag: set the volume label
    int32_t Idle = 0;             // index: LED idle mode
    int32_t Blink = 0;            // index: LED blink cycle
    std::u16string Volume;        // volume label
    std::u16string VerLow;        // two version digits after the point (two-edit form)
    int32_t WriteInfo = 0;        // flag: write the information group
    uint32_t BlkPerChip = 0;      // blocks searched for the configuration block
    uint16_t BlkAddrPage = 0;     // page-address step between searched blocks

    bool operator==(const SettingsRecord&) const = default;
};

}  // namespace kova
