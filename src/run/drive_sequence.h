// The run layer's work on one drive, over the platform: the identity check, reading the
// configuration block and finding it in flash, the three configuration writers, the volume
// label, and the write sequence that strings them together. Each reports how it ended in a
// DriveOutcome; what it needs from the dialog (a serial number, the form, a row's status)
// comes through RunHost. Nothing here keeps state between calls, so one thread per drive
// may run them side by side.
#pragma once

#include <functional>

#include "platform/platform.h"
#include "platform/types.h"
#include "run/drive_item.h"
#include "run/drive_outcome.h"
#include "run/run_host.h"
#include "settings/settings_record.h"

namespace kova {

// What one write sequence works with: the record as pulled for this run or pass, and the
// form's version layout at that moment.
struct RunSettings {
    SettingsRecord Settings;
    bool SplitVersion = false;  // the two-edit form is shown: version from VerHi "." VerLow
    bool Parallel = false;      // the drives of this run or pass are written side by side
    bool Verify = false;        // the block is read back after the writes and compared
};

// The version text the information group writes: VerHi "." VerLow in the two-edit form
// (VerHi "0" when empty), Ver otherwise.
std::u16string WrittenVersion(const RunSettings& run);

// Non-zero when the controller's identity page names the KX7705 family (ASCII letters
// compared without case).
int IsFamilyController(Platform& platform, Handle handle, DriveOutcome* outcome = nullptr);

// Reads the configuration block into `item` and, when the controller takes no direct field
// writes, finds the page address where the block lies in flash: BlkPerChip blocks,
// BlkAddrPage pages apart, until a page equals the block. `stop` is asked before each page
// read (a closing dialog does not wait for thousands of them). Zero when the block cannot
// be read, is not found (a match at page 0 cannot be told from "not found"), or `stop` said
// so; `outcome` then names the step and command.
int ReadDriveBlock(Platform& platform, Handle handle, const SettingsRecord& settings,
                   const std::function<bool()>& stop, DriveItemData& item, DriveOutcome& outcome);

// The writers. Each writes its group when the group is enabled and returns non-zero; when
// it fails it has shown the row's status through `host`, filled `outcome` and returns 0.
int ApplyInformation(Platform& platform, Handle handle, DriveItemData& item, const RunSettings& run,
                     RunHost& host, DriveOutcome& outcome);
int ApplySerialNumber(Platform& platform, Handle handle, DriveItemData& item,
                      const RunSettings& run, RunHost& host, DriveOutcome& outcome);
int ApplyLed(Platform& platform, Handle handle, DriveItemData& item, const RunSettings& run,
             RunHost& host, DriveOutcome& outcome);
int ApplyVolumeLabel(Platform& platform, const DriveItemData& item, const RunSettings& run,
                     RunHost& host, DriveOutcome& outcome);

// Verify after write, when `run` asks for it and a group of the block was written: reads
// the block back (a block kept in flash at its page address, as the flash search reads
// it; a controller taking direct field writes through its configuration page, as the
// attach reads it) and compares each field the writers gave it, in block order. Non-zero
// when every field holds what was written. A read that fails: status Fail, `outcome`
// names the step and command. A field that differs: status VerifyFailed, `outcome.Detail`
// names it ("vid", "pid", "manufacturer", "product", "version", "serial-number", "led").
int VerifyWrittenBlock(Platform& platform, Handle handle, const DriveItemData& item,
                       const RunSettings& run, RunHost& host, DriveOutcome& outcome);

// The write sequence on a drive whose disk `handle` is open: information, serial number,
// LED, volume label, then the verify, stopping at the first that fails. Closes the handle,
// then shows "OK" when every step passed.
DriveOutcome WriteDrive(Platform& platform, Handle handle, DriveItemData& item,
                        const RunSettings& run, RunHost& host);

}  // namespace kova
