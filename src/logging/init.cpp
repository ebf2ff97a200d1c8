// Installation of the process-wide log facility and the entry points every module calls.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "logging/capture.hpp"
#include "logging/filter.hpp"
#include "logging/line_format.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::logging {

namespace {

constexpr std::string_view OS_NAME = "linux";
#if defined(__x86_64__)
constexpr std::string_view ARCH_NAME = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view ARCH_NAME = "aarch64";
#elif defined(__i386__)
constexpr std::string_view ARCH_NAME = "x86";
#elif defined(__arm__)
constexpr std::string_view ARCH_NAME = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view ARCH_NAME = "riscv64";
#else
constexpr std::string_view ARCH_NAME = "unknown";
#endif

// GLib records without a log domain carry this target.
constexpr std::string_view GLIB_TARGET = "glib";

// The installed sink: the filter plus the line form; set once, kept for the life of the process.
struct LogFormatter {
    LogFilter filter;
};

std::atomic<const LogFormatter*> INSTALLED_FORMATTER{nullptr};

bool install_log_formatter(std::unique_ptr<LogFormatter> formatter) {
    const LogFormatter* expected = nullptr;
    if (INSTALLED_FORMATTER.compare_exchange_strong(expected, formatter.get(),
                                                    std::memory_order_acq_rel)) {
        formatter.release();
        return true;
    }
    return false;
}

Level level_of_glib_record(GLogLevelFlags flags) {
    if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
        return Level::Error;
    }
    if ((flags & G_LOG_LEVEL_WARNING) != 0) {
        return Level::Warn;
    }
    if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
        return Level::Info;
    }
    return Level::Debug;
}

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr) {
        return {};
    }
    const auto* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text)
                            : std::string_view(text, static_cast<std::size_t>(field.length));
}

// GTK, WebKitGTK and the other GLib-based components log through GLib; their records come out as
// events of the same facility, with the log domain as target.
GLogWriterOutput forward_glib_record(GLogLevelFlags flags, const GLogField* fields,
                                     gsize field_count, gpointer) {
    std::string_view target = GLIB_TARGET;
    std::string_view message;
    for (gsize i = 0; i < field_count; ++i) {
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = field_text(fields[i]);
        } else if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 &&
                   !field_text(fields[i]).empty()) {
            target = field_text(fields[i]);
        }
    }
    write_log_event(level_of_glib_record(flags), target, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void init_logging(const std::filesystem::path& data_folder) {
    try {
        set_log_buffer(std::make_unique<LogRing>());

        const auto logs_folder = data_folder / "logs";
        std::error_code ignored;
        std::filesystem::create_directories(logs_folder, ignored);

        const auto file_path = logs_folder / "zarnowel.log";
        set_log_path(std::make_unique<std::filesystem::path>(file_path));
        set_log_file(std::make_unique<LogFile>(file_path));

        auto filter = LogFilter::from_environment();
        if (!filter) {
            filter = LogFilter::from_directives(DEFAULT_LOG_DIRECTIVES);
        }
        if (install_log_formatter(std::make_unique<LogFormatter>(LogFormatter{*filter}))) {
            g_log_set_writer_func(forward_glib_record, nullptr, nullptr);
        }

        log_info(TARGET_LOGGING, "=== Zarnowel v0.6.0 logging initialized ===");
        log_info(TARGET_LOGGING, "Log file: " + quoted(file_path));
        log_info(TARGET_LOGGING,
                 "System: " + std::string(OS_NAME) + " (" + std::string(ARCH_NAME) + ")");
    } catch (...) {
        // Out of memory while setting up: logging stays as far as it got.
    }
}

bool log_enabled(Level level, std::string_view target) {
    const auto* formatter = INSTALLED_FORMATTER.load(std::memory_order_acquire);
    return formatter != nullptr && formatter->filter.enabled(level, target);
}

void write_log_event(Level level, std::string_view target, std::string_view message) {
    if (!log_enabled(level, target)) {
        return;
    }
    try {
        make_log_writer().write(
            format_log_line(std::chrono::system_clock::now(), level, target, message));
    } catch (...) {
        // The line could not be built (out of memory): the event is lost, the caller goes on.
    }
}

std::vector<std::string> get_recent_logs() {
    const auto* ring = installed_log_sinks().ring;
    return ring == nullptr ? std::vector<std::string>{} : ring->snapshot();
}

std::string read_log_file_tail(std::size_t lines) {
    const auto sinks = installed_log_sinks();
    return read_log_tail(sinks.path, sinks.ring, lines);
}

std::optional<std::filesystem::path> log_path() {
    try {
        const auto* path = installed_log_sinks().path;
        return path == nullptr ? std::nullopt : std::optional(*path);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace zarnowel::logging
