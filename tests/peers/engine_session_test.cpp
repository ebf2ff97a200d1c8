// The engine with real peers on loopback: downloads from independent clients, previews, the
// store across restarts, fast resume and the listener on the fixed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "bt/session_state.hpp"
#include "bt/store.hpp"
#include "engine/listing.hpp"
#include "logging/quote.hpp"
#include "peers/support/peers.hpp"
#include "peers/support/round_gate.hpp"

namespace zarnowel {
namespace {

using namespace peers_support;
namespace fs = std::filesystem;

// Sizes that are not multiples of 64 KiB, the piece size the tests use with them; for example
// 1'500'000 bytes are 22 full pieces plus 58'208 bytes, so files and pieces do not line up.
const std::vector<FileSpec> kThreeFiles = {
    {"video/clip.mkv", 1'500'000}, {"notes.txt", 70'001}, {"extras/cover.jpg", 600'000}};

// Done means the listing row shows at least 100 percent and the state string "seeding"; a missing
// row counts as not done.
bool complete(engine::TorrentEngine& e, bt::TorrentId id) {
    auto row = row_of(e, id);
    return row && row->progress >= 100.0 && row->state == "seeding";
}

// Compares each downloaded file with the seeded original byte for byte; a single-file torrent sits
// directly under target by the torrent name, a multi-file one by each file's path inside the
// torrent.
void expect_same_files(const MadeTorrent& t, const fs::path& target) {
    for (const auto& f : t.files) {
        auto got = t.files.size() == 1 ? target / t.name : target / f.path;
        EXPECT_EQ(read_file(got), read_file(t.seeded_file(f))) << got;
    }
}

enum class Seeder { Aria2, Transmission };
// One download scenario: which independent client seeds, and how the engine learns of the torrent;
// label also names the test instance.
struct DownloadCase {
    const char* label;
    Seeder seeder;
    bool magnet;  // magnet with the seeder as x.pe peer, else the torrent file via the tracker
};

class DownloadFromSeeder : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadFromSeeder, ReachesOneHundredPercentWithIdenticalFiles) {
    const auto& c = GetParam();
    TempDir dir;
    // A local tracker serving only this info hash lets the torrent-file cases find the seeder.
    Tracker tracker(dir / "tracker");
    auto made = make_torrent(dir / "seed", dir / "torrents", std::string("Show ") + c.label,
                             kThreeFiles, 64 * 1024, {tracker.announce_url()});
    tracker.serve({made.info_hash});
    // Only one of the two seeders is started; both pointers live to the end of the test, so the
    // chosen seeder keeps serving while the download runs.
    std::unique_ptr<Aria2Seeder> aria2;
    std::unique_ptr<TransmissionSeeder> transmission;
    std::uint16_t seeder_port = 0;
    if (c.seeder == Seeder::Aria2) {
        aria2 = std::make_unique<Aria2Seeder>(made, dir / "aria2");
        seeder_port = aria2->port();
    } else {
        transmission = std::make_unique<TransmissionSeeder>(made, dir / "transmission");
        seeder_port = transmission->port();
    }
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    // A magnet carries the seeder's port as a direct peer; the torrent file relies on the
    // tracker's announce URL inside it.
    auto source = c.magnet ? made.magnet({seeder_port}) : made.torrent_file.string();
    // The seeder may still be checking its data: a magnet keeps retrying its peer.
    auto id = add_torrent(e, source, dir / "downloads" / "Show");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_until([&] { return complete(e, *id); })) << "not complete";
    expect_same_files(made, dir / "downloads" / "Show");
    auto row = row_of(e, *id);
    EXPECT_EQ(row->name, made.name);
    EXPECT_EQ(row->info_hash, made.info_hash);
    EXPECT_EQ(row->file_count, 3u);
    EXPECT_TRUE(row->has_video);
    EXPECT_EQ(row->progress_bytes, row->total_bytes);
    // The bitfield reaches the store with every piece set.
    auto bitfield_path = dir / "data" / "session_data" / (made.info_hash + ".bitv");
    ASSERT_TRUE(wait_until([&] {
        auto bytes = read_file(bitfield_path);
        auto bits = bt::unpack_bitfield(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                        static_cast<std::size_t>(made.num_pieces));
        return bytes.size() == static_cast<std::size_t>((made.num_pieces + 7) / 8) &&
               std::all_of(bits.begin(), bits.end(), [](bool b) { return b; });
    }));
}

// Four instances: each seeder with each source. The label becomes the instance name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Seeders, DownloadFromSeeder,
    ::testing::Values(DownloadCase{"aria2_torrent", Seeder::Aria2, false},
                      DownloadCase{"aria2_magnet", Seeder::Aria2, true},
                      DownloadCase{"transmission_torrent", Seeder::Transmission, false},
                      DownloadCase{"transmission_magnet", Seeder::Transmission, true}),
    [](const auto& info) { return std::string(info.param.label); });

// With the periodic status update an hour away, only the engine's state-change and finished
// events can bring the completed download into the listing.
TEST(Listing, CompletionShowsWithoutThePeriodicStatusUpdate) {
    TempDir dir;
    auto made = make_torrent(dir / "seed", dir / "torrents", "Prompt", kThreeFiles, 64 * 1024);
    Aria2Seeder seeder(made, dir / "aria2");
    auto config = models::AppConfig::make_default();
    config.download_dir = (dir / "downloads").string();
    fs::create_directories(dir / "data");
    // config.json is written before create, so the engine starts with this download folder.
    write_file(dir / "data" / "config.json", models::to_pretty_json(config));
    // The only tracker is on loopback port 1, so the magnet's direct peer is the way to the
    // seeder.
    write_file(dir / "data" / "trackers.txt", "http://127.0.0.1:1/announce\n");
    bt::TestHooks hooks = loopback_hooks();
    hooks.status_interval = std::chrono::hours(1);
    auto engine = engine::TorrentEngine::create(dir / "data", &hooks);
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto id = add_torrent(e, made.magnet({seeder.port()}), dir / "downloads" / "Prompt");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_until([&] { return complete(e, *id); })) << "not listed as complete";
    // Byte counts must match as well as the percentage.
    EXPECT_EQ(row_of(e, *id)->progress_bytes, row_of(e, *id)->total_bytes);
    expect_same_files(made, dir / "downloads" / "Prompt");
}

// Once the seeder is dropped at the finish, the row shows no speed: the engine's own figure would
// decay from the last rate and stay above zero for good.
TEST(Listing, NoConnectedPeerMeansNoSpeed) {
    TempDir dir;
    auto made = make_torrent(dir / "seed", dir / "torrents", "Quiet", kThreeFiles, 64 * 1024);
    Aria2Seeder seeder(made, dir / "aria2");
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto id = add_torrent(e, made.magnet({seeder.port()}), dir / "downloads" / "Quiet");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_until([&] { return complete(e, *id); })) << "not complete";
    // Rows without a connected peer over a few status updates, from the moment of the drop on.
    int quiet_rows = 0;
    // Every poll with no connected peer must show zero speeds and no ETA; polls that still have a
    // peer are skipped, not counted, and the wait ends after 20 quiet rows.
    ASSERT_TRUE(wait_until([&] {
        auto row = row_of(e, *id);
        if (row->peers_connected == 0) {
            EXPECT_EQ(row->download_speed, 0.0);
            EXPECT_EQ(row->upload_speed, 0.0);
            EXPECT_FALSE(row->eta.has_value());
            ++quiet_rows;
        }
        return quiet_rows == 20;
    }));
}

TEST(Preview, MagnetFetchesMetadataFromThePeerAndLeavesNoTrace) {
    TempDir dir;
    auto made = make_torrent(dir / "seed", dir / "torrents", "Preview Me", kThreeFiles, 64 * 1024);
    TransmissionSeeder seeder(made, dir / "transmission");
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    bt::EngineAddOptions options;
    // metadata_only asks for a preview: the add answers with PreviewOnly, and the torrent joins no
    // listing.
    options.metadata_only = true;
    auto outcome =
        add_to_session_now(*e.session, bt::magnet_source(made.magnet({seeder.port()})), options);
    ASSERT_TRUE(outcome) << outcome.error();
    auto* preview = std::get_if<bt::PreviewOnly>(&*outcome);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->info_hash_hex, made.info_hash);
    EXPECT_EQ(preview->meta.torrent_name(), made.name);
    ASSERT_EQ(preview->meta.file_entries().size(), 3u);
    EXPECT_EQ(preview->meta.file_entries()[0].display_name, "video/clip.mkv");
    EXPECT_EQ(preview->meta.total_size(), 1'500'000u + 70'001u + 600'000u);
    // Nothing is kept: no listed torrent, no stored .torrent file and no preview folder left in
    // the system temp directory.
    EXPECT_TRUE(e.list_torrents().empty());
    EXPECT_FALSE(fs::exists(dir / "data" / "session_data" / (made.info_hash + ".torrent")));
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / ("zarnowel-preview-" + made.info_hash)));
    // A torrent file is read locally; no peer is needed.
    auto file = bt::load_torrent_file(made.torrent_file);
    ASSERT_TRUE(file);
    // The same option with a loaded torrent file also gives only a preview.
    auto local = add_to_session_now(*e.session, *file, options);
    ASSERT_TRUE(local);
    EXPECT_TRUE(std::holds_alternative<bt::PreviewOnly>(*local));
    EXPECT_TRUE(e.list_torrents().empty());
}

TEST(Preview, SourcesTheEngineRefuses) {
    TempDir dir;
    // The tracker list is a single line that is no URL; with it, the full-hash magnet below still
    // fails for want of any way to find peers.
    auto engine = start_engine(dir / "data", dir / "downloads", {"no tracker here"});
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    bt::EngineAddOptions options;
    options.metadata_only = true;
    write_file(dir / "junk.torrent", "this is no torrent");
    auto junk = bt::load_torrent_file(dir / "junk.torrent");
    // load_torrent_file only reads the bytes; junk is refused later, when the add decodes it.
    ASSERT_TRUE(junk);
    // Lists nested far deeper than the decoder follows.
    write_file(dir / "deep.torrent",
               "d4:info" + std::string(100000, 'l') + std::string(100000, 'e') + "e");
    auto deep = bt::load_torrent_file(dir / "deep.torrent");
    ASSERT_TRUE(deep);
    struct Case {
        bt::TorrentSource source;
        std::string text;
    } cases[] = {
        {*junk, "error decoding torrent"},
        {*deep, "error decoding torrent"},
        {bt::magnet_source("magnet:?dn=nothing"), "magnet link didn't contain a BTv1 infohash"},
        {bt::magnet_source("magnet:?xt=urn:btih:0123"), "provided path is not a valid magnet URL"},
        {bt::magnet_source("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"),
         "no known way to resolve peers (no DHT, no trackers, no initial_peers)"},
    };
    // Each refused source answers with the engine's error text, compared word for word: a 4-digit
    // hash makes a malformed magnet, and a magnet with no xt gets a message of its own.
    for (const auto& c : cases) {
        auto got = add_to_session_now(*e.session, c.source, options);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.text);
    }
    // Files that cannot be read are answered as errors, never thrown.
    for (const auto& path : {dir / "missing.torrent", dir.path()}) {
        auto unreadable = bt::load_torrent_file(path);
        ASSERT_FALSE(unreadable) << path;
        // The message quotes the path; a folder fails the same way as a missing file.
        EXPECT_EQ(unreadable.error(), "error reading local file \"" + path.string() + "\"");
    }
}

// Torrents whose data already lies in their target folder: the engine checks and completes them
// without any peer.
struct LocalTorrent {
    MadeTorrent made;
    // The folder the single data file is moved into, also used as the target when the torrent is
    // added.
    fs::path target;
};

// Builds a one-file torrent whose data is already in place: pieces_of_16k × 16384 − 100 bytes, so
// the last piece is 100 bytes short (40 gives 655'260 bytes in 40 pieces). The file is made under
// downloads and then moved through a temporary name into downloads/name/name, since its folder has
// the same name as the file.
LocalTorrent local_torrent(const TempDir& dir, const std::string& name, int pieces_of_16k) {
    LocalTorrent t;
    t.target = dir / "downloads" / name;
    t.made = make_torrent(dir / "downloads", dir / "torrents", name,
                          {{name, static_cast<std::uint64_t>(pieces_of_16k) * 16384 - 100}}, 16384);
    fs::rename(dir / "downloads" / name, dir / "tmp-file");
    fs::create_directories(t.target);
    fs::rename(dir / "tmp-file", t.target / name);
    return t;
}

// Where a torrent's progress is stored, and the size of the whole bitfield.
fs::path bitfield_file(const TempDir& dir, const LocalTorrent& t) {
    return dir / "data" / "session_data" / (t.made.info_hash + ".bitv");
}

// One bit per piece, rounded up to whole bytes: 40 pieces give 5, 20 give 3.
std::size_t bitfield_length(const LocalTorrent& t) {
    return (static_cast<std::size_t>(t.made.num_pieces) + 7) / 8;
}

// Adds the torrent over its data on disk and quits once it is complete and its progress stored.
void complete_and_store(const TempDir& dir, const LocalTorrent& t) {
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    // The store is empty here, so the first add must get id 0; a different id stops the test.
    ASSERT_EQ(*add_torrent(**engine, t.made.torrent_file, t.target), 0u);
    ASSERT_TRUE(wait_until([&] { return complete(**engine, 0); }));
    // Waiting for the full-length bitfield puts the progress on disk before the engine is
    // destroyed at return.
    ASSERT_TRUE(
        wait_until([&] { return read_file(bitfield_file(dir, t)).size() == bitfield_length(t); }));
}

TEST(Store, RestartKeepsIdsFoldersSelectionsAndPauseStates) {
    TempDir dir;
    std::vector<MadeTorrent> made;
    // Four torrents of the same three files, differing only by name, which is part of the info
    // dictionary and so gives each its own info hash.
    for (int i = 0; i < 4; ++i) {
        made.push_back(make_torrent(dir / "seed", dir / "torrents", "T" + std::to_string(i),
                                    kThreeFiles, 64 * 1024));
    }
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto& e = **engine;
        // Added paused (the true argument) into d0.
        EXPECT_EQ(*add_torrent(e, made[0].torrent_file, dir / "d0", std::nullopt, true), 0u);
        // Only files 2 and 0 are selected; the store keeps them sorted as [0, 2].
        EXPECT_EQ(*add_torrent(e, made[1].torrent_file, dir / "d1", std::vector<bt::FileId>{2, 0}),
                  1u);
        EXPECT_EQ(*add_torrent(e, made[2].torrent_file, dir / "d2"), 2u);
        // Removing id 2 without its files frees the id, and the next add gets 2 again.
        ASSERT_TRUE(remove_now(*e.session, 2, false));
        EXPECT_EQ(*add_torrent(e, made[3].torrent_file, dir / "d3"), 2u);
        EXPECT_EQ(*add_torrent(e, made[1].torrent_file, dir / "other"), 1u);  // already managed
        auto paused = row_of(e, 0);
        ASSERT_TRUE(paused);
        EXPECT_EQ(paused->state, "paused");
        EXPECT_FALSE(paused->eta);
        EXPECT_EQ(paused->download_speed, 0.0);
        // An unknown id is answered with an error, not an exception.
        auto missing = remove_now(*e.session, 7, false);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "torrent with id 7 did not exist");
    }
    auto text = read_file(dir / "data" / "session_data" / "session.json");
    auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(doc.dump(), text);  // compact
    // ordered_json keeps the record's keys in the order they were written, so the exact key order
    // can be checked.
    auto rec = doc["torrents"]["1"];
    std::vector<std::string> keys;
    for (auto& [k, v] : rec.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"info_hash", "trackers", "output_folder",
                                              "only_files", "is_paused"}));
    EXPECT_EQ(rec["only_files"], nlohmann::ordered_json({0, 2}));
    // The removed torrent's stored metainfo is deleted with it.
    EXPECT_FALSE(fs::exists(dir / "data" / "session_data" / (made[2].info_hash + ".torrent")));
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto& e = **engine;
        auto rows = e.list_torrents();
        // Three restored: the removed torrent stays gone.
        ASSERT_EQ(rows.size(), 3u);
        auto h0 = e.session->find_torrent(0);
        auto h1 = e.session->find_torrent(1);
        auto h2 = e.session->find_torrent(2);
        ASSERT_TRUE(h0 && h1 && h2);
        EXPECT_EQ(h0->info_hash_hex(), made[0].info_hash);
        // Id 2 now belongs to the torrent added after the removal.
        EXPECT_EQ(h2->info_hash_hex(), made[3].info_hash);
        EXPECT_EQ(bt::torrent_output_folder(*h0), dir / "d0");
        EXPECT_EQ(bt::torrent_output_folder(*h2), dir / "d3");
        EXPECT_EQ(bt::selected_file_ids(*h1), (std::vector<bt::FileId>{0, 2}));
        // No stored selection means every file, shown as an empty result.
        EXPECT_FALSE(bt::selected_file_ids(*h2));
        EXPECT_EQ(row_of(e, 0)->state, "paused");
        EXPECT_NE(row_of(e, 1)->state, "paused");
        // Pause and resume refuse a no-op with an error; then torrent 0 is resumed and torrent 1
        // paused, to be checked after the next restart.
        EXPECT_EQ(e.session->pause_in_session(*h0).error(), "torrent is already paused");
        ASSERT_TRUE(e.session->resume_in_session(*h0));
        EXPECT_EQ(e.session->resume_in_session(*h0).error(), "torrent is already live");
        ASSERT_TRUE(e.session->pause_in_session(*h1));
        // Its placement folder is looked at before it reaches the engine.
        ASSERT_TRUE(wait_until([&] { return e.session->change_selected_files(*h2, {1}).ok(); }));
        // The new selection is stored here, before the engine ends.
        e.session->persist_torrent_entry(*h2);
        // Index 5 is out of range for three files (0 to 2).
        EXPECT_EQ(e.session->change_selected_files(*h2, {5}).error(),
                  "only_files contains invalid value 5");
        EXPECT_TRUE(e.grace_started_at->started_at.count(0) == 0 ||
                    row_of(e, 0)->state != "paused");
    }
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto& e = **engine;
        // The pause states flipped in the run before, and the selection {1}, survive the restart.
        EXPECT_NE(row_of(e, 0)->state, "paused");
        EXPECT_EQ(row_of(e, 1)->state, "paused");
        EXPECT_EQ(bt::selected_file_ids(*e.session->find_torrent(2)), std::vector<bt::FileId>{1});
        // With 0, 1 and 2 in use, adding the removed torrent again gets 3.
        EXPECT_EQ(*add_torrent(e, made[2].torrent_file, dir / "d2"), 3u);
    }
}

TEST(Store, DamagedDatabaseFailsStartUp) {
    // A 40-character hash; the record built from it has no only_files key.
    const std::string hash = std::string(40, 'a');
    const std::string ok_record = "{\"info_hash\":\"" + hash +
                                  "\",\"trackers\":[],\"output_folder\":\"/tmp/x\",\"is_paused\":"
                                  "true}";
    // label feeds SCOPED_TRACE; starts tells whether the engine must come up with this store.
    struct Case {
        const char* label;
        std::string text;
        bool starts;
    } cases[] = {
        {"zero bytes", "", false},
        {"not json", "{\"torrents\":", false},
        {"no torrents", "{}", false},
        {"missing is_paused",
         "{\"torrents\":{\"0\":{\"info_hash\":\"" + hash +
             "\",\"trackers\":[],\"output_folder\":\"/tmp/x\"}}}",
         false},
        {"duplicate key", "{\"torrents\":{\"0\":" + ok_record + ",\"0\":" + ok_record + "}}",
         false},
        {"id not decimal", "{\"torrents\":{\"x\":" + ok_record + "}}", false},
        {"wrong type", "{\"torrents\":{\"0\":{\"info_hash\":1}}}", false},
        {"without only_files, unknown keys", "{\"x\":1,\"torrents\":{\"4\":" + ok_record + "}}",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        fs::create_directories(dir / "data" / "session_data");
        write_file(dir / "data" / "session_data" / "session.json", c.text);
        auto engine = start_engine(dir / "data", dir / "downloads");
        EXPECT_EQ(engine.ok(), c.starts) << (engine ? "" : engine.error());
        // A refused store is left byte for byte as it was.
        if (!c.starts) {
            EXPECT_EQ(read_file(dir / "data" / "session_data" / "session.json"), c.text);
            continue;
        }
        ASSERT_TRUE(engine);
        auto h = (*engine)->session->find_torrent(4);
        ASSERT_TRUE(h);
        // Torrent 4 has no metainfo on disk: it lists as "Unknown" with one file and no selection.
        EXPECT_FALSE(bt::selected_file_ids(*h));
        EXPECT_EQ(row_of(**engine, 4)->name, "Unknown");
        EXPECT_EQ(row_of(**engine, 4)->file_count, 1u);
    }
}

TEST(Store, MissingMetainfoComesBackFromTheHash) {
    TempDir dir;
    Tracker tracker(dir / "tracker");
    auto made = make_torrent(dir / "seed", dir / "torrents", "Back", kThreeFiles, 64 * 1024,
                             {tracker.announce_url()});
    tracker.serve({made.info_hash});
    Aria2Seeder seeder(made, dir / "aria2");
    auto metainfo = dir / "data" / "session_data" / (made.info_hash + ".torrent");
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        // Added paused, so nothing is downloaded in this run, while the metainfo is stored at once
        // as the exact torrent bytes.
        auto id = add_torrent(**engine, made.torrent_file, dir / "out", std::nullopt, true);
        ASSERT_TRUE(id);
        EXPECT_EQ(read_file(metainfo), made.bytes);
    }
    fs::remove(metainfo);
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    EXPECT_EQ(row_of(e, 0)->state, "paused");
    auto h = e.session->find_torrent(0);
    ASSERT_TRUE(h);
    // Restored from the hash alone, it has no metadata yet, so file selection is refused until the
    // metadata arrives.
    EXPECT_FALSE(bt::with_torrent_meta(*h));
    EXPECT_EQ(e.session->change_selected_files(*h, {0}).error(), "torrent is not resolved");
    // On resume the metadata comes from the seeder found through the tracker, the download
    // completes, and the .torrent file is written again.
    ASSERT_TRUE(e.session->resume_in_session(*h));
    ASSERT_TRUE(wait_until([&] { return complete(e, 0); }))
        << row_of(e, 0)->state << " " << row_of(e, 0)->progress;
    EXPECT_EQ(row_of(e, 0)->name, "Back");
    expect_same_files(made, dir / "out");
    EXPECT_TRUE(fs::exists(metainfo));
}

TEST(FastResume, TruncatedBitfieldForcesAFullCheckAndIsRewritten) {
    TempDir dir;
    // 40 pieces fill a 5-byte bitfield exactly, so a complete one is five 0xff bytes.
    auto t = local_torrent(dir, "Whole", 40);
    auto bitv = bitfield_file(dir, t);
    auto length = bitfield_length(t);
    ASSERT_NO_FATAL_FAILURE(complete_and_store(dir, t));
    auto bytes = read_file(bitv);
    EXPECT_EQ(bytes, std::string(length - 1, '\xff') + '\xff');
    // One byte short: the engine must reject the bitfield and hash every piece again.
    write_file(bitv, bytes.substr(0, length - 1));
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE(log_contains(
        "the bitfield loaded isn't of correct length, ignoring it, will do full check"));
    ASSERT_TRUE(wait_until([&] { return complete(**engine, 0); }));
    // After the check, the full-length bitfield is written back.
    ASSERT_TRUE(wait_until([&] { return read_file(bitv).size() == length; }));
}

TEST(FastResume, DamagedDataIsCaughtAtStart) {
    struct Case {
        const char* label;
        // The file's modification time set back to before the damage, as if its progress had
        // been stored after it.
        bool old_time;
        // The files' stamps lost: only the modification time tells a changed file.
        bool stamps_lost;
        // Everything checked again, else only the pieces of the changed file.
        bool full_check;
    } cases[] = {
        // First: the log is kept for the whole test.
        {"written after the progress was stored: its file's pieces hashed again", false, false,
         false},
        {"with the file's old time: its stamp tells, its pieces hashed again", true, false, false},
        {"with the file's old time and no stamps: the spot check", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // 20 pieces: a 3-byte bitfield with 4 bits unused.
        auto t = local_torrent(dir, "Dirty", 20);
        auto bitv = bitfield_file(dir, t);
        auto length = bitfield_length(t);
        ASSERT_NO_FATAL_FAILURE(complete_and_store(dir, t));
        {
            // Fast resume without damage: complete at once, without a check.
            auto engine = start_engine(dir / "data", dir / "downloads");
            ASSERT_TRUE(engine) << engine.error();
            ASSERT_TRUE(wait_until([&] { return complete(**engine, 0); }));
        }
        auto file = t.target / "Dirty";
        // The modification time is saved before the write, so the old_time cases can put it back.
        auto time = fs::last_write_time(file);
        {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            // Offset 16384 × 3 + 5 = 49'157 lies in piece 3 (bytes 49'152 to 65'535), so only that
            // piece can fail its hash.
            f.seekp(16384 * 3 + 5);
            f.put('\x00');
            f.put('\x01');
        }
        if (c.old_time) {
            fs::last_write_time(file, time);
        }
        if (c.stamps_lost) {
            fs::remove(dir / "data" / "session_data" / (t.made.info_hash + ".stamps"));
        }
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        // Every piece but the damaged one is kept, and stored.
        ASSERT_TRUE(wait_until([&] {
            auto b = read_file(bitv);
            auto bits = bt::unpack_bitfield(std::vector<std::uint8_t>(b.begin(), b.end()),
                                            static_cast<std::size_t>(t.made.num_pieces));
            // Pieces 0 and 4, the neighbours of the damaged piece, must still be set.
            return b.size() == length && !bits[3] && bits[0] && bits[4];
        }));
        // The log is kept across cases, so the full-check message must be absent after the first
        // two and present only after the third, which is why that case comes last.
        EXPECT_EQ(log_contains("data corrupted, ignoring fastresume data"), c.full_check);
        // One 16'384-byte piece of 327'580 bytes missing leaves about 95 percent, above 90 and
        // below 100.
        ASSERT_TRUE(wait_until([&] { return row_of(**engine, 0)->progress > 90.0; }));
        EXPECT_LT(row_of(**engine, 0)->progress, 100.0);
    }
}

// The engine itself holds the torrent paused: no announce, no peer, no piece request.
bool engine_holds_paused(engine::TorrentEngine& e, bt::TorrentId id) {
    // A torrent the session no longer knows counts as not held.
    auto h = e.session->find_torrent(id);
    if (!h) {
        return false;
    }
    auto engine = bt::engine_handle(*h->state());
    // An invalid engine handle also counts as not held.
    return engine.is_valid() && (engine.flags() & lt::torrent_flags::paused);
}

TEST(FastResume, PausedTorrentsAreCheckedAndStayPaused) {
    TempDir dir;
    auto t = local_torrent(dir, "Held", 40);
    auto bitv = bitfield_file(dir, t);
    auto length = bitfield_length(t);
    // Paused must show in the listing and in the engine's own flags, with all the data recognised.
    auto paused_and_complete = [](engine::TorrentEngine& e) {
        auto row = row_of(e, 0);
        return row && row->state == "paused" && row->progress >= 100.0 && engine_holds_paused(e, 0);
    };
    {
        // An add that starts paused over data already on disk lists the data it finds.
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto id = add_now(**engine, t.made.torrent_file.string(), (dir / "downloads").string(),
                          std::nullopt, true, false);
        ASSERT_EQ(*id, 0u);
        // The check of the data already on disk must reach 100 percent while the torrent stays
        // paused.
        ASSERT_TRUE(wait_until([&] { return paused_and_complete(**engine); }));
        ASSERT_TRUE(wait_until([&] { return read_file(bitv).size() == length; }));
    }
    // The full bitfield from the first run is the reference that both damaged cases must get back.
    const std::string whole = read_file(bitv);
    struct Damage {
        const char* label;
        std::function<void()> apply;
    } damages[] = {
        {"bitfield one byte short", [&] { write_file(bitv, whole.substr(0, length - 1)); }},
        {"bitfield missing", [&] { fs::remove(bitv); }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.label);
        // Each damage is applied on top of the state the previous restart left, which rewrote the
        // whole bitfield.
        damage.apply();
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        ASSERT_TRUE(wait_until([&] { return paused_and_complete(**engine); }))
            << row_of(**engine, 0)->progress;
        // The recheck must write back exactly the same bytes while the torrent is still paused.
        ASSERT_TRUE(wait_until([&] { return read_file(bitv) == whole; }));
    }
    {
        // The pause holds across one more restart, now from the rewritten bitfield.
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        ASSERT_TRUE(wait_until([&] { return paused_and_complete(**engine); }));
        EXPECT_EQ(read_file(bitv), whole);
    }
    // A resume while the check runs, or after it, leaves the torrent running.
    fs::remove(bitv);
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    ASSERT_TRUE((*engine)->resume_torrent(0).ok());
    ASSERT_TRUE(wait_until([&] {
        // Running means complete, no longer held by the engine, and the bitfield written back in
        // full.
        return complete(**engine, 0) && !engine_holds_paused(**engine, 0) &&
               read_file(bitv) == whole;
    }));
}

// Only inside a namespace of its own may the engine bind the real port with DHT and UPnP on.
bool loopback_only() {
    // /proc/net/dev starts with two header lines, then has one line per network interface.
    std::ifstream dev("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    bool lo = false;
    for (int n = 0; std::getline(dev, line); ++n) {
        if (n < 2) {
            continue;
        }
        ++interfaces;
        lo = lo || line.find("lo:") != std::string::npos;
    }
    return interfaces == 1 && lo;
}

// A restored torrent deleted while the engine is still adding it, and added again at once: the
// new torrent gets an engine torrent of its own, which the answer to the first add leaves alone.
TEST(FastResume, DeletedWhileTheEngineAddsItAndAddedAgain) {
    TempDir dir;
    auto t = local_torrent(dir, "Again", 40);
    ASSERT_NO_FATAL_FAILURE(complete_and_store(dir, t));
    // Out of reach at start, so it is held until resumed.
    auto away = dir / "away";
    // With the data moved away, the restored torrent fails at start and shows the "error" state.
    fs::rename(t.target, away);
    auto gate = std::make_shared<RoundGate>();
    bt::TestHooks hooks = loopback_hooks();
    // Seed-watch rounds run every millisecond and each one enters the gate, so the test can hold a
    // round at a moment of its choosing.
    hooks.seed_watch_interval = std::chrono::milliseconds(1);
    hooks.seed_watch_round = [gate] { gate->enter(); };
    auto engine =
        start_engine(dir / "data", dir / "downloads", {"http://127.0.0.1:1/announce"}, hooks);
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    // Whatever fails, the alert thread is let go before the engine ends.
    std::shared_ptr<void> let_go(nullptr, [gate](void*) { gate->release(); });
    ASSERT_TRUE(wait_until([&] {
        auto row = row_of(e, 0);
        return row && row->state == "error";
    }));
    auto& s = e.session->impl();
    // Reads pending_adds under handles_lock, the same lock the session takes around it.
    auto adds_pending = [&] {
        std::lock_guard guard(s.handles_lock);
        return !s.pending_adds.empty();
    };
    Result<bt::TorrentId> again = Error{"not added"};
    {
        // The alert thread is held at its next round: the engine's answer to the add waits.
        gate->arm();
        // Waits until a round is actually stopped in the gate.
        ASSERT_TRUE(gate->wait([&] { return gate->holding; })) << "no round began";
        fs::rename(away, t.target);
        // With the data back, resume hands the torrent to the engine; while the round is held, the
        // engine's answer stays pending.
        auto held = e.session->find_torrent(0);
        ASSERT_TRUE(held);
        ASSERT_TRUE(e.session->resume_in_session(*held));
        ASSERT_TRUE(wait_until(adds_pending)) << "never handed to the engine";
        // Deleted while its add is pending, then added again from the same file into the same
        // target.
        ASSERT_TRUE(remove_now(*e.session, 0, false));
        again = add_torrent(e, t.made.torrent_file, t.target);
        ASSERT_TRUE(again) << again.error();
        gate->release();
    }
    // The first add's late answer is handled here, after the second torrent already exists.
    ASSERT_TRUE(wait_until([&] { return !adds_pending(); }));
    EXPECT_TRUE(wait_until([&] { return complete(e, *again); }))
        << (row_of(e, *again) ? row_of(e, *again)->state : "not listed");
}

// A store naming one torrent twice (written by hand, or by an older build): each record's add is
// answered to that record, so neither stays held. The engine refuses the second as a duplicate,
// which leaves it out of the session as any refused record; the first goes on with its progress.
TEST(FastResume, OneTorrentStoredTwiceLeavesTheLook) {
    TempDir dir;
    auto t = local_torrent(dir, "Twice", 40);
    ASSERT_NO_FATAL_FAILURE(complete_and_store(dir, t));
    auto store = dir / "data" / "session_data" / "session.json";
    auto doc = nlohmann::ordered_json::parse(read_file(store));
    // Record 1 is copied from record 0: same info hash, folder and state.
    doc["torrents"]["1"] = doc["torrents"]["0"];
    write_file(store, doc.dump());
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    ASSERT_TRUE(wait_until([&] {
        auto rows = e.list_torrents();
        // Exactly one seeding row: the duplicate is refused and leaves no listing behind.
        return rows.size() == 1 && rows[0].state == "seeding";
    })) <<
        [&] {
            std::string listed;
            for (const auto& row : e.list_torrents()) {
                listed += std::to_string(row.id) + " " + row.state + "; ";
            }
            return listed;
        }();
    EXPECT_TRUE(log_contains("error adding torrent to session"));
}

// A pause or resume that reaches a torrent as it is deleted (asked with its handle just before)
// writes nothing: the deleted torrent does not come back at the next start.
TEST(Store, CommandAfterDeleteDoesNotBringItBack) {
    TempDir dir;
    auto t = local_torrent(dir, "Gone", 8);
    ASSERT_NO_FATAL_FAILURE(complete_and_store(dir, t));
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto& e = **engine;
        ASSERT_TRUE(wait_until([&] { return complete(e, 0); }));
        // The handle is taken before the removal and used after it.
        auto h = e.session->find_torrent(0);
        ASSERT_TRUE(h);
        ASSERT_TRUE(remove_now(*e.session, 0, false));
        (void)e.session->pause_in_session(*h);
        (void)e.session->resume_in_session(*h);
    }
    auto doc =
        nlohmann::ordered_json::parse(read_file(dir / "data" / "session_data" / "session.json"));
    // The store has no torrents left, so the late pause and resume did not write the record back.
    EXPECT_TRUE(doc["torrents"].empty()) << doc.dump();
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE((*engine)->list_torrents().empty());
}

// A torrent whose folder is no folder of its own (the engine takes the target as given, here one
// ending in "..") is not deleted with its files: the delete is refused, and the torrent, its files
// and what lies beside them stay.
TEST(Removal, WithFilesRefusedForAFolderNotItsOwn) {
    TempDir dir;
    auto t = local_torrent(dir, "Beside", 8);
    // A file of the user's beside the torrent's folder, which a delete reaching the folder above
    // the target would take.
    write_file(dir / "downloads" / "kept.txt", "the user's own");
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    // t.target/sub/.. reaches the same folder on disk, so the data is found and completes, but the
    // path's last part is "..", not a folder name.
    auto id = add_torrent(e, t.made.torrent_file.string(), t.target / "sub" / "..");
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(wait_until([&] { return complete(e, *id); })) << "not complete";
    // Asked with files (true): refused, and nothing is deleted.
    auto removed = remove_now(*e.session, *id, true);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "not deleting the files of torrent with id " + std::to_string(*id) +
                                   ": output folder " + logging::quoted(t.target / "sub" / "..") +
                                   ": it names no folder of its own inside the folder that "
                                   "holds it");
    EXPECT_TRUE(e.session->find_torrent(*id));
    EXPECT_TRUE(fs::exists(t.target / "Beside"));
    EXPECT_EQ(read_file(dir / "downloads" / "kept.txt"), "the user's own");
}

TEST(ExactSettings, ListensOnPort4240AndFailsWhenItIsTaken) {
    if (!loopback_only()) {
        GTEST_SKIP() << "needs scripts/in-netns";
    }
    TempDir dir;
    auto config = models::AppConfig::make_default();
    config.download_dir = (dir / "downloads").string();
    fs::create_directories(dir / "data");
    write_file(dir / "data" / "config.json", models::to_pretty_json(config));
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(4240);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s, 8), 0);
    // Created without test hooks, so the engine uses its real listening settings.
    auto taken = engine::TorrentEngine::create(dir / "data");
    ::close(s);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("0.0.0.0:4240"), std::string::npos) << taken.error();
    auto engine = engine::TorrentEngine::create(dir / "data");
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_EQ((*engine)->session->listen_port(), 4240);
    // A start from this config also makes the download folder, the session data folder and
    // trackers.txt.
    EXPECT_TRUE(fs::is_directory(dir / "downloads"));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "session_data"));
    EXPECT_TRUE(fs::exists(dir / "data" / "trackers.txt"));
}

}  // namespace
}  // namespace zarnowel
