#include "ui/win32/dialog.h"

#include "ui/win32/resource.h"

namespace kova::win32 {

INT_PTR Dialog::RunModal(HINSTANCE instance, int templateId, HWND parent) {
    instance_ = instance;
    return DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId), parent, &Dialog::DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

void Dialog::SetResult(LRESULT result) {
    if (hwnd_ != nullptr) SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
}

void Dialog::CenterOnOwner() {
    HWND owner = GetWindow(hwnd_, GW_OWNER);
    RECT ownerRect{};
    const bool hasOwner = owner != nullptr && GetWindowRect(owner, &ownerRect);
    // The work area of the owner's monitor (or of the dialog's own): the dialog must stay
    // on that screen, clear of the task bar.
    RECT work{};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (GetMonitorInfoW(MonitorFromWindow(hasOwner ? owner : hwnd_, MONITOR_DEFAULTTONEAREST),
                        &monitor)) {
        work = monitor.rcWork;
    } else {
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    }
    const RECT& area = hasOwner ? ownerRect : work;
    RECT own{};
    GetWindowRect(hwnd_, &own);
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    int x = area.left + (area.right - area.left - width) / 2;
    int y = area.top + (area.bottom - area.top - height) / 2;
    // Inside the work area; when the dialog is larger, its caption stays on screen.
    if (x + width > work.right) x = work.right - width;
    if (y + height > work.bottom) y = work.bottom - height;
    if (x < work.left) x = work.left;
    if (y < work.top) y = work.top;
    SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CALLBACK Dialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Dialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->hwnd_ = hwnd;
    } else {
        self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    // Messages before WM_INITDIALOG (WM_SETFONT...) find no object yet.
    if (self == nullptr) return FALSE;
    const INT_PTR handled = self->HandleMessage(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->hwnd_ = nullptr;
    }
    return handled;
}

INT_PTR AboutDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            // The template has no position of its own: without this the box sits at the
            // owner's top-left corner, over its caption.
            CenterOnOwner();
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(Handle(), LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

INT_PTR LimitMessageDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            SendDlgItemMessageW(Handle(), IDC_LIMIT_ICON, STM_SETICON,
                                reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_EXCLAMATION)), 0);
            SetDlgItemTextW(Handle(), IDC_LIMIT_TEXT, text_.c_str());
            FitText();
            CenterOnOwner();
            MessageBeep(MB_ICONEXCLAMATION);
            return TRUE;  // the focus on OK, the first tab stop
        case WM_COMMAND:
            // OK, Enter, Esc and the Close button.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(Handle(), IDOK);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

void LimitMessageDialog::FitText() {
    HWND label = GetDlgItem(Handle(), IDC_LIMIT_TEXT);
    if (label == nullptr) return;
    RECT shown{};
    GetWindowRect(label, &shown);
    MapWindowPoints(nullptr, Handle(), reinterpret_cast<POINT*>(&shown), 2);
    RECT needed{0, 0, shown.right - shown.left, 0};
    HDC dc = GetDC(label);
    if (dc == nullptr) return;
    HGDIOBJ oldFont =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &needed,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, oldFont);
    ReleaseDC(label, dc);
    const int grow = needed.bottom - (shown.bottom - shown.top);
    if (grow <= 0) return;
    SetWindowPos(label, nullptr, 0, 0, shown.right - shown.left, needed.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (HWND ok = GetDlgItem(Handle(), IDOK)) {
        RECT button{};
        GetWindowRect(ok, &button);
        MapWindowPoints(nullptr, Handle(), reinterpret_cast<POINT*>(&button), 2);
        SetWindowPos(ok, nullptr, button.left, button.top + grow, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    RECT box{};
    GetWindowRect(Handle(), &box);
    SetWindowPos(Handle(), nullptr, 0, 0, box.right - box.left, box.bottom - box.top + grow,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace kova::win32
