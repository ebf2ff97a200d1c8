// A seeding torrent with no peer whose folder, or one of whose files, is deleted: no read ever
// fails, yet the torrent goes in error on its own, its progress kept, also when it was paused and
// resumed after the loss. A resume (or a pause, refused in error, and a resume) then fetches the
// files again from a seeder, byte-identical. A look that fails for a moment (an I/O error, no
// permission) keeps the torrent seeding, and a file ticked on a finished torrent is not taken for
// a file gone while the engine takes the change up. The look at the files runs every second here
// (every round of it in the last test); the program looks every 30 s.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "bt/session_state.hpp"
#include "logging/quote.hpp"
#include "peers/integrity/integrity.hpp"
#include "peers/support/round_gate.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::ChildProcess;
using peers_support::RoundGate;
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

// Every look at the files of one folder fails for a while with an error that says nothing of the
// files (strace makes each open of the folder by this process fail): the torrent keeps seeding,
// the failure is logged, and once the folder answers again a file deleted is noticed as before.
struct PassingCase {
    const char* label;
    int error;
};

void PrintTo(const PassingCase& c, std::ostream* os) {
    *os << c.label;
}

class SeedLookFails : public ::testing::TestWithParam<PassingCase> {};

TEST_P(SeedLookFails, KeepsSeedingAndLooksAgain) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents",
                                            std::string("Passing ") + c.label, kFiles, kPiece);
    bt::TestHooks hooks = peers_support::loopback_hooks();
    hooks.seed_watch_interval = 1s;
    auto created = peers_support::start_engine(dir / "data", dir / "downloads",
                                               {"http://127.0.0.1:1/announce"}, hooks);
    ASSERT_TRUE(created) << created.error();
    auto& e = **created;
    auto id = peers_support::add_torrent(e, made.torrent_file.string(), dir / "downloads" / "P");
    ASSERT_TRUE(id) << id.error();
    auto target = bt::torrent_output_folder(*e.session->find_torrent(*id));
    {
        ops_testing::Seeder seeder;
        seeder.seed(made);
        ASSERT_TRUE(seed_until_complete(seeder, e, *id)) << dump(e, *id);
    }

    const std::string failed = "could not look at " + logging::quoted(target / "a.bin") + " (" +
                               std::strerror(c.error) + ")";
    {
        ChildProcess strace({"strace", "-f", "-qq", "-p", std::to_string(::getpid()), "-P",
                             target.string(), "-e", "trace=openat", "-e",
                             "inject=openat:error=" + std::to_string(c.error), "-o", "/dev/null"},
                            dir / "strace.log");
        ASSERT_TRUE(wait_until([&] { return all_threads_traced(::getpid()); }))
            << "strace not attached";
        ASSERT_TRUE(wait_until([&] {
            return peers_support::log_contains(failed) ||
                   peers_support::row_of(e, *id)->state == "error";
        })) << "never looked at: "
            << dump(e, *id);
    }
    EXPECT_EQ(peers_support::row_of(e, *id)->state, "seeding") << dump(e, *id);
    EXPECT_TRUE(peers_support::log_contains(failed));
    expect_identical(made, target);

    fs::remove(target / "sub/b.bin");
    ASSERT_TRUE(wait_until([&] { return peers_support::row_of(e, *id)->state == "error"; }))
        << "not looked at again: " << dump(e, *id);
}

INSTANTIATE_TEST_SUITE_P(NoPeer, SeedLookFails,
                         ::testing::Values(PassingCase{"io_error", EIO},
                                           PassingCase{"no_permission", EACCES}),
                         [](const auto& info) { return std::string(info.param.label); });

// x.bin comes last: the bytes of its first piece, shared with sub/b.bin, are kept in the part file
// while it is left out, and moved into it when it is ticked; the rest is fetched.
const std::vector<FileSpec> kTickFiles = {
    {"a.bin", 1024 * 1024 + 3}, {"sub/b.bin", 2 * 1024 * 1024 + 7}, {"x.bin", 1024 * 1024 + 5}};
constexpr bt::FileId kTicked = 2;

// A file ticked on a finished torrent with no peer: a round of looks that goes over the torrents
// after the engine took the tick up, but before the listed state tells of it, finds the file short
// of its bytes. The torrent is then downloading, not seeding a file gone: no error, and the file
// is fetched once a seeder comes.
TEST(SeedFileTicked, NoErrorWhileTheEngineTakesTheTickUp) {
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Ticked", kTickFiles, kPiece);
    auto gate = std::make_shared<RoundGate>();
    bt::TestHooks hooks = peers_support::loopback_hooks();
    hooks.seed_watch_interval = 1ms;
    hooks.seed_watch_round = [gate] { gate->enter(); };
    auto created = peers_support::start_engine(dir / "data", dir / "downloads",
                                               {"http://127.0.0.1:1/announce"}, hooks);
    ASSERT_TRUE(created) << created.error();
    auto& e = **created;
    // Whatever fails, the alert thread is let go before the engine ends.
    std::shared_ptr<void> let_go(nullptr, [gate](void*) { gate->release(); });
    auto id = peers_support::add_torrent(e, made.torrent_file.string(), dir / "downloads" / "T",
                                         std::vector<bt::FileId>{0, 1});
    ASSERT_TRUE(id) << id.error();
    auto handle = *e.session->find_torrent(*id);
    auto target = bt::torrent_output_folder(handle);
    {
        ops_testing::Seeder seeder;
        seeder.seed(made);
        ASSERT_TRUE(seed_until_complete(seeder, e, *id)) << dump(e, *id);
    }
    ASSERT_FALSE(fs::exists(target / "x.bin"));

    gate->arm();
    ASSERT_TRUE(gate->wait([&] { return gate->holding; })) << "no round began";
    ASSERT_TRUE(e.update_torrent_files(*id, {0, 1, kTicked}));
    auto engine = bt::engine_handle(*handle.state());
    auto index =
        static_cast<std::size_t>(static_cast<int>(handle.state()->meta->engine_index[kTicked]));
    ASSERT_TRUE(wait_until([&] {
        auto priorities = engine.get_file_priorities();
        return index < priorities.size() && priorities[index] != lt::dont_download;
    })) << "the engine never took the tick up";
    int held = 0;
    {
        std::lock_guard guard(gate->lock);
        held = gate->begun;
    }
    gate->release();
    ASSERT_TRUE(gate->wait([&] { return gate->begun > held; })) << "no round after";
    EXPECT_NE(peers_support::row_of(e, *id)->state, "error") << dump(e, *id);

    ops_testing::Seeder seeder;
    seeder.seed(made);
    ASSERT_TRUE(seed_until_complete(seeder, e, *id)) << dump(e, *id);
    expect_identical(made, target);
}

}  // namespace
}  // namespace zarnowel::integrity
