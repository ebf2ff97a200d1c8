// A small world for the transfer-operation tests: scratch folders, generated torrents, a seeding
// libtorrent session on loopback and a TorrentEngine whose settings point into the scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"
#include "logging/log.hpp"
#include "models/app_config.hpp"

namespace zarnowel::ops_testing {

namespace fs = std::filesystem;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "zarnowel-ops-XXXXXX");
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// True when a line of the log ring holds the text.
inline bool logged(const std::string& text) {
    auto lines = logging::get_recent_logs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

struct FileSpec {
    std::string path;  // inside the torrent, "/"-separated
    std::size_t size;
};

// A torrent generated from deterministic data under `root`/`name`.
struct MadeTorrent {
    fs::path data_root;     // the folder that holds `name`
    fs::path torrent_file;  // the metainfo file
    std::string name;
    std::string info_hash;  // lower-case hex
    int piece_length = 0;
    int num_pieces = 0;
};

inline MadeTorrent make_torrent(const fs::path& root, const std::string& name,
                                const std::vector<FileSpec>& files, int piece_length = 16384,
                                bool with_name = true) {
    MadeTorrent made;
    made.data_root = root / "seed";
    made.name = name;
    lt::file_storage storage;
    std::uint32_t seed = 7;
    for (const auto& spec : files) {
        std::string bytes(spec.size, '\0');
        for (auto& c : bytes) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 16);
        }
        std::string rel = files.size() == 1 ? name : name + "/" + spec.path;
        write_text(made.data_root / rel, bytes);
        storage.add_file(rel, static_cast<std::int64_t>(spec.size));
    }
    lt::create_torrent creator(storage, piece_length, lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, made.data_root.string());
    auto entry = creator.generate();
    if (!with_name) {
        entry["info"].dict().erase("name");
    }
    std::vector<char> encoded;
    lt::bencode(std::back_inserter(encoded), entry);
    made.torrent_file = root / (name + ".torrent");
    write_text(made.torrent_file, std::string(encoded.begin(), encoded.end()));
    if (with_name) {
        lt::torrent_info info(
            lt::span<const char>(encoded.data(), static_cast<long>(encoded.size())), lt::from_span);
        made.info_hash = lt::aux::to_hex(info.info_hashes().v1);
        made.piece_length = info.piece_length();
        made.num_pieces = info.num_pieces();
    }
    return made;
}

inline std::string magnet_of(const MadeTorrent& made, const std::string& extra = "") {
    return "magnet:?xt=urn:btih:" + made.info_hash + extra;
}

// A libtorrent session on loopback that seeds generated torrents.
class Seeder {
  public:
    Seeder() {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_upnp, false);
        pack.set_bool(lt::settings_pack::enable_natpmp, false);
        pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
        pack.set_int(lt::settings_pack::alert_mask, 0);
        session_ = std::make_unique<lt::session>(lt::session_params(pack));
        wait_until([&] { return session_->listen_port() != 0; }, std::chrono::seconds(10));
    }
    ~Seeder() { session_->abort(); }

    void seed(const MadeTorrent& made) {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(made.torrent_file.string());
        params.save_path = made.data_root.string();
        params.flags |= lt::torrent_flags::seed_mode;
        params.flags &= ~lt::torrent_flags::auto_managed;
        params.flags &= ~lt::torrent_flags::paused;
        handles_.push_back(session_->add_torrent(std::move(params)));
    }

    // Makes every seeded torrent connect to a peer on loopback.
    void connect_to(std::uint16_t port) {
        for (auto& h : handles_) {
            h.connect_peer({lt::make_address("127.0.0.1"), port});
        }
    }

    std::uint16_t port() const { return session_->listen_port(); }
    std::string peer_param() const { return "&x.pe=127.0.0.1:" + std::to_string(port()); }

  private:
    std::unique_ptr<lt::session> session_;
    std::vector<lt::torrent_handle> handles_;
};

// A data folder with settings that keep downloads in the scratch folder and a one-entry tracker
// list on loopback, and the engine over it.
class EngineWorld {
  public:
    EngineWorld() {
        static ScratchDir logs;
        logging::init_logging(logs.path());
        data_ = scratch_.path() / "data";
        downloads_ = scratch_.path() / "downloads";
        auto config = models::AppConfig::make_default();
        config.download_dir = downloads_.string();
        write_text(data_ / "config.json", models::to_pretty_json(config));
        write_text(data_ / "trackers.txt", "http://127.0.0.1:9/announce\n");
        start();
    }

    void start() {
        hooks_.flush_interval = std::chrono::milliseconds(200);
        auto created = engine::TorrentEngine::create(data_, &hooks_);
        ASSERT_TRUE(created.ok()) << created.error();
        engine_ = *created;
    }
    void stop() { engine_.reset(); }
    void restart() {
        stop();
        start();
    }

    engine::TorrentEngine& engine() { return *engine_; }
    std::uint16_t port() const { return engine_->session->listen_port(); }
    const fs::path& root() const { return scratch_.path(); }
    const fs::path& data() const { return data_; }
    const fs::path& downloads() const { return downloads_; }

    std::optional<models::TorrentSummary> row(models::TorrentId id) {
        for (auto& r : engine_->list_torrents()) {
            if (r.id == id) {
                return r;
            }
        }
        return std::nullopt;
    }
    std::string state(models::TorrentId id) {
        auto r = row(id);
        return r ? r->state : "absent";
    }
    bool has_grace(models::TorrentId id) {
        std::shared_lock read(engine_->grace_started_at->lock);
        return engine_->grace_started_at->started_at.count(id) != 0;
    }
    std::vector<std::string> store_files() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data_ / "session_data", ec)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    ScratchDir scratch_;
    fs::path data_;
    fs::path downloads_;
    bt::TestHooks hooks_;
    std::shared_ptr<engine::TorrentEngine> engine_;
};

}  // namespace zarnowel::ops_testing
