// Fifty torrents of several files each downloading at once in a program allowed 256 open
// descriptors, fewer than the torrents have files: all complete byte-identical.
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::Tracker;
using peers_support::wait_until;

constexpr int kTorrents = 50;
constexpr int kPiece = 16 * 1024;

// Gives each torrent six files of 5000 + ((torrent*7 + f*13) % 29) * 1001 bytes, so 5000 to 33028
// bytes; for example, torrent 0, file 1 gets 5000 + 13*1001 = 18013. Fifty torrents thus hold 300
// files, more than the 256-descriptor limit.
std::vector<FileSpec> files_of(int torrent) {
    std::vector<FileSpec> files;
    for (int f = 0; f < 6; ++f) {
        files.push_back({"f" + std::to_string(f) + ".bin",
                         static_cast<std::uint64_t>(5'000 + (torrent * 7 + f * 13) % 29 * 1'001)});
    }
    return files;
}

TEST(ManyTorrents, FiftyAtOnceWithFewDescriptorsAllArriveIdentical) {
    TempDir dir;
    Tracker tracker(dir / "tracker");
    std::vector<MadeTorrent> made;
    std::vector<std::string> hashes;
    for (int t = 0; t < kTorrents; ++t) {
        made.push_back(peers_support::make_torrent(dir / "seed", dir / "torrents",
                                                   "Many " + std::to_string(t), files_of(t), kPiece,
                                                   {tracker.announce_url()}));
        hashes.push_back(made.back().info_hash);
    }
    // Called only once every torrent is made, since it needs all their info hashes.
    tracker.serve(hashes);
    ops_testing::Seeder seeder;
    for (const auto& m : made) {
        seeder.seed(m);
    }
    auto downloads = dir / "downloads";
    // prlimit caps the host's open descriptors at 256 before the host runs.
    HostProcess host(dir / "data", downloads, {"prlimit", "--nofile=256", "--"});
    ASSERT_TRUE(host.ready()) << "host did not start";
    auto limits = read_file(fs::path("/proc") / std::to_string(host.pid()) / "limits");
    // Reads the limit back from the live process, so the test cannot pass with the cap not
    // applied.
    ASSERT_NE(limits.find("Max open files            256"), std::string::npos) << limits;
    std::vector<std::uint64_t> ids;
    for (const auto& m : made) {
        std::string error;
        auto added = host.invoke(
            "add_torrent",
            {{"source", m.torrent_file.string()}, {"outputFolder", downloads.string()}}, &error);
        ASSERT_TRUE(added) << error;
        ids.push_back(added->get<std::uint64_t>());
    }
    ASSERT_TRUE(host_until_seeding(host, ids, std::chrono::seconds(180)))
        << host.invoke("list_torrents")->dump();
    // Checks the host was still alive after all downloads, not ended by running out of
    // descriptors.
    ASSERT_TRUE(host.running());
    for (std::size_t i = 0; i < made.size(); ++i) {
        auto row = host.row(ids[i]);
        ASSERT_TRUE(row);
        // Compares against the save path the host reports for each torrent.
        expect_identical(made[i], (*row)["save_path"].get<std::string>());
    }
}

}  // namespace
}  // namespace zarnowel::integrity
