// Support tickets: one multipart form posted to the form-to-e-mail service, with the user's
// message, an optional reply address, up to three screenshots and optionally the redacted log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zarnowel::commands {

inline constexpr std::string_view FORM_SERVICE_ADDRESS = "https://formsubmit.co";
inline constexpr std::string_view PRODUCT_SITE_ORIGIN = "https://zarnowel.app";
inline constexpr std::string_view FORM_IDENTIFIER = "7c2e9f04a1b8d63e5f02c9a7e4b1d860";
inline constexpr std::string_view TICKET_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Zarnowel/0.6.0";

inline constexpr std::string_view TICKET_SENT = "Ticket enviado con éxito";

inline constexpr std::size_t MAX_TICKET_IMAGES = 3;
inline constexpr std::uintmax_t MAX_IMAGE_BYTES = 5'242'880;
inline constexpr std::size_t MAX_LOG_ATTACHMENT_BYTES = 4'194'304;
inline constexpr std::size_t SUMMARY_LINES = 12;

// The arguments of the command, as the page sends them.
struct SupportTicketRequest {
    std::string message;
    std::optional<std::string> user_email;
    bool include_logs = true;
    // The diagnostic report as the page received it.
    std::optional<std::string> logs;
    std::vector<std::string> image_paths;
};

struct AcceptedImage {
    std::string file_name;
    std::string mime_type;
    std::string bytes;
};

// The screenshot at `path` when its extension, size and leading bytes mark it as an image we
// accept; nothing otherwise.
std::optional<AcceptedImage> read_valid_image(std::string_view path);

// The MIME type for a lower-case extension; "image/png" for anything unknown.
std::string_view detect_image_mime(std::string_view lower_extension);

// The code, a blank and its standard reason phrase ("<unknown status code>" without one).
std::string http_status_text(long code);

// The log a ticket attaches: the whole current log file when it reads as non-empty UTF-8, else
// the ring joined with newlines.
std::string ticket_log_text(const std::optional<std::filesystem::path>& log_file,
                            const std::vector<std::string>& ring);

// Where a ticket goes and how long it may take; the defaults are the real service.
struct TicketTransport {
    std::string service_address{FORM_SERVICE_ADDRESS};
    std::chrono::milliseconds timeout{std::chrono::seconds(45)};
};

// Sends the ticket; answers TICKET_SENT or the error text the support form shows.
Result<std::string> send_support_ticket(const SupportTicketRequest& request);
Result<std::string> send_support_ticket(const SupportTicketRequest& request,
                                        const TicketTransport& transport);

}  // namespace zarnowel::commands
