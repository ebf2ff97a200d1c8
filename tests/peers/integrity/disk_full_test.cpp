// A download folder that runs out of space: the torrent answers the error state with a message,
// the program keeps running, the pieces already verified stay on disk intact, and once there is
// room again the torrent resumes and completes byte-identical.
#include <unistd.h>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::Aria2Seeder;
using peers_support::ChildProcess;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::Tracker;
using peers_support::wait_until;

constexpr int kPiece = 32 * 1024;

const std::vector<FileSpec> kFiles = {
    {"part1.bin", 1'000'001},
    {"sub/part2.bin", 1'500'007},
    {"empty", 0},
    {"part3.bin", 700'003},
};

std::optional<nlohmann::json> row_in_state(const HostProcess& host, std::uint64_t id,
                                           const std::string& state, std::chrono::seconds timeout) {
    std::optional<nlohmann::json> found;
    wait_until(
        [&] {
            auto row = host.row(id);
            if (row && (*row)["state"] == state) {
                found = row;
            }
            return found.has_value();
        },
        timeout);
    return found;
}

TEST(DiskFull, ErrorStateKeepsWrittenPiecesAndCompletesOnceThereIsRoom) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    TempDir dir;
    Tracker tracker(dir / "tracker");
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Full", kFiles, kPiece,
                                            {tracker.announce_url()});
    tracker.serve({made.info_hash});
    Aria2Seeder seeder(made, dir / "aria2");
    auto downloads = dir / "downloads";
    fs::create_directories(downloads);
    // The host sees a 2 MiB file system at the download folder, in a mount namespace of its own;
    // the test reads it through the host's root in /proc.
    HostProcess host(
        dir / "data", downloads,
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=2m zarnowel-full \"$0\" && exec \"$@\"", downloads.string()});
    ASSERT_TRUE(host.ready()) << "host did not start";
    auto seen = fs::path("/proc") / std::to_string(host.pid()) / "root";
    std::string error;
    auto added = host.invoke(
        "add_torrent",
        {{"source", made.torrent_file.string()}, {"outputFolder", downloads.string()}}, &error);
    ASSERT_TRUE(added) << error;
    auto id = added->get<std::uint64_t>();

    // The first failed write shows in the log; the torrent must then answer its error state.
    std::optional<nlohmann::json> failed;
    ASSERT_TRUE(wait_until(
        [&] {
            failed = host.row(id);
            return (failed && (*failed)["state"] == "error") ||
                   host.log().find("No space left on device") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << "the download folder never filled up";
    failed = row_in_state(host, id, "error", std::chrono::seconds(10));
    EXPECT_TRUE(failed) << "a full disk is not reported: " << host.row(id)->dump();
    if (failed) {
        ASSERT_TRUE((*failed)["error"].is_string());
        EXPECT_FALSE((*failed)["error"].get<std::string>().empty());
    }
    auto map = piece_map(made, kPiece);
    auto listed = host.row(id);
    ASSERT_TRUE(listed);
    EXPECT_LT((*listed)["progress_bytes"].get<std::uint64_t>(), map.total);
    auto target = seen / fs::path((*listed)["save_path"].get<std::string>()).relative_path();

    // Every piece the stored bitfield marks, once it caught up with the listing, lies on disk as
    // the seeder has it. With many pieces requested at once the folder may fill with parts of
    // pieces before any is whole, so the mark may be empty.
    auto bitfield = dir / "data" / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    std::vector<bool> verified;
    EXPECT_TRUE(wait_until([&] {
        auto row = host.row(id);
        verified = stored_pieces(bitfield, pieces);
        return row && map.bytes_of(verified) == (*row)["progress_bytes"].get<std::uint64_t>();
    })) << "the stored bitfield does not match the listing";
    EXPECT_EQ(wrong_pieces(made, target, map, verified), std::vector<std::uint64_t>{});
    ASSERT_TRUE(host.running());
    ASSERT_TRUE(failed) << "no error state to resume from";

    run_to_end({"nsenter", "-t", std::to_string(host.pid()), "-m", "mount", "-o",
                "remount,size=16m", downloads.string()},
               dir / "remount.log", std::chrono::seconds(30));
    ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}, &error)) << error;
    ASSERT_TRUE(row_in_state(host, id, "seeding", std::chrono::seconds(90)))
        << host.row(id)->dump();
    expect_identical(made, target);
    EXPECT_TRUE(host.running());
}

}  // namespace
}  // namespace zarnowel::integrity
