#include "bt/disk/write_pace.hpp"

#include <algorithm>

namespace zarnowel::bt::disk {
namespace {

// A measurement counts once its writes took this long or moved this many bytes; each new one
// weighs as much as all the earlier ones together. The byte count is small enough that a fast
// disk, held to the floor until its first measurement, gets past it within a few dozen writes.
constexpr std::chrono::milliseconds kWindowTime{100};
constexpr std::int64_t kWindowBytes = 1024 * 1024;

}  // namespace

WritePace::WritePace(std::int64_t floor, std::chrono::milliseconds horizon)
    : floor_(floor), horizon_(horizon), limit_(floor) {}

void WritePace::record(std::int64_t bytes, std::chrono::nanoseconds took) {
    if (bytes <= 0) {
        return;
    }
    std::lock_guard guard(lock_);
    window_bytes_ += bytes;
    window_time_ += took;
    if (window_time_ < kWindowTime && window_bytes_ < kWindowBytes) {
        return;
    }
    double seconds = std::max(std::chrono::duration<double>(window_time_).count(), 1e-6);
    double sample = static_cast<double>(window_bytes_) / seconds;
    double pace =
        measured_ ? (bytes_per_second_.load(std::memory_order_relaxed) + sample) / 2 : sample;
    bytes_per_second_.store(pace, std::memory_order_relaxed);
    measured_ = true;
    window_bytes_ = 0;
    window_time_ = std::chrono::nanoseconds(0);
    double allowed = pace * std::chrono::duration<double>(horizon_).count();
    // Held below the largest 64-bit count; a ceiling applies on reading anyway.
    allowed = std::min(allowed, 1e18);
    limit_.store(std::max(floor_, static_cast<std::int64_t>(allowed)), std::memory_order_relaxed);
}

std::int64_t WritePace::queue_limit(std::int64_t ceiling) const {
    return std::min(ceiling, limit_.load(std::memory_order_relaxed));
}

std::int64_t WritePace::bytes_in(std::chrono::milliseconds span) const {
    double bytes = bytes_per_second_.load(std::memory_order_relaxed) *
                   std::chrono::duration<double>(span).count();
    return static_cast<std::int64_t>(std::min(bytes, 1e18));
}

}  // namespace zarnowel::bt::disk
