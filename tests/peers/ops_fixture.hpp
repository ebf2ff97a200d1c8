// The world of the transfer-operation tests, over the shared peer-test helpers: generated
// torrents, a seeding libtorrent session on loopback that can dial the engine, and a TorrentEngine
// whose settings point into a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bt/engine_session.hpp"
#include "bt/store.hpp"
#include "engine/torrent_engine.hpp"
#include "peers/support/peers.hpp"

namespace zarnowel::ops_testing {

namespace fs = std::filesystem;
using peers_support::add_now;
using peers_support::delete_now;
using peers_support::FileSpec;
using peers_support::log_contains;
using peers_support::MadeTorrent;
using peers_support::preview_now;
using peers_support::read_file;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPieceLength = 16384;

// Writes the file, making its folder first.
inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    peers_support::write_file(path, content);
}

// A torrent of generated data under `root`/seed, its metainfo file at `root`/`name`.torrent.
inline MadeTorrent make_torrent(const fs::path& root, const std::string& name,
                                const std::vector<FileSpec>& files) {
    return peers_support::make_torrent(root / "seed", root, name, files, kPieceLength);
}

// The same, with the name left out of the metainfo file.
inline MadeTorrent make_nameless_torrent(const fs::path& root, const std::string& name,
                                         const std::vector<FileSpec>& files) {
    auto made = make_torrent(root, name, files);
    lt::entry entry(lt::bdecode(made.bytes));
    entry["info"].dict().erase("name");
    made.bytes.clear();
    lt::bencode(std::back_inserter(made.bytes), entry);
    write_file(made.torrent_file, made.bytes);
    return made;
}

// The engine's id of a made torrent's file: its position among the metadata's files, which
// follows the order the files were found on disk.
inline std::uint64_t file_id(const MadeTorrent& made, const std::string& path) {
    lt::torrent_info info(made.torrent_file.string());
    const auto& files = info.files();
    std::uint64_t id = 0;
    for (auto index : files.file_range()) {
        if (files.pad_file_at(index)) {
            continue;
        }
        if (files.file_path(index) == made.name + "/" + path) {
            return id;
        }
        ++id;
    }
    ADD_FAILURE() << "no file " << path;
    return id;
}

// A magnet link of the info hash alone, then `extra` (display name, peers).
inline std::string magnet_of(const MadeTorrent& made, const std::string& extra = "") {
    return "magnet:?xt=urn:btih:" + made.info_hash + extra;
}

inline std::string peer_param(std::uint16_t port) {
    return "&x.pe=127.0.0.1:" + std::to_string(port);
}

// A libtorrent session on loopback that seeds made torrents and can dial a peer itself, so that
// a torrent-file add finds its data without a tracker.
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
        // A peer that turned a dial down (its torrent still checking) is dialled again at the
        // next `connect_to` rather than a minute later.
        pack.set_int(lt::settings_pack::min_reconnect_time, 1);
        pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::status);
        session_ = std::make_unique<lt::session>(lt::session_params(pack));
        wait_listening();
        lt::settings_pack quiet;
        quiet.set_int(lt::settings_pack::alert_mask, 0);
        session_->apply_settings(quiet);
    }
    ~Seeder() { session_->abort(); }
    Seeder(const Seeder&) = delete;
    Seeder& operator=(const Seeder&) = delete;

    // Seeds the torrent; without data it only hands out the metadata.
    void seed(const MadeTorrent& made, bool with_data = true) {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(made.torrent_file.string());
        params.save_path = with_data ? made.data_parent.string()
                                     : (made.data_parent.parent_path() / "no-data").string();
        if (with_data) {
            params.flags |= lt::torrent_flags::seed_mode;
        }
        params.flags &= ~lt::torrent_flags::auto_managed;
        params.flags &= ~lt::torrent_flags::paused;
        handles_.push_back(session_->add_torrent(std::move(params)));
    }

    // Makes every seeded torrent dial a peer on loopback.
    void connect_to(std::uint16_t port) {
        for (auto& h : handles_) {
            h.connect_peer({lt::make_address("127.0.0.1"), port});
        }
    }

    // Its torrents no longer dial a peer themselves: a peer reaches them only by dialling them.
    void only_answer() {
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::seeding_outgoing_connections, false);
        session_->apply_settings(std::move(pack));
    }

    std::string peer_param() const { return ops_testing::peer_param(session_->listen_port()); }

    // Uploads at most `bytes_per_second` to the peers on loopback, all torrents together.
    void limit_upload(int bytes_per_second) {
        auto local = session_->get_peer_class(lt::session::local_peer_class_id);
        local.upload_limit = bytes_per_second;
        session_->set_peer_class(lt::session::local_peer_class_id, local);
    }

    // Downloads at most `bytes_per_second` from the peers on loopback, all torrents together.
    void limit_download(int bytes_per_second) {
        auto local = session_->get_peer_class(lt::session::local_peer_class_id);
        local.download_limit = bytes_per_second;
        session_->set_peer_class(lt::session::local_peer_class_id, local);
    }

  private:
    // Waits until the session listens for peers on TCP: a peer told of it earlier may dial it
    // first and be turned down.
    void wait_listening() {
        for (;;) {
            session_->wait_for_alert(std::chrono::seconds(1));
            std::vector<lt::alert*> alerts;
            session_->pop_alerts(&alerts);
            for (auto* a : alerts) {
                if (auto* up = lt::alert_cast<lt::listen_succeeded_alert>(a);
                    up && up->socket_type == lt::socket_type_t::tcp) {
                    return;
                }
                if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(a);
                    failed && failed->socket_type == lt::socket_type_t::tcp) {
                    throw std::runtime_error("the seeding session cannot listen: " +
                                             failed->message());
                }
            }
        }
    }

    std::unique_ptr<lt::session> session_;
    std::vector<lt::torrent_handle> handles_;
};

// A data folder whose settings keep downloads in the scratch folder and whose tracker list holds
// one dead loopback entry, and the engine over it.
class EngineWorld {
  public:
    EngineWorld() : data_(scratch_.path() / "data"), downloads_(scratch_.path() / "downloads") {
        start();
    }

    void start() {
        auto created =
            peers_support::start_engine(data_, downloads_, {"http://127.0.0.1:9/announce"});
        ASSERT_TRUE(created.ok()) << created.error();
        engine_ = *created;
    }
    void restart() {
        engine_.reset();
        start();
    }

    engine::TorrentEngine& engine() { return *engine_; }
    std::uint16_t port() const { return engine_->session->listen_port(); }
    const fs::path& root() const { return scratch_.path(); }
    const fs::path& downloads() const { return downloads_; }

    std::optional<models::TorrentSummary> row(models::TorrentId id) {
        return peers_support::row_of(*engine_, id);
    }
    std::string state(models::TorrentId id) {
        auto r = row(id);
        return r ? r->state : "absent";
    }
    bool has_grace(models::TorrentId id) {
        std::shared_lock read(engine_->grace_started_at->lock);
        return engine_->grace_started_at->started_at.count(id) != 0;
    }
    // The records of "session.json" as it is on disk, by id.
    bt::StoreRecords stored_records() {
        auto records = bt::parse_session_json(read_file(data_ / "session_data" / "session.json"));
        EXPECT_TRUE(records) << records.error();
        return records ? std::move(*records) : bt::StoreRecords{};
    }
    // The pause flags of "session.json" as it is on disk, by id.
    std::map<models::TorrentId, bool> stored_pause_flags() {
        std::map<models::TorrentId, bool> flags;
        for (const auto& [id, record] : stored_records()) {
            flags[id] = record.is_paused;
        }
        return flags;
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
    TempDir scratch_;
    fs::path data_;
    fs::path downloads_;
    std::shared_ptr<engine::TorrentEngine> engine_;
};

}  // namespace zarnowel::ops_testing
