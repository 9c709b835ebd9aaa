// The main dialog (template 102) as a Win32 window: it implements DialogWindow on the real
// controls and routes the dialog's messages to the CKOVADlg core.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dialog_window.h"
#include "app/kova_dlg.h"
#include "platform/platform.h"
#include "ui/win32/dialog.h"
#include "ui/win32/win.h"

struct tagNMLVCUSTOMDRAW;

namespace kova::win32 {

// Private message of SendToDialog: lParam points at the call to run on the dialog thread.
inline constexpr UINT kCallOnDialogThread = WM_APP + 1;
// Posted by ShowStartMessage: the start message waits until the window is on screen.
inline constexpr UINT kShowStartMessage = WM_APP + 3;
// The two messages through which other threads make the dialog pull or push the form.
inline constexpr UINT kUpdateFromControls = WM_USER + 1;
inline constexpr UINT kUpdateToControls = WM_USER + 2;

class MainWindow : public Dialog, public DialogWindow {
  public:
    MainWindow(HINSTANCE instance, Platform& platform);
    ~MainWindow() override;

    // Creates the core, runs the dialog modally until Close, Esc or the system menu's
    // Close ends it, and releases the core. Returns the dialog's result.
    INT_PTR Run();

    // --- DialogWindow -------------------------------------------------------------------------
    bool IsDialogThread() const override;
    intptr_t SendToDialog(const std::function<intptr_t()>& call) override;
    void ServeUntil(const std::function<bool()>& done) override;
    void Wake() override;

    std::u16string GetControlText(int id) override;
    void SetControlText(int id, std::u16string_view text) override;
    void SetTextLimit(int id, int limit) override;
    int GetCheck(int id) override;
    void SetCheck(int id, int state) override;
    int GetCurSel(int id) override;
    void SetCurSel(int id, int index) override;
    void EnableControl(int id, bool enable) override;
    bool IsControlEnabled(int id) override;
    bool IsControlVisible(int id) override;
    void FocusAndSelectAll(int id) override;
    void ShowLimitMessage(std::u16string_view text) override;
    void ShowStartMessage(std::u16string_view text) override;
    bool AskYesNo(std::u16string_view text) override;
    std::u16string LoadString(int id) override;

    void ListInsertRow(int row, std::u16string_view letter, std::u16string_view status) override;
    void ListSetStatus(int row, std::u16string_view status) override;
    void ListDeleteRow(int row) override;
    void ListDeleteAll() override;

    std::u16string GetWindowTitle() override;
    void SetWindowTitle(std::u16string_view title) override;
    void AppendAboutMenuItem(std::u16string_view text) override;
    void AppendStationMenuItem(std::u16string_view text, bool checked) override;
    void CheckStationMenuItem(bool checked) override;
    void ListSetUpColumns(std::u16string_view letterHeading,
                          std::u16string_view statusHeading) override;

  protected:
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    // For front ends built on this window (the simulated line's): called on the dialog
    // thread once the dialog is initialised, and after every change of the list's rows.
    virtual void OnDialogReady() {}
    virtual void OnRowsChanged() {}

    Platform& ThePlatform() { return platform_; }
    HWND Control(int id) const;

  private:
    INT_PTR OnInitDialog();
    void OnCommand(int id, int code);
    void FillComboBoxes();
    void SubclassHexEdits();
    void PaintMinimised();
    LRESULT OnListCustomDraw(tagNMLVCUSTOMDRAW* draw);
    std::u16string ListItemText(int row, int column) const;
    static LRESULT CALLBACK HexEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR subclassId, DWORD_PTR refData);

    HINSTANCE module_;
    Platform& platform_;
    std::unique_ptr<CKOVADlg> core_;
    HICON icon_ = nullptr;
    DWORD dialogThread_ = 0;
    HANDLE wake_ = nullptr;
    // The window that workers send to; null before the dialog exists and after it is gone,
    // so a late send fails (returns 0) instead of reaching a dead window.
    std::atomic<HWND> sendTarget_{nullptr};
    std::u16string startMessage_;  // shown once the window is up
};

}  // namespace kova::win32
