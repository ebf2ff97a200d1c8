// zarnowel-test-host: the program's back end without the window. It starts like the setup hook
// (data folder, logging, engine, statistics task) and carries the page bridge over HTTP on
// 127.0.0.1, one request per connection:
//   POST /invoke/<command>  body: the JSON argument object (empty: none); answers, with status 200,
//                           {"ok": <answer>} or {"error": "<text>"}
//   GET  /events            server-sent events of the page events ("torrent://stats")
//   GET  /<path>            the page's embedded files
// Opening paths and notifications are recorded on standard output; nothing reaches the desktop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "assets/embedded_assets.hpp"
#include "commands/dispatcher.hpp"
#include "commands/host.hpp"
#include "commands/stats_monitor.hpp"
#include "engine/torrent_engine.hpp"
#include "event_hub.hpp"
#include "http.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::test_host {

namespace fs = std::filesystem;

namespace {

// Serializes writes to standard output, which connection threads and the host callbacks can reach
// at the same time.
std::mutex stdout_lock;

// Writes one whole line under the lock and flushes at once, so a process reading the output sees
// each record, such as the "listening on" line, as soon as it is printed and never interleaved
// with another.
void print_line(const std::string& line) {
    std::lock_guard guard(stdout_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Quotes text as a compact JSON string without escaping non-ASCII characters; invalid UTF-8 is
// replaced with U+FFFD instead of throwing, so any error text can be embedded in a reply.
std::string json_text(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Host for the commands: page events go into the event hub, and desktop actions become lines on
// standard output.
class TestHost final : public commands::Host {
  public:
    TestHost(std::shared_ptr<engine::TorrentEngine> engine, std::shared_ptr<EventHub> events)
        : engine_(std::move(engine)), events_(std::move(events)) {}

    // Always reports success; the hub's broadcast gives nothing to pass on.
    bool emit_to_front_end(std::string_view event, const std::string& payload_json) override {
        events_->broadcast(event, payload_json);
        return true;
    }

    std::shared_ptr<engine::TorrentEngine> shared_engine() const override { return engine_; }

    Result<void> open_with_default_app(const fs::path& path) override {
        print_line("open_with_default_app " + logging::quoted(path));
        return {};
    }

    void show_notification(const std::string& title, const std::string& body) override {
        print_line("notification " + logging::quoted(std::string_view(title)) + " " +
                   logging::quoted(std::string_view(body)));
    }

  private:
    std::shared_ptr<engine::TorrentEngine> engine_;
    std::shared_ptr<EventHub> events_;
};

// Immutable state read by every connection thread; run keeps it in a shared_ptr that each thread's
// lambda copies, so it outlives any connection.
struct Server {
    std::shared_ptr<commands::Host> host;
    std::shared_ptr<EventHub> events;
};

constexpr std::string_view INVOKE_PREFIX = "/invoke/";
// How long an open event stream may stay silent before a comment line is sent to keep it alive.
constexpr auto KEEPALIVE_INTERVAL = std::chrono::seconds(15);

std::string json_response(int status, const std::string& body) {
    return make_response(status, "application/json", body);
}

// Runs one command and waits for its answer. An empty or whitespace-only body becomes an empty
// argument object. Both an unknown command and a failed one answer 200 with an "error" member;
// only an unparseable body gives 400. The answer text is spliced into {"ok": ...} unchanged, so it
// must already be JSON: "[]" gives {"ok":[]}.
std::string invoke(const Server& server, const std::string& command, const std::string& body) {
    nlohmann::json args = nlohmann::json::object();
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
        // With exceptions off, bad input yields a discarded value instead of a throw.
        args = nlohmann::json::parse(body, nullptr, false);
        if (args.is_discarded()) {
            return json_response(400, "{\"error\":" + json_text("invalid JSON body") + "}");
        }
    }

    // The promise is shared with the completion callback, which may run on another thread after
    // this frame has moved on to waiting; this thread blocks on the future until the callback sets
    // it.
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    commands::CommandCall call{command, std::move(args), [answer](Result<std::string> result) {
                                   answer->set_value(std::move(result));
                               }};
    if (!commands::dispatch_command(std::move(call), server.host)) {
        return json_response(200,
                             "{\"error\":" + json_text("Command " + command + " not found") + "}");
    }
    const auto result = future.get();
    if (!result) {
        return json_response(200, "{\"error\":" + json_text(result.error()) + "}");
    }
    return json_response(200, "{\"ok\":" + result.value() + "}");
}

// Holds the connection as a server-sent event stream until a write fails. The ": ready" comment
// goes out first, so the client knows the subscription exists before any event arrives. Each wait
// yields either a message, sent as is, or nothing after the keepalive interval, which sends a
// comment instead; a vanished peer is therefore noticed within one interval, and the subscription
// is then removed from the hub.
void stream_events(const Server& server, int fd) {
    auto subscription = server.events->subscribe();
    bool open = send_all(fd,
                         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         "Cache-Control: no-store\r\nConnection: keep-alive\r\n\r\n: ready\n\n");
    while (open) {
        const auto message = subscription->next(KEEPALIVE_INTERVAL);
        open = send_all(fd, message ? *message : ": keepalive\n\n");
    }
    server.events->unsubscribe(subscription);
}

std::string serve_page_file(const std::string& path) {
    auto asset = assets::serve_asset(path);
    if (!asset) {
        return make_response(404, "text/plain; charset=utf-8", "not found");
    }
    return make_response(200, asset->content_type, asset->bytes);
}

// Serves one request and always closes the socket afterwards. When no request was read, an answer
// goes out only if read_request left a nonzero status; otherwise the connection is closed without
// a reply.
void handle_connection(const Server& server, int fd) {
    HttpError error;
    const auto request = read_request(fd, error);
    if (!request) {
        if (error.status != 0) {
            send_all(fd, make_response(error.status, "text/plain; charset=utf-8", error.text));
        }
        ::close(fd);
        return;
    }

    // The invoke prefix is checked before the method, so GET /invoke/x answers 405 "use POST"
    // instead of a page lookup. The command name is the rest of the decoded path: "/invoke/list"
    // gives "list".
    if (request->path.starts_with(INVOKE_PREFIX)) {
        if (request->method != "POST") {
            send_all(fd, make_response(405, "text/plain; charset=utf-8", "use POST"));
        } else {
            send_all(fd, invoke(server, request->path.substr(INVOKE_PREFIX.size()), request->body));
        }
    } else if (request->method != "GET") {
        send_all(fd, make_response(405, "text/plain; charset=utf-8", "use GET"));
    } else if (request->path == "/events") {
        stream_events(server, fd);
    } else {
        send_all(fd, serve_page_file(request->path));
    }
    ::close(fd);
}

struct Options {
    fs::path data_dir;
    int port = -1;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "zarnowel-test-host: " << problem << "\n"
              << "usage: zarnowel-test-host --data-dir DIR --http-port PORT\n";
    std::exit(2);
}

// Options come in name/value pairs, and the value check runs first, so any option given last, even
// an unknown one, is reported as missing its value. A repeated option overrides the earlier value.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (i + 1 >= argc) {
            usage("missing value for " + std::string(name));
        }
        const std::string value = argv[++i];
        if (name == "--data-dir") {
            options.data_dir = value;
        } else if (name == "--http-port") {
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            // Rejects an empty value and trailing text such as "80x"; port 0 is accepted and lets
            // the system pick a free port.
            if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
                usage("invalid port " + value);
            }
            options.port = static_cast<int>(port);
        } else {
            usage("unknown option " + std::string(name));
        }
    }
    if (options.data_dir.empty() || options.port < 0) {
        usage("--data-dir and --http-port are required");
    }
    return options;
}

// Listens on the loopback address only. SO_REUSEADDR lets a restarted host bind a port whose old
// connections are still in TIME_WAIT. Returns -1 when socket, bind or listen fails, closing the
// socket in the latter two cases.
int open_listener(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port actually bound, which differs from the requested one when 0 was given.
int bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

// Setup runs in this order: options, logging in the data folder, the engine, the host and
// statistics task, and only then the listener. The "listening on" line therefore means the back
// end is ready for requests.
int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    // Without this, writing to a peer that has closed would end the process; with it, send_all
    // just sees the failed write.
    std::signal(SIGPIPE, SIG_IGN);

    logging::init_logging(options.data_dir);
    auto engine = engine::TorrentEngine::create(options.data_dir);
    if (!engine) {
        std::cerr << "Failed to initialize engine: "
                  << logging::quoted(std::string_view(engine.error())) << "\n";
        return 1;
    }

    auto events = std::make_shared<EventHub>();
    const auto server =
        std::make_shared<const Server>(Server{std::make_shared<TestHost>(*engine, events), events});
    commands::stats_monitor(server->host, *engine, commands::StatsCollections::make_empty());

    const int listener = open_listener(options.port);
    if (listener < 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << options.port << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    print_line("listening on 127.0.0.1:" + std::to_string(bound_port(listener)));

    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call, or a connection aborted before it was accepted, is retried at
            // once. Running out of descriptors waits 100 ms for other connections to close. Any
            // other failure ends the host with status 1.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::cerr << "accept failed: " << std::strerror(errno) << "\n";
            return 1;
        }
        // A 30-second receive timeout bounds how long read_request waits for a slow or idle
        // client; sends, including the event stream, are not limited by it.
        const timeval timeout{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Each connection runs on its own detached thread, so a long event stream never holds up
        // new requests.
        std::thread([server, fd] { handle_connection(*server, fd); }).detach();
    }
}

}  // namespace zarnowel::test_host

int main(int argc, char** argv) {
    return zarnowel::test_host::run(argc, argv);
}
