// A seeding torrent with no peer whose folder, or one of whose files, is deleted: no read ever
// fails, yet the torrent goes in error on its own, its progress kept, also when it was paused and
// resumed after the loss. A resume (or a pause, refused in error, and a resume) then fetches the
// files again from a seeder, byte-identical. The look at the files runs every second here; the
// program looks every 30 s.
#include "peers/integrity/integrity.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 64 * 1024;
const std::vector<FileSpec> kFiles = {{"a.bin", 1024 * 1024 + 3},
                                      {"sub/b.bin", 2 * 1024 * 1024 + 7}};

enum class Loss { Folder, File };
enum class Recovery { Resume, PauseResume };

struct WatchCase {
    const char* label;
    Loss loss;
    // Paused and resumed after the loss, before it is noticed.
    bool bounced;
    Recovery recovery;
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.label;
}

std::string dump(engine::TorrentEngine& e, bt::TorrentId id) {
    auto row = peers_support::row_of(e, id);
    return row ? row->state + " " + std::to_string(row->progress_bytes) + "/" +
                     std::to_string(row->total_bytes)
               : "not listed";
}

class SeedFilesDeleted : public ::testing::TestWithParam<WatchCase> {};

TEST_P(SeedFilesDeleted, ErrorWithoutAPeerThenFetchedAgain) {
    const auto& c = GetParam();
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Watched", kFiles, kPiece);
    bt::TestHooks hooks = peers_support::loopback_hooks();
    hooks.seed_watch_interval = 1s;
    auto created = peers_support::start_engine(dir / "data", dir / "downloads",
                                               {"http://127.0.0.1:1/announce"}, hooks);
    ASSERT_TRUE(created) << created.error();
    auto& e = **created;
    auto id = peers_support::add_torrent(e, made.torrent_file.string(), dir / "downloads" / "W");
    ASSERT_TRUE(id) << id.error();
    auto target = bt::torrent_output_folder(*e.session->find_torrent(*id));
    {
        ops_testing::Seeder seeder;
        seeder.seed(made);
        ASSERT_TRUE(seed_until_complete(seeder, e, *id)) << dump(e, *id);
    }
    auto total = peers_support::row_of(e, *id)->total_bytes;

    if (c.loss == Loss::Folder) {
        fs::remove_all(target);
    } else {
        fs::remove(target / "sub/b.bin");
    }
    if (c.bounced) {
        ASSERT_TRUE(e.pause_torrent(*id)) << dump(e, *id);
        ASSERT_TRUE(e.resume_torrent(*id)) << dump(e, *id);
    }
    ASSERT_TRUE(wait_until([&] { return peers_support::row_of(e, *id)->state == "error"; }, 60s))
        << "not noticed: " << dump(e, *id);
    EXPECT_EQ(peers_support::row_of(e, *id)->progress_bytes, total) << dump(e, *id);
    if (c.loss == Loss::Folder) {
        EXPECT_FALSE(fs::exists(target)) << "the folder was made anew";
    }

    if (c.recovery == Recovery::PauseResume) {
        EXPECT_FALSE(e.pause_torrent(*id)) << "paused in error";
    }
    ASSERT_TRUE(e.resume_torrent(*id)) << dump(e, *id);
    ops_testing::Seeder again;
    again.seed(made);
    ASSERT_TRUE(seed_until_complete(again, e, *id)) << dump(e, *id);
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(
    NoPeer, SeedFilesDeleted,
    ::testing::Values(
        WatchCase{"folder_deleted_resume", Loss::Folder, false, Recovery::Resume},
        WatchCase{"file_deleted_pause_resume", Loss::File, false, Recovery::PauseResume},
        WatchCase{"folder_deleted_after_pause_resume", Loss::Folder, true, Recovery::Resume},
        WatchCase{"file_deleted_after_pause_resume", Loss::File, true, Recovery::PauseResume}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::integrity
