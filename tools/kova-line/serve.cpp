/*
 * Runs the HTTP server of the line page: it serves page shells, static assets, JSON queries and a
 * CSV download. LineServer keeps its state in an Impl, which owns the connection pool, the Api
 * that queries through it, the httplib server and the listening thread. Start has to come first:
 * it registers the routes, binds the address and then listens on that thread, while httplib's
 * workers run handlers side by side. An API handler passes the parameters to Endpoints and sends
 * the ApiAnswer through SendJson. Stop ends the loop and joins the thread, and the destructor
 * calls it.
 */
#include "serve.h"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <thread>

#include "common/utf.h"
#include "serve_api.h"
#include "serve_assets.h"
#include "serve_params.h"
#include "serve_pool.h"

namespace kova::serve {

namespace {

struct Page {
    const char* Path;
    const char* File;
    std::set<std::string> Params;  // the page's own query parameters, read by its script
};

const Page kPages[] = {
    {"/", "line.html", {}},
    {"/plots", "plots.html", {"from", "to", "station"}},
    {"/trace", "trace.html", {"serial", "key"}},
    {"/records", "records.html", {"from", "to", "station", "status"}},
};

// Goes by the ending alone; the size test comes first so that the subtraction cannot wrap on a
// name shorter than the ending. Browsers hold to this type because of the nosniff header, so a new
// kind of asset needs a line here as well as a place in the /static/ pattern.
std::string ContentType(std::string_view name) {
    auto ends = [&](std::string_view ext) {
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

// zh for a browser that prefers Chinese (Accept-Language: the tag of the highest q, the
// first among equals), en otherwise.
std::string PickLanguage(const std::string& accept) {
    // For "en;q=0.8, zh-CN;q=0.9", en leads with 0.8 against -1, then zh-CN beats it with 0.9 and
    // the result is zh. An empty header skips the loop and gives en.
    std::string best = "en";
    double bestQ = -1;
    size_t i = 0;
    while (i < accept.size()) {
        const size_t comma = std::min(accept.find(',', i), accept.size());
        std::string part = accept.substr(i, comma - i);
        i = comma + 1;
        double q = 1;
        if (const size_t semi = part.find(';'); semi != std::string::npos) {
            const size_t at = part.find("q=", semi);
            // atof stops at the first character that does not belong to the number and gives 0 if
            // there is none. The weight has to be read before the next line cuts it off.
            if (at != std::string::npos) q = std::atof(part.c_str() + at + 2);
            part = part.substr(0, semi);
        }
        part.erase(std::remove_if(part.begin(), part.end(), ::isspace), part.end());
        std::transform(part.begin(), part.end(), part.begin(), ::tolower);
        if (part.empty() || q <= bestQ) continue;
        bestQ = q;
        best = part.rfind("zh", 0) == 0 ? "zh" : "en";
    }
    return best;
}

void SendJson(httplib::Response& res, const ApiAnswer& answer) {
    res.status = answer.Status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.Body, "application/json; charset=utf-8");
}

}  // namespace

// Members are built in the order declared: Pool reads Options, and Endpoints takes both, so these
// three must keep their order.
struct LineServer::Impl {
    explicit Impl(ServeOptions options)
        : Options(std::move(options)),
          Pool(Options.Connection, Options.Connections, Options.Wait),
          Endpoints(Options, Pool) {}

    void Routes();
    void ServePage(const Page& page, const httplib::Request& req, httplib::Response& res);

    ServeOptions Options;
    ConnectionPool Pool;
    Api Endpoints;
    httplib::Server Http;
    std::thread Thread;
    int BoundPort = 0;
};

void LineServer::Impl::ServePage(const Page& page, const httplib::Request& req,
                                 httplib::Response& res) {
    // A copy, as the page table is constant; every page takes lang besides its own parameters.
    std::set<std::string> allowed = page.Params;
    allowed.insert("lang");
    std::string lang;
    try {
        // The page's script reads these; they are checked here all the same.
        Params p(req.params, allowed);
        // The empty default marks "not given", and only then does the browser's Accept-Language
        // decide.
        lang = p.Choice("lang", {"en", "zh"}, "");
        p.Time("from");
        p.Time("to");
        p.Text("station", kMaxText);
        p.Text("status", kMaxText);
        p.Text("serial", kMaxSerial);
        p.Integer("key", INT64_MIN, INT64_MAX, 0);
    } catch (const BadParameter& bad) {
        SendJson(res, Api::Error(400, bad.Message));
        return;
    }
    if (lang.empty()) lang = PickLanguage(req.get_header_value("Accept-Language"));
    const Asset* asset = FindAsset(page.File);
    std::string html(asset->Bytes);
    // The shell holds no data: only the language (one of two fixed words) is set here.
    if (lang == "zh") {
        // 16 is the length of the text searched for, so both must change together. A page without
        // exactly this text goes out unchanged.
        const size_t at = html.find("<html lang=\"en\">");
        if (at != std::string::npos) html.replace(at, 16, "<html lang=\"zh\">");
    }
    res.set_header("Cache-Control", "no-cache");
    // One URL has two versions depending on that header, so a cache must not hand one reader's
    // language to another.
    res.set_header("Vary", "Accept-Language");
    res.set_content(html, ContentType(page.File));
}

void LineServer::Impl::Routes() {
    // Nothing here changes the database, and only GET and HEAD are answered.
    Http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Allow", "GET, HEAD");
        SendJson(res, Api::Error(405, "the line page only reads: use GET or HEAD"));
        return httplib::Server::HandlerResponse::Handled;
    });
    Http.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});
    // httplib also calls this for error answers the handlers made themselves; a body already set
    // is left alone, so their own messages survive. Everything under /api/ gets JSON, and a plain
    // 404 elsewhere gets text.
    Http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (req.path.rfind("/api/", 0) == 0 || res.status != 404) {
            SendJson(res, Api::Error(res.status, res.status == 404 ? "not found" : "bad request"));
        } else {
            res.set_content("Not found\n", "text/plain; charset=utf-8");
        }
    });
    Http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            SendJson(res, Api::Error(500, "internal error"));
        });
    for (const Page& page : kPages) {
        // The handler outlives this loop, so it may hold page by reference only because the table
        // is static; this stays valid because the Impl is on the heap and never moves.
        Http.Get(page.Path, [this, &page](const httplib::Request& req, httplib::Response& res) {
            ServePage(page, req, res);
        });
    }
    Http.Get(R"(/static/([A-Za-z0-9_-]+\.(js|css|svg)))",
             [](const httplib::Request& req, httplib::Response& res) {
                 const Asset* asset = FindAsset(req.matches[1].str());
                 if (!asset) {
                     // The body stays empty here and the error handler above fills it in.
                     res.status = 404;
                     return;
                 }
                 res.set_header("Cache-Control", "no-cache");
                 res.set_content(std::string(asset->Bytes), ContentType(asset->Name));
             });
    Http.Get("/api/v1/records.csv", [this](const httplib::Request& req, httplib::Response& res) {
        // Shared because httplib calls the content provider after this handler has returned, and
        // keeps it in a std::function, which needs captures that can be copied.
        auto csv = std::make_shared<CsvExport>();
        // Errors must be found here, while a status can still be sent; once streaming begins, the
        // only sign of failure left is to break off.
        if (auto error = Endpoints.PrepareCsv(req.params, *csv)) {
            SendJson(res, *error);
            return;
        }
        res.set_header("Content-Disposition", "attachment; filename=\"kova-records.csv\"");
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/csv; charset=utf-8", [csv](size_t, httplib::DataSink& sink) {
                // A broken-off export ends the stream without its last chunk: the download fails
                // rather than looking complete.
                if (!Api::StreamCsv(*csv, [&](const std::string& bytes) {
                        return sink.is_writable() && sink.write(bytes.data(), bytes.size());
                    })) {
                    return false;
                }
                sink.done();
                return true;
            });
    });
    Http.Get(R"(/api/v1/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
        SendJson(res, Endpoints.Answer(req.matches[1].str(), req.params));
    });
}

LineServer::LineServer(ServeOptions options) : I(std::make_unique<Impl>(std::move(options))) {}

LineServer::~LineServer() {
    Stop();
}

bool LineServer::Start(std::string& error) {
    const size_t threads = std::max<size_t>(I->Options.Threads, 2);
    // httplib takes ownership of the pool it gets from this factory.
    I->Http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    I->Http.set_keep_alive_timeout(5);
    I->Routes();
    if (I->Options.Port == 0) {
        I->BoundPort = I->Http.bind_to_any_port(I->Options.Host);
    } else if (I->Http.bind_to_port(I->Options.Host, I->Options.Port)) {
        I->BoundPort = I->Options.Port;
    } else {
        I->BoundPort = -1;
    }
    if (I->BoundPort <= 0) {
        error = "cannot listen on " + I->Options.Host + ":" + std::to_string(I->Options.Port);
        return false;
    }
    I->Thread = std::thread([this] { I->Http.listen_after_bind(); });
    // A stop before the loop runs would go unseen: wait for it to run.
    for (int i = 0; i < 500 && !I->Http.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int LineServer::Port() const {
    return I->BoundPort;
}

// The order matters: join returns only after stop has ended the listening loop. A later call, such
// as the destructor's, finds the thread no longer joinable and skips the join.
void LineServer::Stop() {
    I->Http.stop();
    if (I->Thread.joinable()) I->Thread.join();
}

void LineServer::Wait() {
    if (I->Thread.joinable()) I->Thread.join();
}

}  // namespace kova::serve
