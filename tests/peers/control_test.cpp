/*
 * Exercises the engine's control operations inside a throwaway EngineWorld: pausing and resuming
 * single and all transfers, the grace timestamps a resume records, in-place file selection, and
 * deletion with and without data. Each test adds torrents through add_now, often brings in a local
 * Seeder to finish them, and polls asynchronous outcomes with wait_until. The checks cover the
 * engine's answers, its log lines, the stored rows and the files on disk, often across
 * world.restart to show that the store follows each change. The parameterized LateFile suite
 * checks that a finished torrent fetches a file ticked later, from an aria2 or libtorrent seeder
 * that never dials in.
 */
#include <gtest/gtest.h>

#include "bt/engine_session.hpp"
#include "bt/session_state.hpp"
#include "engine/lookup.hpp"
#include "ops_fixture.hpp"

namespace zarnowel::ops_testing {
namespace {

// Three files, so only file ids 0 to 2 exist; the selection test's 9 is out of range.
const std::vector<FileSpec> kFiles = {{"a.mkv", 60000}, {"b.txt", 3000}, {"c.bin", 20000}};

class Control : public ::testing::Test {
  protected:
    EngineWorld world;

    engine::TorrentEngine& engine() { return world.engine(); }

    // Adds a torrent file at once with no selection and not sequential, optionally paused. A
    // failed add is recorded as a test failure and returns 0 so the test can continue.
    models::TorrentId add(const MadeTorrent& made, bool paused = false) {
        auto id = add_now(engine(), made.torrent_file.string(), std::nullopt, std::nullopt, paused,
                          false);
        EXPECT_TRUE(id.ok()) << id.error();
        return id.ok() ? *id : 0;
    }
    // Gives nullopt both when the session has no such torrent and when the torrent reports no
    // explicit selection.
    std::optional<std::vector<bt::FileId>> selection_of(models::TorrentId id) {
        auto handle = engine::find_session_torrent(*engine().session, id);
        return handle ? bt::selected_file_ids(*handle) : std::nullopt;
    }
    // Reads a torrent's grace start under the shared side of the lock the engine's map uses; gives
    // nullopt when there is no entry.
    std::optional<std::chrono::steady_clock::time_point> grace(models::TorrentId id) {
        std::shared_lock read(engine().grace_started_at->lock);
        auto it = engine().grace_started_at->started_at.find(id);
        if (it == engine().grace_started_at->started_at.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

TEST_F(Control, PauseResumeAndGraceEntries) {
    auto made = make_torrent(world.root(), "Live", kFiles);
    Seeder seeder;
    seeder.seed(made);
    auto id = add(made);
    seeder.connect_to(world.port());
    ASSERT_TRUE(wait_until([&] { return world.state(id) == "seeding"; })) << world.state(id);
    // session.json, the metainfo, the bitfield and the stamps
    EXPECT_EQ(world.store_files().size(), 4u);

    // 42 is an id no add returned; pause and resume both answer the same not-found text.
    auto missing = engine().pause_torrent(42);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Torrent ID 42 not found");
    EXPECT_EQ(engine().resume_torrent(42).error(), "Torrent ID 42 not found");

    ASSERT_TRUE(engine().pause_torrent(id).ok());
    EXPECT_EQ(world.state(id), "paused");
    EXPECT_FALSE(grace(id).has_value());

    {
        // Plants a grace entry by hand under the write lock, to show that a pause removes it.
        std::unique_lock write(engine().grace_started_at->lock);
        engine().grace_started_at->started_at[id] = std::chrono::steady_clock::now();
    }
    // Even a pause refused as redundant removes the planted grace entry.
    auto again = engine().pause_torrent(id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "torrent is already paused");
    EXPECT_FALSE(grace(id).has_value());

    // Taken before the resume, so the grace stamp it records can be shown to be no earlier than
    // this.
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine().resume_torrent(id).ok());
    EXPECT_NE(world.state(id), "paused");
    // A second resume is refused, and the grace entry from the first stays in place.
    auto live_again = engine().resume_torrent(id);
    ASSERT_FALSE(live_again.ok());
    EXPECT_EQ(live_again.error(), "torrent is already live");
    ASSERT_TRUE(grace(id).has_value());
    EXPECT_GE(*grace(id), before);

    // The store follows: a paused transfer comes back paused.
    ASSERT_TRUE(engine().pause_torrent(id).ok());
    world.restart();
    EXPECT_EQ(world.state(id), "paused");
    ASSERT_TRUE(engine().resume_torrent(id).ok());
    world.restart();
    EXPECT_NE(world.state(id), "paused");
}

TEST_F(Control, PauseAllAndResumeAll) {
    // On an empty engine both bulk calls succeed and create no grace entries.
    ASSERT_TRUE(engine().pause_all().ok());
    ASSERT_TRUE(engine().resume_all().ok());
    EXPECT_TRUE(engine().grace_started_at->started_at.empty());

    auto one = add(make_torrent(world.root() / "1", "One", kFiles));
    // The second torrent is added already paused, so pause_all meets a mix of live and paused
    // transfers.
    auto two = add(make_torrent(world.root() / "2", "Two", {{"x.mp4", 1000}}), true);
    ASSERT_TRUE(engine().pause_all().ok());
    EXPECT_EQ(world.state(one), "paused");
    EXPECT_EQ(world.state(two), "paused");
    EXPECT_TRUE(engine().grace_started_at->started_at.empty());
    // The store holds the bulk change once the call has answered.
    EXPECT_EQ(world.stored_pause_flags(),
              (std::map<models::TorrentId, bool>{{one, true}, {two, true}}));

    // Resuming one transfer first shows that resume_all also covers an already live one. Both end
    // up with the same grace timestamp, so the bulk call stamps one instant for every transfer.
    ASSERT_TRUE(engine().resume_torrent(one).ok());
    ASSERT_TRUE(engine().resume_all().ok());
    EXPECT_NE(world.state(one), "paused");
    EXPECT_NE(world.state(two), "paused");
    ASSERT_TRUE(grace(one).has_value());
    ASSERT_TRUE(grace(two).has_value());
    EXPECT_EQ(*grace(one), *grace(two));
    EXPECT_EQ(world.stored_pause_flags(),
              (std::map<models::TorrentId, bool>{{one, false}, {two, false}}));
}

TEST_F(Control, SelectionChanges) {
    auto made = make_torrent(world.root(), "Pick", kFiles);
    // Added paused, so the test can check that a selection change does not start the transfer.
    auto id = add(made, true);

    EXPECT_EQ(engine().update_torrent_files(42, {0}).error(), "Torrent ID 42 not found");
    // One bad id rejects the whole list: the valid 0 is not applied either, and the torrent keeps
    // no explicit selection.
    auto invalid = engine().update_torrent_files(id, {0, 9});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "only_files contains invalid value 9");
    EXPECT_EQ(selection_of(id), std::nullopt);

    // Duplicates and order are dropped: {2, 0, 2} is stored as {0, 2}.
    ASSERT_TRUE(engine().update_torrent_files(id, {2, 0, 2}).ok());
    EXPECT_EQ(selection_of(id), (std::vector<bt::FileId>{0, 2}));
    EXPECT_EQ(world.state(id), "paused");
    EXPECT_TRUE(
        log_contains("INFO zarnowel::engine: Updated file selection in-place for torrent ID " +
                     std::to_string(id)));
    // The selection and the paused state both survive a restart.
    world.restart();
    EXPECT_EQ(selection_of(id), (std::vector<bt::FileId>{0, 2}));
    EXPECT_EQ(world.state(id), "paused");

    // A magnet link whose metadata cannot arrive (no peer answers) stays unresolved.
    auto pending = add_now(
        engine(),
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Pending&x.pe=127.0.0.1:9",
        std::nullopt, std::nullopt, false, false);
    ASSERT_TRUE(pending.ok()) << pending.error();
    // Changing a selection needs metadata, so an unresolved magnet is refused with its own text.
    EXPECT_EQ(engine().update_torrent_files(*pending, {0}).error(), "torrent is not resolved");
}

TEST_F(Control, DeleteKeepsOrRemovesFolders) {
    // Id 9 was never added; the not-found text for deletion differs from the one for pause.
    auto missing = delete_now(engine(), 9, true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "torrent with id 9 did not exist");

    // Two transfers in one folder: an add keeps them apart, so the second goes in through the
    // adapter, as a store from before that rule may hold them.
    auto first = make_torrent(world.root() / "1", "Shared", kFiles);
    auto second = make_torrent(world.root() / "2", "Shared", {{"other.mkv", 9000}, {"o.txt", 10}});
    Seeder seeder;
    seeder.seed(first);
    seeder.seed(second);
    // a goes into downloads/Shared through a normal add; b is placed in that same folder through
    // the adapter.
    auto a = add(first);
    auto added = peers_support::add_torrent(engine(), second.torrent_file.string(),
                                            world.downloads() / "Shared");
    ASSERT_TRUE(added.ok()) << added.error();
    auto b = *added;
    ASSERT_NE(a, b);
    seeder.connect_to(world.port());
    ASSERT_TRUE(
        wait_until([&] { return world.state(a) == "seeding" && world.state(b) == "seeding"; }));
    auto folder = world.downloads() / "Shared";
    ASSERT_TRUE(fs::exists(folder / "a.mkv"));
    ASSERT_TRUE(fs::exists(folder / "other.mkv"));
    // A directory no torrent owns, to show that the last deletion removes whatever the folder
    // holds.
    fs::create_directories(folder / "extra");

    // Deleting a with its files removes only a's files. The folder stays because b still uses it,
    // which the engine logs as a warning after it has checked.
    ASSERT_TRUE(delete_now(engine(), a, true).ok());
    EXPECT_TRUE(log_contains("Deleted torrent ID " + std::to_string(a) + " (delete_files=true)"));
    // The folder is looked at after the answer.
    EXPECT_TRUE(wait_until([&] {
        return log_contains("WARN zarnowel::engine: Failed to completely delete folder \"" +
                            folder.string() + "\": still used by torrent ID " + std::to_string(b));
    }));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(folder / "a.mkv"); }));
    EXPECT_TRUE(fs::exists(folder / "other.mkv"));
    // The stored row is already gone, even while the file cleanup runs in the background.
    EXPECT_FALSE(world.row(a).has_value());

    // The last user of the folder takes it along, with whatever else it holds.
    ASSERT_TRUE(delete_now(engine(), b, true).ok());
    EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }));
    world.restart();
    // After a restart no transfer comes back from the store.
    EXPECT_TRUE(engine().list_torrents().empty());
}

TEST_F(Control, DeleteWithoutFiles) {
    auto made = make_torrent(world.root(), "Keep", kFiles);
    Seeder seeder;
    seeder.seed(made);
    auto id = add(made);
    seeder.connect_to(world.port());
    ASSERT_TRUE(wait_until([&] { return world.state(id) == "seeding"; }));
    {
        // A planted grace entry, which the deletion must also remove.
        std::unique_lock write(engine().grace_started_at->lock);
        engine().grace_started_at->started_at[id] = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(delete_now(engine(), id, false).ok());
    EXPECT_FALSE(grace(id).has_value());
    EXPECT_TRUE(log_contains("INFO zarnowel::engine: Deleted torrent ID " + std::to_string(id) +
                             " (delete_files=false)"));
    // Only session.json is left in the store, so every stored file for the torrent has gone, while
    // the downloaded data stays on disk.
    EXPECT_TRUE(wait_until([&] {
        return world.store_files() == std::vector<std::string>{"session.json"};
    })) << ::testing::PrintToString(world.store_files());
    EXPECT_TRUE(fs::exists(world.downloads() / "Keep" / "a.mkv"));
}

// Torrents the engine never made a storage for: one whose metadata it refuses once added (a piece
// larger than it takes) and a magnet link whose metadata never comes. Their removal answers at
// once, with or without files; with files their folder goes, without it stays.
TEST_F(Control, DeleteOfATorrentWithoutStorage) {
    // Writes a single-file metainfo by hand. The name is length-prefixed as bencoding requires, so
    // "RefusedKept" becomes "11:RefusedKept". The 20 filler bytes fill the single piece hash that
    // a 1000-byte file needs at this piece length.
    auto refused = [&](const std::string& name) {
        auto path = world.root() / (name + ".torrent");
        write_file(path, "d4:infod6:lengthi1000e4:name" + std::to_string(name.size()) + ":" + name +
                             "12:piece lengthi536870912e6:pieces20:" + std::string(20, 'x') + "ee");
        return path.string();
    };
    // Each case uses a different repeated digit, so the 40-character info hashes differ and the
    // two magnets are separate transfers.
    auto magnet = [](const std::string& name, char digit) {
        return "magnet:?xt=urn:btih:" + std::string(40, digit) + "&dn=" + name +
               "&x.pe=127.0.0.1:9";
    };
    struct Case {
        std::string name;
        std::string source;
        bool delete_files;
    };
    const Case cases[] = {
        {"RefusedKept", refused("RefusedKept"), false},
        {"RefusedDeleted", refused("RefusedDeleted"), true},
        {"PendingKept", magnet("PendingKept", '1'), false},
        {"PendingDeleted", magnet("PendingDeleted", '2'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = add_now(engine(), c.source, std::nullopt, std::nullopt, false, false);
        ASSERT_TRUE(id.ok()) << id.error();
        auto folder = world.downloads() / c.name;
        // The add creates the download folder at once, before any storage exists, so there is a
        // folder to keep or remove.
        ASSERT_TRUE(fs::is_directory(folder));
        // Only the metainfo cases reach "error"; the magnets stay unresolved.
        if (c.source.ends_with(".torrent")) {
            ASSERT_TRUE(wait_until([&] { return world.state(*id) == "error"; }))
                << world.state(*id);
        }
        auto asked = std::chrono::steady_clock::now();
        auto deleted = delete_now(engine(), *id, c.delete_files);
        // An answer that waited for a storage that never came is the engine's own, given when
        // its patience of a minute has run out and never before.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60))
            << "waited for a storage that never came";
        EXPECT_TRUE(deleted.ok()) << deleted.error();
        // The row is gone in every case; only the delete_files cases remove the folder.
        EXPECT_FALSE(world.row(*id).has_value());
        if (c.delete_files) {
            EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }));
        } else {
            EXPECT_TRUE(fs::is_directory(folder));
        }
    }
}

// Which program serves the data in a LateFile case.
enum class SeedBy { Aria2, Libtorrent };
struct LateFileCase {
    const char* label;
    SeedBy seeder;
    bool pause_and_resume;  // after the file is ticked
};

// Lets gtest print a case by its label.
void PrintTo(const LateFileCase& c, std::ostream* os) {
    *os << c.label;
}

class LateFile : public ::testing::TestWithParam<LateFileCase> {};

// A finished torrent whose left-out file is ticked later dials its seeder again at once, with
// nothing else bringing them together: the seeder never dials the engine and the tracker is dead.
TEST_P(LateFile, FinishedTorrentFetchesAFileTickedLater) {
    const auto& c = GetParam();
    EngineWorld world;
    auto& engine = world.engine();
    const std::vector<FileSpec> files = {
        {"a.bin", 60000}, {"b.txt", 3000}, {"c.bin", 20000}, {"late.bin", 50000}};
    auto made = make_torrent(world.root(), "Late", files);
    // Only the aria2 cases create this seeder. The libtorrent cases use session instead, set to
    // answer only incoming connections.
    std::unique_ptr<peers_support::Aria2Seeder> aria2;
    Seeder session;
    std::string seeder_peer;
    if (c.seeder == SeedBy::Aria2) {
        aria2 = std::make_unique<peers_support::Aria2Seeder>(made, world.root() / "aria2");
        seeder_peer = peer_param(aria2->port());
    } else {
        session.only_answer();
        session.seed(made);
        seeder_peer = session.peer_param();
    }
    // first holds the id of every file except late.bin; all holds every id, in file order.
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> all;
    for (const auto& f : files) {
        all.push_back(file_id(made, f.path));
        if (f.path != "late.bin") {
            first.push_back(all.back());
        }
    }
    // The magnet names the seeder as its peer, and the torrent starts with late.bin left out.
    auto id = add_now(engine, magnet_of(made, seeder_peer), std::nullopt, first, false, false);
    ASSERT_TRUE(id.ok()) << id.error();
    // Listed seeding with every selected byte; the selected bytes count in whole pieces.
    auto seeding = [&](bool whole_torrent) {
        auto row = world.row(*id);
        return row && row->state == "seeding" && row->progress_bytes == row->total_bytes &&
               (row->total_bytes == 133000) == whole_torrent;
    };
    ASSERT_TRUE(wait_until([&] { return seeding(false); })) << world.state(*id);
    // Both sides are seeds: the engine drops the seeder.
    ASSERT_TRUE(wait_until([&] { return world.row(*id)->peers_connected == 0; }));
    // The engine has looked for a peer to dial since it finished, and no longer counts the seeder
    // as one worth dialling: the file is ticked with the seeder known only so.
    auto handle = engine::find_session_torrent(*engine.session, *id);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(
        wait_until([&] { return handle->state()->handle.status().connect_candidates == 0; }));

    ASSERT_TRUE(engine.update_torrent_files(*id, all).ok());
    if (c.pause_and_resume) {
        ASSERT_TRUE(engine.pause_torrent(*id).ok());
        ASSERT_TRUE(engine.resume_torrent(*id).ok());
    }
    // Allows up to 30 seconds for the new file; on failure the message includes the aria2 log to
    // show whether the engine connected.
    ASSERT_TRUE(wait_until([&] { return seeding(true); }, std::chrono::seconds(30)))
        << world.state(*id) << " " << world.row(*id)->progress << " peers "
        << world.row(*id)->peers_connected
        << " aria2: " << peers_support::read_file(world.root() / "aria2" / "aria2c.log");
    const auto folder = world.downloads() / "Late";
    // Every file, including those fetched before, must match the seeder's copy byte for byte.
    for (const auto& f : files) {
        EXPECT_TRUE(read_file(folder / f.path) == read_file(made.seeded_file(f)))
            << f.path << " differs from the seeder's copy";
    }
}

// Four cases, one per seeder with and without a pause and resume after the file is ticked; each
// label names its instantiated test.
INSTANTIATE_TEST_SUITE_P(Seeders, LateFile,
                         ::testing::Values(LateFileCase{"aria2", SeedBy::Aria2, false},
                                           LateFileCase{"libtorrent", SeedBy::Libtorrent, false},
                                           LateFileCase{"aria2_pause_resume", SeedBy::Aria2, true},
                                           LateFileCase{"libtorrent_pause_resume",
                                                        SeedBy::Libtorrent, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::ops_testing
