// A torrent's folder out of reach for a few seconds while the program downloads into it or seeds
// from it: its rights taken away (chmod 000), stat failing with EIO, or the folder moved away and
// back. The program runs as an ordinary user, since root ignores rights. Whatever the user then
// does (nothing, resume, pause and resume, quit and start again, quit while the resume checks the
// data), the torrent is never listed downloading without progress; once the folder is back it
// completes byte-identical, and keeps across a restart what it had verified before.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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
// Slow enough that the folder goes away mid-download.
constexpr int kSeedRate = 1024 * 1024;
// Slow enough that a leecher reads from a seeding torrent all through the blip.
constexpr int kLeechRate = 256 * 1024;
constexpr auto kBlip = 3s;

const std::vector<FileSpec> kFiles = {{"a.bin", 3 * 1024 * 1024 + 3},
                                      {"sub/b.bin", 3 * 1024 * 1024 + 11},
                                      {"late.bin", 1024 * 1024 + 5}};
// With an empty file beside a file that holds data, and each file in a subfolder.
const std::vector<FileSpec> kWithEmpty = {{"first/a.bin", 3 * 1024 * 1024 + 3},
                                          {"sub/b.bin", 3 * 1024 * 1024 + 11},
                                          {"sub/empty.bin", 0}};
// File ids of a.bin and sub/b.bin.
const std::vector<std::uint64_t> kFirstFiles = {0, 1};
const std::vector<std::uint64_t> kAllFiles = {0, 1, 2};

enum class Fault {
    FolderLocked,  // chmod 000 on the torrent's folder
    StatFails,     // every stat of the host fails with EIO
    FolderMoved,   // the torrent's folder renamed, then given its name back
};

// Takes the torrent's folder out of the host's reach for a few seconds, then gives it back.
void blip(Fault fault, const HostProcess& host, const fs::path& folder, const fs::path& log) {
    if (fault == Fault::FolderLocked) {
        auto mode = fs::status(folder).permissions();
        fs::permissions(folder, fs::perms::none);
        std::this_thread::sleep_for(kBlip);
        fs::permissions(folder, mode);
        return;
    }
    if (fault == Fault::FolderMoved) {
        auto away = folder.string() + ".away";
        fs::rename(folder, away);
        std::this_thread::sleep_for(kBlip);
        fs::rename(away, folder);
        return;
    }
    // strace lets the host go as it ends.
    ChildProcess strace(
        {"strace", "-f", "-qq", "-p", std::to_string(host.pid()), "-e", "trace=newfstatat,statx",
         "-e", "inject=newfstatat,statx:error=EIO", "-o", "/dev/null"},
        log);
    ASSERT_TRUE(wait_until([&] { return all_threads_traced(host.pid()); }, 10s))
        << "strace not attached";
    std::this_thread::sleep_for(kBlip);
}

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

// What the user does once the folder is back.
enum class Action {
    None,
    Resume,
    PauseResume,
    Restart,
    // Resume, then quit while the resume checks the data (on a slow disk).
    QuitWhileChecking,
    // Resume; while the resume checks the data (on a slow disk), the folder is replaced by a
    // file and then given back; then one resume.
    ReplacedWhileChecking,
    // Resume while a subfolder is out of reach (no rights); once it is back, one resume.
    ResumeSubfolderLocked,
};

struct BlipCase {
    const char* label;
    Fault fault;
    Action action;
    const std::vector<FileSpec>* files = &kFiles;
    // The subfolder of the torrent's folder the fault takes away; none for the whole folder.
    const char* under = nullptr;
};

void PrintTo(const BlipCase& c, std::ostream* os) {
    *os << c.label;
}

class DownloadBlip : public ::testing::TestWithParam<BlipCase> {};

TEST_P(DownloadBlip, ErrorThenCompletesIdenticalOnceTheFolderIsBack) {
    const auto& c = GetParam();
    TempDir dir;
    const auto& files = *c.files;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents", "Blip", files, kPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    fs::create_directories(data);
    fs::create_directories(downloads);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    ops_testing::Seeder seeder;
    seeder.limit_upload(kSeedRate);
    seeder.seed(made);
    auto host = std::make_unique<HostProcess>(data, downloads, kAsUser);
    ASSERT_TRUE(host->ready()) << host->log();
    std::string error;
    auto added = host_add(*host, made, downloads, error);
    ASSERT_TRUE(added) << error;
    auto [id, target] = *added;
    auto map = piece_map(made, kPiece);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto bitfield = data / "session_data" / (made.info_hash + ".bitv");
    // Every file holds data: none is created anew while the folder is away.
    ASSERT_TRUE(dial_until(seeder, *host, [&] {
        return progress_of(*host, id) > map.total / 4 &&
               std::all_of(files.begin(), files.end(), [&](const FileSpec& f) {
                   return fs::exists(downloaded(made, target, f.path));
               });
    })) << dump(*host, id);

    blip(c.fault, *host, c.under ? target / c.under : target, dir / "strace.log");
    ASSERT_FALSE(HasFailure());
    // Blocks that could not be saved are told as an error, never downloaded for nothing.
    ASSERT_TRUE(wait_until([&] { return in_state(*host, id, "error"); }, 30s)) << dump(*host, id);
    // What the stored bitfield holds once it caught up with the listing.
    auto stored = [&] {
        std::uint64_t kept = 0;
        EXPECT_TRUE(wait_until([&] {
            kept = map.bytes_of(stored_pieces(bitfield, pieces));
            return kept == progress_of(*host, id);
        })) << "the stored bitfield does not match the listing";
        return kept;
    };
    // A quit, then a start: what was stored before is still known once the data is checked.
    auto restart = [&](std::uint64_t kept) {
        host->kill_now();
        host = std::make_unique<HostProcess>(data, downloads, kAsUser);
        ASSERT_TRUE(host->ready()) << host->log();
        auto row = row_past_check(*host, id);
        ASSERT_TRUE(row) << "never past the start-up check";
        EXPECT_GE((*row)["progress_bytes"].get<std::uint64_t>(), kept)
            << "pieces verified before the quit are fetched again: " << row->dump();
        // The restored torrent runs already; the answer may say so.
        host->invoke("resume_torrent", {{"id", id}});
    };

    switch (c.action) {
        case Action::None: {
            std::this_thread::sleep_for(5s);
            EXPECT_TRUE(in_state(*host, id, "error")) << dump(*host, id);
            EXPECT_EQ(wrong_pieces(made, target, map, stored_pieces(bitfield, pieces)),
                      std::vector<std::uint64_t>{})
                << "stored pieces that are not on disk";
            return;
        }
        case Action::Resume:
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            break;
        case Action::PauseResume:
            // A torrent in error cannot be paused: the answer says so.
            host->invoke("pause_torrent", {{"id", id}});
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            break;
        case Action::Restart: {
            auto kept = stored();
            ASSERT_GT(kept, 0u);
            restart(kept);
            ASSERT_FALSE(HasFailure());
            break;
        }
        case Action::QuitWhileChecking: {
            auto kept = stored();
            ASSERT_GT(kept, 0u);
            {
                SlowReads slow(host->pid(), dir / "strace.log");
                ASSERT_TRUE(wait_until([&] { return slow.attached(); })) << "strace not attached";
                ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
                // Past the periodic bitfield write (every 5 s) with the check still running.
                std::this_thread::sleep_for(7s);
                ASSERT_TRUE(in_state(*host, id, "initializing"))
                    << "no check, or a short one: " << dump(*host, id);
                host->kill_now();
            }
            restart(kept);
            ASSERT_FALSE(HasFailure());
            break;
        }
        case Action::ReplacedWhileChecking: {
            {
                SlowReads slow(host->pid(), dir / "strace.log");
                ASSERT_TRUE(wait_until([&] { return slow.attached(); })) << "strace not attached";
                ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
                ASSERT_TRUE(wait_until([&] { return in_state(*host, id, "initializing"); }))
                    << dump(*host, id);
                auto away = target.string() + ".away";
                fs::rename(target, away);
                { std::ofstream(target) << "not a folder"; }
                EXPECT_TRUE(wait_until([&] { return in_state(*host, id, "error"); }, 30s))
                    << dump(*host, id);
                fs::remove(target);
                fs::rename(away, target);
            }
            ASSERT_FALSE(HasFailure());
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            break;
        }
        case Action::ResumeSubfolderLocked: {
            auto sub = target / "sub";
            auto mode = fs::status(sub).permissions();
            fs::permissions(sub, fs::perms::none);
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            EXPECT_TRUE(wait_until([&] { return in_state(*host, id, "error"); }, 30s))
                << dump(*host, id);
            fs::permissions(sub, mode);
            ASSERT_FALSE(HasFailure());
            ASSERT_TRUE(host->invoke("resume_torrent", {{"id", id}}, &error)) << error;
            break;
        }
    }
    EXPECT_TRUE(dial_until(
        seeder, *host, [&] { return in_state(*host, id, "seeding"); }, 60s))
        << dump(*host, id);
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(
    Blip, DownloadBlip,
    ::testing::Values(BlipCase{"locked_no_action", Fault::FolderLocked, Action::None},
                      BlipCase{"locked_resume", Fault::FolderLocked, Action::Resume},
                      BlipCase{"locked_pause_resume", Fault::FolderLocked, Action::PauseResume},
                      BlipCase{"locked_restart", Fault::FolderLocked, Action::Restart},
                      BlipCase{"stat_eio_no_action", Fault::StatFails, Action::None},
                      BlipCase{"stat_eio_resume", Fault::StatFails, Action::Resume},
                      BlipCase{"stat_eio_pause_resume", Fault::StatFails, Action::PauseResume},
                      BlipCase{"stat_eio_restart", Fault::StatFails, Action::Restart},
                      BlipCase{"moved_resume", Fault::FolderMoved, Action::Resume},
                      BlipCase{"moved_quit_while_checking", Fault::FolderMoved,
                               Action::QuitWhileChecking},
                      BlipCase{"moved_replaced_while_checking", Fault::FolderMoved,
                               Action::ReplacedWhileChecking},
                      BlipCase{"moved_resume_subfolder_locked", Fault::FolderMoved,
                               Action::ResumeSubfolderLocked, &kWithEmpty, "first"}),
    [](const auto& info) { return std::string(info.param.label); });

std::string label(Fault f) {
    return f == Fault::FolderLocked ? "locked" : f == Fault::StatFails ? "stat_eio" : "moved";
}

void PrintTo(Fault f, std::ostream* os) {
    *os << label(f);
}

class SeedingBlip : public ::testing::TestWithParam<Fault> {};

// A leecher reads from the seeding torrent while its folder is out of reach; a file ticked once
// the folder is back then completes, at most after a resume when the blip was told as an error.
TEST_P(SeedingBlip, AFileTickedAfterwardsCompletes) {
    TempDir dir;
    auto made =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Seeding blip", kFiles, kPiece);
    auto data = dir / "data";
    auto downloads = dir / "downloads";
    fs::create_directories(data);
    fs::create_directories(downloads);
    hand_over(dir.path());
    ASSERT_FALSE(HasFailure());
    ops_testing::Seeder seeder;
    seeder.seed(made);
    HostProcess host(data, downloads, kAsUser);
    ASSERT_TRUE(host.ready()) << host.log();
    std::string error;
    auto added = host.invoke("add_torrent",
                             {{"source", made.torrent_file.string()},
                              {"outputFolder", downloads.string()},
                              {"selectedFiles", kFirstFiles}},
                             &error);
    ASSERT_TRUE(added) << error;
    auto id = added->get<std::uint64_t>();
    auto target = fs::path((*host.row(id))["save_path"].get<std::string>());
    ASSERT_TRUE(dial_until(seeder, host, [&] { return in_state(host, id, "seeding"); }))
        << dump(host, id);

    auto leecher = std::make_unique<ops_testing::Seeder>();
    leecher->limit_download(kLeechRate);
    leecher->seed(made, false);
    auto uploaded = [&] {
        auto row = host.row(id);
        return row ? (*row)["uploaded_bytes"].get<std::uint64_t>() : 0;
    };
    ASSERT_TRUE(wait_until([&] {
        leecher->connect_to(*host.peer_port());
        return uploaded() > 2 * kLeechRate;
    })) << "nobody reads from the seeding torrent";
    blip(GetParam(), host, target, dir / "strace.log");
    ASSERT_FALSE(HasFailure());
    // The host takes one connection per address: the leecher makes room for a seeder.
    leecher.reset();

    ASSERT_TRUE(
        host.invoke("update_torrent_files", {{"id", id}, {"selectedFiles", kAllFiles}}, &error))
        << error;
    // A new seeder, since the first one remembers the host as a seed and dials it no more.
    ops_testing::Seeder again;
    again.seed(made);
    auto total = piece_map(made, kPiece).total;
    auto complete = [&] {
        auto row = host.row(id);
        return row && (*row)["state"] == "seeding" &&
               (*row)["total_bytes"].get<std::uint64_t>() == total &&
               (*row)["progress_bytes"].get<std::uint64_t>() == total;
    };
    ASSERT_TRUE(dial_until(
        again, host, [&] { return complete() || in_state(host, id, "error"); }, 60s))
        << "downloading without progress: " << dump(host, id);
    if (!complete()) {
        ASSERT_TRUE(host.invoke("resume_torrent", {{"id", id}}, &error)) << error;
        EXPECT_TRUE(dial_until(again, host, complete, 60s)) << dump(host, id);
    }
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(Blip, SeedingBlip,
                         ::testing::Values(Fault::FolderLocked, Fault::StatFails),
                         [](const auto& info) { return label(info.param); });

}  // namespace
}  // namespace zarnowel::integrity
