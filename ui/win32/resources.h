// Reading the program's own resources and module information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_lock.h"
#include "ui/win32/win.h"

namespace kova::win32 {

// wchar_t and char16_t are both UTF-16 units on Windows; the core speaks char16_t.
std::wstring ToWide(std::u16string_view text);
std::u16string ToU16(std::wstring_view text);

// Full path of the module, however long (the buffer grows until the path fits).
std::u16string ModuleFileName(HMODULE module);

// Text of string `id` in the resource language the system picks; empty when missing.
std::u16string LoadStringText(HINSTANCE instance, int id);

// Takes the lock of the settings folder of the program at `modulePath` (one KOVA per folder)
// before anything reads the settings. When another KOVA holds the folder the result is Taken
// and `refusal` gets the operator's message, string IDS_ALREADY_RUNNING naming the folder.
FolderLock LockSettingsFolder(HINSTANCE instance, std::u16string_view modulePath,
                              std::u16string& refusal);

// The file version of the module from its version resource ("1.0.2.5"); empty when there
// is none.
std::u16string GetFileVersionString(HINSTANCE instance);

// The items of one drop-down list.
struct ComboItemList {
    int ControlId = 0;
    std::vector<std::u16string> Items;
};

// Parses a drop-down item table: for each list a 16-bit control id (little-endian), its
// items as NUL-terminated UTF-8 texts and an empty text; an id of 0, or the end of the
// data, ends the table. A list cut short by the end of the data keeps the items read.
std::vector<ComboItemList> ParseComboItems(const uint8_t* data, size_t size);

// The table of `dialogId` in the resource language the system picks; empty when missing.
std::vector<ComboItemList> LoadComboItems(HINSTANCE instance, int dialogId);

}  // namespace kova::win32
