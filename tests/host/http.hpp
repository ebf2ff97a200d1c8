// A small HTTP/1.1 server core for the test host: one request per connection, read with limits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarnowel::test_host {

struct Request {
    std::string method;
    // The path without its query, percent-decoded.
    std::string path;
    std::string body;
};

// An HTTP failure to answer with: status code and a short text.
struct HttpError {
    int status = 400;
    std::string text;
};

// Reads one request from the socket; nothing when the peer closed or timed out before sending one.
std::optional<Request> read_request(int fd, HttpError& error);

// Writes all of `data`; false when the peer is gone.
bool send_all(int fd, std::string_view data);

std::string status_text(int status);

// A whole response that closes the connection.
std::string make_response(int status, std::string_view content_type, std::string_view body);

// Decodes %XX escapes; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace zarnowel::test_host
