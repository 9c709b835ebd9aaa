// What the dialog core needs from its window: the controls of the form by their ids
// (app/control_ids.h), the device list and the window's dressing, on top of the dialog
// thread (common/dialog_thread.h). Each front end implements it: the Windows program with
// real controls, the headless runner with an in-memory form. The core never touches a
// widget or a toolkit header.
//
// Threads: every call here is made on the dialog thread only; other threads reach the
// dialog through DialogThread::SendToDialog.
#pragma once

#include <string>
#include <string_view>

#include "common/dialog_thread.h"

namespace kova {

class DialogWindow : public DialogThread {
  public:
    // --- Controls of the form, by control id (dialog thread only) -------------------------
    virtual std::u16string GetControlText(int id) = 0;
    virtual void SetControlText(int id, std::u16string_view text) = 0;
    // Typing limit in characters, as EM_LIMITTEXT.
    virtual void SetTextLimit(int id, int limit) = 0;
    virtual int GetCheck(int id) = 0;
    virtual void SetCheck(int id, int state) = 0;
    // Selected item of a drop-down list, -1 when none.
    virtual int GetCurSel(int id) = 0;
    // An index outside the list leaves no item selected.
    virtual void SetCurSel(int id, int index) = 0;
    virtual void EnableControl(int id, bool enable) = 0;
    virtual bool IsControlEnabled(int id) = 0;
    virtual bool IsControlVisible(int id) = 0;
    // Puts the focus on the control and selects its whole text.
    virtual void FocusAndSelectAll(int id) = 0;
    // The exchange's limit message, with an exclamation icon; returns once dismissed.
    virtual void ShowLimitMessage(std::u16string_view text) = 0;
    // A message for the operator, with an exclamation icon; returns once dismissed. The
    // limit message's box serves by default.
    virtual void ShowMessage(std::u16string_view text) { ShowLimitMessage(text); }
    // The start message, shown once the window is up (OnInitDialog runs before it shows).
    // Front ends that show the window later defer it; by default it is shown at once.
    virtual void ShowStartMessage(std::u16string_view text) { ShowMessage(text); }
    // A yes/no question for the operator, with a question icon; true only on an explicit
    // yes. Returns once answered. A front end that cannot ask answers no.
    virtual bool AskYesNo(std::u16string_view /*text*/) { return false; }
    // A text of the string table of the language in use; empty when there is none.
    virtual std::u16string LoadString(int id) = 0;

    // --- Device list (dialog thread only) --------------------------------------------------
    // The core keeps the rows and their records; the window shows them.
    virtual void ListInsertRow(int row, std::u16string_view letter, std::u16string_view status) = 0;
    virtual void ListSetStatus(int row, std::u16string_view status) = 0;
    virtual void ListDeleteRow(int row) = 0;
    virtual void ListDeleteAll() = 0;

    // --- Window dressing (dialog thread only) ----------------------------------------------
    // Optional: the defaults suit a front end without a caption, system menu or headings.
    // The caption of the dialog template ("KOVA") before the title is set.
    virtual std::u16string GetWindowTitle() { return u"KOVA"; }
    virtual void SetWindowTitle(std::u16string_view /*title*/) {}
    // Appends a separator and the About item (command IDM_ABOUTBOX) to the system menu.
    virtual void AppendAboutMenuItem(std::u16string_view /*text*/) {}
    // Appends the check item IDM_PARALLEL_STATION below About, checked or not.
    virtual void AppendStationMenuItem(std::u16string_view /*text*/, bool /*checked*/) {}
    // Sets the check mark of IDM_PARALLEL_STATION.
    virtual void CheckStationMenuItem(bool /*checked*/) {}
    // List set-up: full-row selection, 25-pixel rows, the two centred columns.
    virtual void ListSetUpColumns(std::u16string_view /*letterHeading*/,
                                  std::u16string_view /*statusHeading*/) {}
    // The exchange's limit message in the language in use ("%1" stands for the limit);
    // empty makes the core use the English text.
    virtual std::u16string LimitMessageTemplate() { return {}; }
};

}  // namespace kova
