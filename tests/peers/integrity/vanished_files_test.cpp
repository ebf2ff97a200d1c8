// The download folder deleted, or a file replaced by a folder, while the torrent downloads: the
// torrent goes in error with the reason in the log instead of seeding what is not on disk, and a
// resume once the path is free again downloads it anew, byte-identical.
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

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
    })) << "still downloading";
    EXPECT_EQ((*row)["state"], "error") << row->dump();
    EXPECT_EQ((*row)["error"], "Torrent encountered an error");
    EXPECT_NE(host.log().find(c.reason), std::string::npos) << "the log does not tell why";

    c.repair(target);
    ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}, &error)) << error;
    ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
        << host.row(id)->dump();
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(Vanish, VanishedDuringDownload, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnowel::integrity
