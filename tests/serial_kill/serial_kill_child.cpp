// A station for the kill test: a headless KOVA on sixteen simulated drives, its operator read
// from stdin, one command a line:
//   set <type> <prefix or -> <first> <last>   choose the scheme, type prefix, First and Last
//   run                                       press Run
//   quit                                      close the dialog (saves the settings) and end
// Every serial number is printed as "S <text>" the moment it is converted for its drive,
// before it reaches the drive, with one unbuffered write: a kill loses none that a drive
// received. "READY" follows start-up, "RAN" each Run.
//
//   kova_serial_kill_child <folder>     (the settings file is <folder>/KOVA.ini)
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "app/control_ids.h"
#include "common/utf.h"
#include "headless/headless_window.h"
#include "platform/sim/sim_line.h"

namespace {

void Say(const std::string& line) {
    const std::string text = line + "\n";
    // One write() per line: a kill never leaves half a line behind, and nothing waits in a
    // buffer of ours.
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// The line, reporting every 16-character text converted for a drive: only serial numbers
// are, since the settings of this station write no other text group. (The settings file,
// when it is in the code page, goes through the same conversion line by line: its lines
// hold '=' or '[', which no serial here does.)
class ReportingLine : public kova::sim::SimLine {
  public:
    using SimLine::SimLine;
    std::string WideToAnsi(std::u16string_view text) const override {
        std::string converted = SimLine::WideToAnsi(text);
        if (text.size() == 16 && text.find_first_of(u"=[") == std::u16string_view::npos) {
            Say("S " + converted);
        }
        return converted;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kova_serial_kill_child <folder>\n";
        return 2;
    }
    using namespace kova;
    // Sixteen drives behind four hubs: a Run issues a quarter of a reservation block.
    sim::LineBuilder builder;
    builder.HostController();
    uint32_t drive = 0;
    for (uint32_t hub = 1; hub <= 4; ++hub) {
        builder.Hub({1, hub}, 4);
        for (uint32_t port = 1; port <= 4; ++port, ++drive) {
            builder.Device({1, hub, port},
                           sim::MakeDrive("D" + std::to_string(drive), drive + 1,
                                          std::u16string(1, static_cast<char16_t>(u'D' + drive))));
        }
    }
    ReportingLine line(builder.Build());
    HeadlessApp::Options options;
    options.ModulePath = Utf8ToUtf16(std::string(argv[1]) + "/KOVA.exe");
    options.ScanDelay = 1;
    HeadlessApp app(line, options);
    line.SetDeviceChangeListener(app.DeviceChangeSink());
    app.WaitIdle();
    Say("READY");

    for (std::string command; std::getline(std::cin, command);) {
        std::istringstream in(command);
        std::string verb;
        in >> verb;
        if (verb == "set") {
            int type = 1;
            std::string prefix, first, last;
            in >> type >> prefix >> first >> last;
            if (prefix == "-") prefix.clear();
            app.Choose(IDC_SERIAL_TYPE, type);
            app.TypeText(IDC_SERIAL_PREFIX, Utf8ToUtf16(prefix));
            app.TypeText(IDC_START_SN, Utf8ToUtf16(first));
            app.TypeText(IDC_END_SN, Utf8ToUtf16(last));
        } else if (verb == "run") {
            app.PressRun();
            app.WaitIdle();
            Say("RAN");
        } else if (verb == "quit") {
            break;
        }
    }
    app.Close();
    return 0;
}
