// The master tracker list in memory and in "trackers.txt".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zarnowel::engine {

// DEFAULT_TRACKERS: the built-in list of 220 announce URLs, in its fixed order.
const std::vector<std::string>& default_trackers();

class TrackerStore {
  public:
    // Loads "trackers.txt" by the start-up rules; a missing, unreadable or entry-less file is
    // replaced by the built-in list. Never fails.
    static std::shared_ptr<TrackerStore> load(std::filesystem::path trackers_path);

    std::vector<std::string> get() const;
    Result<void> save(const std::vector<std::string>& given);
    Result<std::vector<std::string>> reset();

    const std::filesystem::path& path() const { return path_; }

  private:
    TrackerStore(std::filesystem::path path, std::vector<std::string> trackers);

    std::filesystem::path path_;
    mutable std::shared_mutex lock_;
    std::mutex update_lock_;
    std::vector<std::string> trackers_;
};

}  // namespace zarnowel::engine
