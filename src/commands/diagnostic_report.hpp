// The plain-text diagnostic report: version, platform, transfer totals, log path and log tail.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.hpp"

namespace zarnowel::commands {

// The build target's operating system and architecture as the report and the log banner name them.
struct PlatformNames {
    std::string_view os;
    std::string_view arch;
};

PlatformNames build_platform();

// The lines of the report joined by newlines, ending in `log_tail` unchanged.
std::string build_diagnostic_report(const models::GlobalStats& stats, PlatformNames platform,
                                    const std::optional<std::filesystem::path>& log_path,
                                    std::string_view log_tail);

// The report over the running program's log: its path and its last 200 lines.
std::string diagnostic_report(const models::GlobalStats& stats);

}  // namespace zarnowel::commands
