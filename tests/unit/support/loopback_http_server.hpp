// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records
// every request and answers each with scripted raw bytes, optionally stalling afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarnowel::testing {

struct RecordedRequest {
    std::string request_line;
    // Header lines in arrival order, each as "Name: value".
    std::vector<std::string> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

struct ServerScript {
    // Sent as is after the whole request arrived; may be cut short on purpose.
    std::string response;
    // After sending, keep the connection open without a further byte until the server stops.
    bool stall = false;
    // Answers to the second, third, ... request; the last one repeats. Empty: `response` repeats.
    std::vector<std::string> later_responses = {};
};

// A complete response with a Content-Length header.
std::string http_response(int status, std::string_view reason, std::string_view body);

class LoopbackHttpServer {
  public:
    explicit LoopbackHttpServer(ServerScript script);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string address() const;
    std::vector<RecordedRequest> requests() const;

  private:
    void serve();
    void handle(int connection);
    bool wait_readable(int fd) const;

    ServerScript script_;
    int listener_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
    std::string data;
};

// The parts of a multipart/form-data body, in order; empty when the body is not one.
std::vector<FormPart> parse_multipart(const RecordedRequest& request);

}  // namespace zarnowel::testing
