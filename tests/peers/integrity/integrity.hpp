// Shared pieces of the data-integrity tests: byte-for-byte comparison of a download with the
// seeder's copy, piece arithmetic over made torrents, and waits on the engine.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "peers/ops_fixture.hpp"
#include "peers/support/host_process.hpp"
#include "peers/support/peers.hpp"

namespace zarnowel::integrity {

namespace fs = std::filesystem;
using peers_support::FileSpec;
using peers_support::MadeTorrent;
using peers_support::read_file;

// The offset of the first byte where two contents differ, or of the end of the shorter one.
inline std::size_t first_difference(const std::string& a, const std::string& b) {
    auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return static_cast<std::size_t>(ia - a.begin());
}

// One file of a download against the seeder's copy: present, the same size, the same bytes.
inline ::testing::AssertionResult same_file(const fs::path& got, const fs::path& want) {
    std::error_code ec;
    if (!fs::is_regular_file(got, ec)) {
        return ::testing::AssertionFailure() << got << " is missing";
    }
    auto a = read_file(got);
    auto b = read_file(want);
    if (a != b) {
        return ::testing::AssertionFailure()
               << got << " differs from the seeder's copy at byte " << first_difference(a, b)
               << " (sizes " << a.size() << " and " << b.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

// Where the engine puts a file of the torrent (its path inside the torrent) in a target folder:
// a single file at target/name, the files of a multi-file torrent below the target itself.
inline fs::path downloaded(const MadeTorrent& made, const fs::path& target,
                           const std::string& path) {
    if (made.files.size() == 1 && made.files[0].path == made.name) {
        return target / made.name;
    }
    return target / path;
}

// Every file of the torrent in the target folder against the seeder's copy.
inline void expect_identical(const MadeTorrent& made, const fs::path& target) {
    for (const auto& f : made.files) {
        EXPECT_TRUE(same_file(downloaded(made, target, f.path), made.seeded_file(f)));
    }
}

// The byte range of each piece: pieces of `piece_length`, the last one shorter.
struct PieceMap {
    std::uint64_t total = 0;
    std::uint64_t piece_length = 0;

    std::uint64_t count() const { return (total + piece_length - 1) / piece_length; }
    std::uint64_t begin(std::uint64_t piece) const { return piece * piece_length; }
    std::uint64_t end(std::uint64_t piece) const {
        return std::min(total, (piece + 1) * piece_length);
    }
    // The bytes of the pieces that are set.
    std::uint64_t bytes_of(const std::vector<bool>& have) const {
        std::uint64_t sum = 0;
        for (std::uint64_t p = 0; p < have.size() && p < count(); ++p) {
            if (have[p]) {
                sum += end(p) - begin(p);
            }
        }
        return sum;
    }
};

// The piece map of a v1 torrent made from `files` (no pad files).
inline PieceMap piece_map(const MadeTorrent& made, std::uint64_t piece_length) {
    PieceMap map;
    map.piece_length = piece_length;
    for (const auto& f : made.files) {
        map.total += f.size;
    }
    return map;
}

// The torrent's byte stream, from the seeder's copy or from a target folder: the files in metadata
// order, each read as far as it exists on disk and padded with zero bytes to its length.
inline std::string byte_stream(const MadeTorrent& made, const std::optional<fs::path>& target) {
    lt::torrent_info info(made.torrent_file.string());
    const auto& storage = info.files();
    std::string stream;
    for (auto index : storage.file_range()) {
        auto length = static_cast<std::size_t>(storage.file_size(index));
        std::string content;
        if (!storage.pad_file_at(index)) {
            auto in_torrent = storage.file_path(index);
            auto path = in_torrent.substr(std::min(in_torrent.size(), made.name.size() + 1));
            content =
                read_file(target ? downloaded(made, *target, path) : made.data_parent / in_torrent);
        }
        content.resize(length, '\0');
        stream += content;
    }
    return stream;
}

// The pieces, among those marked in `have`, whose bytes in the target folder differ from the
// seeder's.
inline std::vector<std::uint64_t> wrong_pieces(const MadeTorrent& made, const fs::path& target,
                                               const PieceMap& map, const std::vector<bool>& have) {
    auto got = byte_stream(made, target);
    auto want = byte_stream(made, std::nullopt);
    std::vector<std::uint64_t> wrong;
    for (std::uint64_t p = 0; p < have.size() && p < map.count(); ++p) {
        auto length = static_cast<std::size_t>(map.end(p) - map.begin(p));
        if (have[p] && got.compare(map.begin(p), length, want, map.begin(p), length) != 0) {
            wrong.push_back(p);
        }
    }
    return wrong;
}

// The pieces a stored bitfield (".bitv") marks present; none when the file is absent or empty.
inline std::vector<bool> stored_pieces(const fs::path& bitfield_file, std::size_t pieces) {
    auto bytes = read_file(bitfield_file);
    if (bytes.size() != (pieces + 7) / 8) {
        return std::vector<bool>(pieces, false);
    }
    return bt::unpack_bitfield(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), pieces);
}

// Listed as seeding with every selected byte, and `total` bytes selected when given (a listing
// can lag a change of selection by one status update).
inline bool seeding(engine::TorrentEngine& e, bt::TorrentId id,
                    std::optional<std::uint64_t> total = std::nullopt) {
    auto row = peers_support::row_of(e, id);
    return row && row->state == "seeding" && row->progress_bytes == row->total_bytes &&
           (!total || row->total_bytes == *total);
}

// Waits until the torrent is seeding, making the seeder dial the engine every few seconds (a
// first dial can come before the torrent is ready to take it).
inline bool seed_until_complete(ops_testing::Seeder& seeder, engine::TorrentEngine& e,
                                bt::TorrentId id, std::optional<std::uint64_t> total = std::nullopt,
                                std::chrono::seconds timeout = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        seeder.connect_to(e.session->listen_port());
        if (peers_support::wait_until([&] { return seeding(e, id, total); },
                                      std::chrono::seconds(3))) {
            return true;
        }
    }
    return seeding(e, id, total);
}

// The engine status once the torrent is past its start-up check.
inline std::optional<bt::EngineTorrentStatus> status_after_check(engine::TorrentEngine& e,
                                                                 bt::TorrentId id) {
    std::optional<bt::EngineTorrentStatus> status;
    peers_support::wait_until([&] {
        auto handle = e.session->find_torrent(id);
        if (!handle) {
            return false;
        }
        status = bt::torrent_status(*handle);
        return status->engine_state != bt::EngineState::Initializing;
    });
    return status;
}

// Waits until every torrent of `ids` is listed as seeding by the host. A torrent meets its seeder
// through the tracker; when its first announce came before the seeder's, it is paused and resumed
// every ten seconds so that it announces again.
inline bool host_until_seeding(const peers_support::HostProcess& host,
                               const std::vector<std::uint64_t>& ids,
                               std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto waiting = [&] {
        std::vector<std::uint64_t> left;
        for (auto id : ids) {
            auto row = host.row(id);
            if (!row || (*row)["state"] != "seeding") {
                left.push_back(id);
            }
        }
        return left;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (peers_support::wait_until([&] { return waiting().empty(); },
                                      std::chrono::seconds(10))) {
            return true;
        }
        for (auto id : waiting()) {
            host.invoke("pause_torrent", {{"id", id}});
            host.invoke("resume_torrent", {{"id", id}});
        }
    }
    return waiting().empty();
}

// A libtorrent session that downloads the torrent at `rate` bytes per second from the peers it is
// told of, without
// learning of others from them, and that counts the bytes of pieces that failed their hash.
class Leecher {
  public:
    Leecher(const MadeTorrent& made, const fs::path& folder, int rate) {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_upnp, false);
        pack.set_bool(lt::settings_pack::enable_natpmp, false);
        pack.set_int(lt::settings_pack::min_reconnect_time, 1);
        pack.set_int(lt::settings_pack::alert_mask, 0);
        lt::session_params params(pack);
        // No peer exchange: the host is its only source.
        params.extensions.clear();
        session_ = std::make_unique<lt::session>(std::move(params));
        auto local = session_->get_peer_class(lt::session::local_peer_class_id);
        local.download_limit = rate;
        session_->set_peer_class(lt::session::local_peer_class_id, local);
        lt::add_torrent_params add;
        add.ti = std::make_shared<lt::torrent_info>(made.torrent_file.string());
        add.save_path = folder.string();
        add.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
        handle_ = session_->add_torrent(std::move(add));
    }
    ~Leecher() { session_->abort(); }
    Leecher(const Leecher&) = delete;
    Leecher& operator=(const Leecher&) = delete;

    void connect_to(std::uint16_t port) {
        handle_.connect_peer({lt::make_address("127.0.0.1"), port});
    }
    // Drops its connections, so that the host takes a connection from the seeder.
    void pause() { handle_.pause(); }
    void resume() { handle_.resume(); }
    lt::torrent_status status() const { return handle_.status(); }

  private:
    std::unique_ptr<lt::session> session_;
    lt::torrent_handle handle_;
};

// Runs the host on a slow disk, about a USB stick: every pwrite64 of it waits 2 ms, while its
// other calls run at full speed (only pwrite64 stops at the tracer). The host dies with the
// tracer.
inline const std::vector<std::string> kSlowDisk = {"strace",  "--seccomp-bpf",
                                                   "-f",      "-qq",
                                                   "-e",      "trace=pwrite64",
                                                   "-e",      "inject=pwrite64:delay_enter=2000",
                                                   "-o",      "/dev/null",
                                                   "setpriv", "--pdeathsig",
                                                   "KILL",    "--"};

// Whether every thread of a process is traced (by strace attached to it) by now.
inline bool all_threads_traced(pid_t pid) {
    std::error_code ec;
    for (const auto& task :
         fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        bool traced = false;
        while (std::getline(status, line)) {
            if (line.rfind("TracerPid:", 0) == 0) {
                traced = std::stoi(line.substr(10)) != 0;
            }
        }
        if (!traced) {
            return false;
        }
    }
    return !ec;
}

// The host runs as the user nobody.
inline constexpr uid_t kUser = 65534;
inline constexpr gid_t kGroup = 65534;
inline const std::vector<std::string> kAsUser = {
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--pdeathsig", "KILL", "--"};

// Gives a folder and everything below it to the host's user.
inline void hand_over(const fs::path& root) {
    ASSERT_EQ(::lchown(root.c_str(), kUser, kGroup), 0) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0) << entry.path();
    }
}

// Runs a command to its end, or for `timeout` at the most.
inline void run_to_end(const std::vector<std::string>& argv, const fs::path& log,
                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
    peers_support::ChildProcess process(argv, log);
    peers_support::wait_until([&] { return !process.running(); }, timeout);
}

// The host's row of a torrent as text, for a failure's message.
inline std::string dump(const peers_support::HostProcess& host, std::uint64_t id) {
    auto row = host.row(id);
    return row ? row->dump() : "not listed";
}

// The bytes of a torrent the host holds, as it lists them.
inline std::uint64_t progress_of(const peers_support::HostProcess& host, std::uint64_t id) {
    auto row = host.row(id);
    return row ? (*row)["progress_bytes"].get<std::uint64_t>() : 0;
}

// The host's row of a torrent when it is in `state`.
inline bool in_state(const peers_support::HostProcess& host, std::uint64_t id,
                     const std::string& state) {
    auto row = host.row(id);
    return row && (*row)["state"] == state;
}

// The host's first listing of a torrent past its start-up check.
inline std::optional<nlohmann::json> row_past_check(const peers_support::HostProcess& host,
                                                    std::uint64_t id) {
    std::optional<nlohmann::json> first;
    peers_support::wait_until([&] {
        auto row = host.row(id);
        if (row && (*row)["state"] != "initializing") {
            first = row;
        }
        return first.has_value();
    });
    return first;
}

// Waits until `done` holds, making the seeder dial the host every few seconds.
inline bool dial_until(ops_testing::Seeder& seeder, const peers_support::HostProcess& host,
                       const std::function<bool()>& done,
                       std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto port = host.peer_port()) {
            seeder.connect_to(*port);
        }
        if (peers_support::wait_until(done, std::chrono::seconds(3))) {
            return true;
        }
    }
    return done();
}

// Adds a torrent file to the host below `folder`: its id and the folder it downloads into.
inline std::optional<std::pair<std::uint64_t, fs::path>> host_add(
    const peers_support::HostProcess& host, const MadeTorrent& made, const fs::path& folder,
    std::string& error) {
    auto added = host.invoke(
        "add_torrent", {{"source", made.torrent_file.string()}, {"outputFolder", folder.string()}},
        &error);
    if (!added) {
        return std::nullopt;
    }
    auto id = added->get<std::uint64_t>();
    auto row = host.row(id);
    if (!row) {
        error = "not listed";
        return std::nullopt;
    }
    return std::pair{id, fs::path((*row)["save_path"].get<std::string>())};
}

}  // namespace zarnowel::integrity
