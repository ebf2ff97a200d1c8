// The start-up look at a torrent's files before its stored progress is trusted. The program runs
// as an ordinary user, since root ignores rights.
// - A drive (a loop-mounted ext4 image) absent when the program starts, or its folder out of
//   reach: the torrent is in error, nothing is created beneath the empty mount point, and the
//   stored progress stays; once the drive is back, a resume or a restart keeps every piece
//   verified before and completes byte-identical.
// - A file of a finished torrent deleted or rewritten in place while the program was off: an
//   error, or only that file's pieces checked again, and only the failing ones fetched again.
// - A folder that hangs at start-up (a sleeping NAS): the program answers and lists at once, the
//   torrent in it can be paused and resumed meanwhile, and a torrent elsewhere downloads.
// - A file lost while downloading, a resume, and a quit while that resume checks the data: the
//   next start finds the file gone, and a resume then fetches only that file's pieces again.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <libtorrent/torrent_info.hpp>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using namespace std::chrono_literals;
using peers_support::ChildProcess;
using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

// Whether no loop device holds the image any more (its last mount is gone).
bool released(const fs::path& image, const fs::path& log) {
    run_to_end({"losetup", "-j", image.string()}, log);
    return read_file(log).empty();
}

// The pieces that hold bytes of a file of the torrent.
std::vector<std::uint64_t> pieces_of(const MadeTorrent& made, const std::string& path,
                                     std::int64_t from = 0, std::int64_t length = -1) {
    lt::torrent_info info(made.torrent_file.string());
    const auto& storage = info.files();
    for (auto index : storage.file_range()) {
        if (storage.file_path(index) != made.name + "/" + path) {
            continue;
        }
        auto size = length < 0 ? storage.file_size(index) - from : length;
        auto first =
            static_cast<std::uint64_t>(static_cast<int>(storage.map_file(index, from, 1).piece));
        auto last = static_cast<std::uint64_t>(
            static_cast<int>(storage.map_file(index, from + size - 1, 1).piece));
        std::vector<std::uint64_t> out;
        for (auto p = first; p <= last; ++p) {
            out.push_back(p);
        }
        return out;
    }
    ADD_FAILURE() << "no file " << path;
    return {};
}

std::vector<std::uint64_t> missing_pieces(const std::vector<bool>& have) {
    std::vector<std::uint64_t> out;
    for (std::size_t p = 0; p < have.size(); ++p) {
        if (!have[p]) {
            out.push_back(p);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// A drive absent at start-up.

constexpr int kPiece = 64 * 1024;
constexpr int kSeedRate = 1024 * 1024;

const std::vector<FileSpec> kFiles = {{"a.bin", 3 * 1024 * 1024 + 3},
                                      {"sub/b.bin", 3 * 1024 * 1024 + 11},
                                      {"late.bin", 1024 * 1024 + 5}};

enum class Fault {
    Unmounted,        // the drive not mounted; the empty mount point writable by the user
    UnmountedLocked,  // the same, the mount point not writable by the user
    FolderLocked,     // the drive there, the torrent's folder without rights (chmod 000)
    StatFails,        // stat and open of the torrent's files fail with EIO
};

// What the user does while the drive is absent, and then once it is back.
enum class Action {
    None,         // nothing: the error stays, nothing is created
    Resume,       // resume (still absent: nothing changes), drive back, resume
    PauseResume,  // drive back, pause (refused in error), resume
    Restart,      // quit, drive back, start again
};

struct AbsentCase {
    const char* label;
    Fault fault;
    bool finished;  // a finished torrent seeding, else one about half done
    Action action;
};

void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.label;
}

class DriveAbsentAtStart : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(DriveAbsentAtStart, ErrorKeepsProgressCreatesNothingAndCompletesOnceBack) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a drive needs root";
    }
    const auto& c = GetParam();
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Drive", kFiles, kPiece);
    auto data = dir / "data";
    auto mount_point = dir / "drive";
    auto image = dir / "drive.img";
    fs::create_directories(data);
    fs::create_directories(mount_point);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    if (c.fault == Fault::UnmountedLocked) {
        ASSERT_EQ(::lchown(mount_point.c_str(), 0, 0), 0);
    }
    run_to_end({"truncate", "-s", "64M", image.string()}, dir / "mkfs.log");
    run_to_end({"mkfs.ext4", "-q", "-F", "-E", "root_owner=65534:65534", image.string()},
               dir / "mkfs.log");
    // Each run of the host has a mount namespace of its own: a mount dies with it. The test
    // reads the drive through the host's root in /proc.
    const std::vector<std::string> no_drive = [&] {
        std::vector<std::string> w = {"unshare", "-m", "--propagation", "private"};
        w.insert(w.end(), kAsUser.begin(), kAsUser.end());
        return w;
    }();
    const std::vector<std::string> with_drive = [&] {
        std::vector<std::string> w = {"unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "sh",
                                      "-c",
                                      "mount -o loop \"$0\" \"$1\" && shift && exec \"$@\"",
                                      image.string(),
                                      mount_point.string()};
        w.insert(w.end(), kAsUser.begin(), kAsUser.end());
        return w;
    }();
    auto seen = [](const HostProcess& host, const fs::path& path) {
        return fs::path("/proc") / std::to_string(host.pid()) / "root" / path.relative_path();
    };

    ops_testing::Seeder seeder;
    if (!c.finished) {
        seeder.limit_upload(kSeedRate);
    }
    seeder.seed(made);
    auto map = piece_map(made, kPiece);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    std::uint64_t id = 0;
    fs::path target;
    {
        HostProcess host(data, mount_point, with_drive);
        ASSERT_TRUE(host.ready()) << host.log();
        std::string error;
        auto added = host_add(host, made, mount_point, error);
        ASSERT_TRUE(added) << error;
        std::tie(id, target) = *added;
        auto stored_enough = [&] {
            auto kept = map.bytes_of(stored_pieces(bitfield, pieces));
            return c.finished ? kept == map.total && in_state(host, id, "seeding")
                              : kept > map.total / 4;
        };
        ASSERT_TRUE(dial_until(seeder, host, stored_enough)) << dump(host, id);
        host.kill_now();
    }
    // The drive is mounted once at a time.
    auto drive_released = [&] {
        ASSERT_TRUE(wait_until([&] { return released(image, dir / "losetup.log"); }))
            << "the drive stays mounted";
    };
    drive_released();
    ASSERT_FALSE(HasFailure());
    const auto before = read_file(bitfield);
    const auto kept = map.bytes_of(stored_pieces(bitfield, pieces));

    // The fault, set up while the program is off.
    auto prepare_folder = [&](const std::string& mode) {
        run_to_end({"unshare", "-m", "--propagation", "private", "sh", "-c",
                    "mount -o loop \"$0\" \"$1\" && chmod " + mode + " \"$2\"", image.string(),
                    mount_point.string(), target.string()},
                   dir / "prepare.log");
        drive_released();
    };
    std::vector<std::string> wrapper = with_drive;
    if (c.fault == Fault::Unmounted || c.fault == Fault::UnmountedLocked) {
        wrapper = no_drive;
    } else if (c.fault == Fault::FolderLocked) {
        prepare_folder("000");
    } else {
        // strace, started by the host's own namespace wrapper, fails every stat and open of the
        // torrent's folder and files (-P limits it to those paths).
        std::vector<std::string> w = {"unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "sh",
                                      "-c",
                                      "mount -o loop \"$0\" \"$1\" && shift && exec \"$@\"",
                                      image.string(),
                                      mount_point.string(),
                                      "strace",
                                      "-f",
                                      "-qq",
                                      "-o",
                                      "/dev/null",
                                      "-e",
                                      "trace=newfstatat,statx,openat",
                                      "-e",
                                      "inject=newfstatat,statx,openat:error=EIO",
                                      "-P",
                                      target.string()};
        for (const auto& f : kFiles) {
            w.push_back("-P");
            w.push_back((target / f.path).string());
        }
        w.insert(w.end(), kAsUser.begin(), kAsUser.end());
        wrapper = w;
    }
    auto host = std::make_unique<HostProcess>(data, mount_point, wrapper);
    ASSERT_TRUE(host->ready()) << host->log();
    auto nothing_changed = [&](const char* when) {
        EXPECT_TRUE(in_state(*host, id, "error")) << when << ": " << dump(*host, id);
        EXPECT_EQ(read_file(bitfield), before) << when << ": the stored progress changed";
        if (c.fault == Fault::Unmounted || c.fault == Fault::UnmountedLocked) {
            EXPECT_TRUE(fs::is_empty(mount_point)) << when << ": written beneath the mount point";
        }
    };
    auto row = row_past_check(*host, id);
    ASSERT_TRUE(row) << "never past the start-up check";
    EXPECT_EQ((*row)["state"], "error") << row->dump();
    EXPECT_EQ((*row)["progress_bytes"].get<std::uint64_t>(), kept) << row->dump();
    std::this_thread::sleep_for(2s);
    nothing_changed("after the start");

    // The drive given back to the running host.
    auto give_back = [&] {
        if (c.fault == Fault::Unmounted || c.fault == Fault::UnmountedLocked) {
            run_to_end({"nsenter", "-t", std::to_string(host->pid()), "-m", "mount", "-o", "loop",
                        image.string(), mount_point.string()},
                       dir / "mount.log");
        } else if (c.fault == Fault::FolderLocked) {
            run_to_end({"nsenter", "-t", std::to_string(host->pid()), "-m", "chmod", "755",
                        target.string()},
                       dir / "mount.log");
        } else {
            // The host goes on without the tracer.
            host->kill_now();
            drive_released();
            host = std::make_unique<HostProcess>(data, mount_point, with_drive);
            ASSERT_TRUE(host->ready()) << host->log();
            ASSERT_TRUE(row_past_check(*host, id)) << "never past the start-up check";
        }
    };
    std::string error;
    switch (c.action) {
        case Action::None:
            std::this_thread::sleep_for(3s);
            nothing_changed("after a while");
            return;
        case Action::Resume:
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            std::this_thread::sleep_for(3s);
            nothing_changed("after a resume while absent");
            give_back();
            ASSERT_FALSE(HasFailure());
            host->invoke("resume_torrent", {{"id", id}});
            break;
        case Action::PauseResume:
            give_back();
            ASSERT_FALSE(HasFailure());
            host->invoke("pause_torrent", {{"id", id}});
            host->invoke("resume_torrent", {{"id", id}});
            break;
        case Action::Restart:
            host->kill_now();
            drive_released();
            if (c.fault == Fault::FolderLocked) {
                prepare_folder("755");
            }
            host = std::make_unique<HostProcess>(data, mount_point, with_drive);
            ASSERT_TRUE(host->ready()) << host->log();
            break;
    }
    // Every piece verified before the quit is kept: the first listing past the look at the
    // files shows them all.
    std::optional<nlohmann::json> back;
    ASSERT_TRUE(wait_until([&] {
        back = host->row(id);
        return back && (*back)["state"] != "initializing" && (*back)["state"] != "error";
    })) << dump(*host, id);
    EXPECT_GE((*back)["progress_bytes"].get<std::uint64_t>(), kept) << back->dump();
    if (c.finished) {
        EXPECT_EQ((*back)["state"], "seeding") << back->dump();
    }
    ASSERT_TRUE(dial_until(seeder, *host, [&] { return in_state(*host, id, "seeding"); }))
        << dump(*host, id);
    expect_identical(made, seen(*host, target));
    EXPECT_TRUE(fs::is_empty(mount_point)) << "written beneath the mount point";
}

INSTANTIATE_TEST_SUITE_P(
    Absent, DriveAbsentAtStart,
    ::testing::Values(
        AbsentCase{"half_unmounted_nothing", Fault::Unmounted, false, Action::None},
        AbsentCase{"half_unmounted_resume", Fault::Unmounted, false, Action::Resume},
        AbsentCase{"half_unmounted_locked_restart", Fault::UnmountedLocked, false, Action::Restart},
        AbsentCase{"half_folder_locked_pause_resume", Fault::FolderLocked, false,
                   Action::PauseResume},
        AbsentCase{"half_stat_fails_resume", Fault::StatFails, false, Action::Resume},
        AbsentCase{"finished_unmounted_resume", Fault::Unmounted, true, Action::Resume},
        AbsentCase{"finished_unmounted_locked_pause_resume", Fault::UnmountedLocked, true,
                   Action::PauseResume},
        AbsentCase{"finished_folder_locked_restart", Fault::FolderLocked, true, Action::Restart},
        AbsentCase{"finished_stat_fails_restart", Fault::StatFails, true, Action::Restart}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A file of a finished album changed while the program was off.

constexpr int kAlbumPiece = 256 * 1024;
const std::string kVictim = "track 200.flac";
constexpr std::int64_t kTagAt = 1000;
constexpr std::int64_t kTagLength = 18;

std::vector<FileSpec> album() {
    std::vector<FileSpec> files;
    for (int i = 0; i < 400; ++i) {
        files.push_back({"track " + std::to_string(i) + ".flac",
                         static_cast<std::uint64_t>(20'000 + (i * 7919) % 60'000)});
    }
    return files;
}

enum class Change {
    Deleted,    // one file deleted
    Rewritten,  // 18 bytes rewritten in place, as a tagger does
};

struct ChangeCase {
    const char* label;
    Change change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.label;
}

class ChangedWhileOff : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedWhileOff, OnlyThatFileIsCheckedAgainAndFetched) {
    const auto& c = GetParam();
    TempDir dir;
    auto files = album();
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Album", files, kAlbumPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    fs::create_directories(data);
    fs::create_directories(downloads);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    std::uint64_t id = 0;
    fs::path target;
    {
        ops_testing::Seeder seeder;
        seeder.seed(made);
        HostProcess host(data, downloads, kAsUser);
        ASSERT_TRUE(host.ready()) << host.log();
        std::string error;
        auto added = host_add(host, made, downloads, error);
        ASSERT_TRUE(added) << error;
        std::tie(id, target) = *added;
        ASSERT_TRUE(dial_until(seeder, host, [&] {
            return in_state(host, id, "seeding") &&
                   missing_pieces(stored_pieces(bitfield, pieces)).empty();
        })) << dump(host, id);
        host.kill_now();
    }
    const auto before = read_file(bitfield);
    auto victim = target / kVictim;
    std::vector<std::uint64_t> refetched;
    if (c.change == Change::Deleted) {
        fs::remove(victim);
        refetched = pieces_of(made, kVictim);
    } else {
        std::fstream io(victim, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(kTagAt);
        io.write("TITLE=Other Song!!", kTagLength);
        ASSERT_TRUE(io.good());
        refetched = pieces_of(made, kVictim, kTagAt, kTagLength);
    }

    ops_testing::Seeder seeder;
    seeder.seed(made);
    HostProcess host(data, downloads, kAsUser);
    ASSERT_TRUE(host.ready()) << host.log();
    auto row = row_past_check(host, id);
    ASSERT_TRUE(row) << "never past the start-up check";
    if (c.change == Change::Deleted) {
        EXPECT_EQ((*row)["state"], "error") << row->dump();
        EXPECT_EQ(read_file(bitfield), before) << "the stored progress changed";
        std::string error;
        ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}, &error)) << error;
    } else {
        EXPECT_NE((*row)["state"], "seeding") << row->dump();
    }
    // Only the pieces of the changed bytes are dropped; the progress stored says so at once.
    std::vector<bool> have;
    EXPECT_TRUE(wait_until([&] {
        have = stored_pieces(bitfield, pieces);
        return missing_pieces(have) == refetched;
    })) << ::testing::PrintToString(missing_pieces(have));
    EXPECT_EQ(host.log().find("Doing initial checksum validation"), std::string::npos)
        << "all data checked again";
    ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
        << dump(host, id);
    expect_identical(made, target);
    EXPECT_TRUE(missing_pieces(stored_pieces(bitfield, pieces)).empty());
    EXPECT_EQ(progress_of(host, id), piece_map(made, kAlbumPiece).total);
}

INSTANTIATE_TEST_SUITE_P(Album, ChangedWhileOff,
                         ::testing::Values(ChangeCase{"file_deleted", Change::Deleted},
                                           ChangeCase{"tag_rewritten", Change::Rewritten}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// A folder that hangs at start-up.

TEST(FolderHangsAtStart, OthersAnswerAndTransferMeanwhile) {
    TempDir dir;
    auto nas_made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Asleep", kFiles, kPiece);
    auto disk_made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Awake", kFiles, kPiece);
    auto data = dir / "data";
    auto nas = dir / "nas";
    auto disk = dir / "disk";
    fs::create_directories(data);
    fs::create_directories(nas);
    fs::create_directories(disk);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    ops_testing::Seeder seeder;
    seeder.seed(nas_made);
    seeder.seed(disk_made);
    std::uint64_t asleep = 0;
    fs::path target;
    {
        HostProcess host(data, nas, kAsUser);
        ASSERT_TRUE(host.ready()) << host.log();
        std::string error;
        auto added = host_add(host, nas_made, nas, error);
        ASSERT_TRUE(added) << error;
        std::tie(asleep, target) = *added;
        ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, asleep, "seeding"); }))
            << dump(host, asleep);
        host.kill_now();
    }
    // The first stat and the first open of a file in the folder each take 40 s, longer than the
    // host is given to start listening.
    std::vector<std::string> asleep_nas = {
        "strace", "--seccomp-bpf",
        "-f",     "-qq",
        "-o",     "/dev/null",
        "-e",     "trace=newfstatat,openat",
        "-e",     "inject=newfstatat,openat:delay_enter=40000000:when=1",
        "-P",     (target / kFiles[0].path).string()};
    asleep_nas.insert(asleep_nas.end(), kAsUser.begin(), kAsUser.end());
    HostProcess host(data, nas, asleep_nas);
    ASSERT_TRUE(host.ready()) << "no answer while a folder hangs";
    auto row = host.row(asleep);
    ASSERT_TRUE(row) << "not listed while its folder hangs";
    EXPECT_EQ((*row)["state"], "initializing") << row->dump();
    EXPECT_EQ((*row)["name"], "Asleep");
    EXPECT_EQ((*row)["progress_bytes"], (*row)["total_bytes"]) << "the stored progress not shown";
    std::string error;
    ASSERT_TRUE(host.invoke("pause_torrent", {{"id", asleep}}, &error)) << error;
    EXPECT_TRUE(in_state(host, asleep, "paused")) << dump(host, asleep);

    auto added = host_add(host, disk_made, disk, error);
    ASSERT_TRUE(added) << error;
    auto [awake, awake_target] = *added;
    ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, awake, "seeding"); }))
        << dump(host, awake);
    EXPECT_TRUE(in_state(host, asleep, "paused"))
        << "the folder woke up before the other torrent was done: " << dump(host, asleep);
    expect_identical(disk_made, awake_target);

    // Once the folder answers, the paused torrent is taken up paused, and a resume seeds.
    ASSERT_TRUE(host.invoke("resume_torrent", {{"id", asleep}}, &error)) << error;
    EXPECT_TRUE(wait_until([&] { return in_state(host, asleep, "seeding"); }, 180s))
        << dump(host, asleep);
}

// ---------------------------------------------------------------------------------------------
// A quit while the check that a resume started after a real loss runs.

// Every pread64 of a process delayed by half a second while this lives.
class SlowReads {
  public:
    SlowReads(pid_t pid, const fs::path& log)
        : pid_(pid),
          strace_({"strace", "-f", "-qq", "-p", std::to_string(pid), "-e", "trace=pread64", "-e",
                   "inject=pread64:delay_enter=500000", "-o", "/dev/null"},
                  log) {}
    bool attached() const { return all_threads_traced(pid_); }

  private:
    pid_t pid_;
    ChildProcess strace_;
};

TEST(LostThenQuitWhileChecking, RestartFindsTheFileGoneAndKeepsTheRest) {
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Lost", kFiles, kPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    ops_testing::Seeder seeder;
    seeder.limit_upload(kSeedRate);
    seeder.seed(made);
    auto map = piece_map(made, kPiece);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    auto lost = pieces_of(made, "sub/b.bin");
    auto host = std::make_unique<HostProcess>(data, downloads);
    ASSERT_TRUE(host->ready()) << host->log();
    std::string error;
    auto added = host_add(*host, made, downloads, error);
    ASSERT_TRUE(added) << error;
    auto [id, target] = *added;
    // Pieces of the file to lose and of the others are stored.
    auto stored_both = [&] {
        auto have = stored_pieces(bitfield, pieces);
        bool in_lost = false;
        bool elsewhere = false;
        for (std::size_t p = 0; p < have.size(); ++p) {
            bool of_lost = std::find(lost.begin(), lost.end(), p) != lost.end();
            in_lost = in_lost || (have[p] && of_lost);
            elsewhere = elsewhere || (have[p] && !of_lost);
        }
        return in_lost && elsewhere && progress_of(*host, id) < map.total * 3 / 4;
    };
    ASSERT_TRUE(dial_until(seeder, *host, stored_both)) << dump(*host, id);
    fs::remove(target / "sub/b.bin");
    ASSERT_TRUE(wait_until([&] { return in_state(*host, id, "error"); }, 60s)) << dump(*host, id);
    // What stays verified once the lost file's pieces are dropped.
    std::vector<bool> kept;
    {
        SlowReads slow(host->pid(), dir / "strace.log");
        ASSERT_TRUE(wait_until([&] { return slow.attached(); })) << "strace not attached";
        kept = stored_pieces(bitfield, pieces);
        ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
        ASSERT_TRUE(wait_until([&] { return in_state(*host, id, "initializing"); }))
            << dump(*host, id);
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(in_state(*host, id, "initializing")) << "the check ended: " << dump(*host, id);
        host->kill_now();
    }
    for (auto p : lost) {
        kept[p] = false;
    }

    host = std::make_unique<HostProcess>(data, downloads);
    ASSERT_TRUE(host->ready()) << host->log();
    auto row = row_past_check(*host, id);
    ASSERT_TRUE(row) << "never past the start-up check";
    EXPECT_EQ((*row)["state"], "error") << "the lost file is not noticed: " << row->dump();
    ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
    // The lost file's pieces are dropped at once, every other one stays.
    std::vector<bool> have;
    EXPECT_TRUE(wait_until([&] {
        have = stored_pieces(bitfield, pieces);
        return have == kept;
    })) << ::testing::PrintToString(missing_pieces(have))
        << " missing, want " << ::testing::PrintToString(missing_pieces(kept));
    ASSERT_TRUE(dial_until(seeder, *host, [&] { return in_state(*host, id, "seeding"); }))
        << dump(*host, id);
    expect_identical(made, target);
}

}  // namespace
}  // namespace zarnowel::integrity
