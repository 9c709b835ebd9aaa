#include "ui/win32/resources.h"

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "common/utf.h"
#include "settings/settings_file.h"
#include "ui/win32/resource.h"

namespace kova::win32 {

std::wstring ToWide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

std::u16string ToU16(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string ModuleFileName(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A full buffer means the path may have been cut: try again with more room.
        if (length < buffer.size()) {
            buffer.resize(length);
            return ToU16(buffer);
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string LoadStringText(HINSTANCE instance, int id) {
    // With a zero buffer size LoadStringW hands out the resource text itself.
    const wchar_t* text = nullptr;
    const int length =
        LoadStringW(instance, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) return {};
    return ToU16(std::wstring_view(text, static_cast<size_t>(length)));
}

FolderLock LockSettingsFolder(HINSTANCE instance, std::u16string_view modulePath,
                              std::u16string& refusal) {
    const std::u16string settings = SettingsPathFromModulePath(modulePath);
    const size_t slash = settings.find_last_of(u"\\/");
    const std::u16string folder = slash == std::u16string::npos ? u"." : settings.substr(0, slash);
    FolderLock lock = FolderLock::Acquire(std::filesystem::path(ToWide(folder)));
    if (lock.Result() == FolderLock::State::Taken) {
        refusal = LoadStringText(instance, IDS_ALREADY_RUNNING);
        if (refusal.empty()) refusal = u"KOVA is already running on the settings folder %1.";
        const size_t at = refusal.find(u"%1");
        if (at != std::u16string::npos) refusal.replace(at, 2, folder);
    }
    return lock;
}

std::u16string GetFileVersionString(HINSTANCE instance) {
    if (instance == nullptr) return {};
    const std::wstring path = ToWide(ModuleFileName(instance));
    if (path.empty()) return {};
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) return {};
    std::vector<uint8_t> info(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixed == nullptr || fixedSize < sizeof(VS_FIXEDFILEINFO)) {
        return {};
    }
    return FormatFileVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
}

std::vector<ComboItemList> ParseComboItems(const uint8_t* data, size_t size) {
    std::vector<ComboItemList> lists;
    size_t at = 0;
    while (at + 2 <= size) {
        const int id = data[at] | (data[at + 1] << 8);
        at += 2;
        if (id == 0) break;
        ComboItemList list;
        list.ControlId = id;
        for (;;) {
            size_t end = at;
            while (end < size && data[end] != 0) ++end;
            if (end >= size) {
                // No terminator before the end of the data: the table is cut; drop the
                // partial text.
                at = size;
                break;
            }
            const std::string_view text(reinterpret_cast<const char*>(data + at), end - at);
            at = end + 1;
            if (text.empty()) break;
            list.Items.push_back(Utf8ToUtf16(text));
        }
        lists.push_back(std::move(list));
    }
    return lists;
}

std::vector<ComboItemList> LoadComboItems(HINSTANCE instance, int dialogId) {
    HRSRC found =
        FindResourceW(instance, MAKEINTRESOURCEW(dialogId), MAKEINTRESOURCEW(RT_COMBOITEMS));
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(instance, found);
    const DWORD size = SizeofResource(instance, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr || size == 0) return {};
    return ParseComboItems(static_cast<const uint8_t*>(data), size);
}

}  // namespace kova::win32
