/*
 * Turns comma-separated directive text into a LogFilter and decides whether an event's level and
 * target pass it. parse walks the items and maps level names to integer thresholds, with off one
 * above Error. It stores a bare level as the default and a "target=level" item as a directive, a
 * later item replacing an earlier one for the same target. It then orders directives
 * longest-target-first and caches the lowest threshold. enabled uses that cached threshold to
 * reject early, then takes the first directive whose target is a prefix of the event's target,
 * falling back to the default.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "logging/utf8.hpp"

namespace zarnowel::logging {

namespace {

// Only ASCII whitespace is blank here, independent of the C locale.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // This is ASCII-only case folding. The four-iterator std::equal also requires equal lengths,
    // so "inf" does not match "info".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The off value comes from the caller. An unknown name such as "verbose" returns nothing.
std::optional<int> parse_threshold(std::string_view text, int off) {
    const std::pair<std::string_view, int> NAMES[] = {
        {"off", off},
        {"trace", static_cast<int>(Level::Trace)},
        {"debug", static_cast<int>(Level::Debug)},
        {"info", static_cast<int>(Level::Info)},
        {"warn", static_cast<int>(Level::Warn)},
        {"error", static_cast<int>(Level::Error)},
    };
    for (const auto& [name, threshold] : NAMES) {
        if (equals_ignoring_case(text, name)) {
            return threshold;
        }
    }
    return std::nullopt;
}

bool is_target_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}

bool is_valid_target(std::string_view target) {
    // An empty target or one with other characters, such as a space in "lib torrent", makes the
    // whole item fail, just as an unknown level does.
    return !target.empty() && std::all_of(target.begin(), target.end(), is_target_char);
}

}  // namespace

// For example, "info, zarnowel=debug,bogus,zarnowel=warn" gives default info and zarnowel=warn
// when not strict, with "bogus" ignored. In strict mode it gives nothing.
std::optional<LogFilter> LogFilter::parse(std::string_view text, bool strict) {
    LogFilter filter;
    while (true) {
        const auto comma = text.find(',');
        const auto item = trim_blanks(text.substr(0, comma));
        if (!item.empty()) {
            const auto equals = item.find('=');
            std::optional<int> threshold;
            std::string_view target;
            if (equals == std::string_view::npos) {
                threshold = parse_threshold(item, THRESHOLD_OFF);
            } else {
                target = trim_blanks(item.substr(0, equals));
                // An item like "=info" has an empty target, which fails here and is not taken as a
                // bare level.
                if (is_valid_target(target)) {
                    threshold =
                        parse_threshold(trim_blanks(item.substr(equals + 1)), THRESHOLD_OFF);
                }
            }
            if (!threshold) {
                if (strict) {
                    return std::nullopt;
                }
            } else if (target.empty()) {
                filter.default_threshold_ = *threshold;
            } else {
                auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                         [&](const Directive& d) { return d.target == target; });
                if (same != filter.directives_.end()) {
                    same->threshold = *threshold;
                } else {
                    filter.directives_.push_back({std::string(target), *threshold});
                }
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // Longest first means "libtorrent::dht" is tried before "libtorrent". Two distinct targets of
    // equal length cannot both be prefixes of the same target, so their order does not matter.
    std::stable_sort(
        filter.directives_.begin(), filter.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    // For example, "info,zarnowel=debug" caches debug, so trace events are rejected without
    // scanning the directives.
    filter.lowest_threshold_ = filter.default_threshold_;
    for (const auto& directive : filter.directives_) {
        filter.lowest_threshold_ = std::min(filter.lowest_threshold_, directive.threshold);
    }
    return filter;
}

LogFilter LogFilter::from_directives(std::string_view text) {
    // Only the strict mode can return nothing, so a non-strict parse always has a value to
    // dereference.
    return *parse(text, false);
}

std::optional<LogFilter> LogFilter::parse_strict(std::string_view text) {
    return parse(text, true);
}

std::optional<LogFilter> LogFilter::from_environment() {
    const char* value = std::getenv(LOG_FILTER_ENV_VAR);
    if (value == nullptr || !is_valid_utf8(value)) {
        return std::nullopt;
    }
    return parse_strict(value);
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    const int rank = static_cast<int>(level);
    // With the default directives, an info event for "libtorrent::dht::node" passes this check
    // (lowest is debug). It then meets "libtorrent::dht" first and is rejected because info is
    // below warn.
    if (rank < lowest_threshold_) {
        return false;
    }
    for (const auto& directive : directives_) {
        // A directive covers every target its text begins with: "zarn" covers "zarnowel".
        if (target.starts_with(directive.target)) {
            return rank >= directive.threshold;
        }
    }
    return rank >= default_threshold_;
}

}  // namespace zarnowel::logging
