// KOVA.exe: the main dialog on the real Windows device stack.
// clang-format off
#include "ui/win32/win.h"  // before the other Windows headers
// clang-format on
#include <commctrl.h>

#include "platform/win32/win32_platform.h"
#include "ui/win32/main_window.h"
#include "ui/win32/resources.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
    // Held until the program ends; the system drops it if the program dies.
    std::u16string refusal;
    const kova::FolderLock folderLock =
        kova::win32::LockSettingsFolder(instance, kova::win32::ModuleFileName(nullptr), refusal);
    if (folderLock.Result() == kova::FolderLock::State::Taken) {
        MessageBoxW(nullptr, kova::win32::ToWide(refusal).c_str(), L"KOVA", MB_OK | MB_ICONERROR);
        return 3;
    }
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    kova::Win32Platform platform;
    kova::win32::MainWindow window(instance, platform);
    window.Run();
    return 0;
}
