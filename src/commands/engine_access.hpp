// The engine operations the background tasks (statistics, tray, close requests) use, behind an
// interface so that their decisions can be exercised over a stand-in engine.
#pragma once

#include <memory>
#include <vector>

#include "models/app_config.hpp"
#include "models/records.hpp"
#include "runtime/result.hpp"

namespace zarnowel::engine {
class TorrentEngine;
}

namespace zarnowel::commands {

class EngineAccess {
  public:
    virtual ~EngineAccess() = default;

    virtual models::GlobalStats get_global_stats() = 0;
    virtual std::vector<models::TorrentId> completed_downloads() = 0;
    virtual models::AppConfig get_config() = 0;
    virtual Result<void> pause_torrent(models::TorrentId id) = 0;
    virtual Result<void> pause_all() = 0;
    virtual Result<void> resume_all() = 0;
};

// The operations of the shared engine; null when `engine` is null.
std::shared_ptr<EngineAccess> engine_access(std::shared_ptr<engine::TorrentEngine> engine);

}  // namespace zarnowel::commands
