// Downloads whose pieces cross file edges, with empty files, partial selections whose pieces
// straddle left-out files, and a hybrid torrent: every file ends byte-identical to the seeder's.
#include <libtorrent/torrent_info.hpp>

#include <set>

#include "peers/integrity/integrity.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::add_torrent;
using peers_support::Aria2Seeder;
using peers_support::start_engine;
using peers_support::TempDir;
using peers_support::Tracker;
using peers_support::TransmissionSeeder;
using peers_support::wait_until;

constexpr int kPiece = 32 * 1024;

// No size is a multiple of the piece length, so every file edge falls inside a piece; the empty
// files sit between others, at the top and alone in a folder.
const std::vector<FileSpec> kEdgeFiles = {
    {"a/first.bin", 40'000},   {"a/empty.txt", 0}, {"b/second.bin", 100'001}, {"empty-top", 0},
    {"c/d/third.bin", 32'767}, {"tiny.txt", 7},    {"only-empty/nothing", 0}, {"last.bin", 300'003},
};

enum class Peer { Aria2, Transmission, Libtorrent };
struct EdgeCase {
    const char* label;
    Peer peer;
};

void PrintTo(const EdgeCase& c, std::ostream* os) {
    *os << c.label;
}

class PiecesAcrossFileEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(PiecesAcrossFileEdges, EveryFileAndEveryEmptyFileArrivesIdentical) {
    const auto& c = GetParam();
    TempDir dir;
    Tracker tracker(dir / "tracker");
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", std::string("Edges ") + c.label,
                                    kEdgeFiles, kPiece, {tracker.announce_url()});
    tracker.serve({made.info_hash});
    std::unique_ptr<Aria2Seeder> aria2;
    std::unique_ptr<TransmissionSeeder> transmission;
    ops_testing::Seeder session;
    // aria2c and transmission-cli are named in a magnet link, which also fetches the metadata
    // from them; the libtorrent session dials the engine for the torrent file.
    auto source = made.torrent_file.string();
    if (c.peer == Peer::Aria2) {
        aria2 = std::make_unique<Aria2Seeder>(made, dir / "aria2");
        source = made.magnet({aria2->port()}, {tracker.announce_url()});
    } else if (c.peer == Peer::Transmission) {
        transmission = std::make_unique<TransmissionSeeder>(made, dir / "transmission");
        source = made.magnet({transmission->port()}, {tracker.announce_url()});
    } else {
        session.seed(made);
    }
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto target = dir / "downloads" / "edges";
    auto id = add_torrent(e, source, target);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(seed_until_complete(session, e, *id)) << "not complete";
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(Peers, PiecesAcrossFileEdges,
                         ::testing::Values(EdgeCase{"aria2", Peer::Aria2},
                                           EdgeCase{"transmission", Peer::Transmission},
                                           EdgeCase{"libtorrent", Peer::Libtorrent}),
                         [](const auto& info) { return std::string(info.param.label); });

// Files chosen so that, in any metadata order, every edge lies inside a piece: the first, third...
// file are kept and the others left out, so each left-out file shares its first and last piece
// with kept ones. One left-out file lies inside a single piece; others have pieces of their own.
const std::vector<FileSpec> kStraddleFiles = {
    {"s1.bin", 50'001},  {"s2.bin", 9'999},  {"s3.bin", 70'003},
    {"s4.bin", 130'001}, {"s5.bin", 20'011}, {"s6.bin", 99'991},
};

// A download of every other file in metadata order, so that each left-out file shares its first
// and last piece with kept ones.
class StraddlingSelection : public ::testing::Test {
  protected:
    void download_selection(const std::string& name) {
        made_ = peers_support::make_torrent(dir_ / "seed", dir_ / "torrents", name, kStraddleFiles,
                                            kPiece);
        lt::torrent_info info(made_.torrent_file.string());
        const auto& storage = info.files();
        std::vector<bt::FileId> kept;
        for (auto index : storage.file_range()) {
            ASSERT_TRUE(static_cast<int>(index) == 0 || storage.file_offset(index) % kPiece != 0)
                << "an edge on a piece boundary";
            auto path = storage.file_path(index).substr(made_.name.size() + 1);
            auto spec = *std::find_if(made_.files.begin(), made_.files.end(),
                                      [&](const FileSpec& f) { return f.path == path; });
            // The engine's file ids follow the metadata order.
            auto id = static_cast<bt::FileId>(static_cast<int>(index));
            (id % 2 == 0 ? kept_files_ : left_out_).push_back(spec);
            if (id % 2 == 0) {
                kept.push_back(id);
            }
        }
        seeder_.seed(made_);
        target_ = dir_ / "downloads" / "straddle";
        start();
        auto id = add_torrent(*engine_, made_.torrent_file.string(), target_, kept);
        ASSERT_TRUE(id) << id.error();
        id_ = *id;
        ASSERT_TRUE(seed_until_complete(seeder_, *engine_, id_)) << "selection not complete";
        for (const auto& f : kept_files_) {
            EXPECT_TRUE(same_file(downloaded(made_, target_, f.path), made_.seeded_file(f)));
        }
    }

    void start() {
        engine_.reset();
        auto engine = start_engine(dir_ / "data", dir_ / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        engine_ = *engine;
    }

    TempDir dir_;
    MadeTorrent made_;
    std::vector<FileSpec> kept_files_;
    std::vector<FileSpec> left_out_;
    ops_testing::Seeder seeder_;
    fs::path target_;
    std::shared_ptr<engine::TorrentEngine> engine_;
    bt::TorrentId id_ = 0;
};

TEST_F(StraddlingSelection, LeftOutFilesAreNotWrittenWhole) {
    download_selection("Left Out");
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& f : left_out_) {
        auto path = downloaded(made_, target_, f.path);
        EXPECT_FALSE(fs::exists(path) && read_file(path) == read_file(made_.seeded_file(f)))
            << path << " was written whole although left out";
    }
}

TEST_F(StraddlingSelection, TakenBackInTheSameRunCompletesIdentical) {
    download_selection("Taken Back");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(engine_->update_torrent_files(id_, {0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(seed_until_complete(seeder_, *engine_, id_, piece_map(made_, kPiece).total))
        << "whole torrent not complete";
    expect_identical(made_, target_);
}

TEST_F(StraddlingSelection, TakenBackAfterARestartCompletesIdentical) {
    download_selection("Restarted");
    ASSERT_FALSE(HasFatalFailure());
    start();
    ASSERT_TRUE(wait_until([&] { return seeding(*engine_, id_); })) << "selection lost";
    ASSERT_TRUE(engine_->update_torrent_files(id_, {0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(seed_until_complete(seeder_, *engine_, id_, piece_map(made_, kPiece).total))
        << "whole torrent not complete";
    expect_identical(made_, target_);
}

TEST(HybridTorrent, DownloadsFromALibtorrentSeederIdentical) {
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Hybrid", kEdgeFiles,
                                            kPiece, {}, peers_support::TorrentFormat::Hybrid);
    lt::torrent_info info(made.torrent_file.string());
    ASSERT_TRUE(info.info_hashes().has_v1());
    ASSERT_TRUE(info.info_hashes().has_v2());
    ops_testing::Seeder seeder;
    seeder.seed(made);
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto target = dir / "downloads" / "hybrid";
    auto id = add_torrent(**engine, made.torrent_file.string(), target);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(seed_until_complete(seeder, **engine, *id)) << "not complete";
    expect_identical(made, target);
    // Checked again from the disk after a restart without the stored bitfield.
    engine->reset();
    fs::remove(dir / "data" / "session_data" / (made.info_hash + ".bitv"));
    engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto status = status_after_check(**engine, *id);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_finished);
    EXPECT_EQ(status->bytes_done, status->bytes_total);
    expect_identical(made, target);
}

}  // namespace
}  // namespace zarnowel::integrity
