/*
 * Runs the test host binary as a child process over a data folder of its own and talks to it by
 * HTTP on loopback. The constructor writes config.json and trackers.txt only when missing, so a
 * second host over the same folder keeps them, then starts the binary behind an optional wrapper
 * command and reads its HTTP port from its log. invoke posts JSON to "/invoke/<command>" on a
 * fresh connection each time and unwraps the answer's "ok" or "error"; row builds on invoke, and
 * peer_port reads the log.
 */
#include "peers/support/host_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include "models/app_config.hpp"

namespace zarnowel::peers_support {

namespace fs = std::filesystem;

namespace {

// One request on a fresh connection; the whole response, or none when the host is unreachable.
std::optional<std::string> http_post(std::uint16_t port, const std::string& path,
                                     const std::string& body) {
    // SOCK_CLOEXEC keeps the socket out of any process started later by exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    // A host that never answers ends the read after 60 seconds instead of blocking the test.
    const timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // "Connection: close" makes the host close once it has answered, and that close is how the
    // read loop below knows the response is complete.
    std::string request = "POST " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
        // would kill the test process.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the host closed the connection and a negative value an error or the timeout;
        // either way whatever arrived so far is returned.
        if (n <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
}

// Each run of a host writes a log of its own.
int next_run() {
    // Counts from 1, so the logs are host-1.log, host-2.log and so on in this process.
    static int runs = 0;
    return ++runs;
}

}  // namespace

fs::path test_host_binary() {
    return fs::path(ZARNOWEL_BINARY_DIR) / "zarnowel-test-host";
}

HostProcess::HostProcess(const fs::path& data_folder, const fs::path& download_dir,
                         const std::vector<std::string>& wrapper)
    : log_(data_folder / ("host-" + std::to_string(next_run()) + ".log")) {
    fs::create_directories(data_folder);
    if (!fs::exists(data_folder / "config.json")) {
        auto config = models::AppConfig::make_default();
        config.download_dir = download_dir.string();
        write_file(data_folder / "config.json", models::to_pretty_json(config));
    }
    if (!fs::exists(data_folder / "trackers.txt")) {
        write_file(data_folder / "trackers.txt", "http://127.0.0.1:9/announce\n");
    }
    // The wrapper's words come first, so the binary runs as its argument; port 0 lets the host
    // pick its HTTP port.
    std::vector<std::string> argv = wrapper;
    for (const auto& arg : {test_host_binary().string(), std::string("--data-dir"),
                            data_folder.string(), std::string("--http-port"), std::string("0")}) {
        argv.push_back(arg);
    }
    process_ = std::make_unique<ChildProcess>(argv, log_);
    static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    // Stops waiting early if the process exits before logging its port, with 30 seconds at most.
    wait_until(
        [&] {
            auto text = read_file(log_);
            std::smatch match;
            if (std::regex_search(text, match, listening)) {
                port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
                return true;
            }
            return !process_->running();
        },
        std::chrono::seconds(30));
}

std::optional<nlohmann::json> HostProcess::invoke(const std::string& command,
                                                  const nlohmann::json& args,
                                                  std::string* error) const {
    auto response = http_post(port_, "/invoke/" + command, args.dump());
    auto fail = [&](const std::string& text) -> std::optional<nlohmann::json> {
        if (error) {
            *error = text;
        }
        return std::nullopt;
    };
    if (!response) {
        return fail("host unreachable");
    }
    // The body starts after the first blank line; the status line is not checked, only the JSON.
    auto body_at = response->find("\r\n\r\n");
    if (body_at == std::string::npos) {
        return fail("no HTTP body");
    }
    // Parsed without exceptions, so malformed text comes back as a discarded value.
    auto answer = nlohmann::json::parse(response->substr(body_at + 4), nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
        return fail("not a JSON answer");
    }
    if (answer.contains("error")) {
        // The error is given as JSON text, so a string error keeps its quotes.
        return fail(answer["error"].dump());
    }
    // A missing "ok" is inserted as null by operator[], so a success without a value gives a null
    // JSON.
    return answer["ok"];
}

std::optional<std::uint16_t> HostProcess::peer_port() const {
    // The first TCP listen line in the log gives the peer port.
    static const std::regex listening(R"(successfully listening on \[TCP\] [0-9.]+:(\d+))");
    auto text = log();
    std::smatch match;
    if (!std::regex_search(text, match, listening)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}

std::optional<nlohmann::json> HostProcess::row(std::uint64_t id) const {
    auto rows = invoke("list_torrents");
    if (!rows || !rows->is_array()) {
        return std::nullopt;
    }
    for (const auto& r : *rows) {
        // A row without an id reads as 0.
        if (r.value("id", std::uint64_t{0}) == id) {
            return r;
        }
    }
    return std::nullopt;
}

}  // namespace zarnowel::peers_support
