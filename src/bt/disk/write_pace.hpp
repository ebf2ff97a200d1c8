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
class WritePace {
  public:
    WritePace(std::int64_t floor, std::chrono::milliseconds horizon);

    // A run of writes: `bytes` written in `took`.
    void record(std::int64_t bytes, std::chrono::nanoseconds took);
    // The bytes that may wait to be written, never above `ceiling`.
    std::int64_t queue_limit(std::int64_t ceiling) const;
    // The bytes the disk writes in `span` at the measured pace; 0 before the first measurement.
    std::int64_t bytes_in(std::chrono::milliseconds span) const;

  private:
    const std::int64_t floor_;
    const std::chrono::milliseconds horizon_;
    std::mutex lock_;
    // The run being measured; it counts once it has lasted long enough or moved enough bytes.
    std::int64_t window_bytes_ = 0;
    std::chrono::nanoseconds window_time_{0};
    bool measured_ = false;
    std::atomic<double> bytes_per_second_{0.0};
    std::atomic<std::int64_t> limit_;
};

}  // namespace zarnowel::bt::disk
