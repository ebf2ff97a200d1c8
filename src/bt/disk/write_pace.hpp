// How fast a disk takes blocks, and how many bytes may therefore wait to be written to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zarnowel::bt::disk {

// Thread-safe. Measured on the writes themselves (their bytes over the time they took), so a disk
// that is idle for want of data is not taken for a slow one. The bytes allowed to wait are what
// the disk writes in `horizon` at the measured pace, at least `floor` (and `floor` until the
// first measurement): a slow disk gets through its queue, and a stop or a removal waits for it,
// within a few seconds, while a fast one is only held by the ceiling the caller gives.
// A disk that turns slow is followed at once: a measurement slower than the pace replaces it, a
// write that took long is a measurement by itself, and so is one still under way, so a disk that
// stops answering is allowed fewer and fewer bytes the longer its write takes.
class WritePace {
  public:
    using Clock = std::chrono::steady_clock;

    WritePace(std::int64_t floor, std::chrono::milliseconds horizon);

    // A write of `bytes` under way since `since`.
    void writing(Clock::time_point since, std::int64_t bytes);
    // A write has ended: `bytes` written in `took` (0 when it failed).
    void record(std::int64_t bytes, std::chrono::nanoseconds took);
    // The bytes that may wait to be written at `now`, never above `ceiling`.
    std::int64_t queue_limit(std::int64_t ceiling, Clock::time_point now = Clock::now()) const;
    // The bytes the disk writes in `span` at the measured pace; 0 before the first measurement.
    std::int64_t bytes_in(std::chrono::milliseconds span) const;

  private:
    std::int64_t allowed(double bytes_per_second) const;

    const std::int64_t floor_;
    const std::chrono::milliseconds horizon_;
    std::mutex lock_;
    // The writes being measured; they count once they lasted long enough or moved enough bytes.
    std::int64_t window_bytes_ = 0;
    std::chrono::nanoseconds window_time_{0};
    bool measured_ = false;
    std::atomic<double> bytes_per_second_{0.0};
    std::atomic<std::int64_t> limit_;
    // The write under way: when it began (0: none) and its bytes.
    std::atomic<Clock::rep> write_since_{0};
    std::atomic<std::int64_t> write_bytes_{0};
};

}  // namespace zarnowel::bt::disk
