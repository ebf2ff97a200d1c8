// A torrent deleted with its files, then the same torrent added again at once, while the delete
// is held up by a folder that does not answer: the removal of the deleted torrent's files and
// folder never takes the new download's files.
// - held: the deleted torrent was restored at start-up and the look at its files hangs (a read of
//   one of them takes long), so its files are deleted only once that look has ended;
// - live: the deleted torrent was seeding; whether its folder may go as a whole waits on another
//   torrent's folder, whose stat takes long.
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 64 * 1024;
const std::vector<FileSpec> kFiles = {{"a.bin", 1024 * 1024 + 3},
                                      {"sub/b.bin", 2 * 1024 * 1024 + 7}};
// How long the call that holds the delete up takes.
constexpr auto kHang = 15s;

// The host under strace, the calls of `calls` (a comma-separated list) on `path` taking kHang:
// every one, or the first of each thread.
std::vector<std::string> slow_calls(const std::string& calls, const fs::path& path, bool first) {
    return {"strace",
            "--seccomp-bpf",
            "-f",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + calls,
            "-e",
            "inject=" + calls + ":delay_enter=" +
                std::to_string(std::chrono::microseconds(kHang).count()) + (first ? ":when=1" : ""),
            "-P",
            path.string(),
            "setpriv",
            "--pdeathsig",
            "KILL",
            "--"};
}

struct RaceCase {
    const char* label;
    bool held;
};

void PrintTo(const RaceCase& c, std::ostream* os) {
    *os << c.label;
}

class DeletedWithFilesThenAddedAgain : public ::testing::TestWithParam<RaceCase> {};

TEST_P(DeletedWithFilesThenAddedAgain, NewDownloadKeepsItsFiles) {
    const auto& c = GetParam();
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Again", kFiles, kPiece);
    auto other =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Other", kFiles, kPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    ops_testing::Seeder seeder;
    seeder.seed(made);
    std::string error;
    std::unique_ptr<HostProcess> host;
    std::uint64_t id = 0;
    fs::path target;
    if (c.held) {
        auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
        auto pieces = static_cast<std::size_t>(made.num_pieces);
        {
            HostProcess first(data, downloads);
            ASSERT_TRUE(first.ready()) << first.log();
            auto added = host_add(first, made, downloads, error);
            ASSERT_TRUE(added) << error;
            std::tie(id, target) = *added;
            ASSERT_TRUE(dial_until(seeder, first, [&] {
                auto have = stored_pieces(bitfield, pieces);
                return std::find(have.begin(), have.end(), false) == have.end();
            })) << dump(first, id);
            first.kill_now();
        }
        host = std::make_unique<HostProcess>(data, downloads,
                                             slow_calls("pread64", target / kFiles[0].path, true));
        ASSERT_TRUE(host->ready()) << host->log();
        // The look is past its patience: what is queued behind it for its folder waits.
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(in_state(*host, id, "initializing")) << dump(*host, id);
    } else {
        host = std::make_unique<HostProcess>(
            data, downloads, slow_calls("newfstatat,statx", downloads / other.name, false));
        ASSERT_TRUE(host->ready()) << host->log();
        ASSERT_TRUE(host->invoke("add_torrent",
                                 {{"source", other.torrent_file.string()},
                                  {"outputFolder", downloads.string()},
                                  {"startPaused", true}},
                                 &error))
            << error;
        auto added = host_add(*host, made, downloads, error);
        ASSERT_TRUE(added) << error;
        std::tie(id, target) = *added;
        ASSERT_TRUE(dial_until(seeder, *host, [&] { return in_state(*host, id, "seeding"); }))
            << dump(*host, id);
    }

    ASSERT_TRUE(host->invoke("delete_torrent", {{"id", id}, {"deleteFiles", true}}, &error))
        << error;
    auto again = host_add(*host, made, downloads, error);
    ASSERT_TRUE(again) << error;
    auto [new_id, new_target] = *again;
    ops_testing::Seeder second;
    second.seed(made);
    ASSERT_TRUE(dial_until(second, *host, [&] { return in_state(*host, new_id, "seeding"); }))
        << dump(*host, new_id);

    // The delete ends once the call that holds it up has answered: the deleted torrent's folder
    // goes, or (when the new download was given it) the new download's files.
    auto new_files_there = [&] {
        return std::all_of(kFiles.begin(), kFiles.end(),
                           [&](const FileSpec& f) { return fs::exists(new_target / f.path); });
    };
    EXPECT_TRUE(wait_until([&] { return !fs::exists(target) || !new_files_there(); }, 60s))
        << "the deleted torrent's folder stays";
    expect_identical(made, new_target);
    EXPECT_TRUE(in_state(*host, new_id, "seeding")) << dump(*host, new_id);
}

INSTANTIATE_TEST_SUITE_P(HeldUp, DeletedWithFilesThenAddedAgain,
                         ::testing::Values(RaceCase{"held", true}, RaceCase{"live", false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::integrity
