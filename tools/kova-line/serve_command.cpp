// `kova-line serve`: its options, a first look at the database, then serving until SIGINT or
// SIGTERM.
#include <signal.h>

#include <charconv>
#include <iostream>

#include "common/utf.h"
#include "line/line_database.h"
#include "serve.h"
#include "serve_params.h"

namespace kova::serve {

namespace {

// The usage error shares its code with bad options alone; 3 is kept for a database that refuses
// the login or schema, and a listen failure returns 1.
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

int Usage(const std::string& message) {
    std::cerr << "kova-line serve: " << message << "\n"
              << "usage: kova-line [--connect ...] [--wait S] serve [--listen ADDR:PORT]\n"
              << "         [--silent-after S] [--shifts HH:MM,HH:MM,...] [--connections N]\n";
    return kExitUsage;
}

// Accepts a decimal number only when the whole text is used up and the value lies in [min, max].
// "8470x", " 80" and "+80" give none, and so does a number too large for 64 bits, because
// from_chars reports it in `ec`.
std::optional<int64_t> Number(const std::string& text, int64_t min, int64_t max) {
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < min ||
        value > max) {
        return std::nullopt;
    }
    return value;
}

// Fills `options` from the arguments after "serve"; an error message when one is wrong.
std::string ParseOptions(const std::vector<std::string>& args, ServeOptions& options) {
    // Starts at 1 because args[0] is the word "serve" itself.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Each option here takes a value, so this check comes before the name is looked at; an
        // unknown name at the very end is therefore reported as lacking a value.
        if (i + 1 >= args.size()) return name + " needs a value";
        const std::string& value = args[++i];
        if (name == "--listen") {
            // The last colon separates the port, since an IPv6 address holds colons of its own:
            // "[::1]:8470" splits into "[::1]" and 8470, and the brackets are then taken off to
            // leave "::1".
            const size_t colon = value.rfind(':');
            const auto port = colon == std::string::npos
                                  ? std::nullopt
                                  : Number(value.substr(colon + 1), 0, 65535);
            if (!port || colon == 0) return "--listen takes ADDRESS:PORT, such as 127.0.0.1:8470";
            options.Host = value.substr(0, colon);
            if (options.Host.size() > 2 && options.Host.front() == '[') {
                options.Host = options.Host.substr(1, options.Host.size() - 2);
            }
            options.Port = static_cast<int>(*port);
        } else if (name == "--silent-after") {
            const auto s = Number(value, 121, 7 * 24 * 3600);
            if (!s) return "--silent-after takes seconds, from 121 to 604800";
            options.SilentAfter = std::chrono::seconds(*s);
        } else if (name == "--shifts") {
            const auto shifts = ParseShifts(value);
            if (!shifts) return "--shifts takes UTC start times such as 06:00,14:00,22:00";
            options.ShiftStarts = *shifts;
        } else if (name == "--connections") {
            const auto n = Number(value, 1, 32);
            if (!n) return "--connections takes 1 to 32";
            options.Connections = static_cast<size_t>(*n);
        } else {
            return "unexpected argument \"" + name + "\"";
        }
    }
    return {};
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args, const std::string& connection,
                 std::chrono::seconds wait) {
    ServeOptions options;
    options.Connection = Utf8ToUtf16(connection);
    options.Wait = wait;
    if (const std::string bad = ParseOptions(args, options); !bad.empty()) return Usage(bad);

    // A refused login or a schema this program does not read ends here; a server that is
    // down only makes the page say so until it is back.
    line::DbError error;
    // Only a probe: the connection returned is dropped as soon as the condition is evaluated, and
    // the server is built from the options alone.
    if (!line::LineDatabase::OpenReadOnly(options.Connection, error, options.Wait)) {
        if (error.Kind != line::DbError::Kind::Lost) {
            std::cerr << "kova-line: " << error.Message << "\n";
            return kExitUnreachable;
        }
        std::cerr << "kova-line: " << error.Message << " (serving anyway)\n";
    }

    // SIGINT and SIGTERM end the serving: blocked here (the server's threads inherit the
    // mask) and taken by sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the server starts its threads. A thread with these signals unblocked could
    // receive one, and the default action would end the process without reaching Stop.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    LineServer server(options);
    std::string listenError;
    if (!server.Start(listenError)) {
        std::cerr << "kova-line: " << listenError << "\n";
        return 1;
    }
    // A colon in the host means an IPv6 address, which needs its brackets back inside a URL.
    const bool v6 = options.Host.find(':') != std::string::npos;
    // The port is asked of the server rather than read from the options, because --listen also
    // accepts port 0.
    std::cerr << "kova-line: the line page is at http://" << (v6 ? "[" : "") << options.Host
              << (v6 ? "]" : "") << ":" << server.Port() << "/ (Ctrl-C ends it)\n";
    int signal = 0;
    // A signal that arrived while the server was starting has stayed pending and is taken here at
    // once.
    sigwait(&stopSignals, &signal);
    server.Stop();
    return 0;
}

}  // namespace kova::serve
