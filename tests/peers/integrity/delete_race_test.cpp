// A torrent removed while its blocks still wait for a slow disk: nothing of it is written once
// the removal has answered. Files deleted with it stay deleted, and another torrent added into
// the same files afterwards ends with its own bytes only.
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 256 * 1024;
constexpr int kFirstRate = 12 * 1024 * 1024;

// Sixteen files of 4 MiB in two folders, the same paths in both torrents. Made in reverse order
// for the second, so each of its files holds other bytes than the same file of the first.
std::vector<FileSpec> files(bool reversed) {
    std::vector<FileSpec> out;
    for (int i = 0; i < 16; ++i) {
        std::string name = std::to_string(100 + i).substr(1) + ".bin";
        out.push_back({(i < 8 ? "a/" : "b/") + name, 4 * 1024 * 1024 + static_cast<unsigned>(i)});
    }
    if (reversed) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}
// How long a removed torrent's folder is watched for files coming back. Without the fault
// nothing ever comes back; with it the first file came back within a quarter of a second.
constexpr auto kWatch = std::chrono::seconds(3);

struct RemovalCase {
    const char* name;
    bool delete_files;
};

void PrintTo(const RemovalCase& c, std::ostream* out) {
    *out << c.name;
}

class RemovedWithWritesQueued : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemovedWithWritesQueued, NextTorrentInTheSameFilesGetsOnlyItsOwnBytes) {
    TempDir dir;
    auto first =
        peers_support::make_torrent(dir / "seed1", dir / "torrents1", "Same", files(false), kPiece);
    auto second =
        peers_support::make_torrent(dir / "seed2", dir / "torrents2", "Same", files(true), kPiece);
    auto downloads = dir / "downloads";
    HostProcess host(dir / "data", downloads, kSlowDisk);
    ASSERT_TRUE(host.ready()) << host.log();

    std::string error;
    auto added = host_add(host, first, downloads, error);
    ASSERT_TRUE(added) << error;
    auto [first_id, target] = *added;
    // Blocks come in faster than the disk takes them, so they queue up.
    ops_testing::Seeder first_seeder;
    first_seeder.limit_upload(kFirstRate);
    first_seeder.seed(first);
    auto started = [&] {
        auto row = host.row(first_id);
        return row && (*row)["progress_bytes"].get<std::uint64_t>() * 4 >
                          (*row)["total_bytes"].get<std::uint64_t>();
    };
    ASSERT_TRUE(dial_until(first_seeder, host, started));
    auto row = host.row(first_id);
    ASSERT_LT((*row)["progress_bytes"], (*row)["total_bytes"]) << "complete before the removal";

    ASSERT_TRUE(host.invoke("delete_torrent",
                            {{"id", first_id}, {"deleteFiles", GetParam().delete_files}}, &error))
        << error;
    if (GetParam().delete_files) {
        EXPECT_TRUE(wait_until([&] { return !fs::exists(target); })) << "the folder stays";
        EXPECT_FALSE(wait_until([&] { return fs::exists(target); }, kWatch))
            << "deleted files came back";
    }

    auto again = host_add(host, second, downloads, error);
    ASSERT_TRUE(again) << error;
    auto [second_id, second_target] = *again;
    ASSERT_EQ(second_target, target);
    ops_testing::Seeder second_seeder;
    second_seeder.seed(second);
    ASSERT_TRUE(dial_until(second_seeder, host, [&] {
        return in_state(host, second_id, "seeding");
    })) << host.row(second_id)->dump();
    auto map = piece_map(second, kPiece);
    EXPECT_EQ(wrong_pieces(second, target, map,
                           std::vector<bool>(static_cast<std::size_t>(map.count()), true)),
              std::vector<std::uint64_t>{})
        << "pieces on disk hold the removed torrent's bytes";
    expect_identical(second, target);
}

INSTANTIATE_TEST_SUITE_P(Removal, RemovedWithWritesQueued,
                         ::testing::Values(RemovalCase{"WithFiles", true},
                                           RemovalCase{"WithoutFiles", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnowel::integrity
