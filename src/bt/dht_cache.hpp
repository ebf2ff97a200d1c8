// The engine's cache of its DHT routing table (node ids and known nodes), kept in a per-user
// cache folder of its own, outside the data folder, so that a restart can rejoin the DHT without
// going through the bootstrap routers. It is only a cache: a missing or damaged file is ignored.
#pragma once

#include <filesystem>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <optional>
#include <vector>

namespace zarnowel::bt {

// "$XDG_CACHE_HOME" (when absolute), else "$HOME/.cache", joined with "zarnowel-engine" and
// "dht-state.dat"; none without either variable.
std::optional<std::filesystem::path> dht_cache_file();

class DhtCache {
  public:
    explicit DhtCache(std::filesystem::path file);

    // Puts the cached routing table into the parameters of a session about to start; anything
    // else the file may hold is not taken. A missing, unreadable or damaged file changes nothing.
    void load_into(lt::session_params& params);
    // Writes the session's routing table when it holds nodes and differs from the last one read
    // or written.
    void save_from(const lt::session& session);

  private:
    std::filesystem::path file_;
    std::vector<char> last_;
};

}  // namespace zarnowel::bt
