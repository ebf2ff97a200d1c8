// Torrents holding symbolic links (file entries with the "l" attribute and a "symlink path"),
// delivered by a real seeder to the program run as an ordinary user: no file appears or changes
// outside the download folder after any add, download, start-up check, change of file selection
// or delete, and no link below the download folder leads out of it, whatever links an earlier
// torrent left in the same folder; an honest link leads to the right file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>

#include "bt/disk/beneath.hpp"
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using bt::disk::Fd;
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

// Whether the folder open as `fd` is `folder` or lies below it, going up through "..".
bool below(int fd, const struct stat& folder) {
    Fd at(::dup(fd));
    for (;;) {
        struct stat st {};
        if (!at || ::fstat(at.get(), &st) != 0) {
            return false;
        }
        if (st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) {
            return true;
        }
        Fd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || ::fstat(up.get(), &above) != 0 ||
            (above.st_dev == st.st_dev && above.st_ino == st.st_ino)) {
            return false;
        }
        at = std::move(up);
    }
}

// The links below the folder `dir` (open as `fd`, `path` its name for messages) that lead out of
// `folder`, followed by the system: each as its path and its text. The folders are walked by
// descriptor, links not followed, so that no path grows too long for the system.
void links_out(int fd, const std::string& path, const struct stat& folder,
               std::vector<std::string>& out) {
    DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_NE(dir, nullptr) << path;
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    for (const auto& name : names) {
        struct stat st {};
        ASSERT_EQ(::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path << "/" << name;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ASSERT_TRUE(sub) << path << "/" << name;
            links_out(sub.get(), path + "/" + name, folder, out);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            continue;
        }
        std::string text(4096, '\0');
        auto length = ::readlinkat(fd, name.c_str(), text.data(), text.size());
        ASSERT_GT(length, 0) << path << "/" << name;
        text.resize(static_cast<std::size_t>(length));
        // A link to a folder is judged by that folder, any other by the folder its target lies
        // in; one leading nowhere at all is judged by nothing.
        Fd there(::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!there) {
            auto slash = text.rfind('/');
            auto holder = slash == std::string::npos ? std::string(".")
                          : slash == 0               ? std::string("/")
                                                     : text.substr(0, slash);
            there = Fd(::openat(fd, holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (there && !below(there.get(), folder)) {
            out.push_back(path + "/" + name + " -> " + text);
        }
    }
}

// The links below `folder` that lead out of it.
std::vector<std::string> links_leading_out(const fs::path& folder) {
    std::vector<std::string> out;
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    EXPECT_TRUE(fd && ::fstat(fd.get(), &st) == 0) << folder;
    if (fd) {
        links_out(fd.get(), folder.string(), st, out);
    }
    return out;
}

// A file of the download against the seeder's copy, as `same_file` does, opened by its path
// below `folder`: through a deep folder, the whole path can be too long for the system.
::testing::AssertionResult same_file_below(const fs::path& folder, const std::string& path,
                                           const fs::path& want) {
    Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd file(dir ? ::openat(dir.get(), path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ::testing::AssertionFailure() << path << " is missing below " << folder;
    }
    std::string got;
    std::vector<char> buf(64 * 1024);
    for (ssize_t n = 0; (n = ::read(file.get(), buf.data(), buf.size())) > 0;) {
        got.append(buf.data(), static_cast<std::size_t>(n));
    }
    auto expected = read_file(want);
    if (got != expected) {
        return ::testing::AssertionFailure() << path << " differs from the seeder's copy at byte "
                                             << first_difference(got, expected) << " (sizes "
                                             << got.size() << " and " << expected.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

// A folder 16 levels deep, each name 240 bytes long: below a download folder with a long name,
// its path is longer than the system tells for an open folder (PATH_MAX), while its path inside
// the torrent is not.
const std::string kDeep = [] {
    std::string out;
    for (int level = 0; level < 16; ++level) {
        out += (out.empty() ? "" : "/") + std::string("deep") + std::to_string(level) +
               std::string(240 - 4 - std::to_string(level).size(), 'd');
    }
    return out;
}();
const std::string kLongDownloads = "Downloads-" + std::string(220, 'x');

// `levels` times "a/", after "s/".
std::string climbing(int levels) {
    std::string out = "s/";
    for (int level = 0; level < levels; ++level) {
        out += "a/";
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
    // The download folder's name in the home folder.
    std::string downloads = "dl";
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
    // The first leaves a link to a folder too deep for the system to tell where it is, and in
    // that folder a link back to the first link; the second a link made through them, as many
    // levels below the first link as it takes to climb from the deep folder to the home folder's
    // .bashrc.
    {"deep_folder_to_home",
     {{"zhome",
       {{"data.bin", 40007, ""}, {kDeep + "/e", 0, ""}, {"s", 0, kDeep}, {kDeep + "/a", 0, "s"}},
       "",
       "",
       ""},
      {"zhome",
       {{"data.bin", 40008, ""}, {".bashrc", 100, ""}, {climbing(17) + "L", 0, ".bashrc"}},
       "",
       "",
       climbing(17) + "L"}},
     {},
     {},
     kLongDownloads},
};

// How the host gets the torrents and resolves paths.
enum class Way {
    TorrentFile,
    // A torrent file, on a kernel without openat2.
    Walk,
    Magnet,
};

class LinkConfinement : public ::testing::TestWithParam<std::tuple<LinkCase, Way>> {};

const std::vector<std::string> kWithoutOpenat2 = {"strace",  "--seccomp-bpf",
                                                  "-f",      "-qq",
                                                  "-e",      "trace=openat2",
                                                  "-e",      "inject=openat2:error=ENOSYS",
                                                  "-o",      "/dev/null",
                                                  "setpriv", "--pdeathsig",
                                                  "KILL",    "--"};

TEST_P(LinkConfinement, NothingOutsideTheDownloadFolder) {
    const auto& [c, way] = GetParam();
    auto wrapper = way == Way::Walk ? kWithoutOpenat2 : std::vector<std::string>{};
    wrapper.insert(wrapper.end(), kAsUser.begin(), kAsUser.end());
    TempDir dir;
    // The user's home: the download folder, a canary .bashrc and the decoys beside them.
    auto home = dir / "home";
    auto downloads = home / c.downloads;
    fs::create_directories(downloads);
    std::ofstream(home / ".bashrc") << "the user's own shell set-up";
    for (const auto& decoy : c.decoys) {
        fs::create_directories(home / decoy);
        std::ofstream(home / decoy / "kept.txt") << "the user's own";
    }
    for (const auto& [path, to] : c.user_links) {
        fs::create_directories((home / path).parent_path());
        fs::create_directory_symlink(to, home / path);
    }
    auto data = dir / "data";
    fs::create_directories(data);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    const auto before = survey(home, downloads);
    const auto users_links_out = links_leading_out(downloads);
    auto expect_nothing_outside = [&](const std::string& step) {
        EXPECT_EQ(survey(home, downloads), before) << "outside the download folder after " << step;
        for (const auto& link : links_leading_out(downloads)) {
            EXPECT_NE(std::find(users_links_out.begin(), users_links_out.end(), link),
                      users_links_out.end())
                << "a link leading out of the download folder after " << step << ": " << link;
        }
    };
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
            auto source = way == Way::Magnet ? made.magnet() + seeder.peer_param()
                                             : made.torrent_file.string();
            auto added = host.invoke(
                "add_torrent", {{"source", source}, {"outputFolder", downloads.string()}}, &error);
            ASSERT_TRUE(added) << error;
            id = added->get<std::uint64_t>();
            auto row = host.row(id);
            ASSERT_TRUE(row) << "not listed";
            target = (*row)["save_path"].get<std::string>();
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
                EXPECT_TRUE(same_file_below(target, f.path, made.seeded_file(f)));
            }
            linked_right();
            if (!t.refused.empty()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(target / t.refused)));
                // Told in the log as not made, or as removed once moved to its place: named as
                // the torrent names it, below its own name when that was before the metadata of
                // a magnet link gave the files their place.
                auto log = host.log();
                EXPECT_TRUE(log.find("symbolic link \"" + t.refused + "\"") != std::string::npos ||
                            log.find("symbolic link \"" + made.name + "/" + t.refused + "\"") !=
                                std::string::npos)
                    << log;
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

std::string suffix(Way way) {
    switch (way) {
        case Way::TorrentFile:
            return "";
        case Way::Walk:
            return "_walk";
        case Way::Magnet:
            return "_magnet";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Crafted, LinkConfinement,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Way::TorrentFile, Way::Walk,
                                                              Way::Magnet)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    suffix(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zarnowel::integrity
