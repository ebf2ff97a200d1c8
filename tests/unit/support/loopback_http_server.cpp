/*
 * Runs a small HTTP/1.1 server on a loopback port chosen by the kernel, with one background thread
 * that serves one connection at a time. For each connection `handle` reads the whole request
 * (Content-Length or chunked body), records it under `mutex_`, and sends the scripted bytes, so
 * `requests()` can be read from the test thread at any time. A single byte written to the stop
 * pipe by the destructor wakes every wait in the thread, which ends reading, stalling and
 * accepting. `parse_multipart` splits a recorded form body back into its parts.
 */
#include "unit/support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace zarnowel::testing {

namespace {

// Lowers only ASCII letters, byte by byte; the cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Matches the name case-insensitively against the start of each line, colon included, so
// "content-length" finds "Content-Length: 5" but not "Content-Length-X: 5". Returns the first
// match with its leading spaces removed; trailing spaces stay.
std::optional<std::string> header_value(const std::vector<std::string>& headers,
                                        std::string_view name) {
    const std::string wanted = lower(name) + ":";
    for (const std::string& line : headers) {
        if (lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return std::nullopt;
}

// Splits on CRLF and always yields at least one line: an empty block gives one empty string, and a
// block ending in CRLF gives a trailing empty string ("a\r\n" gives "a" and "").
std::vector<std::string> split_lines(std::string_view block) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t end = block.find("\r\n", pos);
        if (end == std::string_view::npos) {
            end = block.size();
        }
        lines.emplace_back(block.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// The value of `key="..."` inside a header value.
std::optional<std::string> quoted_parameter(std::string_view value, std::string_view key) {
    // The marker needs "; " before the key, so a parameter first in the value or written without
    // that space is not found.
    const std::string marker = "; " + std::string(key) + "=\"";
    const std::size_t start = value.find(marker);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t begin = start + marker.size();
    const std::size_t end = value.find('"', begin);
    return std::string(value.substr(begin, end - begin));
}

}  // namespace

// Case-insensitive lookup over `headers`, first match only.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return header_value(headers, name);
}

// Connection: close tells the client not to reuse the socket, which fits a server that closes
// every connection after one answer.
std::string http_response(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

// Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back into
// `addr`. Any failing step throws before the serving thread exists.
LoopbackHttpServer::LoopbackHttpServer(ServerScript script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(stop_pipe_) != 0) {
        throw std::runtime_error("loopback server could not start");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, so the thread sees the listener, the stop pipe and the port already set.
    thread_ = std::thread([this] { serve(); });
}

// The stop byte is never read, so it keeps the pipe readable and every later `wait_readable` in
// the thread returns false at once, which ends `serve`, any `read_more` and a stall.
LoopbackHttpServer::~LoopbackHttpServer() {
    const char stop = 's';
    (void)::write(stop_pipe_[1], &stop, 1);
    // Joined before closing, so the thread never polls or accepts on a closed descriptor.
    thread_.join();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string LoopbackHttpServer::address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy under the lock, so the caller can read it while the thread keeps recording.
std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Blocks with no timeout until `fd` or the stop pipe is readable, retrying when poll fails (e.g.
// when interrupted). Answers false whenever the stop byte is there, even if `fd` is readable too.
bool LoopbackHttpServer::wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
}

// Connections are handled one after another on this thread; a stalled one keeps later clients
// waiting in the backlog of 8 until the server stops.
void LoopbackHttpServer::serve() {
    while (wait_readable(listener_)) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection >= 0) {
            handle(connection);
            ::close(connection);
        }
    }
}

// Requests that end early (peer closed, read error, stop) are dropped without being recorded or
// answered.
void LoopbackHttpServer::handle(int connection) {
    std::string raw;
    char buffer[65536];
    // Appends at most 65536 bytes per read; false means no further bytes can come.
    const auto read_more = [&] {
        if (!wait_readable(connection)) {
            return false;
        }
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        raw.append(buffer, static_cast<std::size_t>(got));
        return true;
    };
    std::size_t head_end;
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) {
            return;
        }
    }
    // The head block excludes the blank line, so the first line is the request line and the rest
    // are headers.
    std::vector<std::string> lines = split_lines(std::string_view(raw).substr(0, head_end));
    RecordedRequest request;
    request.request_line = lines.front();
    request.headers.assign(lines.begin() + 1, lines.end());
    // Skips the four bytes of the CRLF CRLF that ends the head.
    std::size_t body_start = head_end + 4;
    if (const auto length = request.header("Content-Length")) {
        const std::size_t size = std::stoull(*length);
        while (raw.size() < body_start + size) {
            if (!read_more()) {
                return;
            }
        }
        request.body = raw.substr(body_start, size);
    } else if (lower(request.header("Transfer-Encoding").value_or("")) == "chunked") {
        // Each chunk is a hex size line, the data and a CRLF; e.g. "5\r\nhello\r\n0\r\n\r\n"
        // appends "hello", then the size 0 ends the loop once its CRLF has arrived.
        while (true) {
            std::size_t line_end;
            while ((line_end = raw.find("\r\n", body_start)) == std::string::npos) {
                if (!read_more()) {
                    return;
                }
            }
            // stoull in base 16 stops at the first non-hex character, so "1a;x" reads as 26.
            const std::size_t size =
                std::stoull(raw.substr(body_start, line_end - body_start), nullptr, 16);
            while (raw.size() < line_end + 2 + size + 2) {
                if (!read_more()) {
                    return;
                }
            }
            request.body.append(raw, line_end + 2, size);
            body_start = line_end + 2 + size + 2;
            if (size == 0) {
                break;
            }
        }
    }
    // Recorded before the answer is sent, so the request is listed even when sending fails or the
    // client has already gone.
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(std::move(request));
    }
    const std::vector<std::string>& later = script_.later_responses;
    const std::string& response =
        index == 0 || later.empty() ? script_.response : later[std::min(index, later.size()) - 1];
    std::size_t sent = 0;
    while (sent < response.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
        // which would end the test binary.
        const ssize_t wrote =
            ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(wrote);
    }
    // Waits only for the stop byte; the connection stays open until `handle` returns, so the
    // client gets neither more bytes nor EOF and has to time out.
    if (script_.stall) {
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        while (::poll(&stop, 1, -1) < 0) {
        }
    }
}

// Takes the boundary as everything after "boundary=" in Content-Type, without unquoting.
std::vector<FormPart> parse_multipart(const RecordedRequest& request) {
    std::vector<FormPart> parts;
    const std::string content_type = request.header("Content-Type").value_or("");
    const std::size_t at = content_type.find("boundary=");
    if (!content_type.starts_with("multipart/form-data") || at == std::string::npos) {
        return parts;
    }
    const std::string delimiter = "--" + content_type.substr(at + 9);
    const std::string_view body = request.body;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string_view::npos) {
        pos += delimiter.size();
        // A delimiter followed by "--" is the closing one.
        if (body.substr(pos, 2) == "--") {
            break;
        }
        // Skips the CRLF after the delimiter line.
        pos += 2;
        // A part ends at the CRLF before the next delimiter, so that CRLF is not part of the data.
        const std::size_t next = body.find("\r\n" + delimiter, pos);
        if (next == std::string_view::npos) {
            break;
        }
        const std::string_view whole = body.substr(pos, next - pos);
        const std::size_t head_end = whole.find("\r\n\r\n");
        const std::vector<std::string> headers = split_lines(whole.substr(0, head_end));
        FormPart part;
        const std::string disposition = header_value(headers, "Content-Disposition").value_or("");
        part.name = quoted_parameter(disposition, "name").value_or("");
        part.file_name = quoted_parameter(disposition, "filename");
        part.content_type = header_value(headers, "Content-Type");
        // Data is everything after the part's blank line, kept byte for byte.
        part.data = std::string(whole.substr(head_end + 4));
        parts.push_back(std::move(part));
        // Moves past the CRLF so that `pos` points at the next delimiter for the next round.
        pos = next + 2;
    }
    return parts;
}

}  // namespace zarnowel::testing
