// Torrents whose name trims to nothing but dots and white space ("." or ".." once trimmed once),
// added as a torrent file or as a magnet link, downloaded from a real seeder or from none, deleted
// with their files beside other downloads; and stores naming an output folder that is no folder of
// its own inside a download folder. The host runs as an ordinary user whose home folder holds the
// download folder and the files a desktop user keeps there: the whole home folder is compared,
// file by file and byte for byte, before and after.
#include <random>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>

#include "logging/quote.hpp"
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;
using peers_support::write_file;

constexpr int kPiece = 16 * 1024;

// A torrent made here: its files by their paths below the torrent's name, with their bytes.
struct Crafted {
    fs::path torrent_file;
    std::string info_hash;
    std::vector<std::pair<std::string, std::string>> files;
};

// A v1 torrent named `name` of files of random bytes, and the seeders' copy of them below
// data_parent, where the engine that seeds them looks for them.
Crafted craft(const fs::path& root, const std::string& name,
              const std::vector<std::pair<std::string, std::size_t>>& files) {
    Crafted made;
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>()(name)));
    std::string stream;
    lt::entry::list_type entries;
    for (const auto& [path, size] : files) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random());
        }
        stream += bytes;
        made.files.emplace_back(path, bytes);
        lt::entry::list_type parts;
        for (const auto& part : fs::path(path)) {
            parts.emplace_back(part.string());
        }
        lt::entry file;
        file["length"] = static_cast<std::int64_t>(size);
        file["path"] = parts;
        entries.push_back(file);
    }
    std::string pieces;
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
        auto hash = lt::hasher(stream.data() + at,
                               static_cast<int>(std::min<std::size_t>(kPiece, stream.size() - at)))
                        .final();
        pieces.append(hash.data(), hash.size());
    }
    lt::entry info;
    info["name"] = name;
    info["piece length"] = kPiece;
    info["pieces"] = pieces;
    info["files"] = entries;
    lt::entry torrent;
    torrent["info"] = info;
    std::string bytes;
    lt::bencode(std::back_inserter(bytes), torrent);
    made.torrent_file =
        root / "torrents" / (std::to_string(std::hash<std::string>()(name)) + ".torrent");
    fs::create_directories(made.torrent_file.parent_path());
    write_file(made.torrent_file, bytes);
    lt::torrent_info parsed(made.torrent_file.string());
    made.info_hash = lt::aux::to_hex(parsed.info_hash());
    for (auto index : parsed.files().file_range()) {
        auto at = root / "seed" / parsed.files().file_path(index);
        fs::create_directories(at.parent_path());
        write_file(at, made.files[static_cast<std::size_t>(static_cast<int>(index))].second);
    }
    return made;
}

// A seeder of crafted torrents: their data lies below root/seed.
void seed(ops_testing::Seeder& seeder, const fs::path& root, const Crafted& made) {
    peers_support::MadeTorrent as_made;
    as_made.torrent_file = made.torrent_file;
    as_made.data_parent = root / "seed";
    seeder.seed(as_made);
}

// Every entry below `root` except those below `skip`, links not followed: a folder, a link and
// its target, or a file and all its bytes.
std::map<std::string, std::string> survey(const fs::path& root,
                                          const std::vector<fs::path>& skip = {}) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        auto status = fs::symlink_status(path, ec);
        if (fs::is_symlink(status)) {
            out[path.string()] = "link to " + fs::read_symlink(path, ec).string();
        } else if (fs::is_regular_file(status)) {
            out[path.string()] = "file: " + read_file(path);
        } else {
            out[path.string()] = "folder";
        }
    }
    return out;
}

// The entries that differ between two surveys, one a line; empty when none does.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, what] : before) {
        auto now = after.find(path);
        if (now == after.end()) {
            out += "gone: " + path + "\n";
        } else if (now->second != what) {
            out += "changed: " + path + "\n";
        }
    }
    for (const auto& [path, what] : after) {
        if (!before.contains(path)) {
            out += "new: " + path + "\n";
        }
    }
    return out;
}

// The home folder of a desktop user: start-up files, keys, notes and the download folder.
void make_home(const fs::path& home) {
    const std::pair<const char*, const char*> kept[] = {
        {".bashrc", "export PATH=\"$HOME/bin:$PATH\"\n"},
        {".ssh/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKept user@desk\n"},
        {".config/autostart/kept.desktop", "[Desktop Entry]\nName=Kept\n"},
        {"Documents/notes.txt", "the user's own\n"},
    };
    for (const auto& [path, text] : kept) {
        fs::create_directories((home / path).parent_path());
        write_file(home / path, text);
    }
    fs::create_directories(home / "Downloads");
}

// The files a crafted torrent aims at the home folder when its folder is the home folder.
const std::vector<std::pair<std::string, std::size_t>> kIntoHome = {
    {".bashrc", 3000}, {".config/autostart/evil.desktop", 2000}, {".ssh/authorized_keys", 1000}};

// The host as the user nobody, with `home` as its home folder and working folder, and its cache
// outside it.
std::vector<std::string> as_user_at_home(const fs::path& home, const fs::path& cache) {
    auto argv = kAsUser;
    for (const auto& arg : {std::string("env"), std::string("-C"), home.string(),
                            "HOME=" + home.string(), "XDG_CACHE_HOME=" + cache.string()}) {
        argv.push_back(arg);
    }
    return argv;
}

// What else the download folder holds when the crafted torrent comes.
enum class Other {
    None,
    Listed,  // another torrent, downloaded and still listed
    Kept,    // another torrent's download, its torrent deleted keeping the files
};

struct NameCase {
    const char* name;
    // The crafted torrent's name.
    std::string torrent_name;
    // Added as a magnet link with this display name (as written in the link), else as a file.
    std::string display_name;
    bool seeded = true;
    Other other = Other::None;
    // The files the add selects; none given: all.
    std::optional<std::vector<std::uint64_t>> selection = std::nullopt;
};

void PrintTo(const NameCase& c, std::ostream* out) {
    *out << c.name;
}

const NameCase kNameCases[] = {
    {"torrent_file", ". .. .", ""},
    // With no peer the torrent's files are created all the same.
    {"no_peer_no_break_space", ".\xC2\xA0..\xC2\xA0.", "", false},
    // The metadata's name is harmless; the link's display name names the folder.
    {"magnet_display_name", "Harmless", ".%20..%20."},
    // The delete's own files: one the add did not select is among them.
    {"delete_beside_listed_torrent", ". .. .", "", true, Other::Listed,
     std::vector<std::uint64_t>{0, 1}},
    {"single_dot_beside_kept_download", ". . .", "", true, Other::Kept},
    {"ideographic_spaces_beside_kept_download", ".\xE3\x80\x80.\xE3\x80\x80.", "", true,
     Other::Kept},
};

class FolderName : public ::testing::TestWithParam<NameCase> {};

// The add makes a folder of its own inside the download folder and writes only there; the delete
// with files removes that folder and nothing else.
TEST_P(FolderName, StaysInsideItsDownloadFolder) {
    const auto& c = GetParam();
    TempDir dir;
    auto home = dir / "home";
    auto downloads = home / "Downloads";
    make_home(home);
    auto attack = craft(dir / "attack", c.torrent_name, kIntoHome);
    auto other = craft(dir / "other", "Kept Show", {{"episode.bin", 40000}, {"notes.txt", 300}});
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "cache");
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    ops_testing::Seeder seeder;
    seed(seeder, dir / "other", other);
    if (c.seeded) {
        seed(seeder, dir / "attack", attack);
    }
    HostProcess host(dir / "data", downloads, as_user_at_home(home, dir / "cache"));
    ASSERT_TRUE(host.ready()) << host.log();
    std::string error;

    if (c.other != Other::None) {
        auto added = host.invoke("add_torrent", {{"source", other.torrent_file.string()}}, &error);
        ASSERT_TRUE(added) << error;
        auto id = added->get<std::uint64_t>();
        ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
            << dump(host, id);
        if (c.other == Other::Kept) {
            ASSERT_TRUE(host.invoke("delete_torrent", {{"id", id}, {"deleteFiles", false}}, &error))
                << error;
            ASSERT_TRUE(wait_until([&] { return !host.row(id); }));
        }
    }
    const auto before = survey(home);

    nlohmann::json args = {{"source", attack.torrent_file.string()}};
    if (!c.display_name.empty()) {
        args["source"] = "magnet:?xt=urn:btih:" + attack.info_hash + "&dn=" + c.display_name;
    }
    if (c.selection) {
        args["selectedFiles"] = *c.selection;
    }
    auto added = host.invoke("add_torrent", args, &error);
    ASSERT_TRUE(added) << error;
    auto id = added->get<std::uint64_t>();
    auto row = host.row(id);
    ASSERT_TRUE(row);
    fs::path target = (*row)["save_path"].get<std::string>();
    EXPECT_EQ(target.parent_path(), downloads) << target;
    EXPECT_NE(target.filename(), "..");
    EXPECT_NE(target.filename(), ".");

    if (c.seeded) {
        ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
            << dump(host, id);
        for (std::size_t i = 0; i < attack.files.size(); ++i) {
            if (!c.selection || std::count(c.selection->begin(), c.selection->end(), i)) {
                const auto& [path, bytes] = attack.files[i];
                EXPECT_EQ(read_file(target / path), bytes) << path;
            }
        }
    } else {
        ASSERT_TRUE(row_past_check(host, id)) << "never past the start-up check";
    }
    EXPECT_EQ(changes(before, survey(home, {target})), "") << "outside its folder after the add";

    ASSERT_TRUE(host.invoke("delete_torrent", {{"id", id}, {"deleteFiles", true}}, &error))
        << error;
    EXPECT_TRUE(wait_until([&] { return !host.row(id) && !fs::exists(target); }))
        << "not deleted: " << target;
    EXPECT_EQ(changes(before, survey(home)), "") << "after the delete with files";
}

INSTANTIATE_TEST_SUITE_P(Attacks, FolderName, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct StoredCase {
    const char* name;
    // The record's output folder, from the test's folder and the home folder inside it.
    std::function<std::string(const fs::path& dir, const fs::path& home)> folder;
    // What the log says of the record.
    std::string reason;
};

void PrintTo(const StoredCase& c, std::ostream* out) {
    *out << c.name;
}

const StoredCase kStoredCases[] = {
    {"home_folder", [](const fs::path&, const fs::path& home) { return home.string(); },
     "the home folder or a folder above it"},
    {"above_home", [](const fs::path& dir, const fs::path&) { return dir.string(); },
     "the home folder or a folder above it"},
    {"root", [](const fs::path&, const fs::path&) { return std::string("/"); },
     "no folder of its own"},
    {"ends_in_dot_dot",
     [](const fs::path&, const fs::path& home) { return (home / "Downloads" / "..").string(); },
     "no folder of its own"},
    {"ends_in_dot",
     [](const fs::path&, const fs::path& home) { return (home / "Downloads" / ".").string(); },
     "no folder of its own"},
    {"relative", [](const fs::path&, const fs::path&) { return std::string("Downloads/Show"); },
     "not an absolute path"},
};

class StoredFolder : public ::testing::TestWithParam<StoredCase> {};

// A store (damaged, or edited by hand) naming such a folder: the record is refused at start-up
// with the reason in the log, nothing is written, and the record stays in the store.
TEST_P(StoredFolder, RefusedAtRestore) {
    const auto& c = GetParam();
    TempDir dir;
    auto home = dir / "home";
    auto downloads = home / "Downloads";
    make_home(home);
    auto attack = craft(dir / "attack", "Stored", kIntoHome);
    auto other = craft(dir / "other", "Kept Show", {{"episode.bin", 40000}});
    auto store = dir / "data" / "session_data";
    fs::create_directories(store);
    fs::copy_file(attack.torrent_file, store / (attack.info_hash + ".torrent"));
    nlohmann::ordered_json record = {{"info_hash", attack.info_hash},
                                     {"trackers", nlohmann::json::array()},
                                     {"output_folder", c.folder(dir.path(), home)},
                                     {"only_files", nullptr},
                                     {"is_paused", false}};
    write_file(store / "session.json",
               nlohmann::ordered_json{{"torrents", {{"0", record}}}}.dump());
    fs::create_directories(dir / "cache");
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    // The whole test folder: an output folder above the home folder is there.
    const std::vector<fs::path> own = {dir / "data", dir / "cache"};
    const auto before = survey(dir.path(), own);
    ops_testing::Seeder seeder;
    seed(seeder, dir / "attack", attack);

    HostProcess host(dir / "data", downloads, as_user_at_home(home, dir / "cache"));
    ASSERT_TRUE(host.ready()) << host.log();
    const std::string refused = "error adding torrent to session: output folder " +
                                logging::quoted(std::string_view(c.folder(dir.path(), home)));
    EXPECT_TRUE(dial_until(seeder, host, [&] {
        return host.log().find(refused) != std::string::npos;
    })) << host.log();
    EXPECT_NE(host.log().find(c.reason), std::string::npos) << host.log();
    EXPECT_FALSE(host.row(0)) << dump(host, 0);
    EXPECT_EQ(changes(before, survey(dir.path(), own)), "") << "after the start-up";

    // A rewrite of the store keeps the refused record, and its id is not given again.
    std::string error;
    auto added = host.invoke("add_torrent", {{"source", other.torrent_file.string()}}, &error);
    ASSERT_TRUE(added) << error;
    EXPECT_EQ(added->get<std::uint64_t>(), 1u);
    auto stored = nlohmann::ordered_json::parse(read_file(store / "session.json"));
    EXPECT_EQ(stored["torrents"]["0"], record) << stored.dump();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoredFolder, ::testing::ValuesIn(kStoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnowel::integrity
