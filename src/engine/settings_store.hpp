// The settings record in memory and in "config.json".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "models/app_config.hpp"
#include "runtime/result.hpp"

namespace zarnowel::engine {

class SettingsStore {
  public:
    // Loads "config.json" by the start-up rules; writes the defaults when the file is missing.
    // Never fails: an unreadable or invalid file gives the defaults and is left as it is.
    static std::shared_ptr<SettingsStore> load(std::filesystem::path config_path);

    // A copy of the current record.
    models::AppConfig get() const;

    // Replaces the record, hands it to `apply` (the engine's speed limits) and rewrites the file,
    // all under one lock so that memory and file always agree.
    Result<void> update(const models::AppConfig& config,
                        const std::function<void(const models::AppConfig&)>& apply);

    const std::filesystem::path& path() const { return path_; }

  private:
    SettingsStore(std::filesystem::path path, models::AppConfig config);

    std::filesystem::path path_;
    mutable std::shared_mutex lock_;
    std::mutex update_lock_;
    models::AppConfig config_;
};

}  // namespace zarnowel::engine
