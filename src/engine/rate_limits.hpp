// Speed limits: the settings hold KB/s (1 KB = 1,024 bytes), the engine takes bytes per second.
#pragma once

#include <cstdint>
#include <optional>

namespace zarnowel::engine {

// The bytes per second of a KB/s setting; absent stays absent (unlimited). A product beyond 64 bits
// is held at the largest 64-bit value, which the adapter then holds at the engine's largest rate.
inline std::optional<std::uint64_t> limit_bytes(std::optional<std::uint64_t> kbps) {
    if (!kbps) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = UINT64_MAX / 1024;
    return *kbps > kMax ? UINT64_MAX : *kbps * 1024;
}

}  // namespace zarnowel::engine
