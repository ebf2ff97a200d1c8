#include "bt/disk/write_pace.hpp"

#include <algorithm>

namespace zarnowel::bt::disk {
namespace {

// A measurement counts once its writes took this long or moved this many bytes; a single write
// that took `kLongWrite` is one by itself. One slower than the pace replaces it; a faster one
// weighs as much as all the earlier ones together, so that a disk that stalled for a moment is
// back to its pace within a few measurements. The byte count is small enough that a fast disk,
// held to the floor until its first measurement, gets past it within a few dozen writes.
constexpr std::chrono::milliseconds kWindowTime{100};
constexpr std::int64_t kWindowBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLongWrite{10};

}  // namespace

WritePace::WritePace(std::int64_t floor, std::chrono::milliseconds horizon)
    : floor_(floor), horizon_(horizon), limit_(floor) {}

void WritePace::writing(Clock::time_point since, std::int64_t bytes) {
    write_bytes_.store(bytes, std::memory_order_relaxed);
    write_since_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
}

void WritePace::record(std::int64_t bytes, std::chrono::nanoseconds took) {
    write_since_.store(0, std::memory_order_relaxed);
    if (bytes <= 0) {
        return;
    }
    std::lock_guard guard(lock_);
    if (took >= kLongWrite) {
        // Fast writes before it would hide it.
        window_bytes_ = 0;
        window_time_ = std::chrono::nanoseconds(0);
    }
    window_bytes_ += bytes;
    window_time_ += took;
    if (took < kLongWrite && window_time_ < kWindowTime && window_bytes_ < kWindowBytes) {
        return;
    }
    double seconds = std::max(std::chrono::duration<double>(window_time_).count(), 1e-6);
    double sample = static_cast<double>(window_bytes_) / seconds;
    double before = bytes_per_second_.load(std::memory_order_relaxed);
    double pace = measured_ && sample > before ? (before + sample) / 2 : sample;
    bytes_per_second_.store(pace, std::memory_order_relaxed);
    measured_ = true;
    window_bytes_ = 0;
    window_time_ = std::chrono::nanoseconds(0);
    limit_.store(allowed(pace), std::memory_order_relaxed);
}

std::int64_t WritePace::queue_limit(std::int64_t ceiling, Clock::time_point now) const {
    std::int64_t limit = limit_.load(std::memory_order_relaxed);
    Clock::rep since = write_since_.load(std::memory_order_relaxed);
    if (since != 0) {
        // The write under way, were it to end now, would measure at most this.
        double seconds =
            std::chrono::duration<double>(now.time_since_epoch() - Clock::duration(since)).count();
        if (seconds > 0) {
            double at_most =
                static_cast<double>(write_bytes_.load(std::memory_order_relaxed)) / seconds;
            limit = std::min(limit, allowed(at_most));
        }
    }
    return std::min(ceiling, limit);
}

std::int64_t WritePace::bytes_in(std::chrono::milliseconds span) const {
    double bytes = bytes_per_second_.load(std::memory_order_relaxed) *
                   std::chrono::duration<double>(span).count();
    return static_cast<std::int64_t>(std::min(bytes, 1e18));
}

std::int64_t WritePace::allowed(double bytes_per_second) const {
    double bytes = bytes_per_second * std::chrono::duration<double>(horizon_).count();
    // Held below the largest 64-bit count; a ceiling applies on reading anyway.
    bytes = std::min(bytes, 1e18);
    return std::max(floor_, static_cast<std::int64_t>(bytes));
}

}  // namespace zarnowel::bt::disk
