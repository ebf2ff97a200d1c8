/*
 * Reads one HTTP/1.x request from a socket and builds replies for the test host. read_request
 * gathers bytes until the blank line that ends the head, parses the request line, drops the query,
 * percent-decodes the path and scans the headers for the body length, then reads exactly that many
 * body bytes. Each refusal fills HttpError with the status to answer, and status 0 with an empty
 * message means the peer went away and no reply is due. make_response always answers with a fixed
 * length, no caching and a closed connection, so each connection carries one request.
 */
#include "http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace zarnowel::test_host {

namespace {

// Limits of 64 KiB for the head and 16 MiB for the body.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t MAX_BODY = 16 * 1024 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Receives more bytes into `buffer`; false on close, error or time-out.
bool receive(int fd, std::string& buffer) {
    char chunk[16384];
    while (true) {
        // Interrupted calls are retried; a return of 0 means the peer closed the connection.
        const auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Returns -1 for any character that is not a hex digit, which percent_decode treats as malformed.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<Request> read_request(int fd, HttpError& error) {
    std::string buffer;
    std::size_t head_end = std::string::npos;
    // The size check runs before each receive, so the head may pass MAX_HEAD by up to one chunk
    // and still be accepted if the blank line arrives in it.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > MAX_HEAD) {
            error = {431, "request head too large"};
            return std::nullopt;
        }
        if (!receive(fd, buffer)) {
            error = {0, ""};
            return std::nullopt;
        }
    }

    const std::string_view head(buffer.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
        request_line.substr(second_space + 1).substr(0, 5) != "HTTP/") {
        error = {400, "malformed request line"};
        return std::nullopt;
    }

    Request request;
    request.method = std::string(request_line.substr(0, first_space));
    // For "GET /a%20b?x=1 HTTP/1.1" the target is "/a%20b?x=1", the query is cut off, and the path
    // becomes "/a b".
    std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    target = target.substr(0, target.find('?'));
    auto path = percent_decode(target);
    // Only absolute paths are accepted, so "*" or a full address as the target is refused.
    if (!path || path->empty() || path->front() != '/') {
        error = {400, "malformed request target"};
        return std::nullopt;
    }
    request.path = std::move(*path);

    std::size_t content_length = 0;
    // Headers start after the request line's CRLF; a head that is only the request line has none.
    std::size_t position = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
        auto end = head.find("\r\n", position);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const std::string_view line = head.substr(position, end - position);
        // Moving past the CRLF may step beyond the head's end, which ends the loop after the last
        // header.
        position = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            error = {400, "malformed header"};
            return std::nullopt;
        }
        // Header names are compared in lowercase after trimming, so "Content-Length" and
        // "content-length" are the same header.
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "transfer-encoding") {
            error = {501, "transfer encodings are not supported"};
            return std::nullopt;
        }
        if (name == "content-length") {
            // from_chars accepts digits only and fails on overflow, so a sign, an empty value or
            // trailing text such as "12abc" is refused.
            const auto [end_ptr, ec] =
                std::from_chars(value.data(), value.data() + value.size(), content_length);
            if (ec != std::errc() || end_ptr != value.data() + value.size()) {
                error = {400, "malformed content length"};
                return std::nullopt;
            }
        }
    }
    if (content_length > MAX_BODY) {
        error = {413, "request body too large"};
        return std::nullopt;
    }

    // Bytes read after the head already belong to the body; resize then drops anything past
    // content_length.
    std::string rest = buffer.substr(head_end + 4);
    while (rest.size() < content_length) {
        if (!receive(fd, rest)) {
            error = {400, "request body cut short"};
            return std::nullopt;
        }
    }
    rest.resize(content_length);
    request.body = std::move(rest);
    return request;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer produce an error return instead of a SIGPIPE.
        const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // send may take only part of the data, so the rest is sent in the next round.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string status_text(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 501:
            return "Not Implemented";
        // Any status not listed gets this reason phrase, while the status number itself is sent
        // unchanged.
        default:
            return "Internal Server Error";
    }
}

std::string make_response(int status, std::string_view content_type, std::string_view body) {
    std::string response =
        "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    response += "Content-Type: ";
    response += content_type;
    response += "\r\nContent-Length: " + std::to_string(body.size());
    response += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    response += body;
    return response;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters after it: "%4" at the end is refused, while "%41"
        // becomes "A".
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        // "%00" is refused, so a decoded path never contains a NUL byte; '+' is left as it is
        // rather than turned into a space.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace zarnowel::test_host
