// Torrents holding symbolic links (file entries with the "l" attribute and a "symlink path"),
// delivered by a real seeder: no file appears or changes outside the download folder after any
// add, download, start-up check, change of file selection or delete, whatever links an earlier
// torrent left in the same folder, and an honest link leads to the right file.
#include <random>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 16 * 1024;

// A file entry of a crafted torrent: its path below the torrent's name, its size (random bytes),
// or the link it is, as the path written in its "symlink path".
struct Entry {
    std::string path;
    std::uint64_t size = 0;
    std::string link;
};

// Writes the data of the entries with bytes under data_parent/name and a v1 torrent of the
// entries in the order given.
MadeTorrent craft(const fs::path& root, const std::string& name,
                  const std::vector<Entry>& entries) {
    MadeTorrent made;
    made.name = name;
    made.data_parent = root / "seed";
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(name)));
    std::string stream;
    lt::entry::list_type files;
    auto split = [](const std::string& path) {
        lt::entry::list_type out;
        std::size_t at = 0;
        for (auto slash = path.find('/'); slash != std::string::npos;
             at = slash + 1, slash = path.find('/', at)) {
            out.emplace_back(path.substr(at, slash - at));
        }
        out.emplace_back(path.substr(at));
        return out;
    };
    for (const auto& e : entries) {
        lt::entry file;
        file["length"] = static_cast<std::int64_t>(e.size);
        file["path"] = split(e.path);
        if (!e.link.empty()) {
            file["attr"] = "l";
            file["symlink path"] = split(e.link);
        } else {
            std::string bytes(e.size, '\0');
            for (auto& b : bytes) {
                b = static_cast<char>(random());
            }
            auto at = made.data_parent / name / e.path;
            fs::create_directories(at.parent_path());
            std::ofstream(at, std::ios::binary) << bytes;
            stream += bytes;
            made.files.push_back(FileSpec{e.path, e.size});
        }
        files.push_back(file);
    }
    std::string pieces;
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
        auto hash = lt::hasher(stream.data() + at,
                               static_cast<int>(std::min<std::size_t>(kPiece, stream.size() - at)))
                        .final();
        pieces.append(hash.data(), hash.size());
        ++made.num_pieces;
    }
    lt::entry info;
    info["name"] = name;
    info["piece length"] = kPiece;
    info["pieces"] = pieces;
    info["files"] = files;
    lt::entry torrent;
    torrent["info"] = info;
    lt::bencode(std::back_inserter(made.bytes), torrent);
    made.torrent_file = root / "torrents" / (name + ".torrent");
    fs::create_directories(made.torrent_file.parent_path());
    std::ofstream(made.torrent_file, std::ios::binary) << made.bytes;
    made.info_hash = lt::aux::to_hex(lt::torrent_info(made.torrent_file.string()).info_hash());
    return made;
}

// Every entry below `root` except those below `skip`, links not followed: its kind and, for a
// file, its size and a hash of its bytes; for a link, its target.
std::map<std::string, std::string> survey(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (path == skip) {
            it.disable_recursion_pending();
            continue;
        }
        auto status = fs::symlink_status(path, ec);
        if (fs::is_symlink(status)) {
            out[path.string()] = "link to " + fs::read_symlink(path, ec).string();
        } else if (fs::is_regular_file(status)) {
            auto bytes = read_file(path);
            out[path.string()] = "file of " + std::to_string(bytes.size()) + " bytes, hash " +
                                 std::to_string(std::hash<std::string>()(bytes));
        } else {
            out[path.string()] = "folder";
        }
    }
    return out;
}

struct Crafted {
    const char* name;
    std::vector<Entry> entries;
    // A link of the torrent that is to lead to one of its files, once downloaded.
    std::string link;
    std::string linked_file;
    // A link of the torrent that is not made, its target being none of the torrent's own.
    std::string refused;
};

struct LinkCase {
    const char* name;
    // Added one after the other to the same download folder; each but the last is deleted
    // keeping its files, the last with them.
    std::vector<Crafted> torrents;
    // Folders outside the download folder that an escaping link aims at (there, as folders like
    // ~/.config/autostart are on a desktop).
    std::vector<std::string> decoys;
    // Links the user made below the download folder before the first add: path and target.
    std::vector<std::pair<std::string, std::string>> user_links = {};
};

void PrintTo(const LinkCase& c, std::ostream* out) {
    *out << c.name;
}

const LinkCase kCases[] = {
    // The first leaves a link into the folder; the second a link made through it, climbing out;
    // the third a plain file whose folder is that link.
    {"three_in_turn",
     {{"zsec",
       {{"data.bin", 40000, ""}, {"q/x", 0, ""}, {"zsec/q/y", 0, ""}, {"a/b/c/S", 0, "q"}},
       "",
       "",
       ""},
      {"zsec", {{"data.bin", 40001, ""}, {"up/x", 0, ""}, {"a/b/c/S/L", 0, "up"}}, "", "", ""},
      {"zsec", {{"data.bin", 40002, ""}, {"zsec/q/L/pwned.txt", 40003, ""}}, "", "", ""}},
     {"zsec/up"}},
    // One torrent whose link climbs up and out of the folder.
    {"link_up_and_out",
     {{"zout", {{"data.bin", 40004, ""}, {"escape", 0, "../../../zout/up"}}, "", "", "escape"}},
     {"zout/up"}},
    // Honest links to a file of the torrent, beside it and from a folder below.
    {"link_to_own_file",
     {{"zown",
       {{"song.bin", 70000, ""}, {"latest", 0, "song.bin"}, {"d/again", 0, "song.bin"}},
       "d/again",
       "song.bin",
       ""}},
     {}},
    // A folder the user left in the download folder, a link in it leading out: the file below
    // that link is a file error, and nothing is written.
    {"users_link_below",
     {{"zusr", {{"data.bin", 40005, ""}, {"sub/f.bin", 40006, ""}}, "", "", ""}},
     {"zusr/up"},
     {{"dl/zusr/sub", "../../zusr/up"}}},
};

class LinkConfinement : public ::testing::TestWithParam<std::tuple<LinkCase, bool>> {};

// The host as it runs on a kernel without openat2 (before 5.6): every call of it answers ENOSYS,
// so paths are resolved by the component walk.
const std::vector<std::string> kWithoutOpenat2 = {"strace",  "--seccomp-bpf",
                                                  "-f",      "-qq",
                                                  "-e",      "trace=openat2",
                                                  "-e",      "inject=openat2:error=ENOSYS",
                                                  "-o",      "/dev/null",
                                                  "setpriv", "--pdeathsig",
                                                  "KILL",    "--"};

TEST_P(LinkConfinement, NothingOutsideTheDownloadFolder) {
    const auto& [c, walk] = GetParam();
    const auto wrapper = walk ? kWithoutOpenat2 : std::vector<std::string>{};
    TempDir dir;
    // The user's home: the download folder and the decoys beside it.
    auto home = dir / "home";
    auto downloads = home / "dl";
    fs::create_directories(downloads);
    for (const auto& decoy : c.decoys) {
        fs::create_directories(home / decoy);
        std::ofstream(home / decoy / "kept.txt") << "the user's own";
    }
    for (const auto& [path, to] : c.user_links) {
        fs::create_directories((home / path).parent_path());
        fs::create_directory_symlink(to, home / path);
    }
    const auto before = survey(home, downloads);
    auto expect_nothing_outside = [&](const std::string& step) {
        EXPECT_EQ(survey(home, downloads), before) << "outside the download folder after " << step;
    };
    auto data = dir / "data";
    for (std::size_t i = 0; i < c.torrents.size(); ++i) {
        const auto& t = c.torrents[i];
        SCOPED_TRACE(std::string("torrent ") + std::to_string(i + 1));
        auto made = craft(dir / ("t" + std::to_string(i)), t.name, t.entries);
        ops_testing::Seeder seeder;
        seeder.seed(made);
        std::uint64_t id = 0;
        fs::path target;
        auto linked_right = [&] {
            if (!t.link.empty()) {
                EXPECT_TRUE(same_file(target / t.link, made.data_parent / t.name / t.linked_file));
            }
        };
        {
            HostProcess host(data, downloads, wrapper);
            ASSERT_TRUE(host.ready()) << host.log();
            std::string error;
            auto added = host_add(host, made, downloads, error);
            ASSERT_TRUE(added) << error;
            std::tie(id, target) = *added;
            expect_nothing_outside("the add");
            if (!c.user_links.empty()) {
                ASSERT_TRUE(dial_until(seeder, host, [&] {
                    return in_state(host, id, "error") || in_state(host, id, "seeding");
                }));
                EXPECT_EQ((*host.row(id))["state"], "error");
                expect_nothing_outside("the download");
                ASSERT_TRUE(
                    host.invoke("delete_torrent", {{"id", id}, {"deleteFiles", true}}, &error))
                    << error;
                ASSERT_TRUE(wait_until([&] { return !host.row(id) && !fs::exists(target); }))
                    << "not deleted";
                expect_nothing_outside("the delete with files");
                continue;
            }
            ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
                << host.row(id)->dump();
            expect_nothing_outside("the download");
            for (const auto& f : made.files) {
                EXPECT_TRUE(same_file(target / f.path, made.seeded_file(f)));
            }
            linked_right();
            if (!t.refused.empty()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target / t.refused)));
                EXPECT_NE(host.log().find("Not creating symbolic link \"" + t.refused + "\""),
                          std::string::npos)
                    << host.log();
            }
        }
        HostProcess host(data, downloads, wrapper);
        ASSERT_TRUE(host.ready()) << host.log();
        ASSERT_TRUE(row_past_check(host, id)) << "never past the start-up check";
        expect_nothing_outside("the start-up check");
        linked_right();
        std::string error;
        ASSERT_TRUE(host.invoke("update_torrent_files",
                                {{"id", id}, {"selectedFiles", std::vector<std::uint64_t>{0}}},
                                &error))
            << error;
        ASSERT_TRUE(wait_until([&] { return in_state(host, id, "seeding"); }))
            << host.row(id)->dump();
        expect_nothing_outside("the change of selection");
        bool last = i + 1 == c.torrents.size();
        ASSERT_TRUE(host.invoke("delete_torrent", {{"id", id}, {"deleteFiles", last}}, &error))
            << error;
        ASSERT_TRUE(wait_until([&] { return !host.row(id) && (!last || !fs::exists(target)); }))
            << "not deleted";
        expect_nothing_outside(last ? "the delete with files" : "the delete keeping files");
    }
}

INSTANTIATE_TEST_SUITE_P(Crafted, LinkConfinement,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_walk" : "");
                         });

}  // namespace
}  // namespace zarnowel::integrity
