// Playing a transfer's video file in the configured player or the desktop's default application.
#include "bt/engine_session.hpp"
#include "engine/launch.hpp"
#include "engine/lookup.hpp"
#include "engine/naming.hpp"
#include "engine/torrent_engine.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"

#include <sys/stat.h>

namespace zarnowel::engine {

// Only the folder and the file name leave the block; the handle and metadata go out of scope
// before the disk check and the launch.
Result<void> TorrentEngine::play_video(models::TorrentId id, std::uint64_t file_id) {
    std::filesystem::path folder;
    std::string relative_name;
    {
        auto handle = find_session_torrent(*session, id);
        if (!handle) {
            return Error{"Torrent ID " + std::to_string(id) + " not found"};
        }
        auto meta = bt::with_torrent_meta(*handle);
        if (!meta) {
            return Error{"Torrent metadata not available yet"};
        }
        const auto& files = meta->file_entries();
        // File ids are indexes into the metadata's file list.
        if (file_id >= files.size()) {
            return Error{"File ID " + std::to_string(file_id) + " not found in torrent " +
                         std::to_string(id)};
        }
        folder = bt::torrent_output_folder(*handle);
        relative_name = files[file_id].display_name;
    }
    // Only names with a video extension are played, and this is checked before any disk access.
    if (!models::is_video_extension(relative_name)) {
        return Error{"'" + relative_name + "' no es un archivo de video compatible"};
    }
    std::filesystem::path file_path = folder / relative_name;
    struct stat info {};
    // A file that the download has not yet created on disk is refused here rather than handed to a
    // player.
    if (::stat(file_path.c_str(), &info) != 0) {
        return Error{"El archivo de video aún no existe en el disco: " +
                     logging::quoted(file_path)};
    }
    auto player = config->get().external_player_path;
    logging::log_info(logging::TARGET_ENGINE, "Launching video " + logging::quoted(file_path) +
                                                  " (Custom player: " + logging::quoted(player) +
                                                  ")");
    // A player path that is unset or blank falls back to the desktop's default application.
    if (player && !is_blank(*player)) {
        // The full file path is the player's only argument; the player starts without a shell, and
        // the call does not wait for it to end.
        auto started = spawn_process(*player, {file_path.string()});
        if (!started) {
            return Error{"Failed to launch custom player: " + started.error()};
        }
        return {};
    }
    auto opened = open_with_default_app(file_path);
    if (!opened) {
        return Error{"Failed to open video file: " + opened.error()};
    }
    return {};
}

}  // namespace zarnowel::engine
