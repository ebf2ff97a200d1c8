// A drive that is not there and a folder the user deleted are told apart by one rule, at start-up,
// on Resume and on Resume All, with or without verified pieces. The program runs as an ordinary
// user, since root ignores rights; a drive is a loop-mounted ext4 image in the host's own mount
// namespace, pulled with `umount -l` while the host runs, its empty mount point writable by the
// user.
// - The drive gone (unmounted, or never mounted at start-up): the torrent is in error, nothing
//   is written beneath the mount point, and once the drive is back a resume completes it on the
//   drive, byte-identical; a restart never leaves it initializing.
// - The torrent's folder deleted while the program was off, its placement folder there: a resume
//   fetches the files again, also when no stamps tell where it was placed (a store written before
//   them, a damaged stamps file), and when its drive, a file system without an id that outlives
//   the device number, came back under another one.
// - A file changed behind the program's back with its old modification time put back: the next
//   start hashes that file's pieces again and fetches those that fail.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bt/stamps.hpp"
#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::ChildProcess;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 64 * 1024;
constexpr int kLeechRate = 512 * 1024;

const std::vector<FileSpec> kFiles = {{"a.bin", 2 * 1024 * 1024 + 3},
                                      {"sub/b.bin", 2 * 1024 * 1024 + 11}};

// A drive: an ext4 image owned by the host's user, mounted at `mount_point` in each host's own
// mount namespace. The test's own view of the mount point is what lies beneath it.
class Drive {
  public:
    explicit Drive(const TempDir& dir)
        : dir_(dir.path()), image_(dir / "drive.img"), mount_point_(dir / "drive") {
        fs::create_directories(mount_point_);
        run_to_end({"truncate", "-s", "32M", image_.string()}, dir_ / "mkfs.log");
        run_to_end({"mkfs.ext4", "-q", "-F", "-E", "root_owner=65534:65534", image_.string()},
                   dir_ / "mkfs.log");
    }

    const fs::path& mount_point() const { return mount_point_; }

    // Runs the host as the user in a mount namespace of its own, with or without the drive.
    std::vector<std::string> wrapper(bool mounted) const {
        std::vector<std::string> w = {"unshare", "-m", "--propagation", "private"};
        if (mounted) {
            w.insert(w.end(), {"sh", "-c", "mount -o loop \"$0\" \"$1\" && shift && exec \"$@\"",
                               image_.string(), mount_point_.string()});
        }
        w.insert(w.end(), kAsUser.begin(), kAsUser.end());
        return w;
    }

    void mount(const HostProcess& host) const {
        run_to_end({"nsenter", "-t", std::to_string(host.pid()), "-m", "mount", "-o", "loop",
                    image_.string(), mount_point_.string()},
                   dir_ / "mount.log");
    }
    void pull(const HostProcess& host) const {
        run_to_end({"nsenter", "-t", std::to_string(host.pid()), "-m", "umount", "-l",
                    mount_point_.string()},
                   dir_ / "mount.log");
    }

    // A path as the host sees it.
    static fs::path seen(const HostProcess& host, const fs::path& path) {
        return fs::path("/proc") / std::to_string(host.pid()) / "root" / path.relative_path();
    }

    // Waits until the image's last mount is gone (its host's namespace ended).
    bool released() const {
        return wait_until([&] {
            run_to_end({"losetup", "-j", image_.string()}, dir_ / "losetup.log");
            return read_file(dir_ / "losetup.log").empty();
        });
    }

    bool beneath_is_empty() const { return fs::is_empty(mount_point_); }

  private:
    fs::path dir_;
    fs::path image_;
    fs::path mount_point_;
};

// ---------------------------------------------------------------------------------------------
// The drive pulled while the program runs, one torrent seeding from it (the program its only
// seed, a leecher reading) and, with `download`, one downloading onto it; then Resume All while
// it is still gone, the drive back, Resume, and a restart.

struct PulledCase {
    const char* label;
    bool download;
};

void PrintTo(const PulledCase& c, std::ostream* os) {
    *os << c.label;
}

class DrivePulled : public ::testing::TestWithParam<PulledCase> {};

TEST_P(DrivePulled, ResumeAllWritesNothingThenDriveBackCompletesAndRestartsPastTheLook) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a drive needs root";
    }
    const auto& c = GetParam();
    TempDir dir;
    // More pieces than a start-up spot check reads.
    auto seed_made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Seeded", kFiles, 16 * 1024);
    auto down_made =
        peers_support::make_torrent(dir / "down", dir / "torrents", "Fetched", kFiles, kPiece);
    auto data = dir / "data";
    fs::create_directories(data);
    Drive drive(dir);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());

    auto host = std::make_unique<HostProcess>(data, drive.mount_point(), drive.wrapper(true));
    ASSERT_TRUE(host->ready()) << host->log();
    std::string error;
    std::uint64_t seed_id = 0;
    fs::path seed_target;
    {
        ops_testing::Seeder seeder;
        seeder.seed(seed_made);
        auto added = host_add(*host, seed_made, drive.mount_point(), error);
        ASSERT_TRUE(added) << error;
        std::tie(seed_id, seed_target) = *added;
        ASSERT_TRUE(dial_until(seeder, *host, [&] { return in_state(*host, seed_id, "seeding"); }))
            << dump(*host, seed_id);
    }
    // The program is the seeded torrent's only source from here on.
    Leecher leecher(seed_made, dir / "leech", kLeechRate);
    ops_testing::Seeder down_seeder;
    down_seeder.limit_upload(kLeechRate);
    std::uint64_t down_id = 0;
    if (c.download) {
        down_seeder.seed(down_made);
        auto added = host_add(*host, down_made, drive.mount_point(), error);
        ASSERT_TRUE(added) << error;
        down_id = added->first;
        down_seeder.connect_to(*host->peer_port());
    }
    ASSERT_TRUE(wait_until([&] {
        leecher.connect_to(*host->peer_port());
        return leecher.status().total_wanted_done > 512 * 1024;
    }));

    drive.pull(*host);
    std::vector<std::uint64_t> ids = {seed_id};
    if (c.download) {
        ids.push_back(down_id);
    }
    for (auto id : ids) {
        EXPECT_TRUE(wait_until([&] { return in_state(*host, id, "error"); }, 20s))
            << dump(*host, id);
    }
    host->invoke("resume_all");
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(drive.beneath_is_empty()) << "written beneath the mount point";
    for (auto id : ids) {
        EXPECT_TRUE(in_state(*host, id, "error"))
            << "resumed while the drive is gone: " << dump(*host, id);
    }

    drive.mount(*host);
    for (auto id : ids) {
        host->invoke("resume_torrent", {{"id", id}});
    }
    if (c.download) {
        EXPECT_TRUE(dial_until(down_seeder, *host, [&] {
            return in_state(*host, down_id, "seeding");
        })) << dump(*host, down_id);
        expect_identical(down_made, Drive::seen(*host, drive.mount_point() / "Fetched"));
    }
    EXPECT_TRUE(wait_until([&] { return in_state(*host, seed_id, "seeding"); }, 30s))
        << dump(*host, seed_id);
    expect_identical(seed_made, Drive::seen(*host, seed_target));
    EXPECT_TRUE(wait_until([&] {
        leecher.connect_to(*host->peer_port());
        return leecher.status().is_seeding;
    })) << "the leecher did not complete";
    expect_identical(seed_made, dir / "leech" / "Seeded");

    // Every later start takes the torrents past their look.
    host->kill_now();
    ASSERT_TRUE(drive.released());
    host = std::make_unique<HostProcess>(data, drive.mount_point(), drive.wrapper(true));
    ASSERT_TRUE(host->ready()) << host->log();
    for (auto id : ids) {
        auto row = row_past_check(*host, id);
        ASSERT_TRUE(row) << "initializing for good: " << dump(*host, id) << host->log();
    }
    EXPECT_TRUE(wait_until([&] { return in_state(*host, seed_id, "seeding"); }, 30s))
        << dump(*host, seed_id);
}

INSTANTIATE_TEST_SUITE_P(Gone, DrivePulled,
                         ::testing::Values(PulledCase{"SeedAlone", false},
                                           PulledCase{"SeedAndDownload", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A torrent without a verified piece (a torrent file just added, a magnet link whose metadata
// came), the program started while its drive is not mounted.

struct UnverifiedCase {
    const char* label;
    bool magnet;
};

void PrintTo(const UnverifiedCase& c, std::ostream* os) {
    *os << c.label;
}

class AbsentWithoutPieces : public ::testing::TestWithParam<UnverifiedCase> {};

TEST_P(AbsentWithoutPieces, ErrorCreatesNothingThenResumeCompletesOnTheDrive) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a drive needs root";
    }
    const auto& c = GetParam();
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Later", kFiles, kPiece);
    auto data = dir / "data";
    fs::create_directories(data);
    Drive drive(dir);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    std::uint64_t id = 0;
    {
        HostProcess host(data, drive.mount_point(), drive.wrapper(true));
        ASSERT_TRUE(host.ready()) << host.log();
        std::string error;
        if (c.magnet) {
            // Its metadata only: no piece is verified.
            ops_testing::Seeder seeder;
            seeder.seed(made, false);
            auto added = host.invoke(
                "add_torrent",
                {{"source", made.magnet()}, {"outputFolder", drive.mount_point().string()}},
                &error);
            ASSERT_TRUE(added) << error;
            id = added->get<std::uint64_t>();
            ASSERT_TRUE(dial_until(seeder, host, [&] {
                auto row = host.row(id);
                return row && (*row)["total_bytes"].get<std::uint64_t>() > 0 &&
                       fs::exists(data / "session_data" / (made.info_hash + ".torrent"));
            })) << dump(host, id);
        } else {
            auto added = host_add(host, made, drive.mount_point(), error);
            ASSERT_TRUE(added) << error;
            id = added->first;
        }
        host.kill_now();
    }
    ASSERT_TRUE(drive.released());

    ops_testing::Seeder seeder;
    seeder.seed(made);
    HostProcess host(data, drive.mount_point(), drive.wrapper(false));
    ASSERT_TRUE(host.ready()) << host.log();
    auto in_error = dial_until(
        seeder, host, [&] { return in_state(host, id, "error"); }, 15s);
    EXPECT_TRUE(in_error) << dump(host, id);
    for (int i = 0; i < 3; ++i) {
        seeder.connect_to(*host.peer_port());
        std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(drive.beneath_is_empty()) << "written beneath the mount point";
    EXPECT_TRUE(in_state(host, id, "error")) << dump(host, id);

    drive.mount(host);
    host.invoke("resume_torrent", {{"id", id}});
    EXPECT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
        << dump(host, id);
    expect_identical(made, Drive::seen(host, drive.mount_point() / "Later"));
    EXPECT_TRUE(drive.beneath_is_empty()) << "written beneath the mount point";
}

INSTANTIATE_TEST_SUITE_P(Absent, AbsentWithoutPieces,
                         ::testing::Values(UnverifiedCase{"TorrentFile", false},
                                           UnverifiedCase{"Magnet", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A finished torrent's folder deleted while the program was off, its download folder there: it
// starts in error, and whatever the user does to go on fetches the files again.

enum class GoOn { Resume, PauseResume, ResumeAll, ResumeThenRestart };

// What became of the torrent's stamps file while the program was off.
enum class Stamps { Kept, Removed, Damaged };

struct DeletedCase {
    const char* label;
    GoOn action;
    Stamps stamps = Stamps::Kept;
};

void PrintTo(const DeletedCase& c, std::ostream* os) {
    *os << c.label;
}

class FolderDeletedWhileOff : public ::testing::TestWithParam<DeletedCase> {};

TEST_P(FolderDeletedWhileOff, GoingOnFetchesTheFilesAgain) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Gone", kFiles, kPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    fs::create_directories(downloads);
    auto seeder = std::make_unique<ops_testing::Seeder>();
    seeder->seed(made);
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    std::uint64_t id = 0;
    fs::path target;
    {
        HostProcess host(data, downloads);
        ASSERT_TRUE(host.ready()) << host.log();
        std::string error;
        auto added = host_add(host, made, downloads, error);
        ASSERT_TRUE(added) << error;
        std::tie(id, target) = *added;
        ASSERT_TRUE(dial_until(*seeder, host, [&] {
            auto kept = stored_pieces(bitfield, pieces);
            return in_state(host, id, "seeding") &&
                   std::all_of(kept.begin(), kept.end(), [](bool b) { return b; });
        })) << dump(host, id);
        host.kill_now();
    }
    fs::remove_all(target);
    auto stamps = data / "session_data" / (made.info_hash + ".stamps");
    if (c.stamps == Stamps::Removed) {
        ASSERT_TRUE(fs::remove(stamps));
    } else if (c.stamps == Stamps::Damaged) {
        auto text = read_file(stamps);
        ASSERT_FALSE(text.empty());
        // Cut short: its last line has no end.
        peers_support::write_file(stamps, text.substr(0, text.size() - 1));
    }
    // A seeder that took the program for a seed never dials it again: a new one.
    seeder = std::make_unique<ops_testing::Seeder>();
    seeder->seed(made);

    auto host = std::make_unique<HostProcess>(data, downloads);
    ASSERT_TRUE(host->ready()) << host->log();
    auto row = row_past_check(*host, id);
    ASSERT_TRUE(row) << "never past the start-up check";
    EXPECT_EQ((*row)["state"], "error") << row->dump();
    switch (c.action) {
        case GoOn::Resume:
            host->invoke("resume_torrent", {{"id", id}});
            break;
        case GoOn::PauseResume:
            host->invoke("pause_torrent", {{"id", id}});
            host->invoke("resume_torrent", {{"id", id}});
            break;
        case GoOn::ResumeAll:
            host->invoke("resume_all");
            break;
        case GoOn::ResumeThenRestart:
            host->invoke("resume_torrent", {{"id", id}});
            // Quit once the resume's look at the files has stored what it dropped.
            ASSERT_TRUE(wait_until(
                [&] {
                    auto kept = stored_pieces(bitfield, pieces);
                    return !in_state(*host, id, "error") &&
                           std::none_of(kept.begin(), kept.end(), [](bool b) { return b; });
                },
                20s))
                << dump(*host, id);
            host->kill_now();
            host = std::make_unique<HostProcess>(data, downloads);
            ASSERT_TRUE(host->ready()) << host->log();
            break;
    }
    EXPECT_TRUE(dial_until(*seeder, *host, [&] { return in_state(*host, id, "seeding"); }))
        << dump(*host, id);
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(
    Gone, FolderDeletedWhileOff,
    ::testing::Values(DeletedCase{"Resume", GoOn::Resume},
                      DeletedCase{"PauseResume", GoOn::PauseResume},
                      DeletedCase{"ResumeAll", GoOn::ResumeAll},
                      DeletedCase{"ResumeThenRestart", GoOn::ResumeThenRestart},
                      DeletedCase{"ResumeWithoutStamps", GoOn::Resume, Stamps::Removed},
                      DeletedCase{"ResumeAllWithDamagedStamps", GoOn::ResumeAll, Stamps::Damaged}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A drive whose file system has no id that outlives its device number (xfs, like vfat and exfat,
// answers the device number; FUSE file systems and CIFS answer 0, stood in for by an ext4 drive
// whose id a stand-in for statfs hides from the host), the torrent's folder on it deleted by
// the user while the program was off. Back under another device number, it is the drive: a
// resume fetches the files again onto it. Not mounted, its empty mount point is no drive: the
// torrent keeps its error and nothing is created beneath it.

// An xfs image, or an ext4 one the host sees without an id, put on a loop device of its own at
// each attach: those attached before stay attached, so the drive comes back under another device
// number. xfs is mounted with nouuid, since the kernel may not yet have let go of the last mount
// when the next one comes.
class NumberedDrive {
  public:
    NumberedDrive(const TempDir& dir, bool no_id)
        : dir_(dir.path()),
          image_(dir / "drive.img"),
          mount_point_(dir / "drive"),
          mount_(no_id ? "mount" : "mount -o nouuid"),
          no_id_(no_id) {
        fs::create_directories(mount_point_);
        run_to_end({"truncate", "-s", "320M", image_.string()}, dir_ / "mkfs.log");
        if (no_id) {
            run_to_end({"mkfs.ext4", "-q", "-F", image_.string()}, dir_ / "mkfs.log");
        } else {
            run_to_end({"mkfs.xfs", "-q", "-f", image_.string()}, dir_ / "mkfs.log");
        }
    }
    ~NumberedDrive() {
        for (const auto& device : attached_) {
            run_to_end({"losetup", "-d", device}, dir_ / "losetup.log");
        }
    }
    NumberedDrive(const NumberedDrive&) = delete;
    NumberedDrive& operator=(const NumberedDrive&) = delete;

    const fs::path& mount_point() const { return mount_point_; }

    // The loop device the image is now attached to as well; empty when none could be had.
    std::string attach() {
        auto out = dir_ / "attach.out";
        run_to_end({"losetup", "-f", "--show", image_.string()}, out);
        auto text = read_file(out);
        auto at = text.rfind("/dev/");
        if (at == std::string::npos) {
            return {};
        }
        auto device = text.substr(at, text.find('\n', at) - at);
        attached_.push_back(device);
        return device;
    }

    // Runs the host as the user in a mount namespace of its own, the drive mounted from
    // `device`, or not mounted.
    std::vector<std::string> wrapper(const std::optional<std::string>& device) const {
        std::vector<std::string> w = {"unshare", "-m", "--propagation", "private"};
        if (device) {
            w.insert(w.end(), {"sh", "-c",
                               mount_ + " \"$0\" \"$1\" && chown 65534:65534 \"$1\" && shift && "
                                        "exec \"$@\"",
                               *device, mount_point_.string()});
        }
        if (no_id_) {
            w.insert(w.end(), {"env", std::string("LD_PRELOAD=") + ZARNOWEL_NO_FILE_SYSTEM_ID});
        }
        w.insert(w.end(), kAsUser.begin(), kAsUser.end());
        return w;
    }

    // Deletes a folder of the drive as its user would, the drive mounted from `device` for that.
    void remove(const std::string& device, const std::string& folder) const {
        run_to_end(
            {"unshare", "-m", "--propagation", "private", "sh", "-c",
             mount_ + " \"$0\" \"$1\" && rm -r \"$1/$2\"", device, mount_point_.string(), folder},
            dir_ / "remove.log");
    }

    bool beneath_is_empty() const { return fs::is_empty(mount_point_); }

  private:
    fs::path dir_;
    fs::path image_;
    fs::path mount_point_;
    std::string mount_;
    bool no_id_;
    std::vector<std::string> attached_;
};

struct NumberCase {
    const char* label;
    // The drive is back, under another device number; else not mounted.
    bool back;
    // An ext4 drive whose id the host does not see; else xfs.
    bool no_id = false;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.label;
}

// How many times the host logged a torrent out of reach.
std::size_t out_of_reach_lines(const HostProcess& host) {
    auto log = host.log();
    std::size_t count = 0;
    for (auto at = log.find("is out of reach"); at != std::string::npos;
         at = log.find("is out of reach", at + 1)) {
        ++count;
    }
    return count;
}

class DriveWithoutLastingId : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DriveWithoutLastingId, FolderDeletedWhileOffIsFetchedAgainOnlyOnTheDrive) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a drive needs root";
    }
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Kept", kFiles, kPiece);
    auto data = dir / "data";
    fs::create_directories(data);
    NumberedDrive drive(dir, c.no_id);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    auto first = drive.attach();
    ASSERT_FALSE(first.empty()) << "no loop device";
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    std::uint64_t id = 0;
    {
        HostProcess host(data, drive.mount_point(), drive.wrapper(first));
        ASSERT_TRUE(host.ready()) << host.log();
        ops_testing::Seeder seeder;
        seeder.seed(made);
        std::string error;
        auto added = host_add(host, made, drive.mount_point(), error);
        ASSERT_TRUE(added) << error;
        id = added->first;
        ASSERT_EQ(added->second, drive.mount_point() / "Kept");
        ASSERT_TRUE(dial_until(seeder, host, [&] {
            auto kept = stored_pieces(bitfield, pieces);
            return in_state(host, id, "seeding") &&
                   std::all_of(kept.begin(), kept.end(), [](bool b) { return b; });
        })) << dump(host, id);
        host.kill_now();
    }
    drive.remove(first, "Kept");
    std::optional<std::string> second;
    if (c.back) {
        second = drive.attach();
        ASSERT_FALSE(second->empty()) << "no loop device";
        ASSERT_NE(*second, first);
    }

    ops_testing::Seeder seeder;
    seeder.seed(made);
    HostProcess host(data, drive.mount_point(), drive.wrapper(second));
    ASSERT_TRUE(host.ready()) << host.log();
    auto row = row_past_check(host, id);
    ASSERT_TRUE(row) << "never past the start-up check";
    EXPECT_EQ((*row)["state"], "error") << row->dump();
    auto looked = out_of_reach_lines(host);
    ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}));
    if (c.back) {
        EXPECT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
            << dump(host, id) << host.log();
        expect_identical(made, Drive::seen(host, drive.mount_point() / "Kept"));
        return;
    }
    ASSERT_TRUE(wait_until([&] { return out_of_reach_lines(host) > looked; }))
        << "the resume did not look again: " << dump(host, id);
    EXPECT_TRUE(in_state(host, id, "error")) << dump(host, id);
    EXPECT_TRUE(drive.beneath_is_empty()) << "written beneath the mount point";
}

INSTANTIATE_TEST_SUITE_P(Drive, DriveWithoutLastingId,
                         ::testing::Values(NumberCase{"XfsBackUnderAnotherNumber", true},
                                           NumberCase{"XfsNotMounted", false},
                                           NumberCase{"NoIdBackUnderAnotherNumber", true, true},
                                           NumberCase{"NoIdNotMounted", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A file of a seeding torrent changed by another program, its old modification time put back:
// the next start hashes that file's pieces again, drops exactly the changed ones, fetches them,
// and a leecher then gets every byte right.

// Many more pieces than a start-up spot check reads.
constexpr int kAlbumPiece = 16 * 1024;
const std::vector<FileSpec> kAlbum = {{"a.bin", 2 * 1024 * 1024 + 3},
                                      {"sub/b.bin", 6 * 1024 * 1024 + 11}};
constexpr std::int64_t kEditAt = 1024 * 1024 + 100;
constexpr std::size_t kEditLength = 4096;

enum class Change {
    TimeSetBack,  // rewritten in place, then its times set back (touch -d, a share's clock)
    CopiedBack,   // a differing copy carrying the file's times put in its place (cp -p, rsync -t)
};

struct ChangeCase {
    const char* label;
    Change change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.label;
}

void overwrite(const fs::path& file, std::int64_t at, std::size_t length) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at);
    std::string bytes(length, '\x5a');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void set_times(const fs::path& file, const struct stat& from) {
    struct timespec times[2] = {from.st_atim, from.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

class ChangedWithOldTime : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedWithOldTime, NextStartHashesThatFileAgainAndALeecherGetsEveryByteRight) {
    const auto& c = GetParam();
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Album", kAlbum, kAlbumPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    fs::create_directories(downloads);
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto map = piece_map(made, kAlbumPiece);
    std::uint64_t id = 0;
    fs::path target;
    auto seeder = std::make_unique<ops_testing::Seeder>();
    seeder->seed(made);
    auto host = std::make_unique<HostProcess>(data, downloads);
    ASSERT_TRUE(host->ready()) << host->log();
    std::string error;
    auto added = host_add(*host, made, downloads, error);
    ASSERT_TRUE(added) << error;
    std::tie(id, target) = *added;
    ASSERT_TRUE(dial_until(*seeder, *host, [&] {
        auto kept = stored_pieces(bitfield, pieces);
        return in_state(*host, id, "seeding") &&
               std::all_of(kept.begin(), kept.end(), [](bool b) { return b; });
    })) << dump(*host, id);
    // Its stamps are stored a moment after its progress: wait until they are every file's as
    // found on disk.
    auto stamps_file = data / "session_data" / (made.info_hash + ".stamps");
    lt::torrent_info info(made.torrent_file.string());
    ASSERT_TRUE(wait_until([&] {
        auto stored = bt::parse_stamps(read_file(stamps_file));
        if (!stored) {
            return false;
        }
        for (auto index : info.files().file_range()) {
            auto it = stored->files.find(static_cast<int>(index));
            auto found =
                bt::stamp_file(target / info.files().file_path(index).substr(made.name.size() + 1));
            if (it == stored->files.end() || !found || it->second != *found) {
                return false;
            }
        }
        return true;
    })) << "the stamps stored are not the files' own";

    // Changed while it seeds.
    auto file = target / "sub" / "b.bin";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    if (c.change == Change::TimeSetBack) {
        overwrite(file, kEditAt, kEditLength);
        set_times(file, before);
    } else {
        auto backup = dir / "backup.bin";
        run_to_end({"cp", "-p", file.string(), backup.string()}, dir / "cp.log");
        overwrite(backup, kEditAt, kEditLength);
        set_times(backup, before);
        run_to_end({"cp", "-p", backup.string(), file.string()}, dir / "cp.log");
    }
    ASSERT_FALSE(HasFailure());
    host->kill_now();

    // The pieces the change reaches.
    auto first = (kAlbum[0].size + static_cast<std::uint64_t>(kEditAt)) / kAlbumPiece;
    auto last =
        (kAlbum[0].size + static_cast<std::uint64_t>(kEditAt) + kEditLength - 1) / kAlbumPiece;
    std::vector<bool> expected(pieces, true);
    for (auto p = first; p <= last; ++p) {
        expected[p] = false;
    }
    seeder.reset();
    host = std::make_unique<HostProcess>(data, downloads);
    ASSERT_TRUE(host->ready()) << host->log();
    auto row = row_past_check(*host, id);
    ASSERT_TRUE(row) << "never past the start-up check";
    EXPECT_EQ((*row)["progress_bytes"].get<std::uint64_t>(), map.bytes_of(expected)) << row->dump();
    EXPECT_TRUE(wrong_pieces(made, target, map, stored_pieces(bitfield, pieces)).empty())
        << "the stored progress claims a changed piece";

    seeder = std::make_unique<ops_testing::Seeder>();
    seeder->seed(made);
    EXPECT_TRUE(dial_until(*seeder, *host, [&] { return in_state(*host, id, "seeding"); }))
        << dump(*host, id);
    expect_identical(made, target);
    seeder.reset();
    Leecher leecher(made, dir / "leech", 8 * 1024 * 1024);
    EXPECT_TRUE(wait_until([&] {
        leecher.connect_to(*host->peer_port());
        return leecher.status().is_seeding;
    })) << "the leecher did not complete";
    expect_identical(made, dir / "leech" / "Album");
}

INSTANTIATE_TEST_SUITE_P(Album, ChangedWithOldTime,
                         ::testing::Values(ChangeCase{"TimeSetBack", Change::TimeSetBack},
                                           ChangeCase{"CopiedBack", Change::CopiedBack}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zarnowel::integrity
