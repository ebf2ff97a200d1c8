// A seeding torrent whose folder is deleted (or moved away) while a leecher reads from it: the
// torrent goes in error at once with its progress kept, and files put back are checked before
// anything of them is served. The folder comes back damaged (a restore from a bad copy, a few
// pieces wrong) or as it was (moved back); whatever the user then does (nothing, resume, pause
// and resume, quit and start again), the leecher gets no piece that fails its hash and ends with
// every byte right, and the stored bitfield never claims a piece that is not on disk.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 64 * 1024;
// Slow enough that the leecher still reads when the folder goes.
constexpr int kLeechRate = 256 * 1024;

// Fewer pieces than a start-up spot check looks at, so a restart sees every piece.
const std::vector<FileSpec> kFiles = {{"a.bin", 2 * 1024 * 1024 + 3},
                                      {"sub/b.bin", 3 * 512 * 1024 + 11}};
// The pieces a bad copy gets wrong: two in each file.
const std::vector<std::uint64_t> kDamaged = {5, 17, 40, 50};

// Copies the seeder's files into `target` with one byte of every piece of `kDamaged` changed.
void put_back_damaged(const MadeTorrent& made, const fs::path& target) {
    for (const auto& f : made.files) {
        fs::create_directories(downloaded(made, target, f.path).parent_path());
        fs::copy_file(made.seeded_file(f), downloaded(made, target, f.path));
    }
    for (auto piece : kDamaged) {
        std::uint64_t at = piece * kPiece + 100;
        for (const auto& f : made.files) {
            if (at < f.size) {
                std::fstream file(downloaded(made, target, f.path),
                                  std::ios::in | std::ios::out | std::ios::binary);
                file.seekg(static_cast<std::streamoff>(at));
                char byte = 0;
                file.get(byte);
                file.seekp(static_cast<std::streamoff>(at));
                file.put(static_cast<char>(byte ^ 0x5a));
                break;
            }
            at -= f.size;
        }
    }
}

enum class Fault {
    DeletedThenDamaged,  // rm -rf, then a bad copy put back
    MovedAwayAndBack,    // the folder renamed, then given its name back
};

enum class Action { None, Resume, PauseResume, Restart };

struct GoneCase {
    const char* label;
    Fault fault;
    Action action;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.label;
}

class SeedFilesGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(SeedFilesGone, ErrorAtOnceAndNothingWrongServed) {
    const auto& c = GetParam();
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "SeedGone", kFiles, kPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    fs::create_directories(data);
    fs::create_directories(downloads);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    auto map = piece_map(made, kPiece);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    ASSERT_LT(kDamaged.back(), pieces);
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");

    ops_testing::Seeder seeder;
    seeder.seed(made);
    auto host = std::make_unique<HostProcess>(data, downloads, kAsUser);
    ASSERT_TRUE(host->ready()) << host->log();
    std::string error;
    auto added = host_add(*host, made, downloads, error);
    ASSERT_TRUE(added) << error;
    auto [id, target] = *added;
    ASSERT_TRUE(dial_until(seeder, *host, [&] { return in_state(*host, id, "seeding"); }))
        << dump(*host, id);

    Leecher leecher(made, dir / "leech", kLeechRate);
    ASSERT_TRUE(wait_until(
        [&] {
            leecher.connect_to(*host->peer_port());
            return leecher.status().total_wanted_done > 2 * kLeechRate;
        },
        60s))
        << "nobody reads from the seeding torrent";

    auto away = target.string() + ".away";
    if (c.fault == Fault::DeletedThenDamaged) {
        fs::remove_all(target);
    } else {
        fs::rename(target, away);
    }
    // Told at once, not at a write that a seed never makes; nothing held is forgotten.
    ASSERT_TRUE(wait_until([&] { return in_state(*host, id, "error"); }, 20s)) << dump(*host, id);
    EXPECT_EQ(progress_of(*host, id), map.total) << dump(*host, id);
    EXPECT_FALSE(fs::exists(target)) << "the folder was made anew";
    if (c.fault == Fault::DeletedThenDamaged) {
        put_back_damaged(made, target);
        hand_over(target);
        ASSERT_FALSE(HasFailure());
    } else {
        fs::rename(away, target);
    }
    // The leecher keeps asking meanwhile.
    std::this_thread::sleep_for(3s);

    switch (c.action) {
        case Action::None:
            EXPECT_TRUE(in_state(*host, id, "error")) << dump(*host, id);
            EXPECT_EQ(progress_of(*host, id), map.total) << dump(*host, id);
            EXPECT_EQ(leecher.status().total_failed_bytes, 0) << "wrong pieces served";
            return;
        case Action::Resume:
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            break;
        case Action::PauseResume:
            // A torrent in error cannot be paused: the answer says so.
            host->invoke("pause_torrent", {{"id", id}});
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            break;
        case Action::Restart:
            host->kill_now();
            host = std::make_unique<HostProcess>(data, downloads, kAsUser);
            ASSERT_TRUE(host->ready()) << host->log();
            break;
    }
    ASSERT_TRUE(row_past_check(*host, id)) << "never past the check";
    // The stored bitfield, once it caught up with the listing, holds only pieces on disk.
    std::vector<bool> stored;
    EXPECT_TRUE(wait_until([&] {
        stored = stored_pieces(bitfield, pieces);
        return map.bytes_of(stored) == progress_of(*host, id);
    })) << "the stored bitfield does not match the listing: "
        << dump(*host, id);
    EXPECT_EQ(wrong_pieces(made, target, map, stored), std::vector<std::uint64_t>{})
        << "stored pieces that are not on disk";
    EXPECT_EQ(leecher.status().total_failed_bytes, 0) << "wrong pieces served";

    // A seeder gives the host what it lacks (the host takes one connection per address), then
    // the leecher completes from the host alone. A new one: the first remembers the host as a
    // seed and dials it no more.
    leecher.pause();
    ops_testing::Seeder again;
    again.seed(made);
    EXPECT_TRUE(dial_until(again, *host, [&] { return in_state(*host, id, "seeding"); }))
        << dump(*host, id);
    expect_identical(made, target);
    leecher.resume();
    EXPECT_TRUE(wait_until(
        [&] {
            leecher.connect_to(*host->peer_port());
            return leecher.status().is_seeding;
        },
        120s))
        << "the leecher did not complete";
    EXPECT_EQ(leecher.status().total_failed_bytes, 0) << "wrong pieces served";
    for (const auto& f : made.files) {
        EXPECT_TRUE(same_file(dir / "leech" / made.name / f.path, made.seeded_file(f)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gone, SeedFilesGone,
    ::testing::Values(GoneCase{"damaged_no_action", Fault::DeletedThenDamaged, Action::None},
                      GoneCase{"damaged_resume", Fault::DeletedThenDamaged, Action::Resume},
                      GoneCase{"damaged_pause_resume", Fault::DeletedThenDamaged,
                               Action::PauseResume},
                      GoneCase{"damaged_restart", Fault::DeletedThenDamaged, Action::Restart},
                      GoneCase{"moved_back_resume", Fault::MovedAwayAndBack, Action::Resume},
                      GoneCase{"moved_back_restart", Fault::MovedAwayAndBack, Action::Restart}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::integrity
