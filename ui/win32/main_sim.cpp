// KOVA-sim.exe: the same dialog on a simulated line described by a bench file.
//   KOVA-sim.exe --bench <bench.json>
// The line can be changed while it runs through KOVA-sim.control (see sim_window.h).
// clang-format off
#include "ui/win32/win.h"  // before the other Windows headers
// clang-format on
#include <commctrl.h>
#include <shellapi.h>

#include <string>

#include "common/utf.h"
#include "platform/sim/bench.h"
#include "ui/win32/resources.h"
#include "ui/win32/sim_window.h"

namespace {

bool ReadFileBytes(const std::wstring& path, std::string& out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) {
        out.append(buffer, got);
    }
    CloseHandle(file);
    return ok;
}

// The module path without its extension: the command, state and log files share it.
std::u16string FileStem() {
    std::u16string path = kova::win32::ModuleFileName(nullptr);
    const size_t slash = path.find_last_of(u"\\/");
    const size_t dot = path.rfind(u'.');
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) {
        path.resize(dot);
    }
    return path;
}

void Fail(const std::u16string& stem, const std::string& message) {
    // Logged for scripts, shown for people.
    const std::wstring logPath = kova::win32::ToWide(stem + u".log");
    HANDLE log = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        const std::string line = "error start: " + message + "\r\n";
        DWORD written = 0;
        WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(log);
    }
    const std::wstring text = kova::win32::ToWide(kova::Utf8ToUtf16(message));
    MessageBoxW(nullptr, text.c_str(), L"KOVA-sim", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
    const std::u16string stem = FileStem();
    // Held until the program ends; the system drops it if the program dies.
    std::u16string refusal;
    const kova::FolderLock folderLock =
        kova::win32::LockSettingsFolder(instance, kova::win32::ModuleFileName(nullptr), refusal);
    if (folderLock.Result() == kova::FolderLock::State::Taken) {
        Fail(stem, kova::Utf16ToUtf8(refusal));
        return 3;
    }
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring benchPath;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        if (std::wstring(argv[i]) == L"--bench" && i + 1 < argc) benchPath = argv[++i];
    }
    if (argv != nullptr) LocalFree(argv);
    if (benchPath.empty()) {
        Fail(stem, "usage: KOVA-sim.exe --bench <bench.json>");
        return 2;
    }
    std::string json;
    const std::string benchName = kova::Utf16ToUtf8(kova::win32::ToU16(benchPath));
    if (!ReadFileBytes(benchPath, json)) {
        Fail(stem, benchName + ": cannot read");
        return 2;
    }
    kova::sim::BenchLine bench = kova::sim::LoadBench(json);
    if (!bench.ok()) {
        Fail(stem, benchName + ": " + bench.error);
        return 2;
    }

    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    kova::win32::SimMainWindow window(instance, *bench.line, stem);
    window.Log("ok start " + benchName);
    window.Run();
    window.Log("ok end");
    return 0;
}
