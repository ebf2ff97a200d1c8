/*
 * Decides what happens to a deleted transfer's folder and removes it when that is allowed. Every
 * path comparison goes through comparable(), so links, "." and ".." and trailing slashes do not
 * hide a match. dispose_of_folder first asks kept_whole, which guards the download folders and the
 * home folder, then transfer_sharing_folder, which guards other transfers' data. Only when both
 * find nothing does it call remove_download_folder. Each refusal is logged as a warning naming its
 * reason.
 */
#include "engine/folder_removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "bt/output_folder.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/os_error.hpp"

namespace zarnowel::engine {
namespace {

// The absolute form with symbolic links of the existing part resolved and "." and ".." folded.
std::filesystem::path comparable(const std::filesystem::path& path) {
    std::error_code ec;
    // When weakly_canonical fails, the absolute, lexically folded path is used instead, so a
    // comparison is still possible.
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        resolved = std::filesystem::absolute(path, ec).lexically_normal();
    }
    auto text = resolved.string();
    // Trailing slashes are trimmed but a lone "/" is kept. Example: "/data/dl/" becomes
    // "/data/dl".
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Why the folder is never removed as a whole: it is a download folder or the home folder, or
// holds one of them.
std::optional<std::string> kept_whole(const std::filesystem::path& folder,
                                      const std::vector<std::filesystem::path>& download_folders) {
    auto mine = comparable(folder);
    for (const auto& download : download_folders) {
        // Empty entries are skipped.
        if (!download.empty() && bt::is_within(comparable(download), mine)) {
            return "it is the download folder " + logging::quoted(download) + " or holds it";
        }
    }
    if (auto home = bt::home_folder(); home && bt::is_within(comparable(*home), mine)) {
        return "it is the home folder or holds it";
    }
    return std::nullopt;
}

}  // namespace

std::optional<models::TorrentId> transfer_sharing_folder(
    const std::filesystem::path& folder, const std::vector<bt::TorrentFolder>& others) {
    auto mine = comparable(folder);
    for (const auto& other : others) {
        auto theirs = comparable(other.folder);
        // Both directions are tested: the other folder inside this one, and this one inside the
        // other.
        if (bt::is_within(theirs, mine) || bt::is_within(mine, theirs)) {
            return other.id;
        }
    }
    return std::nullopt;
}

void remove_download_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return;
    }
    std::error_code ec;
    // The error_code overload keeps a partial failure from throwing; whatever was removed before
    // the error stays removed.
    std::filesystem::remove_all(folder, ec);
    if (ec) {
        logging::log_warn(logging::TARGET_ENGINE, "Failed to completely delete folder " +
                                                      logging::quoted(folder) + ": " +
                                                      runtime::os_error_text(ec.value()));
    }
}

void dispose_of_folder(const std::filesystem::path& folder,
                       const std::vector<bt::TorrentFolder>& others,
                       const std::vector<std::filesystem::path>& download_folders) {
    if (auto kept = kept_whole(folder, download_folders)) {
        logging::log_warn(logging::TARGET_ENGINE, "Failed to completely delete folder " +
                                                      logging::quoted(folder) + ": " + *kept);
        return;
    }
    if (auto sharing = transfer_sharing_folder(folder, others)) {
        logging::log_warn(logging::TARGET_ENGINE,
                          "Failed to completely delete folder " + logging::quoted(folder) +
                              ": still used by torrent ID " + std::to_string(*sharing));
        return;
    }
    remove_download_folder(folder);
}

}  // namespace zarnowel::engine
