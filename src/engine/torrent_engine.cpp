/*
 * Creates the engine and forwards settings and tracker calls to their stores. create makes the
 * data folder and loads the settings and tracker list from it. It then builds the session settings
 * from them: a fixed listen port, bootstrap hosts, the parsed tracker URLs, the store folder and
 * the speed limits. The session and the grace map are set only after the session starts, so a
 * returned engine always has both.
 */
#include "engine/torrent_engine.hpp"

#include <glib.h>

#include <set>
#include <system_error>

#include "bt/engine_session.hpp"
#include "engine/rate_limits.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/file_io.hpp"
#include "runtime/os_error.hpp"

namespace zarnowel::engine {
namespace {

constexpr std::uint16_t kListenPort = 4240;

// The serialized form of an absolute URL, or none when the text is not one.
std::optional<std::string> parse_url_text(const std::string& text) {
    GError* error = nullptr;
    // Strict parsing; text that is not an absolute URL gives none, and its GLib error is freed.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    char* serialized = g_uri_to_string(uri);
    std::string out = serialized;
    g_free(serialized);
    g_uri_unref(uri);
    return out;
}

}  // namespace

Result<std::shared_ptr<TorrentEngine>> TorrentEngine::create(
    const std::filesystem::path& data_folder, const bt::TestHooks* hooks) {
    // create_folders answers 0 on success and an errno value otherwise.
    if (const int error = runtime::create_folders(data_folder)) {
        return Error{"failed to create data folder " + logging::quoted(data_folder) + ": " +
                     runtime::os_error_text(error)};
    }
    auto engine = std::make_shared<TorrentEngine>();
    engine->config_path = data_folder / "config.json";
    // The settings load first because the download folder and the speed limits come from them.
    engine->config = SettingsStore::load(engine->config_path);
    engine->trackers_path = data_folder / "trackers.txt";
    engine->trackers = TrackerStore::load(engine->trackers_path);
    auto config = engine->config->get();

    std::filesystem::path download_folder = config.download_dir;
    std::error_code ec;
    std::filesystem::create_directories(download_folder, ec);
    auto store_folder = data_folder / "session_data";
    std::filesystem::create_directories(store_folder, ec);

    bt::ListenSettings listen = bt::default_listen_settings();
    // Listens on all IPv4 interfaces on the fixed port, and the same port is advertised to peers.
    listen.listen_address = "0.0.0.0";
    listen.listen_port = kListenPort;
    listen.tcp = true;
    listen.utp = true;
    listen.port_forwarding = true;
    listen.advertised_port = kListenPort;
    listen.incoming_check_limit = 1024;

    std::vector<bt::BootstrapNode> bootstrap = {
        {"router.bittorrent.com", 6881}, {"dht.transmissionbt.com", 6881},
        {"router.utorrent.com", 6881},   {"dht.libtorrent.org", 25401},
        {"dht.aelitis.com", 6881},
    };

    // Each entry is kept in its serialized form; entries that do not parse are dropped, and the
    // set removes duplicates and keeps them sorted.
    std::set<std::string> engine_trackers;
    for (const auto& entry : engine->trackers->get()) {
        if (auto url = parse_url_text(entry)) {
            engine_trackers.insert(*url);
        }
    }

    bt::EngineSessionSettings settings = bt::default_session_settings();
    settings.listen = std::move(listen);
    settings.bootstrap_nodes = std::move(bootstrap);
    settings.engine_trackers = std::move(engine_trackers);
    settings.persistence_folder = store_folder;
    settings.fast_resume = true;
    settings.parallel_init_limit = 16;
    settings.live_peer_limit = 1000;
    // KB/s to bytes per second; e.g. 500 gives 512,000, and an unset limit stays unlimited.
    settings.download_rate_limit = limit_bytes(config.download_limit_kbps);
    settings.upload_rate_limit = limit_bytes(config.upload_limit_kbps);

    logging::log_info(logging::TARGET_ENGINE,
                      "Starting libtorrent engine session (download folder: " +
                          logging::quoted(download_folder) + ")");
    auto started = bt::start_engine_session(download_folder, std::move(settings), hooks);
    // The result holds either an engine error, whose debug text becomes the message, or the
    // session.
    if (auto* error = std::get_if<bt::EngineError>(&started)) {
        return Error{error->debug()};
    }
    engine->session = std::get<std::shared_ptr<bt::EngineSession>>(std::move(started));
    engine->grace_started_at = std::make_shared<GraceMap>();
    return engine;
}

models::AppConfig TorrentEngine::get_config() const {
    return config->get();
}

Result<void> TorrentEngine::update_config(const models::AppConfig& next) {
    // The lambda holds its own copy of the session pointer and runs inside SettingsStore::update,
    // after the record is swapped and before the file is written.
    auto engine_session = session;
    return config->update(next, [engine_session](const models::AppConfig& applied) {
        engine_session->set_download_limit_bps(limit_bytes(applied.download_limit_kbps));
        engine_session->set_upload_limit_bps(limit_bytes(applied.upload_limit_kbps));
    });
}

std::vector<std::string> TorrentEngine::get_trackers() const {
    return trackers->get();
}

Result<void> TorrentEngine::save_trackers(const std::vector<std::string>& given) {
    return trackers->save(given);
}

Result<std::vector<std::string>> TorrentEngine::reset_trackers() {
    return trackers->reset();
}

}  // namespace zarnowel::engine
