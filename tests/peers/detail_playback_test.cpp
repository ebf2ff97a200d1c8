/*
 * Checks what the engine reports about a single transfer and how it starts playback. The detail
 * tests compare the reported pieces, files, trackers and peers of missing, paused, unresolved and
 * finished transfers. The playback test walks play_video through its errors, a custom player
 * script, and the desktop default handler found through XDG folders set up in the test's root. The
 * sequential test uses expect_raised_video_edges to check that, with prioritize_first_last_pieces
 * set, a sequential transfer gives top priority to exactly the first and last piece of each video
 * file, for plain, hybrid and magnet torrents, and that no piece is raised without the setting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "bt/session_state.hpp"
#include "engine/lookup.hpp"
#include "ops_fixture.hpp"

namespace zarnowel::ops_testing {
namespace {

// The upper-case .MKV extension and the nested folder show that video detection ignores case and
// depth; notes.txt is the only non-video file.
const std::vector<FileSpec> kFiles = {
    {"Movie.MKV", 70000}, {"Extras/notes.txt", 2000}, {"Extras/clip.mp4", 40000}};

class DetailPlayback : public ::testing::Test {
  protected:
    EngineWorld world;

    engine::TorrentEngine& engine() { return world.engine(); }

    // Adds a torrent file paused, optionally in sequential mode, and returns 0 after a recorded
    // failure.
    models::TorrentId add_paused(const MadeTorrent& made, bool sequential = false) {
        auto id = add_now(engine(), made.torrent_file.string(), std::nullopt, std::nullopt, true,
                          sequential);
        EXPECT_TRUE(id.ok()) << id.error();
        return id.ok() ? *id : 0;
    }
    // Replaces the player path and the first/last piece setting in the current config, leaving
    // every other field as read.
    void set_player(std::optional<std::string> player, bool prioritize = false) {
        auto config = engine().get_config();
        config.external_player_path = std::move(player);
        config.prioritize_first_last_pieces = prioritize;
        ASSERT_TRUE(engine().update_config(config).ok());
    }
};

TEST_F(DetailPlayback, DetailOfMissingPausedAndLiveTransfers) {
    EXPECT_EQ(engine().get_torrent_detail(42).error(), "Torrent ID 42 not found");

    auto made = make_torrent(world.root(), "Film", kFiles);
    auto id = add_paused(made);
    auto paused = engine().get_torrent_detail(id);
    ASSERT_TRUE(paused.ok()) << paused.error();
    EXPECT_EQ(paused->summary.id, id);
    EXPECT_EQ(paused->summary.state, "paused");
    // A paused transfer already knows its piece layout from the metainfo, although nothing has
    // been downloaded.
    EXPECT_EQ(paused->pieces_total, static_cast<std::uint64_t>(made.num_pieces));
    EXPECT_EQ(paused->piece_length, static_cast<std::uint64_t>(kPieceLength));
    EXPECT_EQ(paused->pieces_completed, 0u);
    EXPECT_EQ(paused->piece_states, std::vector<bool>(made.num_pieces, false));
    ASSERT_EQ(paused->files.size(), 3u);
    auto notes = file_id(made, "Extras/notes.txt");
    // files is indexed by file id, which file_id looks up by path, not by position in kFiles.
    EXPECT_EQ(paused->files[notes].filename, "Extras/notes.txt");
    EXPECT_FALSE(paused->files[notes].is_video);
    EXPECT_TRUE(paused->files[file_id(made, "Extras/clip.mp4")].is_video);
    EXPECT_TRUE(paused->files[file_id(made, "Movie.MKV")].is_video);
    EXPECT_TRUE(paused->peers.empty());
    // Tracker statuses while paused; the fourth is the local announce on port 9, which nothing
    // serves.
    ASSERT_EQ(paused->trackers.size(), 4u);
    EXPECT_EQ(paused->trackers[0].status, "Idle");
    EXPECT_EQ(paused->trackers[1].status, "Idle");
    EXPECT_EQ(paused->trackers[2].status, "Working");
    EXPECT_EQ(paused->trackers[3].url, "http://127.0.0.1:9/announce");
    EXPECT_EQ(paused->trackers[3].status, "Standby");

    Seeder seeder;
    seeder.seed(made);
    ASSERT_TRUE(engine().resume_torrent(id).ok());
    seeder.connect_to(world.port());
    ASSERT_TRUE(wait_until([&] { return world.state(id) == "seeding"; }));
    auto done = engine().get_torrent_detail(id);
    ASSERT_TRUE(done.ok()) << done.error();
    // Once the transfer is seeding, every piece, every file byte and every file inclusion is
    // complete.
    EXPECT_EQ(done->pieces_completed, done->pieces_total);
    EXPECT_EQ(done->piece_states, std::vector<bool>(made.num_pieces, true));
    for (const auto& file : done->files) {
        EXPECT_EQ(file.progress_bytes, file.length) << file.filename;
        EXPECT_TRUE(file.included);
    }
    EXPECT_EQ(done->trackers[0].status, "Working (Connected)");
    EXPECT_EQ(done->trackers[3].status, "Announced / Active");
    // Peer entries are display labels, not raw addresses; each must start with one of three known
    // prefixes.
    for (const auto& peer : done->peers) {
        bool known = peer.addr.rfind("Swarm Peer #", 0) == 0 ||
                     peer.addr.rfind("Connecting Peer #", 0) == 0 ||
                     peer.addr.rfind("Swarm Discovered Pool: ", 0) == 0;
        EXPECT_TRUE(known) << peer.addr;
    }
}

TEST_F(DetailPlayback, UnresolvedMagnet) {
    auto id = add_now(
        engine(),
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Later&x.pe=127.0.0.1:9",
        std::nullopt, std::nullopt, false, false);
    ASSERT_TRUE(id.ok()) << id.error();
    // Without metadata the detail still answers, with no files and zeroed piece counts.
    auto detail = engine().get_torrent_detail(*id);
    ASSERT_TRUE(detail.ok()) << detail.error();
    EXPECT_TRUE(detail->files.empty());
    EXPECT_EQ(detail->pieces_total, 0u);
    EXPECT_EQ(detail->piece_length, 0u);
    EXPECT_TRUE(detail->piece_states.empty());
    EXPECT_EQ(engine().play_video(*id, 0).error(), "Torrent metadata not available yet");
}

TEST_F(DetailPlayback, PlayVideo) {
    auto made = make_torrent(world.root(), "Film", kFiles);
    auto id = add_paused(made);
    auto folder = world.downloads() / "Film";
    auto movie = folder / "Movie.MKV";
    // Only Movie.MKV is written to disk; clip.mp4 stays absent to trigger the not-on-disk error.
    write_file(movie, "not really a film");

    EXPECT_EQ(engine().play_video(42, 0).error(), "Torrent ID 42 not found");
    // With three files, 3 is the first invalid file id.
    EXPECT_EQ(engine().play_video(id, 3).error(),
              "File ID 3 not found in torrent " + std::to_string(id));
    auto movie_id = file_id(made, "Movie.MKV");
    EXPECT_EQ(engine().play_video(id, file_id(made, "Extras/notes.txt")).error(),
              "'Extras/notes.txt' no es un archivo de video compatible");
    EXPECT_EQ(engine().play_video(id, file_id(made, "Extras/clip.mp4")).error(),
              "El archivo de video a\u00fan no existe en el disco: \"" +
                  (folder / "Extras" / "clip.mp4").string() + "\"");
    // A refused launch logs nothing.
    EXPECT_FALSE(log_contains("Launching video \"" + (folder / "Extras" / "clip.mp4").string()));

    // A player that records its arguments.
    auto player = world.root() / "bin" / "my player";
    auto record = world.root() / "argv.txt";
    write_file(player, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.string() +
                           ".tmp\"\nmv \"" + record.string() + ".tmp\" \"" + record.string() +
                           "\"\n");
    ::chmod(player.c_str(), 0755);
    set_player(player.string());
    auto played = engine().play_video(id, movie_id);
    ASSERT_TRUE(played.ok()) << played.error();
    EXPECT_TRUE(wait_until([&] { return fs::exists(record); }));
    // The leading "1" means exactly one argument: the movie's full path.
    EXPECT_EQ(read_file(record), "1\n" + movie.string() + "\n");
    EXPECT_TRUE(log_contains("INFO zarnowel::engine: Launching video \"" + movie.string() +
                             "\" (Custom player: Some(\"" + player.string() + "\"))"));

    // A missing executable fails at launch, and the OS error is passed on.
    set_player("/nonexistent/player");
    EXPECT_EQ(engine().play_video(id, movie_id).error(),
              "Failed to launch custom player: No such file or directory (os error 2)");

    // A blank or absent setting hands the file to the desktop's default application: here a
    // handler registered for Matroska video in this test's own desktop folders.
    auto opened = world.root() / "opened.txt";
    auto handler = world.root() / "bin" / "handler";
    write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened.string() + "\"\n");
    ::chmod(handler.c_str(), 0755);
    write_file(world.root() / "xdg-data" / "applications" / "zarnowel-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + handler.string() +
                   " %f\nMimeType=video/x-matroska;\n");
    // The user's mimeapps.list makes the test handler the default for Matroska video.
    write_file(world.root() / "xdg-config" / "mimeapps.list",
               "[Default Applications]\nvideo/x-matroska=zarnowel-test-handler.desktop\n");
    ::setenv("XDG_DATA_HOME", (world.root() / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (world.root() / "xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/share", 1);

    // A whitespace-only path counts as no player: the file goes to the default handler, while the
    // log still shows the raw setting.
    set_player("  ");
    ASSERT_TRUE(engine().play_video(id, movie_id).ok());
    EXPECT_TRUE(log_contains("(Custom player: Some(\"  \"))"));
    set_player(std::nullopt);
    ASSERT_TRUE(engine().play_video(id, movie_id).ok());
    EXPECT_TRUE(log_contains("(Custom player: None)"));
    // The handler appends, so the two launches give two lines.
    EXPECT_TRUE(wait_until([&] {
        return read_file(opened) == movie.string() + "\n" + movie.string() + "\n";
    })) << read_file(opened);
}

// Waits until the first and last piece of every video file have the top priority, then checks
// that no other piece has.
void expect_raised_video_edges(const lt::torrent_handle& handle) {
    // Needs metadata; a null torrent_file stops the check.
    auto info = handle.torrent_file();
    ASSERT_TRUE(info);
    const auto& files = info->files();
    std::set<int> edges;
    // Pad files and non-video files are skipped. map_file on the first and last byte of each video
    // gives the pieces at its two ends, and the set merges ends that share a piece.
    for (auto index : files.file_range()) {
        if (files.pad_file_at(index) || !models::is_video_extension(files.file_path(index))) {
            continue;
        }
        edges.insert(static_cast<int>(files.map_file(index, 0, 1).piece));
        edges.insert(static_cast<int>(files.map_file(index, files.file_size(index) - 1, 1).piece));
    }
    ASSERT_FALSE(edges.empty());
    // Priorities are applied asynchronously, so the check first waits for top priority and then
    // requires every other piece to be at the default.
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(edges.begin(), edges.end(), [&](int p) {
            return handle.piece_priority(lt::piece_index_t(p)) == lt::top_priority;
        });
    }));
    for (int p = 0; p < info->num_pieces(); ++p) {
        auto expected = edges.count(p) ? lt::top_priority : lt::default_priority;
        EXPECT_EQ(handle.piece_priority(lt::piece_index_t(p)), expected) << p;
    }
}

TEST_F(DetailPlayback, SequentialAddRaisesVideoEdges) {
    // Turns on the first/last piece setting, with no custom player.
    set_player(std::nullopt, true);
    auto made = make_torrent(world.root(), "Seq", kFiles);
    auto id = add_paused(made, true);
    auto handle = engine::find_session_torrent(*engine().session, id);
    ASSERT_TRUE(handle.has_value());
    auto& lt_handle = handle->state()->handle;
    // The sequential flag given at the add reaches the libtorrent handle.
    EXPECT_TRUE(lt_handle.flags() & lt::torrent_flags::sequential_download);

    expect_raised_video_edges(lt_handle);

    // A hybrid torrent aligns its files with pad files, which the engine never downloads.
    {
        auto hybrid_root = world.root() / "hybrid";
        auto hybrid = make_torrent(hybrid_root, "Hybrid", {{"a.mkv", 20000}, {"b.mkv", 30000}});
        // Rebuilds the torrent from the same data with libtorrent's own creator; more than two
        // files in the result shows that pad files were added next to the two real ones.
        lt::file_storage storage;
        lt::add_files(storage, (hybrid.data_parent / "Hybrid").string());
        lt::create_torrent creator(storage, kPieceLength);
        lt::set_piece_hashes(creator, hybrid.data_parent.string());
        std::string bytes;
        lt::bencode(std::back_inserter(bytes), creator.generate());
        write_file(hybrid_root / "hybrid.torrent", bytes);
        ASSERT_GT(lt::torrent_info(bytes, lt::from_span).files().num_files(), 2);
        auto added = add_now(engine(), (hybrid_root / "hybrid.torrent").string(), std::nullopt,
                             std::nullopt, true, true);
        ASSERT_TRUE(added.ok()) << added.error();
        auto added_handle = engine::find_session_torrent(*engine().session, *added);
        ASSERT_TRUE(added_handle.has_value());
        expect_raised_video_edges(added_handle->state()->handle);
    }

    // A magnet link gets the raised edges once its metadata has arrived (the peer has no data, so
    // the transfer cannot finish: a finished one has no piece priorities left).
    auto other = make_torrent(world.root() / "m", "SeqMagnet", kFiles);
    Seeder seeder;
    seeder.seed(other, false);
    auto magnet = add_now(engine(), magnet_of(other, "&dn=SeqMagnet" + seeder.peer_param()),
                          std::nullopt, std::nullopt, false, true);
    ASSERT_TRUE(magnet.ok()) << magnet.error();
    auto magnet_handle = engine::find_session_torrent(*engine().session, *magnet);
    ASSERT_TRUE(magnet_handle.has_value());
    auto& magnet_lt = magnet_handle->state()->handle;
    // Waits for the metadata, since the raised edges can only be applied after it arrives.
    ASSERT_TRUE(wait_until([&] { return bt::with_torrent_meta(*magnet_handle).ok(); }));
    expect_raised_video_edges(magnet_lt);
    EXPECT_TRUE(magnet_lt.flags() & lt::torrent_flags::sequential_download);

    // Without the setting, or without the flag, no piece is raised.
    set_player(std::nullopt, false);
    auto plain = add_paused(make_torrent(world.root() / "p", "Plain", kFiles), true);
    auto plain_handle = engine::find_session_torrent(*engine().session, plain);
    ASSERT_TRUE(plain_handle.has_value());
    // The sequential flag is set, yet with the setting off every piece stays at the default
    // priority.
    EXPECT_TRUE(wait_until([&] {
        return static_cast<bool>(plain_handle->state()->handle.flags() &
                                 lt::torrent_flags::sequential_download);
    }));
    for (auto prio : plain_handle->state()->handle.get_piece_priorities()) {
        EXPECT_EQ(prio, lt::default_priority);
    }
}

}  // namespace
}  // namespace zarnowel::ops_testing
