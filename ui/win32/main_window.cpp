#include "ui/win32/main_window.h"

#include <commctrl.h>

#include <utility>
#include <vector>

#include "app/control_ids.h"
#include "ui/win32/resource.h"
#include "ui/win32/resources.h"

namespace kova::win32 {

namespace {

constexpr int kHexEdits[] = {IDC_VID, IDC_PID, IDC_START_SN, IDC_END_SN};

// Resets a device context's text colour and background mode when the cell is drawn.
class TextColourScope {
  public:
    TextColourScope(HDC dc, COLORREF colour)
        : dc_(dc), oldColour_(SetTextColor(dc, colour)), oldMode_(SetBkMode(dc, TRANSPARENT)) {}
    ~TextColourScope() {
        SetBkMode(dc_, oldMode_);
        SetTextColor(dc_, oldColour_);
    }
    TextColourScope(const TextColourScope&) = delete;
    TextColourScope& operator=(const TextColourScope&) = delete;

  private:
    HDC dc_;
    COLORREF oldColour_;
    int oldMode_;
};

void FillSolid(HDC dc, const RECT& rect, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    if (brush == nullptr) return;
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance, Platform& platform)
    : module_(instance),
      platform_(platform),
      icon_(LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME))),
      wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

MainWindow::~MainWindow() {
    core_.reset();
    if (wake_ != nullptr) CloseHandle(wake_);
}

INT_PTR MainWindow::Run() {
    dialogThread_ = GetCurrentThreadId();
    const std::u16string modulePath = ModuleFileName(nullptr);
    core_ = std::make_unique<CKOVADlg>(platform_, *this, modulePath, GetFileVersionString(module_));
    const INT_PTR result = RunModal(module_, IDD_KOVA_DIALOG, nullptr);
    // The dialog has saved and stopped its scans on the way out; this only frees it.
    core_.reset();
    return result;
}

HWND MainWindow::Control(int id) const {
    return GetDlgItem(Handle(), id);
}

// --- Messages ------------------------------------------------------------------------------------

INT_PTR MainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();

        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;

        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
                AboutDialog about;
                about.RunModal(module_, IDD_ABOUTBOX, Handle());
                return TRUE;
            }
            if ((wParam & 0xFFF0) == IDM_PARALLEL_STATION) {
                core_->OnParallelStationCommand();
                return TRUE;
            }
            return FALSE;

        case WM_PAINT:
            if (IsIconic(Handle())) {
                PaintMinimised();
                return TRUE;
            }
            return FALSE;

        case WM_QUERYDRAGICON:
            // One of the messages whose result is the procedure's own return value.
            return reinterpret_cast<INT_PTR>(icon_);

        case WM_DEVICECHANGE:
            SetResult(core_->OnDeviceChange(static_cast<uint32_t>(wParam),
                                            static_cast<uintptr_t>(lParam)));
            return TRUE;

        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header->idFrom == IDC_DEVICE_LIST && header->code == NM_CUSTOMDRAW) {
                SetResult(OnListCustomDraw(reinterpret_cast<NMLVCUSTOMDRAW*>(lParam)));
                return TRUE;
            }
            return FALSE;
        }

        case kUpdateFromControls:
            SetResult(core_->OnUpdateFromControls(wParam, lParam));
            return TRUE;
        case kUpdateToControls:
            SetResult(core_->OnUpdateToControls(wParam, lParam));
            return TRUE;

        case kShowStartMessage:
            if (!startMessage_.empty()) ShowMessage(std::exchange(startMessage_, {}));
            return TRUE;

        case kCallOnDialogThread: {
            const auto* call = reinterpret_cast<const std::function<intptr_t()>*>(lParam);
            SetResult((*call)());
            return TRUE;
        }

        case WM_DESTROY:
            // However the dialog ends, the controls still exist here: stop the scans and
            // save once (a second call does nothing), then refuse later sends.
            core_->DestroyWindow();
            sendTarget_.store(nullptr);
            return TRUE;

        default:
            return FALSE;
    }
}

INT_PTR MainWindow::OnInitDialog() {
    sendTarget_.store(Handle());
    CenterOnOwner();
    SendMessageW(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    FillComboBoxes();
    SubclassHexEdits();
    const int result = core_->OnInitDialog();
    OnDialogReady();
    return result;
}

void MainWindow::OnCommand(int id, int code) {
    if (code != BN_CLICKED) return;
    switch (id) {
        case IDC_RUN:
            core_->OnRun();
            break;
        case IDC_RESCAN:
            core_->OnRescan();
            break;
        case IDC_WRITE_SN:
            core_->OnWriteSnClicked();
            break;
        case IDC_WRITE_LED:
            core_->OnLedClicked();
            break;
        case IDC_WRITE_VOLUME:
            core_->OnVolumeClicked();
            break;
        case IDC_WRITE_INFO:
            core_->OnInformationClicked();
            break;
        case IDCANCEL:
            // Close, Esc and the system menu's Close. Saving happens while the dialog is
            // still on screen, so a limit message has a visible owner.
            core_->DestroyWindow();
            EndDialog(Handle(), IDCANCEL);
            break;
        default:
            break;
    }
}

void MainWindow::FillComboBoxes() {
    for (const ComboItemList& list : LoadComboItems(module_, IDD_KOVA_DIALOG)) {
        HWND combo = Control(list.ControlId);
        if (combo == nullptr) continue;
        for (const std::u16string& item : list.Items) {
            const std::wstring text = ToWide(item);
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
    }
}

void MainWindow::SubclassHexEdits() {
    for (int id : kHexEdits) {
        if (HWND edit = Control(id)) {
            SetWindowSubclass(edit, &MainWindow::HexEditProc, static_cast<UINT_PTR>(id),
                              reinterpret_cast<DWORD_PTR>(this));
        }
    }
}

// A modal dialog box has no pre-translation step of its own, so the hexadecimal filter sits
// in the edits themselves: a refused WM_CHAR never reaches the edit's procedure.
LRESULT CALLBACK MainWindow::HexEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR subclassId, DWORD_PTR /*refData*/) {
    if (message == WM_CHAR &&
        !HexFilterAccepts(static_cast<int>(subclassId), static_cast<char16_t>(wParam))) {
        return 0;
    }
    if (message == WM_NCDESTROY) RemoveWindowSubclass(edit, &MainWindow::HexEditProc, subclassId);
    return DefSubclassProc(edit, message, wParam, lParam);
}

void MainWindow::PaintMinimised() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(Handle(), &paint);
    SendMessageW(Handle(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(Handle(), &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(Handle(), &paint);
}

// --- Device list ---------------------------------------------------------------------------------

void MainWindow::ListSetUpColumns(std::u16string_view letterHeading,
                                  std::u16string_view statusHeading) {
    HWND list = Control(IDC_DEVICE_LIST);
    if (list == nullptr) return;
    const DWORD extended =
        static_cast<DWORD>(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, extended | LVS_EX_FULLROWSELECT);
    // An image list of 1x25 images that never holds an image: it only makes the rows 25
    // pixels high. The list destroys it (no LVS_SHAREIMAGELISTS).
    if (HIMAGELIST rowHeight = ImageList_Create(1, 25, ILC_COLOR24 | ILC_MASK, 1, 1)) {
        SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(rowHeight));
    }
    // The first column of a list view is always left-aligned; a throw-away column 0 lets
    // both real columns keep their centred format.
    std::wstring empty;
    std::wstring letter = ToWide(letterHeading);
    std::wstring status = ToWide(statusHeading);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    column.pszText = empty.data();
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
    column.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH;
    column.fmt = LVCFMT_CENTER;
    column.cx = 120;
    column.pszText = letter.data();
    SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));
    column.cx = 200;
    column.pszText = status.data();
    SendMessageW(list, LVM_INSERTCOLUMNW, 2, reinterpret_cast<LPARAM>(&column));
    SendMessageW(list, LVM_DELETECOLUMN, 0, 0);
}

void MainWindow::ListInsertRow(int row, std::u16string_view letter, std::u16string_view status) {
    HWND list = Control(IDC_DEVICE_LIST);
    std::wstring letterText = ToWide(letter);
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = letterText.data();
    const int at =
        static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at >= 0) {
        std::wstring statusText = ToWide(status);
        item.iSubItem = 1;
        item.pszText = statusText.data();
        SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(at),
                     reinterpret_cast<LPARAM>(&item));
    }
    OnRowsChanged();
}

void MainWindow::ListSetStatus(int row, std::u16string_view status) {
    std::wstring text = ToWide(status);
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = text.data();
    SendMessageW(Control(IDC_DEVICE_LIST), LVM_SETITEMTEXTW, static_cast<WPARAM>(row),
                 reinterpret_cast<LPARAM>(&item));
    OnRowsChanged();
}

void MainWindow::ListDeleteRow(int row) {
    SendMessageW(Control(IDC_DEVICE_LIST), LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
    OnRowsChanged();
}

void MainWindow::ListDeleteAll() {
    SendMessageW(Control(IDC_DEVICE_LIST), LVM_DELETEALLITEMS, 0, 0);
    OnRowsChanged();
}

std::u16string MainWindow::ListItemText(int row, int column) const {
    HWND list = Control(IDC_DEVICE_LIST);
    std::wstring buffer(64, L'\0');
    for (;;) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = buffer.data();
        item.cchTextMax = static_cast<int>(buffer.size());
        const int length = static_cast<int>(SendMessageW(
            list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item)));
        // A text that fills the buffer may have been cut: ask again with more room.
        if (length < static_cast<int>(buffer.size()) - 1 || buffer.size() >= 32768) {
            buffer.resize(static_cast<size_t>(length));
            return ToU16(buffer);
        }
        buffer.resize(buffer.size() * 4);
    }
}

LRESULT MainWindow::OnListCustomDraw(NMLVCUSTOMDRAW* draw) {
    switch (draw->nmcd.dwDrawStage) {
        case CDDS_PREPAINT:
            return CDRF_NOTIFYITEMDRAW;
        case CDDS_ITEMPREPAINT:
            return CDRF_NOTIFYSUBITEMDRAW;
        case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
            break;
        default:
            return CDRF_DODEFAULT;
    }
    HWND list = draw->nmcd.hdr.hwndFrom;
    HDC dc = draw->nmcd.hdc;
    const int row = static_cast<int>(draw->nmcd.dwItemSpec);
    const int column = draw->iSubItem;
    const UINT bothStates = LVIS_SELECTED | LVIS_FOCUSED;
    const bool highlighted = (static_cast<UINT>(SendMessageW(
                                  list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), bothStates)) &
                              bothStates) == bothStates;
    COLORREF background = GetSysColor(highlighted ? COLOR_HIGHLIGHT : COLOR_WINDOW);
    const COLORREF textColour = GetSysColor(highlighted ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT);

    RECT cell{};
    ListView_GetSubItemRect(list, row, column, LVIR_BOUNDS, &cell);
    const std::u16string text = ListItemText(row, column);

    if (column == 0) {
        // The bounds of column 0 span the whole row: stop at the Status column.
        HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
        if (header != nullptr && SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) > 1) {
            RECT next{};
            ListView_GetSubItemRect(list, row, 1, LVIR_BOUNDS, &next);
            cell.right = next.left;
        }
        FillSolid(dc, cell, background);
    } else if (column == 1) {
        switch (StatusCellBackground(text, LoadString(IDS_STATUS_READY), LoadString(IDS_STATUS_OK),
                                     highlighted)) {
            case StatusBackground::LightGreen:
                background = kColourLightGreen;
                break;
            case StatusBackground::Pink:
                background = kColourPink;
                break;
            case StatusBackground::Window:
            case StatusBackground::Highlight:
                break;
        }
        FillSolid(dc, cell, background);
    }
    {
        TextColourScope colour(dc, textColour);
        std::wstring wide = ToWide(text);
        DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &cell,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    return CDRF_SKIPDEFAULT;
}

// --- Window dressing -----------------------------------------------------------------------------

std::u16string MainWindow::GetWindowTitle() {
    const int length = GetWindowTextLengthW(Handle());
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(Handle(), buffer.data(), length + 1);
    buffer.resize(static_cast<size_t>(copied > 0 ? copied : 0));
    return ToU16(buffer);
}

void MainWindow::SetWindowTitle(std::u16string_view title) {
    SetWindowTextW(Handle(), ToWide(title).c_str());
}

void MainWindow::AppendAboutMenuItem(std::u16string_view text) {
    HMENU menu = GetSystemMenu(Handle(), FALSE);
    if (menu == nullptr || text.empty()) return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, ToWide(text).c_str());
}

void MainWindow::AppendStationMenuItem(std::u16string_view text, bool checked) {
    HMENU menu = GetSystemMenu(Handle(), FALSE);
    if (menu == nullptr || text.empty()) return;
    AppendMenuW(menu, MF_STRING | (checked ? MF_CHECKED : MF_UNCHECKED), IDM_PARALLEL_STATION,
                ToWide(text).c_str());
}

void MainWindow::CheckStationMenuItem(bool checked) {
    HMENU menu = GetSystemMenu(Handle(), FALSE);
    if (menu == nullptr) return;
    CheckMenuItem(menu, IDM_PARALLEL_STATION, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED));
}

// --- Threads -------------------------------------------------------------------------------------

bool MainWindow::IsDialogThread() const {
    return GetCurrentThreadId() == dialogThread_;
}

intptr_t MainWindow::SendToDialog(const std::function<intptr_t()>& call) {
    if (IsDialogThread()) return call();
    HWND target = sendTarget_.load();
    if (target == nullptr) return 0;
    // A blocking cross-thread send: the dialog thread runs the call between messages, or
    // inside ServeUntil while it waits.
    return static_cast<intptr_t>(
        SendMessageW(target, kCallOnDialogThread, 0, reinterpret_cast<LPARAM>(&call)));
}

void MainWindow::ServeUntil(const std::function<bool()>& done) {
    while (!done()) {
        // Sent messages only: the operator's input waits until the dialog is free again.
        // The time-out is a safety net against a missed wake.
        const DWORD woken =
            MsgWaitForMultipleObjectsEx(1, &wake_, 50, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0 + 1) {
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
    }
}

void MainWindow::Wake() {
    if (wake_ != nullptr) SetEvent(wake_);
}

// --- Controls ------------------------------------------------------------------------------------

std::u16string MainWindow::GetControlText(int id) {
    HWND control = Control(id);
    if (control == nullptr) return {};
    const int length = GetWindowTextLengthW(control);
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(control, buffer.data(), length + 1);
    buffer.resize(static_cast<size_t>(copied > 0 ? copied : 0));
    return ToU16(buffer);
}

void MainWindow::SetControlText(int id, std::u16string_view text) {
    SetDlgItemTextW(Handle(), id, ToWide(text).c_str());
}

void MainWindow::SetTextLimit(int id, int limit) {
    SendDlgItemMessageW(Handle(), id, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
}

int MainWindow::GetCheck(int id) {
    return static_cast<int>(SendDlgItemMessageW(Handle(), id, BM_GETCHECK, 0, 0));
}

void MainWindow::SetCheck(int id, int state) {
    SendDlgItemMessageW(Handle(), id, BM_SETCHECK, static_cast<WPARAM>(state), 0);
}

int MainWindow::GetCurSel(int id) {
    // CB_ERR is -1: no selection.
    return static_cast<int>(SendDlgItemMessageW(Handle(), id, CB_GETCURSEL, 0, 0));
}

void MainWindow::SetCurSel(int id, int index) {
    const int count = static_cast<int>(SendDlgItemMessageW(Handle(), id, CB_GETCOUNT, 0, 0));
    const int select = index >= 0 && index < count ? index : -1;
    SendDlgItemMessageW(Handle(), id, CB_SETCURSEL, static_cast<WPARAM>(select), 0);
}

void MainWindow::EnableControl(int id, bool enable) {
    if (HWND control = Control(id)) EnableWindow(control, enable ? TRUE : FALSE);
}

bool MainWindow::IsControlEnabled(int id) {
    HWND control = Control(id);
    return control != nullptr && IsWindowEnabled(control);
}

// The control's own visible style, not IsWindowVisible: the answer must not depend on
// whether the dialog itself is on screen yet.
bool MainWindow::IsControlVisible(int id) {
    HWND control = Control(id);
    return control != nullptr && (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0;
}

void MainWindow::FocusAndSelectAll(int id) {
    HWND control = Control(id);
    if (control == nullptr) return;
    SendMessageW(Handle(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    SendMessageW(control, EM_SETSEL, 0, -1);
}

void MainWindow::ShowStartMessage(std::u16string_view text) {
    // WM_INITDIALOG comes before the dialog is shown: a box now would stand alone.
    startMessage_ = std::u16string(text);
    PostMessageW(Handle(), kShowStartMessage, 0, 0);
}

void MainWindow::ShowLimitMessage(std::u16string_view text) {
    LimitMessageDialog box(ToWide(text));
    box.RunModal(module_, IDD_LIMIT_MESSAGE, Handle());
}

bool MainWindow::AskYesNo(std::u16string_view text) {
    // The box's own message loop runs the workers' sent calls while it waits, as
    // ServeUntil does, so a scan worker waiting on this pull keeps going.
    return MessageBoxW(Handle(), ToWide(text).c_str(), L"KOVA",
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

std::u16string MainWindow::LoadString(int id) {
    // With a zero buffer size LoadStringW hands out the resource text itself (not
    // terminated) and its length.
    const wchar_t* text = nullptr;
    const int length =
        LoadStringW(module_, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || text == nullptr) return {};
    return ToU16(std::wstring_view(text, static_cast<size_t>(length)));
}

}  // namespace kova::win32
