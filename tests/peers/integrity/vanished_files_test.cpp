// The download folder deleted, or a file replaced by a folder, while the torrent downloads: the
// torrent goes in error with the reason in the log instead of seeding what is not on disk, and a
// resume once the path is free again downloads it anew, byte-identical. The folder moved away
// before a file not yet started is ticked: the folder is not made anew where it was, so it can be
// moved back, and a resume completes.
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 256 * 1024;

const std::vector<FileSpec> kFiles = {{"first.bin", 12 * 1024 * 1024 + 5},
                                      {"sub/second.bin", 20 * 1024 * 1024 + 7}};

struct VanishCase {
    const char* name;
    // What happens to the download's folder (the files inside it) while it downloads.
    std::function<void(const fs::path& target)> fault;
    // What the log then tells.
    const char* reason;
    // What the user does before resuming.
    std::function<void(const fs::path& target)> repair;
};

const VanishCase kCases[] = {
    {"FolderDeleted", [](const fs::path& target) { fs::remove_all(target); },
     "No such file or directory", [](const fs::path&) {}},
    {"FileReplacedByFolder",
     [](const fs::path& target) {
         fs::remove(target / "sub/second.bin");
         fs::create_directories(target / "sub/second.bin/inside");
     },
     "Is a directory", [](const fs::path& target) { fs::remove_all(target / "sub/second.bin"); }},
};

void PrintTo(const VanishCase& c, std::ostream* out) {
    *out << c.name;
}

class VanishedDuringDownload : public ::testing::TestWithParam<VanishCase> {};

TEST_P(VanishedDuringDownload, ErrorInsteadOfSeedingThenResumeDownloadsAgain) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Gone", kFiles, kPiece);
    auto downloads = dir / "downloads";
    HostProcess host(dir / "data", downloads, kSlowDisk);
    ASSERT_TRUE(host.ready()) << host.log();
    std::string error;
    auto added = host_add(host, made, downloads, error);
    ASSERT_TRUE(added) << error;
    auto [id, target] = *added;
    ops_testing::Seeder seeder;
    seeder.seed(made);
    auto total =
        fs::file_size(made.seeded_file(kFiles[0])) + fs::file_size(made.seeded_file(kFiles[1]));
    auto past_a_quarter = [&] {
        auto row = host.row(id);
        return row && (*row)["progress_bytes"].get<std::uint64_t>() > total / 4;
    };
    ASSERT_TRUE(dial_until(seeder, host, past_a_quarter));
    ASSERT_TRUE(fs::exists(target / "sub/second.bin")) << "the second file is not started yet";

    c.fault(target);
    std::optional<nlohmann::json> row;
    ASSERT_TRUE(wait_until([&] {
        row = host.row(id);
        return row && (*row)["state"] != "downloading" && (*row)["state"] != "initializing";
    })) << "still downloading\n"
        << host.log();
    EXPECT_EQ((*row)["state"], "error") << row->dump() << "\n" << host.log();
    EXPECT_EQ((*row)["error"], "Torrent encountered an error");
    EXPECT_NE(host.log().find(c.reason), std::string::npos) << "the log does not tell why";

    c.repair(target);
    ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}, &error)) << error;
    ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
        << host.row(id)->dump() << "\n"
        << host.log();
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(Vanish, VanishedDuringDownload, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class MovedAwayBeforeAFileIsTicked : public ::testing::TestWithParam<const char*> {};

TEST_P(MovedAwayBeforeAFileIsTicked, FolderNotMadeAnewThenMovedBackCompletes) {
    TempDir dir;
    // The first file fills whole pieces: no piece shares its bytes with the file ticked later.
    const std::vector<FileSpec> files = {{"first.bin", 2 * 1024 * 1024},
                                         {GetParam(), 1024 * 1024 + 5}};
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Ticked", files, 64 * 1024);
    auto downloads = dir / "downloads";
    HostProcess host(dir / "data", downloads);
    ASSERT_TRUE(host.ready()) << host.log();
    std::string error;
    auto added = host.invoke("add_torrent",
                             {{"source", made.torrent_file.string()},
                              {"outputFolder", downloads.string()},
                              {"selectedFiles", std::vector<std::uint64_t>{0}}},
                             &error);
    ASSERT_TRUE(added) << error;
    auto id = added->get<std::uint64_t>();
    auto target = fs::path((*host.row(id))["save_path"].get<std::string>());
    ops_testing::Seeder seeder;
    seeder.seed(made);
    ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
        << host.row(id)->dump();

    auto away = target.string() + ".away";
    fs::rename(target, away);
    ASSERT_TRUE(host.invoke("update_torrent_files",
                            {{"id", id}, {"selectedFiles", std::vector<std::uint64_t>{0, 1}}},
                            &error))
        << error;
    // A new seeder, since the first one remembers the host as a seed and dials it no more.
    ops_testing::Seeder again;
    again.seed(made);
    EXPECT_TRUE(dial_until(
        again, host, [&] { return in_state(host, id, "error"); }, 60s))
        << host.row(id)->dump();
    EXPECT_FALSE(fs::exists(target)) << "the folder was made anew where it was";
    std::error_code moved;
    fs::rename(away, target, moved);
    ASSERT_FALSE(moved) << "the folder cannot be moved back: " << moved.message();

    ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}, &error)) << error;
    ops_testing::Seeder third;
    third.seed(made);
    ASSERT_TRUE(dial_until(third, host, [&] { return in_state(host, id, "seeding"); }))
        << host.row(id)->dump();
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(Vanish, MovedAwayBeforeAFileIsTicked,
                         ::testing::Values("late.bin", "more/late.bin"), [](const auto& info) {
                             return std::string(info.index == 0 ? "beside" : "in_a_subfolder");
                         });

}  // namespace
}  // namespace zarnowel::integrity
