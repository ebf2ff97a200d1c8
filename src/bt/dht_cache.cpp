/*
 * Locates the per-user DHT cache file and moves the routing table between it and the session.
 * `load_into` parses the file into the session parameters and remembers its bytes in `last_`;
 * `save_from` serializes the live table and writes only when it differs from those bytes, first to
 * a ".tmp" file that is then renamed over the cache. Calling `load_into` before the first
 * `save_from` spares rewriting an unchanged table.
 */
#include "bt/dht_cache.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "logging/log.hpp"
#include "logging/quote.hpp"

namespace zarnowel::bt {
namespace {

constexpr std::string_view kTarget = "libtorrent::dht";

}  // namespace

std::optional<std::filesystem::path> dht_cache_file() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // An empty or relative XDG_CACHE_HOME is passed over for HOME.
    if (xdg && std::filesystem::path(xdg).is_absolute()) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".cache";
    } else {
        return std::nullopt;
    }
    return base / "zarnowel-engine" / "dht-state.dat";
}

DhtCache::DhtCache(std::filesystem::path file) : file_(std::move(file)) {}

void DhtCache::load_into(lt::session_params& params) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        return;
    }
    std::vector<char> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        auto cached = lt::read_session_params(bytes, lt::session::save_dht_state);
        params.dht_state = std::move(cached.dht_state);
        // Bytes are remembered only after they parsed, so a damaged file is replaced at the next
        // save that has nodes.
        last_ = std::move(bytes);
    } catch (const std::exception& e) {
        logging::log_warn(kTarget,
                          "ignoring the DHT cache " + logging::quoted(file_) + ": " + e.what());
    }
}

void DhtCache::save_from(const lt::session& session) {
    std::vector<char> bytes;
    try {
        auto state = session.session_state(lt::session::save_dht_state);
        // A table without nodes (no network yet) is worth less than the one already cached.
        if (state.dht_state.nodes.empty() && state.dht_state.nodes6.empty()) {
            return;
        }
        bytes = lt::write_session_params_buf(state, lt::session::save_dht_state);
    } catch (const std::exception& e) {
        logging::log_warn(kTarget, std::string("error reading the DHT state: ") + e.what());
        return;
    }
    if (bytes == last_) {
        return;
    }
    std::error_code ec;
    // A failure here is not reported itself; the open of the temporary file then fails and is
    // logged.
    std::filesystem::create_directories(file_.parent_path(), ec);
    auto tmp = file_;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            logging::log_warn(kTarget, "error writing the DHT cache " + logging::quoted(tmp));
            std::filesystem::remove(tmp, ec);
            return;
        }
    }
    // The rename swaps in the whole new file, so a reader never sees a half-written cache.
    std::filesystem::rename(tmp, file_, ec);
    if (ec) {
        logging::log_warn(
            kTarget, "error writing the DHT cache " + logging::quoted(file_) + ": " + ec.message());
        std::filesystem::remove(tmp, ec);
        return;
    }
    // Updated only after success, so a failed write is tried again at the next save.
    last_ = std::move(bytes);
}

}  // namespace zarnowel::bt
