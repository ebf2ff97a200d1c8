/*
 * Presents the shared torrent engine through the EngineAccess interface, so the background tasks
 * reach it through virtual calls. Each override forwards to the engine method of the same name,
 * and the wrapper's shared pointer keeps the engine alive for as long as the wrapper lives.
 */
#include "commands/engine_access.hpp"

#include <utility>

#include "engine/torrent_engine.hpp"

namespace zarnowel::commands {
namespace {

class SharedEngineAccess final : public EngineAccess {
  public:
    explicit SharedEngineAccess(std::shared_ptr<engine::TorrentEngine> engine)
        : engine_(std::move(engine)) {}

    models::GlobalStats get_global_stats() override { return engine_->get_global_stats(); }
    std::vector<models::TorrentId> completed_downloads() override {
        return engine_->completed_downloads();
    }
    models::AppConfig get_config() override { return engine_->get_config(); }
    Result<void> pause_torrent(models::TorrentId id) override { return engine_->pause_torrent(id); }
    Result<void> pause_all() override { return engine_->pause_all(); }
    Result<void> resume_all() override { return engine_->resume_all(); }

  private:
    std::shared_ptr<engine::TorrentEngine> engine_;
};

}  // namespace

std::shared_ptr<EngineAccess> engine_access(std::shared_ptr<engine::TorrentEngine> engine) {
    // A null engine gives no wrapper at all, rather than a wrapper that would forward to null.
    if (!engine) {
        return nullptr;
    }
    return std::make_shared<SharedEngineAccess>(std::move(engine));
}

}  // namespace zarnowel::commands
