/*
 * Keeps the settings record in memory and mirrors it to a JSON file. get copies the record under a
 * shared lock. update holds update_lock_ for the whole call, so writers run one at a time, but
 * takes lock_ only to swap the record, so readers never wait on apply or on the file write.
 */
#include "engine/settings_store.hpp"

#include <utility>

#include "engine/file_write.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::engine {

SettingsStore::SettingsStore(std::filesystem::path path, models::AppConfig config)
    : path_(std::move(path)), config_(std::move(config)) {}

std::shared_ptr<SettingsStore> SettingsStore::load(std::filesystem::path config_path) {
    models::AppConfig config;
    if (!path_exists(config_path)) {
        config = models::AppConfig::make_default();
        // A default file that cannot be written does not matter: the defaults are used anyway.
        (void)replace_file(config_path, models::to_pretty_json(config));
    } else if (auto text = read_whole_file(config_path)) {
        auto read = models::app_config_from_json_text(*text);
        // Text that does not parse as settings also gives the defaults, and the file keeps its
        // text.
        config = read ? std::move(*read) : models::AppConfig::make_default();
    } else {
        config = models::AppConfig::make_default();
    }
    // The constructor is private, so the object is built with new instead of make_shared.
    return std::shared_ptr<SettingsStore>(
        new SettingsStore(std::move(config_path), std::move(config)));
}

models::AppConfig SettingsStore::get() const {
    std::shared_lock lock(lock_);
    return config_;
}

Result<void> SettingsStore::update(const models::AppConfig& config,
                                   const std::function<void(const models::AppConfig&)>& apply) {
    std::lock_guard serial(update_lock_);
    {
        std::unique_lock lock(lock_);
        config_ = config;
    }
    // The record is in memory and applied before the write, so a failed write returns an error
    // while the new settings are already in effect.
    if (apply) {
        apply(config);
    }
    const std::string text = models::to_pretty_json(config);
    if (auto error = replace_file(path_, text)) {
        logging::log_error(logging::TARGET_ENGINE, "Failed to write configuration file " +
                                                       logging::quoted(path_) + ": " + *error);
        return Error{"Failed to save configuration: " + *error};
    }
    logging::log_info(logging::TARGET_ENGINE, "Updated app configuration successfully");
    return {};
}

}  // namespace zarnowel::engine
