/*
 * Tests sending of support tickets: each case builds a request, sends it to a loopback server that
 * records it, parses the multipart body back and checks the fields, headers, answer text and
 * captured log lines. Some checks call the helpers behind the send directly: image acceptance,
 * choice of log text, status phrases and MIME types by extension. The fixture sets up logging once
 * per suite and, for each test, a scratch folder and a known log file, with HOME fixed and
 * USERNAME unset for its lifetime.
 */
#include "commands/support_ticket.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "logging/log.hpp"
#include "unit/support/loopback_http_server.hpp"
#include "unit/support/scoped_env.hpp"
#include "unit/support/test_logging.hpp"

namespace zarnowel::commands {
namespace {

using namespace std::string_literals;
using testing::FormPart;
using testing::LoopbackHttpServer;
using testing::ServerScript;

// The s literal keeps the embedded zero bytes of WEBP_BYTES; a plain literal converted to
// std::string would stop at the first zero.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + "png-data";
const std::string JPEG_BYTES = "\xFF\xD8\xFF\xE0jpeg-data";
const std::string WEBP_BYTES = "RIFF\x04\0\0\0WEBP"s;

// Names in body order; tests compare whole lists, so order and count both matter.
std::vector<std::string> field_names(const std::vector<FormPart>& parts) {
    std::vector<std::string> names;
    for (const FormPart& part : parts) {
        names.push_back(part.name);
    }
    return names;
}

// The pointer points into `parts`, so the list must outlive it; nullptr when no part has the name.
const FormPart* find_part(const std::vector<FormPart>& parts, std::string_view name) {
    for (const FormPart& part : parts) {
        if (part.name == name) {
            return &part;
        }
    }
    return nullptr;
}
// A part of a list that is gone at the end of the statement.
const FormPart* find_part(std::vector<FormPart>&& parts, std::string_view name) = delete;

// A plain substring search over every captured line.
bool ring_contains(std::string_view text) {
    const std::vector<std::string> ring = logging::get_recent_logs();
    return std::any_of(ring.begin(), ring.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

class SupportTicketTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, so the log is set up before SetUp writes to its
    // file.
    static void SetUpTestSuite() { testing::ensure_test_logging(); }

    void SetUp() override {
        // The test name in the folder keeps tests of one run apart; the pid keeps runs apart.
        folder_ = std::filesystem::temp_directory_path() /
                  ("zarnowel-ticket-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        // Tests sending the log file expect exactly this content back as the attachment.
        write_log_file("2026-01-01T00:00:00.000000Z  INFO zarnowel: started\n");
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string make_file(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    static void write_log_file(const std::string& content) {
        // Truncates, so a case sees only the content it wrote.
        std::ofstream(*logging::log_path(), std::ios::binary | std::ios::trunc) << content;
    }

    static Result<std::string> send(const SupportTicketRequest& request,
                                    const LoopbackHttpServer& server) {
        // Ten seconds leaves ample time on loopback; the timeout tests pass their own short one
        // instead.
        return send_support_ticket(request,
                                   TicketTransport{server.address(), std::chrono::seconds(10)});
    }

    static SupportTicketRequest plain(std::string message = "hola") {
        SupportTicketRequest request;
        request.message = std::move(message);
        // Without logs the form holds only the four base fields.
        request.include_logs = false;
        return request;
    }

    // HOME is fixed so redacted paths are predictable; USERNAME is unset unless a test sets it.
    testing::ScopedEnvVar home_{"HOME", "/home/tester"};
    testing::ScopedEnvVar user_{"USERNAME", std::nullopt};
    std::filesystem::path folder_;
};

TEST_F(SupportTicketTest, BlankMessageIsRefusedBeforeAnythingIsSent) {
    LoopbackHttpServer server({testing::http_response(200, "OK", "")});
    // A message of whitespace only is refused and nothing reaches the server.
    const Result<std::string> answer = send(plain(" \t\n\xC2\xA0 "), server);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "El mensaje no puede estar vacío");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SupportTicketTest, PostsTheFormInOrderWithTheFixedHeaders) {
    LoopbackHttpServer server({testing::http_response(200, "OK", "<html>thanks</html>")});
    SupportTicketRequest request;
    // Message and email carry surrounding whitespace that the sent fields must not.
    request.message = "  la descarga se detiene \n";
    request.user_email = "  ana.maria@example  ";
    request.include_logs = true;
    request.logs = "=== report ===\nline 2\n";
    request.image_paths = {make_file("shot.png", PNG_BYTES)};

    const Result<std::string> answer = send(request, server);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "Ticket enviado con éxito");

    const std::vector<testing::RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const testing::RecordedRequest& sent = requests.front();
    EXPECT_EQ(sent.request_line, "POST /7c2e9f04a1b8d63e5f02c9a7e4b1d860 HTTP/1.1");
    std::vector<std::string> ours;
    for (const std::string& line : sent.headers) {
        if (line.starts_with("Origin:") || line.starts_with("Referer:") ||
            line.starts_with("User-Agent:")) {
            ours.push_back(line);
        }
    }
    // Only these three headers are compared, in arrival order; other headers may vary.
    EXPECT_EQ(ours, (std::vector<std::string>{
                        "Origin: " + std::string(PRODUCT_SITE_ORIGIN),
                        "Referer: " + std::string(PRODUCT_SITE_ORIGIN) + "/",
                        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) Zarnowel/0.6.0"}));
    // No Expect header is sent, so the request goes out in one piece.
    EXPECT_FALSE(sent.header("Expect").has_value());

    const std::vector<FormPart> parts = testing::parse_multipart(sent);
    // With an email, email and _replyto follow _captcha; with one image the log file takes
    // attachment_logs and the summary comes last.
    EXPECT_EQ(field_names(parts),
              (std::vector<std::string>{"message", "_template", "_captcha", "email", "_replyto",
                                        "_subject", "attachment", "attachment_logs",
                                        "resumen_diagnostico"}));
    // The summary loses its trailing newline; text fields carry neither a file name nor a content
    // type.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"message", "la descarga se detiene"},
        {"_template", "table"},
        {"_captcha", "false"},
        {"email", "ana.maria@example"},
        {"_replyto", "ana.maria@example"},
        {"_subject", "Zarnowel Soporte [ana.maria@example]"},
        {"resumen_diagnostico", "=== report ===\nline 2"},
    };
    for (const auto& [name, value] : texts) {
        const FormPart* part = find_part(parts, name);
        ASSERT_NE(part, nullptr) << name;
        EXPECT_EQ(part->data, value) << name;
        EXPECT_FALSE(part->file_name.has_value()) << name;
        EXPECT_FALSE(part->content_type.has_value()) << name;
    }
    const FormPart* image = find_part(parts, "attachment");
    EXPECT_EQ(image->file_name, "shot.png");
    EXPECT_EQ(image->content_type, "image/png");
    EXPECT_EQ(image->data, PNG_BYTES);
    const FormPart* log = find_part(parts, "attachment_logs");
    EXPECT_EQ(log->file_name, "zarnowel.log");
    EXPECT_EQ(log->content_type, "text/plain");
    EXPECT_EQ(log->data, "2026-01-01T00:00:00.000000Z  INFO zarnowel: started\n");

    // The sender is logged quoted, together with the image count and whether logs were included.
    EXPECT_TRUE(ring_contains(
        " INFO zarnowel::commands: Enviando ticket de soporte a FormSubmit (remitente: "
        "\"ana.maria@example\", imágenes: 1, logs: true)"));
    EXPECT_TRUE(ring_contains(
        " INFO zarnowel::commands: Ticket de soporte enviado y recibido exitosamente por "
        "FormSubmit"));
}

TEST_F(SupportTicketTest, ReplyAddressNeedsAnAtSignAndADot) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> used;
    };
    // An address is trimmed and kept only with an at sign and a dot, wherever the dot is;
    // otherwise email and _replyto are left out and the subject says Usuario.
    const std::vector<Case> cases = {
        {"john.doe@localhost", "john.doe@localhost"},  // the only dot before the at sign
        {" a@b.c\t", "a@b.c"},
        {"user@localhost", std::nullopt},
        {"user.example.com", std::nullopt},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh server per case, so `requests().at(0)` is this case's request.
        LoopbackHttpServer server({testing::http_response(200, "OK", "")});
        SupportTicketRequest request = plain();
        request.user_email = c.given;
        ASSERT_TRUE(send(request, server).ok());
        const std::vector<FormPart> parts = testing::parse_multipart(server.requests().at(0));
        const std::string label = c.given.value_or("(none)");
        if (c.used) {
            EXPECT_EQ(find_part(parts, "email")->data, *c.used) << label;
            EXPECT_EQ(find_part(parts, "_replyto")->data, *c.used) << label;
            EXPECT_EQ(find_part(parts, "_subject")->data, "Zarnowel Soporte [" + *c.used + "]")
                << label;
        } else {
            EXPECT_EQ(field_names(parts),
                      (std::vector<std::string>{"message", "_template", "_captcha", "_subject"}))
                << label;
            EXPECT_EQ(find_part(parts, "_subject")->data, "Zarnowel Soporte [Usuario]") << label;
        }
    }
    // A dropped address is logged as anónimo.
    EXPECT_TRUE(ring_contains("(remitente: \"anónimo\", imágenes: 0, logs: false)"));
}

TEST_F(SupportTicketTest, ImageAcceptanceByExtensionSizeAndSignature) {
    std::filesystem::create_directories(folder_ / "folder.png");
    std::filesystem::create_symlink(make_file("target.bin", PNG_BYTES), folder_ / "link.png");
    std::filesystem::create_directory_symlink(folder_ / "folder.png", folder_ / "dir-link.png");
    struct Case {
        std::string path;
        std::optional<std::string> mime;
    };
    // The MIME type follows the lower-cased extension, not the content (jpeg-inside.png gives
    // image/png), yet the content must be recognised: text.png and one-byte.png fail. 5'242'880
    // bytes pass and one byte more fails; a link to a file is followed, while a link to a folder,
    // a folder, a bare ".png", a name without extension and a missing path all fail.
    const std::vector<Case> cases = {
        {make_file("CAPITAL.PNG", PNG_BYTES), "image/png"},
        {make_file("jpeg-inside.png", JPEG_BYTES), "image/png"},
        {make_file("photo.JPG", JPEG_BYTES), "image/jpeg"},
        {make_file("photo.jpeg", PNG_BYTES), "image/jpeg"},
        {make_file("bitmap.bmp", "BM"), "image/bmp"},
        {make_file("page.webp", WEBP_BYTES + "x"), "image/webp"},
        {make_file("largest.png", PNG_BYTES + std::string(5'242'880 - PNG_BYTES.size(), 'x')),
         "image/png"},
        {(folder_ / "link.png").string(), "image/png"},
        {make_file("moving.gif", PNG_BYTES), std::nullopt},
        {(folder_ / "dir-link.png").string(), std::nullopt},
        {(folder_ / "folder.png").string(), std::nullopt},
        {make_file("too-large.png", PNG_BYTES + std::string(5'242'881 - PNG_BYTES.size(), 'x')),
         std::nullopt},
        {make_file("one-byte.png", "\x89"), std::nullopt},
        {make_file("short.webp", WEBP_BYTES), std::nullopt},  // 12 bytes
        {make_file("text.png", "hello world"), std::nullopt},
        {make_file(".png", PNG_BYTES), std::nullopt},
        {make_file("no-extension", PNG_BYTES), std::nullopt},
        {(folder_ / "missing.png").string(), std::nullopt},
    };
    // The WebP pair hinges on this length: 12 bytes fail, 13 pass.
    ASSERT_EQ(WEBP_BYTES.size(), 12u);
    for (const Case& c : cases) {
        const std::optional<AcceptedImage> image = read_valid_image(c.path);
        ASSERT_EQ(image.has_value(), c.mime.has_value()) << c.path;
        if (image) {
            EXPECT_EQ(image->mime_type, *c.mime) << c.path;
            // The name is the path's last component, so the link case reports link.png, not
            // target.bin.
            EXPECT_EQ(image->file_name, std::filesystem::path(c.path).filename().string());
            EXPECT_EQ(image->bytes.size(), std::filesystem::file_size(c.path)) << c.path;
        }
    }
}

TEST_F(SupportTicketTest, ImageFileNameIsMadeValidUtf8) {
    const std::string path = make_file("captura\xFF.png", PNG_BYTES);
    const std::optional<AcceptedImage> image = read_valid_image(path);
    ASSERT_TRUE(image.has_value());
    // The invalid byte in the name is replaced, leaving the rest of the name as it was.
    EXPECT_EQ(image->file_name, "captura\xEF\xBF\xBD.png");
}

TEST_F(SupportTicketTest, AttachmentNamesCountAcceptedImagesOfTheFirstThreePaths) {
    LoopbackHttpServer server({testing::http_response(200, "OK", "")});
    SupportTicketRequest request = plain();
    request.include_logs = true;
    // Only the first three paths are read: the rejected gif uses up a place, so c.png, though
    // valid, is never sent. The accepted ones are named attachment and attachment_2, and the log
    // becomes attachment_logs.
    request.image_paths = {make_file("rejected.gif", PNG_BYTES), make_file("a.png", PNG_BYTES),
                           make_file("b.jpg", JPEG_BYTES), make_file("c.png", PNG_BYTES)};
    ASSERT_TRUE(send(request, server).ok());
    const std::vector<FormPart> parts = testing::parse_multipart(server.requests().at(0));
    EXPECT_EQ(field_names(parts),
              (std::vector<std::string>{"message", "_template", "_captcha", "_subject",
                                        "attachment", "attachment_2", "attachment_logs"}));
    EXPECT_EQ(find_part(parts, "attachment")->file_name, "a.png");
    EXPECT_EQ(find_part(parts, "attachment_2")->file_name, "b.jpg");
    EXPECT_EQ(find_part(parts, "attachment_2")->content_type, "image/jpeg");
    EXPECT_TRUE(ring_contains("(remitente: \"anónimo\", imágenes: 2, logs: true)"));
}

TEST_F(SupportTicketTest, LogsAndSummaryFollowIncludeLogs) {
    struct Case {
        bool include_logs;
        std::optional<std::string> logs;
        std::vector<std::string> fields;
    };
    const std::vector<std::string> base = {"message", "_template", "_captcha", "_subject"};
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The log file is sent as attachment when no image took that name; the summary goes only with
    // include_logs and a non-blank text, so whitespace counts as none.
    const std::vector<Case> cases = {
        {true, "=== report ===", with({"attachment", "resumen_diagnostico"})},
        {true, std::nullopt, with({"attachment"})},
        {true, " \n\t", with({"attachment"})},
        {false, "=== report ===", base},
        {false, std::nullopt, base},
    };
    for (const Case& c : cases) {
        // Rewritten per case so each attachment is checked against known content.
        write_log_file("0123456789");
        LoopbackHttpServer server({testing::http_response(200, "OK", "")});
        SupportTicketRequest request = plain();
        request.include_logs = c.include_logs;
        request.logs = c.logs;
        ASSERT_TRUE(send(request, server).ok());
        const std::vector<FormPart> parts = testing::parse_multipart(server.requests().at(0));
        EXPECT_EQ(field_names(parts), c.fields) << c.include_logs << c.logs.value_or("(none)");
        if (c.include_logs) {
            EXPECT_EQ(find_part(parts, "attachment")->data, "0123456789");
            EXPECT_EQ(find_part(parts, "attachment")->file_name, "zarnowel.log");
        }
    }
}

TEST_F(SupportTicketTest, SentLogAndSummaryAreRedacted) {
    testing::ScopedEnvVar user("USERNAME", "tester");
    write_log_file("Log file: \"/home/tester/.local/share/zarnowel/logs/zarnowel.log\"\n");
    std::string report;
    // Fourteen CRLF lines, each ending in the home path of user tester.
    for (int i = 1; i <= 14; ++i) {
        report += "line " + std::to_string(i) + " /home/tester\r\n";
    }
    LoopbackHttpServer server({testing::http_response(200, "OK", "")});
    SupportTicketRequest request = plain();
    request.include_logs = true;
    request.logs = report;
    ASSERT_TRUE(send(request, server).ok());
    const std::vector<FormPart> parts = testing::parse_multipart(server.requests().at(0));
    EXPECT_EQ(find_part(parts, "attachment")->data,
              "Log file: \"/home/[REDACTED]/.local/share/zarnowel/logs/zarnowel.log\"\n");
    std::string expected;
    // Expected: the first twelve lines only, joined by LF, with no trailing newline and the user
    // name redacted.
    for (int i = 1; i <= 12; ++i) {
        expected += (i > 1 ? "\n" : "") + ("line " + std::to_string(i) + " /home/[REDACTED]");
    }
    EXPECT_EQ(find_part(parts, "resumen_diagnostico")->data, expected);
}

TEST_F(SupportTicketTest, LongLogKeepsItsLast4MiB) {
    // One marker byte and then 4'194'304 bytes; an attachment of exactly 4'194'304 bytes without
    // the marker shows that the tail is kept and the first byte dropped.
    write_log_file('\x01' + std::string(4'194'304, 'b'));
    LoopbackHttpServer server({testing::http_response(200, "OK", "")});
    SupportTicketRequest request = plain();
    request.include_logs = true;
    ASSERT_TRUE(send(request, server).ok());
    const std::vector<FormPart> parts = testing::parse_multipart(server.requests().at(0));
    const FormPart* log = find_part(parts, "attachment");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->data.size(), 4'194'304u);
    EXPECT_EQ(log->data.find('\x01'), std::string::npos);
}

TEST(TicketLogText, FileWhenUsableElseRing) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("zarnowel-logtext-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = [&](const std::string& name, const std::string& content) {
        std::ofstream(folder / name, std::ios::binary) << content;
        return folder / name;
    };
    const std::vector<std::string> ring = {"first", "second"};
    // The file wins only when it is readable, not empty and accepted as text; otherwise the ring's
    // lines are joined by LF with no trailing newline, and an empty ring gives an empty string.
    EXPECT_EQ(ticket_log_text(file("good.log", "a\nb\n"), ring), "a\nb\n");
    EXPECT_EQ(ticket_log_text(file("empty.log", ""), ring), "first\nsecond");
    EXPECT_EQ(ticket_log_text(file("bad.log", "a\xFF\n"), ring), "first\nsecond");
    EXPECT_EQ(ticket_log_text(folder / "missing.log", ring), "first\nsecond");
    EXPECT_EQ(ticket_log_text(std::nullopt, ring), "first\nsecond");
    EXPECT_EQ(ticket_log_text(std::nullopt, {}), "");
    std::filesystem::remove_all(folder);
}

TEST_F(SupportTicketTest, AnswerFollowsBodyMarkersThenStatus) {
    struct Case {
        std::string response;
        bool ok;
        std::string answer;
        std::string logged;
    };
    const std::string rejected =
        "FormSubmit rechazó el envío del formulario. Verifique su conexión de red o confirme la "
        "activación.";
    // Body markers are checked first and case-sensitively, so "activate form" at 404 is a plain
    // error. Statuses up to 399 without a marker succeed. Errors use the standard phrase for the
    // code, not the server's reason phrase ("Oops" is reported as Internal Server Error), and the
    // body is made valid text.
    const std::vector<Case> cases = {
        {testing::http_response(200, "OK", "<h1>Activate Form</h1>"), false, rejected,
         " ERROR zarnowel::commands: FormSubmit rechazó el formulario: <h1>Activate Form</h1>"},
        {testing::http_response(500, "Oops", "Unable to submit form"), false, rejected,
         "FormSubmit rechazó el formulario: Unable to submit form"},
        {testing::http_response(204, "No Content", ""), true, "Ticket enviado con éxito",
         "exitosamente por FormSubmit"},
        {testing::http_response(399, "Odd", "x"), true, "Ticket enviado con éxito", ""},
        {testing::http_response(500, "Whatever", "boom"), false,
         "El servidor respondió con error 500 Internal Server Error: boom",
         " ERROR zarnowel::commands: FormSubmit respondió con status 500 Internal Server Error: "
         "boom"},
        {testing::http_response(404, "Not Found", "activate form"), false,
         "El servidor respondió con error 404 Not Found: activate form", ""},
        {testing::http_response(599, "Custom", "\xFF"), false,
         "El servidor respondió con error 599 <unknown status code>: \xEF\xBF\xBD", ""},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server({c.response});
        const Result<std::string> answer = send(plain(), server);
        ASSERT_EQ(answer.ok(), c.ok) << c.response;
        EXPECT_EQ(answer.ok() ? *answer : answer.error(), c.answer);
        // An empty `logged` means no log check for that case.
        if (!c.logged.empty()) {
            EXPECT_TRUE(ring_contains(c.logged)) << c.logged;
        }
    }
}

TEST_F(SupportTicketTest, UnreadableBodyIsDecidedOnTheStatusAlone) {
    // Content-Length promises 100 bytes, but fewer arrive and the server stalls, so the body
    // cannot be read within 300 ms: 200 succeeds despite the marker, and 502 fails with an empty
    // body text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nActivate Form", "Ticket enviado con éxito"},
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\npartial",
         "El servidor respondió con error 502 Bad Gateway: "},
    };
    for (const auto& [response, expected] : cases) {
        LoopbackHttpServer server({response, true});
        const Result<std::string> answer = send_support_ticket(
            plain(), TicketTransport{server.address(), std::chrono::milliseconds(300)});
        EXPECT_EQ(answer.ok() ? *answer : answer.error(), expected);
    }
}

TEST_F(SupportTicketTest, RedirectsAreFollowedAndTheFinalResponseCounts) {
    {
        // A 307 is followed with a POST to the new path; the second request gets the later answer,
        // a 503, which decides the result.
        LoopbackHttpServer server(
            {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /gracias\r\n"
             "Content-Length: 0\r\n\r\n",
             false,
             {testing::http_response(503, "Service Unavailable", "busy")}});
        const Result<std::string> answer = send(plain(), server);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), "El servidor respondió con error 503 Service Unavailable: busy");
        const std::vector<testing::RecordedRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].request_line, "POST /gracias HTTP/1.1");
    }
    {
        std::string closed_address;
        {
            // The server is destroyed at the end of this block, closing its listening socket
            // before the redirect points at it.
            LoopbackHttpServer closed({""});
            closed_address = closed.address();
        }
        LoopbackHttpServer server({"HTTP/1.1 302 Found\r\nLocation: " + closed_address +
                                   "/\r\nContent-Length: 0\r\n\r\n"});
        const Result<std::string> answer = send(plain(), server);
        ASSERT_FALSE(answer.ok());
        EXPECT_TRUE(answer.error().starts_with("Error de conexión al enviar reporte: "))
            << answer.error();
    }
}

TEST_F(SupportTicketTest, NoAnswerInTimeIsAConnectionError) {
    // An empty answer with stall: the request is recorded, no byte comes back and the connection
    // stays open, so the 300 ms timeout gives a connection error.
    LoopbackHttpServer server({"", true});
    const Result<std::string> answer = send_support_ticket(
        plain(), TicketTransport{server.address(), std::chrono::milliseconds(300)});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with("Error de conexión al enviar reporte: "))
        << answer.error();
    // The error carries a detail after the fixed prefix.
    EXPECT_GT(answer.error().size(), std::string("Error de conexión al enviar reporte: ").size());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SupportTicketTest, RefusedConnectionIsAConnectionError) {
    std::string address;
    {
        // Destroyed at the end of the block, so the address is taken while nothing listens on its
        // port.
        LoopbackHttpServer closed({""});
        address = closed.address();
    }
    const Result<std::string> answer =
        send_support_ticket(plain(), TicketTransport{address, std::chrono::seconds(5)});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with("Error de conexión al enviar reporte: "))
        << answer.error();
}

TEST(HttpStatusText, StandardPhraseOrUnknown) {
    // The code comes first, then the standard phrase, or "<unknown status code>" for a code
    // without one, such as 299.
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
    EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

TEST(DetectImageMime, ByLowerCaseExtension) {
    EXPECT_EQ(detect_image_mime("jpg"), "image/jpeg");
    EXPECT_EQ(detect_image_mime("jpeg"), "image/jpeg");
    EXPECT_EQ(detect_image_mime("webp"), "image/webp");
    EXPECT_EQ(detect_image_mime("bmp"), "image/bmp");
    EXPECT_EQ(detect_image_mime("png"), "image/png");
    // The extension must already be lower-case; "JPG" gives image/png here, while the photo.JPG
    // case above shows the caller lowers it first.
    EXPECT_EQ(detect_image_mime("JPG"), "image/png");
}

}  // namespace
}  // namespace zarnowel::commands
