// The level filter built from directive text such as "info,zarnowel=debug,libtorrent::dht=warn".
//
// Items are separated by commas; blanks around an item are ignored and empty items are skipped.
// A bare level sets the default level; "target=level" sets the level for every target that begins
// with that text ("libtorrent" covers "libtorrent::dht", "zarn" covers "zarnowel"). Levels are off,
// trace, debug, info, warn and error in any letter case. A target takes the level of the longest
// directive target that covers it, else the default; without a bare level the default is off. When
// the same target (or the bare level) appears twice, the later item wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace zarnowel::logging {

inline constexpr const char* LOG_FILTER_ENV_VAR = "ZARNOWEL_LOG";
inline constexpr std::string_view DEFAULT_LOG_DIRECTIVES =
    "info,zarnowel=debug,libtorrent=info,libtorrent::dht=warn";

class LogFilter {
  public:
    // Every item that does not parse is ignored.
    static LogFilter from_directives(std::string_view text);
    // Nothing when any item does not parse.
    static std::optional<LogFilter> parse_strict(std::string_view text);
    // The filter from ZARNOWEL_LOG; nothing when it is unset, not valid UTF-8 or does not parse.
    static std::optional<LogFilter> from_environment();

    bool enabled(Level level, std::string_view target) const;

  private:
    // Events pass when their level is at least the threshold; THRESHOLD_OFF lets nothing pass.
    static constexpr int THRESHOLD_OFF = static_cast<int>(Level::Error) + 1;

    struct Directive {
        std::string target;
        int threshold;
    };

    LogFilter() = default;
    static std::optional<LogFilter> parse(std::string_view text, bool strict);

    // Longest target first, so the first covering directive is the one that applies.
    std::vector<Directive> directives_;
    int default_threshold_ = THRESHOLD_OFF;
    // The lowest threshold of all directives and the default: a cheap early rejection.
    int lowest_threshold_ = THRESHOLD_OFF;
};

}  // namespace zarnowel::logging
