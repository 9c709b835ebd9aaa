#include "ui/win32/sim_window.h"

#include <commctrl.h>

#include <optional>
#include <sstream>
#include <vector>

#include "app/control_ids.h"
#include "common/utf.h"
#include "ui/win32/resources.h"

namespace kova::win32 {

namespace {

constexpr UINT_PTR kPollTimer = 1;
// The line's broadcasts arrive as this posted message and are handed to the dialog as
// WM_DEVICECHANGE. WM_DEVICECHANGE itself cannot be posted: with an event of 0x8000 and up
// its lParam counts as a pointer, and the system refuses to post it.
constexpr UINT kLineDeviceChange = WM_APP + 2;
constexpr UINT kPollMilliseconds = 100;

// Every control the state file reports, in template order.
constexpr int kControls[] = {
    IDC_WRITE_INFO,  IDC_VID,       IDC_PID,      IDC_MANUFACTURER, IDC_PRODUCT,       IDC_VER_HI,
    IDC_VER_LOW,     IDC_VER,       IDC_WRITE_SN, IDC_SERIAL_TYPE,  IDC_SERIAL_PREFIX, IDC_START_SN,
    IDC_END_SN,      IDC_WRITE_LED, IDC_LED_IDLE, IDC_LED_BLINK,    IDC_WRITE_VOLUME,  IDC_VOLUME,
    IDC_DEVICE_LIST, IDC_AUTORUN,   IDC_RESCAN,   IDC_RUN,          IDCANCEL};

bool ReadWholeFile(const std::wstring& path, std::string& out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    out.clear();
    char buffer[4096];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0) {
        out.append(buffer, got);
    }
    CloseHandle(file);
    return ok;
}

bool WriteWholeFile(const std::wstring& path, std::string_view bytes) {
    // Written beside the target and renamed over it, so a reader never sees half a file.
    const std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
        written == bytes.size();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

std::optional<uint32_t> ParseNumber(const std::string& text, int base) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    return value;
}

std::optional<sim::PortPath> ParsePort(const std::string& text) {
    sim::PortPath path;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t dash = text.find('-', start);
        const std::string part =
            text.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        const std::optional<uint32_t> number = ParseNumber(part, 10);
        if (!number || *number == 0) return std::nullopt;
        path.push_back(*number);
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (path.size() < 2) return std::nullopt;
    return path;
}

std::string Utf8(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

std::string WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, buffer.data(), length + 1);
    buffer.resize(static_cast<size_t>(copied > 0 ? copied : 0));
    return Utf8(ToU16(buffer));
}

// A configuration text as the drive holds it, made safe for one tab-separated field.
std::string FieldText(std::string_view raw) {
    std::string text(raw);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    }
    return text;
}

std::string Hex4(uint16_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value = static_cast<uint16_t>(value >> 4)) {
        text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    }
    return text;
}

struct OwnedWindows {
    HWND owner;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectOwnedWindow(HWND window, LPARAM context) {
    auto* windows = reinterpret_cast<OwnedWindows*>(context);
    // An open menu is a window of the system's menu class, not a box of ours.
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (wcscmp(className, L"#32768") == 0) return TRUE;
    if (GetWindow(window, GW_OWNER) == windows->owner && IsWindowVisible(window)) {
        windows->found.push_back(window);
    }
    return TRUE;
}

}  // namespace

SimMainWindow::SimMainWindow(HINSTANCE instance, sim::SimLine& line, std::u16string fileStem)
    : MainWindow(instance, line), line_(line), stem_(std::move(fileStem)) {}

SimMainWindow::~SimMainWindow() {
    line_.SetDeviceChangeListener(nullptr);
}

void SimMainWindow::Log(std::string_view line) {
    const std::wstring path = ToWide(stem_ + u".log");
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string text(line);
    text += "\r\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

INT_PTR SimMainWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kPollTimer) {
        PollCommands();
        return TRUE;
    }
    if (message == kLineDeviceChange) {
        return MainWindow::HandleMessage(WM_DEVICECHANGE, wParam, 0);
    }
    if (message == WM_DESTROY) KillTimer(Handle(), kPollTimer);
    return MainWindow::HandleMessage(message, wParam, lParam);
}

void SimMainWindow::OnDialogReady() {
    // Posted, so that a broadcast from any thread (a drive that vanishes during a scan)
    // never waits for the dialog.
    HWND dialog = Handle();
    line_.SetDeviceChangeListener([dialog](uint32_t event) {
        PostMessageW(dialog, kLineDeviceChange, static_cast<WPARAM>(event), 0);
    });
    SetTimer(dialog, kPollTimer, kPollMilliseconds, nullptr);
    WriteState();
}

void SimMainWindow::OnRowsChanged() {
    WriteState();
}

void SimMainWindow::PollCommands() {
    const std::wstring control = ToWide(stem_ + u".control");
    const std::wstring taken = ToWide(stem_ + u".control.taken");
    if (MoveFileExW(control.c_str(), taken.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) return;
    std::string text;
    const bool read = ReadWholeFile(taken, text);
    DeleteFileW(taken.c_str());
    if (!read) {
        Log("error: cannot read the control file");
        return;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (SplitWords(line).empty()) continue;
        const std::string error = RunCommand(line);
        Log(error.empty() ? "ok " + line : "error " + line + ": " + error);
    }
}

std::string SimMainWindow::RunCommand(std::string_view line) {
    const std::vector<std::string> words = SplitWords(line);
    const std::string& verb = words[0];
    if (verb == "dump" && words.size() == 1) {
        WriteState();
        return {};
    }
    if (verb == "unplug" && words.size() == 2) {
        const std::optional<sim::PortPath> port = line_.FindDrive(words[1]);
        std::optional<sim::DeviceSpec> drive = line_.UnplugDrive(words[1]);
        if (!port || !drive) return "no such drive plugged in";
        unplugged_[words[1]] = {*port, std::move(*drive)};
        return {};
    }
    if (verb == "plug" && words.size() == 2) {
        auto found = unplugged_.find(words[1]);
        if (found == unplugged_.end()) return "no such drive unplugged";
        if (!line_.Plug(found->second.first, found->second.second)) return "the port is taken";
        unplugged_.erase(found);
        return {};
    }
    if (verb == "plug" && words.size() == 5) {
        const std::optional<sim::PortPath> port = ParsePort(words[2]);
        const std::optional<uint32_t> disk = ParseNumber(words[3], 10);
        if (!port) return "bad port";
        if (!disk) return "bad disk number";
        std::u16string letters;
        if (words[4] != "-") {
            for (char c : words[4]) {
                if (c < 'A' || c > 'Z' || letters.size() >= 26) return "bad letters";
                letters.push_back(static_cast<char16_t>(c));
            }
        }
        if (!line_.Plug(*port, sim::MakeDrive(words[1], *disk, letters))) {
            return "the port is taken or does not exist";
        }
        return {};
    }
    if (verb == "fault" && words.size() == 3) {
        sim::CommandFault fault;
        if (words[2] != "any") {
            const std::optional<uint32_t> opcode = ParseNumber(words[2], 16);
            if (!opcode || *opcode > 0xFF) return "bad opcode";
            fault.opcode = static_cast<int>(*opcode);
        }
        if (!line_.AddFault(words[1], fault)) return "no such drive plugged in";
        return {};
    }
    if (verb == "clear" && words.size() == 2) {
        if (!line_.ClearFaults(words[1])) return "no such drive plugged in";
        return {};
    }
    return "unknown command";
}

// The state file: one line per fact, "kind<TAB>id<TAB>value".
struct SimMainWindow::StateLines {
    std::string Out;
    void Add(std::string_view kind, int id, std::string_view value) {
        Out += kind;
        Out += '\t';
        Out += std::to_string(id);
        Out += '\t';
        Out += value;
        Out += '\n';
    }
    static std::string Rect(const RECT& r) {
        return std::to_string(r.left) + "\t" + std::to_string(r.top) + "\t" +
               std::to_string(r.right) + "\t" + std::to_string(r.bottom);
    }
};

void SimMainWindow::WriteState() {
    if (Handle() == nullptr) return;
    StateLines out;
    out.Add("title", 0, Utf8(GetWindowTitle()));
    RECT window{};
    GetWindowRect(Handle(), &window);
    out.Add("window", 0, StateLines::Rect(window));
    const std::pair<const char*, int> colours[] = {{"window", COLOR_WINDOW},
                                                   {"windowtext", COLOR_WINDOWTEXT},
                                                   {"highlight", COLOR_HIGHLIGHT},
                                                   {"highlighttext", COLOR_HIGHLIGHTTEXT}};
    for (const auto& [name, index] : colours) {
        const COLORREF c = GetSysColor(index);
        out.Add(std::string("colour-") + name, 0,
                std::to_string(GetRValue(c)) + "\t" + std::to_string(GetGValue(c)) + "\t" +
                    std::to_string(GetBValue(c)));
    }
    HWND focus = GetFocus();
    out.Add("focus", focus != nullptr && IsChild(Handle(), focus) ? GetDlgCtrlID(focus) : 0, "");
    WriteRows(out);
    for (int id : kControls) WriteControl(out, id);
    WriteSystemMenu(out);
    WritePopups(out);
    WriteDrives(out);
    WriteWholeFile(ToWide(stem_ + u".state"), out.Out);
}

void SimMainWindow::WriteRows(StateLines& out) {
    HWND list = Control(IDC_DEVICE_LIST);
    const int rows = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < rows; ++row) {
        std::u16string texts[2];
        for (int column = 0; column < 2; ++column) {
            wchar_t buffer[512] = {};
            LVITEMW item{};
            item.iSubItem = column;
            item.pszText = buffer;
            item.cchTextMax = 512;
            const LRESULT length = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                                reinterpret_cast<LPARAM>(&item));
            texts[column] = ToU16(std::wstring_view(buffer, static_cast<size_t>(length)));
        }
        out.Add("row", row, Utf8(texts[0]) + "\t" + Utf8(texts[1]));
        // Screen rectangles of the two cells, for tests that look at their pixels.
        for (int column = 0; column < 2; ++column) {
            RECT cell{};
            ListView_GetSubItemRect(list, row, column, LVIR_BOUNDS, &cell);
            MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&cell), 2);
            out.Add(column == 0 ? "cell0" : "cell1", row, StateLines::Rect(cell));
        }
    }
}

void SimMainWindow::WriteControl(StateLines& out, int id) {
    HWND control = Control(id);
    if (control == nullptr) return;
    wchar_t className[32] = {};
    GetClassNameW(control, className, 32);
    const std::wstring kind(className);
    if (_wcsicmp(kind.c_str(), L"Edit") == 0 || _wcsicmp(kind.c_str(), L"Button") == 0) {
        out.Add("text", id, Utf8(GetControlText(id)));
    }
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if (_wcsicmp(kind.c_str(), L"Button") == 0 && (style & 0x0F) == BS_AUTOCHECKBOX) {
        out.Add("check", id, std::to_string(GetCheck(id)));
    }
    if (_wcsicmp(kind.c_str(), L"ComboBox") == 0) {
        out.Add("sel", id, std::to_string(GetCurSel(id)));
        const int count = static_cast<int>(SendMessageW(control, CB_GETCOUNT, 0, 0));
        std::string items;
        for (int i = 0; i < count; ++i) {
            const int length = static_cast<int>(SendMessageW(control, CB_GETLBTEXTLEN, i, 0));
            std::wstring item(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
            SendMessageW(control, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()));
            item.resize(wcslen(item.c_str()));
            if (i > 0) items += '|';
            items += Utf8(ToU16(item));
        }
        out.Add("items", id, items);
    }
    if (_wcsicmp(kind.c_str(), L"Edit") == 0) {
        out.Add("limit", id, std::to_string(SendMessageW(control, EM_GETLIMITTEXT, 0, 0)));
    }
    RECT bounds{};
    GetWindowRect(control, &bounds);
    out.Add("rect", id, StateLines::Rect(bounds));
    out.Add("enabled", id, IsWindowEnabled(control) ? "1" : "0");
    out.Add("visible", id, (style & WS_VISIBLE) != 0 ? "1" : "0");
}

// The system menu as it would open: every item with its command id, check mark and text
// (separators have id 0 and no text).
void SimMainWindow::WriteSystemMenu(StateLines& out) {
    HMENU menu = GetSystemMenu(Handle(), FALSE);
    if (menu == nullptr) return;
    const int count = GetMenuItemCount(menu);
    for (int n = 0; n < count; ++n) {
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
        if (!GetMenuItemInfoW(menu, static_cast<UINT>(n), TRUE, &info)) continue;
        std::wstring text;
        if ((info.fType & MFT_SEPARATOR) == 0 && info.cch > 0) {
            text.assign(info.cch + 1, L'\0');
            info.dwTypeData = text.data();
            info.cch = static_cast<UINT>(text.size());
            if (!GetMenuItemInfoW(menu, static_cast<UINT>(n), TRUE, &info)) continue;
            text.resize(wcslen(text.c_str()));
        }
        out.Add("menu", n,
                std::to_string(info.wID) + "\t" + ((info.fState & MFS_CHECKED) != 0 ? "1" : "0") +
                    "\t" + Utf8(ToU16(text)));
        // Only while the menu is open: where to click the item.
        RECT item{};
        if (GetMenuItemRect(nullptr, menu, static_cast<UINT>(n), &item) && !IsRectEmpty(&item)) {
            out.Add("menu-rect", n, StateLines::Rect(item));
        }
    }
}

// The boxes the dialog has open (About, the limit message), with their controls' texts.
void SimMainWindow::WritePopups(StateLines& out) {
    OwnedWindows boxes{Handle(), {}};
    EnumThreadWindows(GetCurrentThreadId(), &CollectOwnedWindow, reinterpret_cast<LPARAM>(&boxes));
    for (size_t n = 0; n < boxes.found.size(); ++n) {
        HWND box = boxes.found[n];
        const int index = static_cast<int>(n);
        out.Add("popup", index, WindowText(box));
        RECT bounds{};
        GetWindowRect(box, &bounds);
        out.Add("popup-rect", index, StateLines::Rect(bounds));
        for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT)) {
            // A message of several lines stays one state line: each break becomes "\n".
            std::string text;
            for (const char c : WindowText(child)) {
                if (c == '\n') text += "\\n";
                if (c != '\n' && c != '\r') text += c;
            }
            out.Add("popup-control", index, std::to_string(GetDlgCtrlID(child)) + "\t" + text);
        }
    }
}

// What each drive of the line holds now, plugged in or not.
void SimMainWindow::WriteDrives(StateLines& out) {
    const sim::LineSnapshot line = line_.Snapshot();
    for (size_t n = 0; n < line.drives.size(); ++n) {
        const sim::DriveSnapshot& drive = line.drives[n];
        const sim::DecodedConfig& f = drive.fields;
        out.Add("drive", static_cast<int>(n),
                FieldText(drive.id) + "\t" + (drive.present ? "1" : "0") + "\t" + Hex4(f.vid) +
                    "\t" + Hex4(f.pid) + "\t" + FieldText(f.vendor) + "\t" + FieldText(f.product) +
                    "\t" + FieldText(f.revision) + "\t" + FieldText(f.serial));
    }
}

}  // namespace kova::win32
