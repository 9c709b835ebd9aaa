// KOVA.exe: the main dialog on the real Windows device stack.
// clang-format off
#include "ui/win32/win.h"  // before the other Windows headers
// clang-format on
#include <commctrl.h>

#include "platform/win32/win32_platform.h"
#include "ui/win32/main_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    kova::Win32Platform platform;
    kova::win32::MainWindow window(instance, platform);
    window.Run();
    return 0;
}
