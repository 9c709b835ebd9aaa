// A thin C++ class over a Win32 modal dialog: one static dialog procedure forwards every
// message to the virtual HandleMessage of the object that runs the dialog.
#pragma once

#include <string>

#include "ui/win32/win.h"

namespace kova::win32 {

class Dialog {
  public:
    Dialog() = default;
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;
    virtual ~Dialog() = default;

    // DialogBoxParamW on template `templateId` of `instance`; returns the dialog's result,
    // or -1 when the dialog could not be created.
    INT_PTR RunModal(HINSTANCE instance, int templateId, HWND parent);

    HWND Handle() const { return hwnd_; }
    HINSTANCE Instance() const { return instance_; }

  protected:
    // Returns TRUE when the message was handled. A handled message whose result is not the
    // procedure's return value (WM_NOTIFY, WM_DEVICECHANGE, private messages) sets it
    // through SetResult. Called from WM_INITDIALOG to WM_NCDESTROY.
    virtual INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    void SetResult(LRESULT result);
    // Centres the dialog on its owner, or on the work area when it has none; the templates
    // carry no position of their own.
    void CenterOnOwner();

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HWND hwnd_ = nullptr;
    HINSTANCE instance_ = nullptr;
};

// Template 100: the icon, the version line and OK.
class AboutDialog : public Dialog {
  protected:
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
};

// Template IDD_LIMIT_MESSAGE: the exchange's limit message, an exclamation icon, the text
// and OK. A template of our own rather than MessageBox, whose button speaks the language of
// the system's own resources: this box takes its caption and button from the same resource
// set as the main dialog. The text grows the box downwards when it needs more lines.
class LimitMessageDialog : public Dialog {
  public:
    explicit LimitMessageDialog(std::wstring text) : text_(std::move(text)) {}

  protected:
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    void FitText();

    std::wstring text_;
};

}  // namespace kova::win32
