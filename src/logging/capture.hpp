// Capture of formatted log text: the ring of recent lines, the log file with its rotation, the echo
// to standard output, and the process-wide sinks that init_logging sets once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarnowel::logging {

inline constexpr std::size_t LOG_RING_CAPACITY = 500;
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 5'242'880;

// Each sink sits behind its own lock. When an operation fails while holding the lock (an
// exception), the lock counts as broken and the sink is skipped from then on.

// The most recent lines, oldest first, never more than LOG_RING_CAPACITY.
class LogRing {
  public:
    void push(std::string_view line) noexcept;
    // A copy of the lines; empty when the lock is broken.
    std::vector<std::string> snapshot() const noexcept;

  private:
    mutable std::mutex mutex_;
    mutable bool broken_ = false;
    std::deque<std::string> lines_;
};

// The log file opened for appending; the handle is empty when opening failed.
class LogFile {
  public:
    // Opens the file for appending, creating it when missing; never truncates.
    explicit LogFile(const std::filesystem::path& path) noexcept;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the line and a newline. When the file then holds LOG_ROTATE_BYTES or more and
    // `log_path` is given, the file is renamed to its ".log.old" sibling (replacing an older
    // one) and `log_path` is opened afresh; when that open fails, the handle stays empty.
    void append_line(std::string_view line, const std::filesystem::path* log_path) noexcept;

  private:
    mutable std::mutex mutex_;
    bool broken_ = false;
    int fd_ = -1;
};

// Where captured lines go; an absent sink is skipped.
struct LogSinks {
    LogRing* ring = nullptr;
    LogFile* file = nullptr;
    const std::filesystem::path* path = nullptr;
};

// The process-wide sinks LOG_BUFFER, LOG_FILE and LOG_PATH. Each is set at most once and then
// lives for the rest of the process; a set_* call that finds its static set discards its value
// and answers false.
LogSinks installed_log_sinks() noexcept;
bool set_log_buffer(std::unique_ptr<LogRing> ring) noexcept;
bool set_log_file(std::unique_ptr<LogFile> file) noexcept;
bool set_log_path(std::unique_ptr<std::filesystem::path> path) noexcept;

// Captures one formatted event: when the bytes are valid UTF-8, every non-blank line, trimmed,
// goes to the ring and then to the file; the bytes themselves are echoed unchanged to standard
// output in one write. Answers the input length, whatever happened.
std::size_t capture_log_text(const LogSinks& sinks, std::string_view bytes) noexcept;

// The writer that receives each formatted event and captures it in the process-wide sinks.
struct LogCaptureWriter {
    std::size_t write(std::string_view bytes) const noexcept;
    bool flush() const noexcept { return true; }
};

LogCaptureWriter make_log_writer() noexcept;

// The last `lines` lines of the file at `path` (its content exactly when it has no more lines
// than that), or the ring's lines joined with newlines when there is no path or the file cannot
// be read as UTF-8 text.
std::string read_log_tail(const std::filesystem::path* path, const LogRing* ring,
                          std::size_t lines) noexcept;

}  // namespace zarnowel::logging
