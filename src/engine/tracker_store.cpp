/*
 * Keeps the master tracker list in memory and mirrors it to a text file with one entry per line.
 * load reads the file, keeps its non-blank lines that do not start with '#', and falls back to the
 * built-in list, which it also writes out, when no entry survives. get hands out copies under the
 * shared lock. save and reset run one at a time under update_lock_: each swaps the in-memory list
 * under the exclusive lock and only then rewrites the file, so a failed write still leaves the new
 * list in memory.
 */
#include "engine/tracker_store.hpp"

#include <glib.h>

#include <array>
#include <string_view>
#include <utility>

#include "engine/file_write.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "logging/utf8.hpp"

namespace zarnowel::engine {

namespace {

std::vector<std::string> parse_entries(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline takes the npos branch, which empties the text and ends the
        // loop after this line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        line = logging::trim_white_space(line);
        if (!line.empty() && line.front() != '#') {
            entries.emplace_back(line);
        }
    }
    return entries;
}

// Puts newlines only between entries, with none at the end, so an empty list gives an empty file.
// Entries that save keeps are trimmed and start with a scheme, so they parse back unchanged.
std::string file_text(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            out += '\n';
        }
        out += list[i];
    }
    return out;
}

bool kept_by_filter(std::string_view entry) {
    static constexpr std::array<std::string_view, 4> SCHEMES = {"http://", "https://", "udp://",
                                                                "wss://"};
    for (const auto scheme : SCHEMES) {
        if (entry.substr(0, scheme.size()) == scheme) {
            return true;
        }
    }
    return false;
}

}  // namespace

TrackerStore::TrackerStore(std::filesystem::path path, std::vector<std::string> trackers)
    : path_(std::move(path)), trackers_(std::move(trackers)) {}

std::shared_ptr<TrackerStore> TrackerStore::load(std::filesystem::path trackers_path) {
    std::vector<std::string> list;
    if (path_exists(trackers_path)) {
        auto text = read_whole_file(trackers_path);
        // If reading fails or the text is not valid UTF-8, the list stays empty and the built-in
        // list is used. The same happens when the file holds only comments or blank lines, and
        // that file is then overwritten.
        if (text && g_utf8_validate_len(text->data(), text->size(), nullptr)) {
            list = parse_entries(*text);
        }
    }
    if (list.empty()) {
        list = default_trackers();
        // The built-in list is used even when it cannot be written.
        (void)replace_file(trackers_path, file_text(list));
    }
    // The constructor is private, so the object is built with new from inside this member instead
    // of through make_shared.
    return std::shared_ptr<TrackerStore>(
        new TrackerStore(std::move(trackers_path), std::move(list)));
}

std::vector<std::string> TrackerStore::get() const {
    std::shared_lock lock(lock_);
    // A copy is returned so callers never hold a reference into trackers_ while save or reset
    // replaces it.
    return trackers_;
}

Result<void> TrackerStore::save(const std::vector<std::string>& given) {
    std::vector<std::string> kept;
    for (const auto& entry : given) {
        const std::string_view trimmed = logging::trim_white_space(entry);
        if (kept_by_filter(trimmed)) {
            kept.emplace_back(trimmed);
        }
    }
    // update_lock_ covers the file write as well, so two updates cannot leave memory and file in
    // different orders. Readers wait only for the assignment.
    std::lock_guard serial(update_lock_);
    {
        std::unique_lock lock(lock_);
        trackers_ = kept;
    }
    // By this point the new list is already in memory. On failure the file keeps its previous
    // contents.
    if (auto error = replace_file(path_, file_text(kept))) {
        logging::log_error(logging::TARGET_ENGINE, "Failed to write trackers file " +
                                                       logging::quoted(path_) + ": " + *error);
        return Error{"Failed to save trackers to disk: " + *error};
    }
    logging::log_info(logging::TARGET_ENGINE,
                      "Saved " + std::to_string(kept.size()) + " master trackers");
    return {};
}

Result<std::vector<std::string>> TrackerStore::reset() {
    // The defaults are copied before any locking.
    std::vector<std::string> list = default_trackers();
    std::lock_guard serial(update_lock_);
    {
        std::unique_lock lock(lock_);
        trackers_ = list;
    }
    if (auto error = replace_file(path_, file_text(list))) {
        logging::log_error(logging::TARGET_ENGINE, "Failed to reset trackers file " +
                                                       logging::quoted(path_) + ": " + *error);
        return Error{"Failed to reset trackers: " + *error};
    }
    logging::log_info(logging::TARGET_ENGINE,
                      "Reset master trackers list to " + std::to_string(list.size()) + " defaults");
    return list;
}

}  // namespace zarnowel::engine
