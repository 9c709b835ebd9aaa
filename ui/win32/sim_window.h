// The main window of KOVA-sim.exe: the real dialog on a simulated line, driven from outside
// through files beside the executable (see docs/windows.md).
//
//   <name>.control  commands, one per line; the window takes the file (renames it away) and
//                   runs its lines every 100 ms. Write it elsewhere and rename it into place.
//     plug <id>                              plug a drive unplugged earlier back into its port
//     plug <id> <port> <disk> <letters>      plug a new KX7705 drive: port "1-2" (controller,
//                                            root port, hub ports...), disk number, letters
//                                            ("E", "EF", or "-" for none)
//     unplug <id>                            pull a drive out
//     fault <id> <opcode>                    every command with that opcode (hex, or "any")
//                                            ends with MEDIUM ERROR
//     clear <id>                             remove the drive's faults
//     dump                                   write the state file now
//   <name>.state    the window as the operator sees it, rewritten after every change of
//                   the list and on "dump": title, window rectangle, system colours, rows
//                   with the screen rectangles of their cells, and each control's text,
//                   check, selection, items, typing limit, screen rectangle, enabled and
//                   visible state, the focus, and the system menu's items with their
//                   check marks (UTF-8, tab-separated lines).
//   <name>.log      one line per command: "ok <command>" or "error <command>: <why>".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/sim/sim_line.h"
#include "ui/win32/main_window.h"

namespace kova::win32 {

class SimMainWindow : public MainWindow {
  public:
    // `fileStem`: the path of the command, state and log files without their extension.
    SimMainWindow(HINSTANCE instance, sim::SimLine& line, std::u16string fileStem);
    ~SimMainWindow() override;

    // Appends a line to the log file.
    void Log(std::string_view line);

  protected:
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnDialogReady() override;
    void OnRowsChanged() override;

  private:
    void PollCommands();
    // Runs one command line; returns an empty text on success, else what went wrong.
    std::string RunCommand(std::string_view line);
    // The state file tests read: the window, its rows and controls, the system menu, the
    // boxes it has open, and what each drive of the line holds.
    struct StateLines;
    void WriteState();
    void WriteRows(StateLines& out);
    void WriteControl(StateLines& out, int id);
    void WriteSystemMenu(StateLines& out);
    void WritePopups(StateLines& out);
    void WriteDrives(StateLines& out);

    sim::SimLine& line_;
    std::u16string stem_;
    // Drives pulled out by "unplug", by id, with the port they came from.
    std::map<std::string, std::pair<sim::PortPath, sim::DeviceSpec>> unplugged_;
};

}  // namespace kova::win32
