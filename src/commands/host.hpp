// What the command layer and the statistics task need from the window shell. The GTK shell and
// the test host each implement it; nothing below the shell knows which one runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zarnowel::engine {
class TorrentEngine;
}

namespace zarnowel::commands {

inline constexpr std::string_view STATS_EVENT = "torrent://stats";

class Host {
  public:
    virtual ~Host() = default;

    // Sends an event with a JSON text payload to every listener of the page. False on failure.
    virtual bool emit_to_front_end(std::string_view event, const std::string& payload_json) = 0;

    // The shared engine registered by the setup hook; null before it is registered.
    virtual std::shared_ptr<engine::TorrentEngine> shared_engine() const = 0;

    // Hands an existing path, detached, to the desktop's default handler.
    virtual Result<void> open_with_default_app(const std::filesystem::path& path) = 0;

    // Shows a desktop notification; a missing notification service is not an error.
    virtual void show_notification(const std::string& title, const std::string& body) = 0;
};

}  // namespace zarnowel::commands
