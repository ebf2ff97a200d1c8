/*
 * Routes each formatted log event to up to three process-wide sinks that are installed once
 * through atomic pointers: a ring of recent lines, an append-only log file that rotates by size,
 * and an echo to standard output. capture_log_text splits valid UTF-8 text into trimmed, non-blank
 * lines and feeds each one to the ring and then the file. It then echoes the raw bytes whatever
 * happened. Each sink has its own mutex and broken_ flag. read_log_tail serves recent lines,
 * preferring the file on disk and falling back to the ring.
 */
#include "logging/capture.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "logging/utf8.hpp"
#include "runtime/file_io.hpp"

namespace zarnowel::logging {

namespace {

// These hold raw pointers that are published once and never deleted. Loads use acquire so a reader
// sees a fully built sink.
std::atomic<LogRing*> LOG_BUFFER{nullptr};
std::atomic<LogFile*> LOG_FILE{nullptr};
std::atomic<const std::filesystem::path*> LOG_PATH{nullptr};

// The value is kept for the life of the process on purpose: threads may still log while it ends.
template <typename Slot, typename T>
bool set_once(std::atomic<Slot*>& slot, std::unique_ptr<T> value) noexcept {
    Slot* expected = nullptr;
    // acq_rel publishes the object's construction to later acquire loads. The loser's value stays
    // owned by the unique_ptr and is freed on return.
    if (slot.compare_exchange_strong(expected, value.get(), std::memory_order_acq_rel)) {
        value.release();
        return true;
    }
    return false;
}

// Lines split at each newline, with a carriage return directly before it dropped; a last piece
// without a newline is a line, nothing after a final newline is.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        if (newline == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, newline);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text.remove_prefix(newline + 1);
    }
    return lines;
}

int open_for_append(const std::filesystem::path& path) {
    // With O_APPEND every write lands at the current end of the file. The 0666 mode is reduced by
    // the process umask.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Standard output may be a closed pipe: the write then fails with EPIPE and must not end the
// process through SIGPIPE, so the signal is blocked for this thread during the write and the
// SIGPIPE the write raised is taken off the pending set again. A thread that blocks SIGPIPE itself
// keeps its own pending signal untouched.
void echo_to_stdout(std::string_view bytes) {
    // The mutex is allocated and never destroyed, so threads echoing during process exit still
    // find it.
    static std::mutex& stdout_mutex = *new std::mutex;
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const std::lock_guard lock(stdout_mutex);
    // If the mask cannot be changed, the echo is skipped rather than risking SIGPIPE.
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) {
        return;
    }
    const bool blocked_before = sigismember(&previous, SIGPIPE) == 1;
    if (runtime::write_all(STDOUT_FILENO, bytes) == EPIPE && !blocked_before) {
        const timespec no_wait{};
        // The zero timeout removes the pending SIGPIPE without waiting.
        sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    if (!blocked_before) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

}  // namespace

void LogRing::push(std::string_view line) noexcept {
    const std::lock_guard lock(mutex_);
    if (broken_) {
        return;
    }
    try {
        // The oldest line is dropped before the new one is added. If that add throws, the ring
        // holds one line fewer and is marked broken.
        if (lines_.size() >= LOG_RING_CAPACITY) {
            lines_.pop_front();
        }
        lines_.emplace_back(line);
    } catch (...) {
        broken_ = true;
    }
}

std::vector<std::string> LogRing::snapshot() const noexcept {
    const std::lock_guard lock(mutex_);
    if (broken_) {
        return {};
    }
    try {
        return {lines_.begin(), lines_.end()};
    } catch (...) {
        // broken_ is mutable so that this const method can still mark the ring broken.
        broken_ = true;
        return {};
    }
}

// On failure fd_ is -1, and append_line then does nothing.
LogFile::LogFile(const std::filesystem::path& path) noexcept : fd_(open_for_append(path)) {}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LogFile::append_line(std::string_view line, const std::filesystem::path* log_path) noexcept {
    const std::lock_guard lock(mutex_);
    if (broken_ || fd_ < 0) {
        return;
    }
    try {
        std::string record;
        record.reserve(line.size() + 1);
        record.append(line);
        record += '\n';
        // A failed write is ignored; the size check below still runs.
        runtime::write_all(fd_, record);

        struct stat status {};
        // The size is checked after the write. For example, at 5,242,879 bytes, appending "x\n"
        // gives 5,242,881, which is at least LOG_ROTATE_BYTES, so the file rotates.
        if (::fstat(fd_, &status) != 0 ||
            static_cast<std::uintmax_t>(status.st_size) < LOG_ROTATE_BYTES) {
            return;
        }
        if (log_path == nullptr) {
            return;
        }
        auto rotated = *log_path;
        // replace_extension turns "a.log" into "a.log.old", and "a" into "a.log.old".
        rotated.replace_extension(".log.old");
        ::close(fd_);
        fd_ = -1;
        // The rename result is ignored. If the rename fails, the same file is reopened and
        // rotation is tried again after the next line.
        std::rename(log_path->c_str(), rotated.c_str());
        fd_ = open_for_append(*log_path);
    } catch (...) {
        broken_ = true;
    }
}

LogSinks installed_log_sinks() noexcept {
    // The three loads are separate, so a call made while logging is being set up may see only some
    // sinks set.
    return {LOG_BUFFER.load(std::memory_order_acquire), LOG_FILE.load(std::memory_order_acquire),
            LOG_PATH.load(std::memory_order_acquire)};
}

bool set_log_buffer(std::unique_ptr<LogRing> ring) noexcept {
    return set_once(LOG_BUFFER, std::move(ring));
}

bool set_log_file(std::unique_ptr<LogFile> file) noexcept {
    return set_once(LOG_FILE, std::move(file));
}

bool set_log_path(std::unique_ptr<std::filesystem::path> path) noexcept {
    return set_once(LOG_PATH, std::move(path));
}

std::size_t capture_log_text(const LogSinks& sinks, std::string_view bytes) noexcept {
    // Invalid UTF-8 reaches neither the ring nor the file, but it is still echoed.
    if (is_valid_utf8(bytes)) {
        try {
            for (const auto raw_line : split_lines(bytes)) {
                const auto line = trim_white_space(raw_line);
                if (line.empty()) {
                    continue;
                }
                if (sinks.ring != nullptr) {
                    sinks.ring->push(line);
                }
                if (sinks.file != nullptr) {
                    sinks.file->append_line(line, sinks.path);
                }
            }
        } catch (...) {
            // Only splitting can fail here (out of memory); the echo below still happens.
        }
    }
    echo_to_stdout(bytes);
    // Returning the full length means the writer never reports a short write.
    return bytes.size();
}

std::size_t LogCaptureWriter::write(std::string_view bytes) const noexcept {
    // The sinks are loaded on each write, so sinks installed after the writer was made are still
    // used.
    return capture_log_text(installed_log_sinks(), bytes);
}

LogCaptureWriter make_log_writer() noexcept {
    return {};
}

std::string read_log_tail(const std::filesystem::path* path, const LogRing* ring,
                          std::size_t lines) noexcept {
    try {
        if (path != nullptr) {
            std::string content;
            bool complete = false;
            const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char chunk[65536];
                // The whole file is read in 64 KiB chunks, and EINTR is retried. Any other read
                // error leaves complete false, which falls back to the ring.
                while (true) {
                    const ssize_t got = ::read(fd, chunk, sizeof chunk);
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    if (got <= 0) {
                        complete = got == 0;
                        break;
                    }
                    content.append(chunk, static_cast<std::size_t>(got));
                }
                ::close(fd);
            }
            if (complete && is_valid_utf8(content)) {
                const auto all = split_lines(content);
                if (all.size() <= lines) {
                    return content;
                }
                std::string tail;
                const std::size_t first = all.size() - lines;
                for (std::size_t i = first; i < all.size(); ++i) {
                    if (i > first) {
                        tail += '\n';
                    }
                    tail.append(all[i]);
                }
                return tail;
            }
        }
        std::string joined;
        if (ring != nullptr) {
            bool first = true;
            for (const auto& line : ring->snapshot()) {
                if (!first) {
                    joined += '\n';
                }
                joined.append(line);
                first = false;
            }
        }
        return joined;
    } catch (...) {
        // Any exception, such as a failed allocation, gives an empty string.
        return {};
    }
}

}  // namespace zarnowel::logging
