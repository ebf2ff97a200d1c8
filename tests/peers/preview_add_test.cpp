/*
 * Drives the engine's preview and add calls with torrent files and magnet links made by the
 * fixture, some of them seeded from a libtorrent or aria2 session on loopback. The results are
 * checked against the session, the on-disk store, the download folders, the grace map and the log.
 * Each test gets a fresh EngineWorld through the PreviewAdd fixture, whose helpers read a
 * torrent's file selection and output folder back from the engine's session. Failures are checked
 * by their exact error text, which preview and add share. The last tests change the process's
 * working folder or add from two threads at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bt/engine_session.hpp"
#include "engine/lookup.hpp"
#include "ops_fixture.hpp"

namespace zarnowel::ops_testing {
namespace {

// Four files, one in a subfolder; ids 0 to 3 all exist, so selections such as {3, 3, 1} stay in
// range.
const std::vector<FileSpec> kFourFiles = {
    {"a.mkv", 40000}, {"b.txt", 1000}, {"sub/c.mp4", 30000}, {"d.bin", 5000}};

class PreviewAdd : public ::testing::Test {
  protected:
    // Members are set up in declaration order, so the engine is started before the reference below
    // is bound; swapping the two lines would bind it to an engine not yet started.
    EngineWorld world;
    // The reference is bound once: after world.restart() it names the old engine, so restarted
    // tests must go through world.engine().
    engine::TorrentEngine& engine = world.engine();

    // Empty when the id is not in the session (after recording a failure) or when the torrent
    // carries no selection; the tests use that empty value to mean no selection was ever given.
    std::optional<std::vector<bt::FileId>> selection_of(models::TorrentId id) {
        auto handle = engine::find_session_torrent(*engine.session, id);
        EXPECT_TRUE(handle.has_value());
        return handle ? bt::selected_file_ids(*handle) : std::nullopt;
    }
    // An empty path for an unknown id, so a comparison fails instead of throwing.
    fs::path folder_of(models::TorrentId id) {
        return engine::folder_of_torrent_id(*engine.session, id).value_or("");
    }
};

TEST_F(PreviewAdd, PreviewOfTorrentFileAndMagnetLeavesNoTrace) {
    auto made =
        make_torrent(world.root(), "Three", {{"x.mkv", 20000}, {"y.txt", 100}, {"z.avi", 300}});
    Seeder seeder;
    seeder.seed(made);
    auto before = world.store_files();

    // The magnet carries the seeder's address, so its metadata is fetched from the seeder; the
    // torrent file is read from disk.
    for (const auto& source : {made.torrent_file.string(), magnet_of(made, seeder.peer_param())}) {
        auto preview = preview_now(engine, source);
        ASSERT_TRUE(preview.ok()) << source << ": " << preview.error();
        EXPECT_EQ(preview->name, "Three");
        // 20000 + 100 + 300 bytes.
        EXPECT_EQ(preview->total_size, 20400u);
        EXPECT_EQ(preview->info_hash, made.info_hash);
        // Empty even though the engine's tracker list holds one entry.
        EXPECT_TRUE(preview->trackers.empty());
        ASSERT_EQ(preview->files.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(preview->files[i].id, i);
            EXPECT_TRUE(preview->files[i].included);
            EXPECT_EQ(preview->files[i].progress_bytes, 0u);
        }
        // file_id gives the position by disk order, so the lookup does not assume x.mkv comes
        // first.
        const auto& video = preview->files[file_id(made, "x.mkv")];
        EXPECT_EQ(video.filename, "x.mkv");
        EXPECT_EQ(video.length, 20000u);
        EXPECT_TRUE(video.is_video);
        EXPECT_FALSE(preview->files[file_id(made, "y.txt")].is_video);
    }
    // A preview leaves nothing behind: no torrent, the same store files, no download folder and no
    // grace entry, and a restart finds nothing stored.
    EXPECT_TRUE(engine.list_torrents().empty());
    EXPECT_EQ(world.store_files(), before);
    EXPECT_TRUE(fs::is_empty(world.downloads()));
    EXPECT_TRUE(engine.grace_started_at->started_at.empty());
    world.restart();
    EXPECT_TRUE(world.engine().list_torrents().empty());
}

// The metadata comes from a client other than libtorrent, given only as a peer in the magnet.
TEST_F(PreviewAdd, MagnetPreviewFromAria2Seeder) {
    auto made = make_torrent(world.root(), "From Aria2", {{"v.mkv", 50000}, {"n.txt", 3000}});
    peers_support::Aria2Seeder seeder(made, world.root() / "aria2");
    auto preview = preview_now(engine, magnet_of(made, peer_param(seeder.port())));
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(preview->name, "From Aria2");
    EXPECT_EQ(preview->info_hash, made.info_hash);
    ASSERT_EQ(preview->files.size(), 2u);
    const auto& video = preview->files[file_id(made, "v.mkv")];
    EXPECT_EQ(video.filename, "v.mkv");
    EXPECT_EQ(video.length, 50000u);
    EXPECT_TRUE(engine.list_torrents().empty());
}

TEST_F(PreviewAdd, PreviewAndAddFailures) {
    auto missing = world.root() / "missing.torrent";
    // The path is quoted in the error text.
    auto quoted_missing = "error reading local file \"" + missing.string() + "\"";
    auto garbage = world.root() / "Not.A.Torrent.torrent";
    write_file(garbage, "hello, no bencoding here");
    // The capital scheme is not taken for a magnet, so the text is read as a file path and fails
    // as one.
    auto capital = "Magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";

    struct Case {
        std::string source;
        std::string text;
    };
    // A folder, an unreadable file, a file that is no torrent and magnets without a usable hash;
    // the short hash has 4 hex digits where a BTv1 hash has 40.
    const Case cases[] = {
        {missing.string(), quoted_missing},
        {world.root().string(), "error reading local file \"" + world.root().string() + "\""},
        {garbage.string(), "error decoding torrent"},
        {capital, std::string("error reading local file \"") + capital + "\""},
        {"magnet:?dn=NoHash", "magnet link didn't contain a BTv1 infohash"},
        {"magnet:?xt=urn:btih:0123&dn=Short", "provided path is not a valid magnet URL"},
    };
    for (const auto& c : cases) {
        auto preview = preview_now(engine, c.source);
        ASSERT_FALSE(preview.ok()) << c.source;
        EXPECT_EQ(preview.error(), c.text);
        // The same source added unpaused and not sequential must fail with the very same text as
        // its preview.
        auto added = add_now(engine, c.source, std::nullopt, std::nullopt, false, false);
        ASSERT_FALSE(added.ok()) << c.source;
        EXPECT_EQ(added.error(), c.text);
    }
    // A readable file that is no torrent: its folder (named after the file's stem) stays.
    EXPECT_TRUE(fs::is_directory(world.downloads() / "Not.A.Torrent"));
    // The folder left behind belongs to no torrent.
    EXPECT_TRUE(engine.list_torrents().empty());
}

TEST_F(PreviewAdd, SelectionGraceAndLogLines) {
    auto made = make_torrent(world.root(), "Four", kFourFiles);
    auto source = made.torrent_file.string();

    // The selection {3, 3, 1} comes back without its duplicate and in order, as {1, 3}.
    auto id =
        add_now(engine, source, std::nullopt, std::vector<std::uint64_t>{3, 3, 1}, false, false);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(selection_of(*id), (std::vector<bt::FileId>{1, 3}));
    EXPECT_EQ(folder_of(*id), world.downloads() / "Four");
    EXPECT_TRUE(fs::is_directory(world.downloads() / "Four"));
    // An unpaused add starts a grace entry for the new id.
    EXPECT_TRUE(world.has_grace(*id));
    EXPECT_TRUE(log_contains("INFO zarnowel::engine: Added torrent ID " + std::to_string(*id) +
                             " ('Four') [sequential: false]"));

    // Already managed: the same id, the derived folder made again, a fresh grace entry.
    fs::remove_all(world.downloads() / "Four");
    {
        // The map is cleared under the write lock so that the entry checked below can only come
        // from the second add.
        std::unique_lock write(engine.grace_started_at->lock);
        engine.grace_started_at->started_at.clear();
    }
    // The second add asks for file 0 and sequential mode, gets the managed id back, and keeps the
    // first selection.
    auto again = add_now(engine, source, std::nullopt, std::vector<std::uint64_t>{0}, false, true);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *id);
    EXPECT_TRUE(fs::is_directory(world.downloads() / "Four"));
    EXPECT_TRUE(world.has_grace(*id));
    EXPECT_EQ(selection_of(*id), (std::vector<bt::FileId>{1, 3}));
    EXPECT_TRUE(log_contains("Torrent already managed with ID " + std::to_string(*id) +
                             " [sequential: true]"));
}

TEST_F(PreviewAdd, EmptySelectionPausedAndBlankFolder) {
    auto one = make_torrent(world.root() / "1", "One", kFourFiles);
    // A folder of blanks counts as none, so the settings' download folder is used; an empty
    // selection vector gives an empty selection, unlike the missing one below.
    auto empty = add_now(engine, one.torrent_file.string(), std::string("   "),
                         std::vector<std::uint64_t>{}, false, false);
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(selection_of(*empty), std::vector<bt::FileId>{});
    EXPECT_EQ(folder_of(*empty), world.downloads() / "One");

    // Each made torrent gets a root of its own, so the two seed folders do not mix.
    auto two = make_torrent(world.root() / "2", "Two", kFourFiles);
    auto custom = world.root() / "custom";
    auto paused = add_now(engine, two.torrent_file.string(), " " + custom.string(), std::nullopt,
                          true, false);
    ASSERT_TRUE(paused.ok()) << paused.error();
    EXPECT_EQ(selection_of(*paused), std::nullopt);
    // A paused add starts no grace entry.
    EXPECT_FALSE(world.has_grace(*paused));
    EXPECT_EQ(world.state(*paused), "paused");
    // A non-blank folder is used as given, surrounding blanks included: with its leading blank
    // it is a relative path, taken from the working folder.
    EXPECT_EQ(folder_of(*paused), fs::current_path() / (" " + custom.string()) / "Two");
    // The relative folder is made under the working folder.
    EXPECT_TRUE(fs::is_directory(fs::path(" " + custom.string()) / "Two"));
}

TEST_F(PreviewAdd, TargetFolderThatCannotBeMade) {
    auto made = make_torrent(world.root(), "Blocked", kFourFiles);
    auto plain_file = world.root() / "a-file";
    write_file(plain_file, "x");
    auto added = add_now(engine, made.torrent_file.string(), plain_file.string(), std::nullopt,
                         false, false);
    ASSERT_FALSE(added.ok());
    // The base is a plain file, so making a folder under it fails with ENOTDIR (20); the same text
    // is logged at ERROR.
    auto text = "Failed to create download target directory \"" +
                (plain_file / "Blocked").string() + "\": Not a directory (os error 20)";
    EXPECT_EQ(added.error(), text);
    EXPECT_TRUE(log_contains("ERROR zarnowel::engine: " + text));

    // A file where the target folder itself should be: the system's own answer.
    auto base = world.root() / "base";
    fs::create_directories(base);
    write_file(base / "Blocked", "x");
    // Here the target folder's own path is a file, so the system answers EEXIST (17).
    added = add_now(engine, made.torrent_file.string(), base.string(), std::nullopt, false, false);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "Failed to create download target directory \"" +
                                 (base / "Blocked").string() + "\": File exists (os error 17)");
    // Neither failed add leaves a torrent.
    EXPECT_TRUE(engine.list_torrents().empty());
}

// Changes the working folder for the life of the value.
class WorkingFolder {
  public:
    // The previous working folder is kept before the switch, so the destructor can go back to it.
    explicit WorkingFolder(const fs::path& folder) : before_(fs::current_path()) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
    // Runs at the end of the scope, so `elsewhere` below stays in force through the restart to the
    // end of the test.
    ~WorkingFolder() { fs::current_path(before_); }

  private:
    fs::path before_;
};

// A relative base folder (the argument or the settings' download folder) is taken from the
// working folder at the add, so a later start from elsewhere finds the data where it is.
TEST_F(PreviewAdd, RelativeBaseFolderIsStoredAbsolute) {
    auto given = make_torrent(world.root() / "g", "Given", kFourFiles);
    auto from_settings = make_torrent(world.root() / "s", "From Settings", kFourFiles);
    const auto start = world.root() / "start";
    // Set outside the scope, so both ids outlive the working-folder change.
    models::TorrentId given_id = 0;
    models::TorrentId settings_id = 0;
    {
        WorkingFolder working(start);
        // Paused, so the test only checks folders and stored records, with nothing downloaded.
        auto added = add_now(engine, given.torrent_file.string(), std::string("./out/../out2"),
                             std::nullopt, true, false);
        ASSERT_TRUE(added.ok()) << added.error();
        given_id = *added;

        // The settings' download folder is made relative and saved before the second add, which
        // gives no folder and so takes the one from the settings.
        auto config = engine.get_config();
        config.download_dir = "./downloads";
        ASSERT_TRUE(engine.update_config(config).ok());
        added = add_now(engine, from_settings.torrent_file.string(), std::nullopt, std::nullopt,
                        true, false);
        ASSERT_TRUE(added.ok()) << added.error();
        settings_id = *added;
    }
    // The stored path is the working folder joined to the given one, with its leading "./" dropped
    // and its ".." kept as written.
    const auto given_folder = start / "out" / ".." / "out2" / "Given";
    const auto settings_folder = start / "downloads" / "From Settings";
    EXPECT_TRUE(fs::is_directory(given_folder));
    EXPECT_TRUE(fs::is_directory(settings_folder));
    auto stored = world.stored_records();
    EXPECT_EQ(stored[given_id].output_folder, given_folder.string());
    EXPECT_EQ(stored[settings_id].output_folder, settings_folder.string());

    // The working folder is moved before the restart: relative paths would now point elsewhere, so
    // only absolute stored folders give the same answers.
    WorkingFolder elsewhere(world.root() / "elsewhere");
    world.restart();
    auto& restarted = world.engine();
    EXPECT_EQ(engine::folder_of_torrent_id(*restarted.session, given_id), given_folder);
    EXPECT_EQ(engine::folder_of_torrent_id(*restarted.session, settings_id), settings_folder);
}

TEST_F(PreviewAdd, FolderNamesOfMagnetsAndNamelessTorrents) {
    auto made = make_torrent(world.root() / "m", "Metadata Name", kFourFiles);
    Seeder seeder;
    seeder.seed(made);

    // The display name decides the folder, with both %20 and + read as spaces.
    auto named = add_now(engine, magnet_of(made, "&dn=Big%20Buck+Bunny" + seeder.peer_param()),
                         std::nullopt, std::nullopt, true, false);
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_EQ(folder_of(*named), world.downloads() / "Big Buck Bunny");
    // Removed before the same info hash is added again, so the next add is a fresh one and not the
    // managed one.
    ASSERT_TRUE(delete_now(engine, *named, false).ok());

    auto unnamed = add_now(engine, magnet_of(made, seeder.peer_param()), std::nullopt, std::nullopt,
                           true, false);
    ASSERT_TRUE(unnamed.ok()) << unnamed.error();
    // Without a display name the folder takes the name in the metadata.
    EXPECT_EQ(folder_of(*unnamed), world.downloads() / "Metadata Name");

    // A torrent file whose metadata gives no name goes into the folder of its stem; the engine
    // refuses metadata without a name, and the folder stays.
    auto nameless = make_nameless_torrent(world.root() / "n", "My.Show", {{"v.mkv", 1000}});
    // The folder named after the file's stem is made before the metadata is refused.
    auto added =
        add_now(engine, nameless.torrent_file.string(), std::nullopt, std::nullopt, true, false);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "error decoding torrent");
    EXPECT_TRUE(fs::is_directory(world.downloads() / "My.Show"));
}

// Two different torrents of one name and the same file paths, added at once into one base
// folder: each gets a folder of its own and both end byte-identical to their own seeds.
TEST_F(PreviewAdd, SameNameTorrentsGetFoldersOfTheirOwn) {
    // The data of a made torrent follows its name and the order of its files: listed the other
    // way round, the same paths hold other bytes.
    const MadeTorrent made[] = {
        make_torrent(world.root() / "1", "Same", {{"a.bin", 70000}, {"sub/b.bin", 45000}}),
        make_torrent(world.root() / "2", "Same", {{"sub/b.bin", 45000}, {"a.bin", 70000}})};
    // Same name and same paths, yet other bytes, so other info hashes.
    ASSERT_NE(made[0].info_hash, made[1].info_hash);
    Seeder seeder;
    // Both start as errors, so a thread that never assigns its slot fails the checks below.
    Result<models::TorrentId> ids[] = {Error{"not added"}, Error{"not added"}};
    {
        std::vector<std::thread> adds;
        for (int i = 0; i < 2; ++i) {
            // Each thread writes only its own slot, and every thread is joined before any slot is
            // read.
            adds.emplace_back([&, i] {
                ids[i] = add_now(engine, made[i].torrent_file.string(), world.downloads().string(),
                                 std::nullopt, false, false);
            });
        }
        for (auto& add : adds) {
            add.join();
        }
    }
    ASSERT_TRUE(ids[0].ok()) << ids[0].error();
    ASSERT_TRUE(ids[1].ok()) << ids[1].error();
    // A set, since which add wins the race for "Same" and which gets "Same (2)" depends on the
    // threads.
    const std::set<fs::path> folders = {folder_of(*ids[0]), folder_of(*ids[1])};
    EXPECT_EQ(folders,
              (std::set<fs::path>{world.downloads() / "Same", world.downloads() / "Same (2)"}));
    auto stored = world.stored_records();
    for (auto id : {*ids[0], *ids[1]}) {
        // The stored folder is the one the session uses, suffix included.
        EXPECT_EQ(stored[id].output_folder, folder_of(id).string());
    }

    // The same torrent again is the managed one, and no further folder is made.
    auto again = add_now(engine, made[1].torrent_file.string(), world.downloads().string(),
                         std::nullopt, false, false);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *ids[1]);
    // The re-add of a managed torrent makes no "Same (3)".
    EXPECT_FALSE(fs::exists(world.downloads() / "Same (3)"));

    // Seeding starts only after both adds, so each torrent's data must come from its own seed.
    seeder.seed(made[0]);
    seeder.seed(made[1]);
    auto both_seeding = [&] {
        return world.state(*ids[0]) == "seeding" && world.state(*ids[1]) == "seeding";
    };
    // The seeder dials again now and then: a first dial can come before a torrent takes peers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Redials every 3 seconds until both torrents seed or 90 seconds pass.
    while (!both_seeding() && std::chrono::steady_clock::now() < deadline) {
        seeder.connect_to(world.port());
        wait_until(both_seeding, std::chrono::seconds(3));
    }
    ASSERT_TRUE(both_seeding()) << world.state(*ids[0]) << " " << world.state(*ids[1]);
    for (int i = 0; i < 2; ++i) {
        for (const auto& f : made[i].files) {
            // Each downloaded file must match its own seed byte for byte, which catches two
            // torrents writing into one folder.
            EXPECT_TRUE(read_file(folder_of(*ids[i]) / f.path) == read_file(made[i].seeded_file(f)))
                << "torrent " << i << " " << f.path << " differs from its seed";
        }
    }
}

}  // namespace
}  // namespace zarnowel::ops_testing
