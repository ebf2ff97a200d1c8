/*
 * Builds and posts a support ticket as one multipart form with libcurl. The form holds the trimmed
 * message, an optional reply address, the screenshots among the first MAX_TICKET_IMAGES paths that
 * pass the extension, size and signature checks, and optionally the redacted log with a short
 * diagnostic summary. send_support_ticket checks the message, sets up headers and curl options,
 * assembles the form with read_valid_image, ticket_log_text and first_lines, then performs the
 * request while on_header and on_body fill a ResponseState. The result depends on curl's code, the
 * final status seen by on_header, rejection markers in the body and the status range.
 */
#include "commands/support_ticket.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "commands/redaction.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "logging/utf8.hpp"
#include "runtime/file_io.hpp"

namespace zarnowel::commands {

namespace {

// Prefix for failures while setting up the client; curl's error text or a short note follows it.
constexpr std::string_view CLIENT_ERROR_PREFIX = "Error inicializando cliente HTTP: ";
// Prefix for a transfer that failed before any final response head arrived; curl's error buffer
// or, when that is empty, curl_easy_strerror follows it.
constexpr std::string_view CONNECTION_ERROR_PREFIX = "Error de conexión al enviar reporte: ";
// Returned whenever the body holds a rejection marker, whatever the HTTP status was.
constexpr std::string_view REJECTED_ANSWER =
    "FormSubmit rechazó el envío del formulario. Verifique su conexión de red o confirme la "
    "activación.";
// Substrings searched in the decoded body; any one of them makes the send fail, even with a 2xx
// status.
constexpr std::array<std::string_view, 2> REJECTION_MARKERS = {"Unable to submit form",
                                                               "Activate Form"};
// Lower-case extensions that read_valid_image accepts; the extension is lowered first, so "PNG"
// also passes.
constexpr std::array<std::string_view, 5> IMAGE_EXTENSIONS = {"png", "jpg", "jpeg", "webp", "bmp"};
// Upper limit on followed redirects; going past it makes curl_easy_perform fail.
constexpr long MAX_REDIRECTS = 10;

// One deleter with an overload per curl resource, so each unique_ptr alias below calls the
// matching free function.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlMime = std::unique_ptr<curl_mime, CurlDeleter>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlDeleter>;

// Runs curl_global_init at most once per process, guarded by call_once, and every later call
// returns that first code, so a failed init is never retried.
CURLcode global_curl_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

// Lowers only ASCII A to Z and leaves every other byte, multi-byte UTF-8 included, as it is;
// "JPeG" becomes "jpeg".
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The size test comes first so substr never starts past the end and throws; 4 bytes of data with
// offset 8 simply give false.
bool starts_with_bytes(const std::string& data, std::size_t offset, std::string_view signature) {
    return data.size() >= offset + signature.size() &&
           std::string_view(data).substr(offset, signature.size()) == signature;
}

// The extension alone is not trusted: the bytes must begin with one of four fixed signatures, and
// the last form needs a second marker at offset 8 and at least 13 bytes. The signature need not
// match the extension; the MIME type still comes from the extension.
bool has_image_signature(const std::string& data) {
    return starts_with_bytes(data, 0, "\x89PNG") || starts_with_bytes(data, 0, "\xFF\xD8\xFF") ||
           starts_with_bytes(data, 0, "BM") ||
           (data.size() >= 13 && starts_with_bytes(data, 0, "RIFF") &&
            starts_with_bytes(data, 8, "WEBP"));
}

// A reply address is usable when, trimmed, it is not empty and holds an at sign and a dot.
std::optional<std::string> valid_reply_address(const std::optional<std::string>& user_email) {
    if (!user_email) {
        return std::nullopt;
    }
    const std::string_view trimmed = logging::trim_white_space(*user_email);
    if (trimmed.empty() || trimmed.find('@') == std::string_view::npos ||
        trimmed.find('.') == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// The first `count` lines of the text, each without a trailing carriage return.
std::string first_lines(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    std::size_t pos = 0;
    // Stops after `count` lines or at the end of the text; a count of 0 gives an empty string, and
    // a final '\n' adds no empty line because pos then reaches the end.
    while (pos < text.size() && taken < count) {
        std::size_t end = text.find('\n', pos);
        // `next` is computed before `end` is replaced, so a last line without '\n' moves pos to
        // text.size() and ends the loop.
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        // A '\r' is dropped only when a '\n' follows it: "a\r\nb\r" with count 2 gives "a\nb\r".
        if (!line.empty() && line.back() == '\r' && end < text.size()) {
            line.remove_suffix(1);
        }
        // Lines are joined with '\n' and the result has no trailing newline.
        if (taken > 0) {
            out += '\n';
        }
        out.append(line);
        ++taken;
        pos = next;
    }
    return out;
}

// curl_mime_data copies the bytes, so `value` may be a temporary, such as the subject built at the
// call site.
void add_text_field(curl_mime* form, const char* name, std::string_view value) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name);
    curl_mime_data(part, value.data(), value.size());
}

// Name, file name and type are copied by curl as well, which lets the MIME type pass through a
// temporary std::string.
void add_file_field(curl_mime* form, const std::string& name, std::string_view bytes,
                    const std::string& file_name, std::string_view mime_type) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, bytes.data(), bytes.size());
    curl_mime_filename(part, file_name.c_str());
    curl_mime_type(part, std::string(mime_type).c_str());
}

// What arrived of the response. `final_status` is set once the head of a response that curl
// does not follow further is complete, so a failure while the body streams is told apart from
// a failure to reach the service. A proxy's answer to CONNECT never reaches the header callback.
struct ResponseState {
    // Lets on_header ask for the status of the head just finished; set right before the transfer.
    CURL* curl = nullptr;
    // Whether the head being read carries a Location header; cleared when each head ends.
    bool has_location = false;
    std::optional<long> final_status;
    std::string body;
};

// Called once per header line; the blank line ends a head. That head counts as final when its
// status is at least 200 and it is not a 3xx with Location, which curl follows: 100 is skipped,
// 302 with Location is skipped, 200 sets final_status. Returning any value other than size*count
// would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<ResponseState*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool followed = status >= 300 && status < 400 && state->has_location;
        if (status >= 200 && !followed) {
            state->final_status = status;
        }
        state->has_location = false;
    } else if (ascii_lower(line.substr(0, 9)) == "location:") {
        state->has_location = true;
    }
    return size * count;
}

// Appends each chunk and reports it all consumed, so the transfer goes on.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<ResponseState*>(user)->body.append(data, size * count);
    return size * count;
}

}  // namespace

std::string_view detect_image_mime(std::string_view lower_extension) {
    if (lower_extension == "jpg" || lower_extension == "jpeg") {
        return "image/jpeg";
    }
    if (lower_extension == "webp") {
        return "image/webp";
    }
    if (lower_extension == "bmp") {
        return "image/bmp";
    }
    return "image/png";
}

// The checks run cheapest first: a real file name, an extension after the last dot that is valid
// UTF-8 and listed, a regular file within MAX_IMAGE_BYTES, and only then the read and the
// signature test.
std::optional<AcceptedImage> read_valid_image(std::string_view path_text) {
    const std::filesystem::path path{std::string(path_text)};
    const std::string name = path.filename().native();
    // A path that ends in a separator, ".", or ".." has no file name to send.
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    const std::size_t dot = name.rfind('.');
    // No dot, or only a leading dot as in ".png", means no extension; "a.b.png" uses "png".
    if (dot == std::string::npos || dot == 0) {
        return std::nullopt;
    }
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!logging::is_valid_utf8(extension)) {
        return std::nullopt;
    }
    const std::string lower = ascii_lower(extension);
    bool known = false;
    for (const std::string_view accepted : IMAGE_EXTENSIONS) {
        known = known || lower == accepted;
    }
    if (!known) {
        return std::nullopt;
    }
    std::error_code ec;
    // The error_code overloads keep missing or unreadable paths from throwing; any error counts as
    // not a regular file.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // The size is checked before reading, so an oversized file is never loaded: 5 242 880 bytes
    // pass, 5 242 881 are refused.
    if (ec || size > MAX_IMAGE_BYTES) {
        return std::nullopt;
    }
    std::optional<std::string> bytes = runtime::read_whole_file(path);
    if (!bytes || !has_image_signature(*bytes)) {
        return std::nullopt;
    }
    // The file name is made valid UTF-8 for the form; the MIME type comes from the lowered
    // extension.
    return AcceptedImage{logging::to_valid_utf8(name), std::string(detect_image_mime(lower)),
                         std::move(*bytes)};
}

std::string http_status_text(long code) {
    static constexpr std::pair<long, std::string_view> PHRASES[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // Linear search of the table: 404 gives "404 Not Found", 299 gives "299 <unknown status
    // code>".
    std::string text = std::to_string(code) + " ";
    for (const auto& [known, phrase] : PHRASES) {
        if (known == code) {
            return text.append(phrase);
        }
    }
    return text.append("<unknown status code>");
}

std::string ticket_log_text(const std::optional<std::filesystem::path>& log_file,
                            const std::vector<std::string>& ring) {
    // A missing, unreadable, empty or non-UTF-8 log file falls back to the in-memory ring; with no
    // file and an empty ring the result is empty and the caller attaches no log.
    if (log_file) {
        std::optional<std::string> content = runtime::read_whole_file(*log_file);
        if (content && !content->empty() && logging::is_valid_utf8(*content)) {
            return std::move(*content);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        if (i > 0) {
            joined += '\n';
        }
        joined += ring[i];
    }
    return joined;
}

Result<std::string> send_support_ticket(const SupportTicketRequest& request) {
    // Uses a default TicketTransport, so its service address and timeout apply.
    return send_support_ticket(request, TicketTransport{});
}

Result<std::string> send_support_ticket(const SupportTicketRequest& request,
                                        const TicketTransport& transport) {
    const std::string_view message = logging::trim_white_space(request.message);
    // A message of only white space fails here before any network work; the trimmed view is what
    // gets sent.
    if (message.empty()) {
        return Error{"El mensaje no puede estar vacío"};
    }

    // Declared before the handle so that they outlive it.
    ResponseState response;
    // curl writes its detailed failure text here; zeroed so that an untouched buffer can be told
    // apart at the end.
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string origin(PRODUCT_SITE_ORIGIN);
    curl_slist* raw_headers = nullptr;
    // The empty "Expect:" keeps curl from waiting for an interim answer before a large body.
    for (const std::string& line :
         {"Origin: " + origin, "Referer: " + origin + "/",
          "User-Agent: " + std::string(TICKET_USER_AGENT), std::string("Expect:")}) {
        raw_headers = curl_slist_append(raw_headers, line.c_str());
    }
    // Owned at once, so every early return below frees the list.
    CurlHeaders headers(raw_headers);

    // Since global_curl_init keeps its first code, a failed global init is reported on every send.
    if (const CURLcode code = global_curl_init(); code != CURLE_OK) {
        return Error{std::string(CLIENT_ERROR_PREFIX) + curl_easy_strerror(code)};
    }
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return Error{std::string(CLIENT_ERROR_PREFIX) + "curl_easy_init failed"};
    }
    // All setopt calls run while the list is built, then the first failing code is reported. The
    // timeout covers the whole transfer in milliseconds, NOSIGNAL keeps curl from using signals
    // for timeouts, and redirects are followed up to MAX_REDIRECTS over http and https only.
    for (const CURLcode code : {
             curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS,
                              static_cast<long>(transport.timeout.count())),
             curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L),
             curl_easy_setopt(curl.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
             curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L),
             curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, MAX_REDIRECTS),
             curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https"),
             curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
         }) {
        if (code != CURLE_OK) {
            return Error{std::string(CLIENT_ERROR_PREFIX) + curl_easy_strerror(code)};
        }
    }

    // The form identifier is appended to the service address with one slash, so the transport
    // decides where the whole ticket goes.
    const std::string endpoint = transport.service_address + "/" + std::string(FORM_IDENTIFIER);
    // Without a usable address the ticket goes out anonymous, with only a generic subject.
    const std::optional<std::string> reply_to = valid_reply_address(request.user_email);

    // Declared after the handle, so it is destroyed first; it must stay alive until the transfer
    // has finished.
    CurlMime form(curl_mime_init(curl.get()));
    add_text_field(form.get(), "message", message);
    add_text_field(form.get(), "_template", "table");
    add_text_field(form.get(), "_captcha", "false");
    if (reply_to) {
        add_text_field(form.get(), "email", *reply_to);
        add_text_field(form.get(), "_replyto", *reply_to);
        add_text_field(form.get(), "_subject", "Zarnowel Soporte [" + *reply_to + "]");
    } else {
        add_text_field(form.get(), "_subject", "Zarnowel Soporte [Usuario]");
    }

    // Counts only images that passed, so field names stay consecutive: "attachment", then
    // "attachment_2". Only the first MAX_TICKET_IMAGES paths are examined, and a bad one is
    // skipped, not replaced: [bad, a.png, b.png, c.png] attaches a.png and b.png, and c.png is
    // never read.
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < request.image_paths.size() && i < MAX_TICKET_IMAGES; ++i) {
        std::optional<AcceptedImage> image = read_valid_image(request.image_paths[i]);
        if (!image) {
            continue;
        }
        ++accepted;
        const std::string field =
            accepted == 1 ? "attachment" : "attachment_" + std::to_string(accepted);
        add_file_field(form.get(), field, image->bytes, image->file_name, image->mime_type);
    }

    if (request.include_logs) {
        // Redaction runs before truncation, on the whole log text.
        std::string log =
            redact_sensitive_info(ticket_log_text(logging::log_path(), logging::get_recent_logs()));
        // Drops the front and keeps the newest part: a 5 MiB log keeps its last 4 194 304 bytes.
        if (log.size() > MAX_LOG_ATTACHMENT_BYTES) {
            log.erase(0, log.size() - MAX_LOG_ATTACHMENT_BYTES);
        }
        if (!log.empty()) {
            // Takes the name "attachment" only when no image used it, else "attachment_logs".
            add_file_field(form.get(), accepted == 0 ? "attachment" : "attachment_logs", log,
                           "zarnowel.log", "text/plain");
        }
        // The summary is sent only when the page's report has more than white space; it is
        // redacted first, then cut to SUMMARY_LINES lines.
        if (request.logs && !logging::trim_white_space(*request.logs).empty()) {
            const std::string summary =
                first_lines(redact_sensitive_info(*request.logs), SUMMARY_LINES);
            add_text_field(form.get(), "resumen_diagnostico", summary);
        }
    }

    // Logs the reply address or "anónimo", the number of attached images and the include_logs
    // flag; the message text itself is not logged.
    logging::log_info(logging::TARGET_COMMANDS,
                      "Enviando ticket de soporte a FormSubmit (remitente: " +
                          logging::quoted(reply_to ? std::string_view(*reply_to) : "anónimo") +
                          ", imágenes: " + std::to_string(accepted) +
                          ", logs: " + (request.include_logs ? "true" : "false") + ")");

    // Set just before the transfer so on_header can read the status; both callbacks get &response,
    // which lives until the function returns.
    response.curl = curl.get();
    curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);

    // Three outcomes. On success the final code and the body are read. A failure after a final
    // head keeps that status with an empty body. Otherwise the send fails as a connection error.
    const CURLcode sent = curl_easy_perform(curl.get());
    long status = 0;
    std::string body;
    if (sent == CURLE_OK) {
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        // Made valid UTF-8 so it can be searched and put into log and error text.
        body = logging::to_valid_utf8(response.body);
    } else if (response.final_status) {
        status = *response.final_status;
    } else {
        // Prefers curl's detailed buffer over the generic text for the code.
        const std::string detail =
            error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(sent);
        return Error{std::string(CONNECTION_ERROR_PREFIX) + detail};
    }

    // Markers are checked before the status, so a rejection page served with 200 still fails.
    for (const std::string_view marker : REJECTION_MARKERS) {
        if (body.find(marker) != std::string::npos) {
            logging::log_error(logging::TARGET_COMMANDS,
                               "FormSubmit rechazó el formulario: " + body);
            return Error{std::string(REJECTED_ANSWER)};
        }
    }
    // Both 2xx and 3xx count as sent; a 3xx here is one curl did not follow.
    if (status >= 200 && status <= 399) {
        logging::log_info(logging::TARGET_COMMANDS,
                          "Ticket de soporte enviado y recibido exitosamente por FormSubmit");
        return std::string(TICKET_SENT);
    }
    const std::string status_text = http_status_text(status);
    logging::log_error(logging::TARGET_COMMANDS,
                       "FormSubmit respondió con status " + status_text + ": " + body);
    // For example, 500 gives "El servidor respondió con error 500 Internal Server Error: "
    // followed by the body.
    return Error{"El servidor respondió con error " + status_text + ": " + body};
}

}  // namespace zarnowel::commands
