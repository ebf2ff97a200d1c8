// A torrent paused or removed while its blocks still wait for a slow disk, then another torrent
// added. Every write to the disk is traced, so the tests tell whose bytes each write carried and
// when. Another torrent in the same files writes nothing before the stopping one's last write, and
// ends with its own bytes only; files deleted with the removal stay deleted. A torrent elsewhere
// starts while the stopping one still writes. A removal without files answers while the blocks
// are still being written, and they are written.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <regex>

#include "peers/integrity/integrity.hpp"
#include "peers/support/host_process.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::HostProcess;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 64 * 1024;
constexpr int kFirstRate = 12 * 1024 * 1024;

// Files of `size` bytes and a few in two folders, the same paths in every torrent made of them.
// Made in reverse order for a second torrent of the same name, so each of its files holds other
// bytes than the same file of the first.
std::vector<FileSpec> files(int count, unsigned size, bool reversed) {
    std::vector<FileSpec> out;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(100 + i).substr(1) + ".bin";
        out.push_back({(i < count / 2 ? "a/" : "b/") + name, size + static_cast<unsigned>(i)});
    }
    if (reversed) {
        std::reverse(out.begin(), out.end());
    }
    return out;
}
// How long a removed torrent's folder is watched for files coming back. Without the fault
// nothing ever comes back; with it the first file came back within a quarter of a second.
constexpr auto kWatch = std::chrono::seconds(3);

// The host on a slow disk, every pwrite64 waiting `delay_us`, and logged: when it began (seconds
// since the epoch), the file, the first 16 bytes, the length, the offset and, once it returned, its
// result.
std::vector<std::string> traced_slow_disk(const fs::path& log, int delay_us) {
    return {"strace",      "--seccomp-bpf",
            "-f",          "-qq",
            "-e",          "signal=none",
            "-e",          "trace=pwrite64",
            "-e",          "inject=pwrite64:delay_enter=" + std::to_string(delay_us),
            "-y",          "-xx",
            "-s",          "16",
            "-ttt",        "-o",
            log.string(),  "setpriv",
            "--pdeathsig", "KILL",
            "--"};
}

struct LoggedWrite {
    double began = 0;
    fs::path file;
    std::string head;
    long long length = 0;
    std::uint64_t offset = 0;
    std::optional<long long> result;
};

// Text in the tracer's hexadecimal escapes ("\x2f\x74...") as bytes.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
    }
    return out;
}

std::vector<LoggedWrite> logged_writes(const fs::path& log) {
    static const std::regex call(
        R"re(^(\d+) +(\d+\.\d+) pwrite64\(\d+<([^>]*)>, "([^"]*)"(?:\.\.\.)?, (\d+), (\d+)(?:\) = (-?\d+)| <unfinished \.\.\.>))re");
    static const std::regex resumed(R"(^(\d+) +\d+\.\d+ <\.\.\. pwrite64 resumed>\) = (-?\d+))");
    std::vector<LoggedWrite> out;
    std::map<std::string, std::size_t> unfinished;  // by thread
    std::ifstream in(log);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, call)) {
            LoggedWrite w{std::stod(m[2]),  unescape(m[3]),    unescape(m[4]),
                          std::stoll(m[5]), std::stoull(m[6]), {}};
            if (m[7].matched) {
                w.result = std::stoll(m[7]);
            } else {
                unfinished[m[1]] = out.size();
            }
            out.push_back(std::move(w));
        } else if (std::regex_search(line, m, resumed)) {
            auto it = unfinished.find(m[1]);
            if (it != unfinished.end()) {
                out[it->second].result = std::stoll(m[2]);
                unfinished.erase(it);
            }
        }
    }
    return out;
}

// The writes that carried bytes of `made` into its files in `target`.
std::vector<LoggedWrite> writes_of(const std::vector<LoggedWrite>& all, const MadeTorrent& made,
                                   const fs::path& target) {
    std::map<fs::path, std::string> content;
    for (const auto& f : made.files) {
        content[downloaded(made, target, f.path)] = read_file(made.seeded_file(f));
    }
    std::vector<LoggedWrite> out;
    for (const auto& w : all) {
        auto it = content.find(w.file);
        if (it != content.end() && w.offset < it->second.size() &&
            it->second.compare(static_cast<std::size_t>(w.offset), w.head.size(), w.head) == 0) {
            out.push_back(w);
        }
    }
    return out;
}

double began_last(const std::vector<LoggedWrite>& writes) {
    double last = 0;
    for (const auto& w : writes) {
        last = std::max(last, w.began);
    }
    return last;
}

double began_first(const std::vector<LoggedWrite>& writes) {
    double first = std::numeric_limits<double>::max();
    for (const auto& w : writes) {
        first = std::min(first, w.began);
    }
    return first;
}

double now_since_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

enum class Stop { Pause, Remove, RemoveWithFiles };

struct StopCase {
    const char* name;
    Stop stop;
    // The next torrent has the same name and paths, so the same folder; else it is a small one
    // in a folder of its own.
    bool same_files;
    // Per block of 16 KiB. The stopped torrent has seconds of queued blocks to write: a disk this
    // slow gets the fewest blocks queued (four), so in the longer case about 10 s, many times what
    // a torrent elsewhere takes to start from a magnet even on a loaded machine.
    int write_delay_us;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StoppedWithWritesQueued : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedWithWritesQueued, NextTorrentWaitsOnlyForTheSameFiles) {
    const auto& c = GetParam();
    TempDir dir;
    auto first = peers_support::make_torrent(dir / "seed1", dir / "torrents1", "Same",
                                             files(16, 256 * 1024, false), kPiece);
    auto second = c.same_files
                      ? peers_support::make_torrent(dir / "seed2", dir / "torrents2", "Same",
                                                    files(16, 256 * 1024, true), kPiece)
                      : peers_support::make_torrent(dir / "seed2", dir / "torrents2", "Other",
                                                    files(4, 64 * 1024, false), kPiece);
    auto downloads = dir / "downloads";
    auto log = dir / "pwrite.log";
    HostProcess host(dir / "data", downloads, traced_slow_disk(log, c.write_delay_us));
    ASSERT_TRUE(host.ready()) << host.log();

    std::string error;
    auto added = host_add(host, first, downloads, error);
    ASSERT_TRUE(added) << error;
    auto [first_id, target] = *added;
    // Blocks come in far faster than the disk takes them, so they queue up.
    ops_testing::Seeder first_seeder;
    first_seeder.limit_upload(kFirstRate);
    first_seeder.seed(first);
    ASSERT_TRUE(dial_until(first_seeder, host, [&] {
        return writes_of(logged_writes(log), first, target).size() >= 4;
    }));
    auto row = host.row(first_id);
    ASSERT_LT((*row)["progress_bytes"], (*row)["total_bytes"]) << "complete before the stop";

    double answered = 0;
    if (c.stop == Stop::Pause) {
        ASSERT_TRUE(host.invoke("pause_torrent", {{"id", first_id}}, &error)) << error;
    } else {
        bool with_files = c.stop == Stop::RemoveWithFiles;
        ASSERT_TRUE(
            host.invoke("delete_torrent", {{"id", first_id}, {"deleteFiles", with_files}}, &error))
            << error;
        answered = now_since_epoch();
        EXPECT_FALSE(host.row(first_id)) << "still listed";
    }
    if (c.stop == Stop::RemoveWithFiles) {
        EXPECT_TRUE(wait_until([&] { return !fs::exists(target); })) << "the folder stays";
        EXPECT_FALSE(wait_until([&] { return fs::exists(target); }, kWatch))
            << "deleted files came back";
    }

    ops_testing::Seeder second_seeder;
    second_seeder.seed(second);
    auto again = host.invoke(
        "add_torrent",
        {{"source", second.magnet() + second_seeder.peer_param()}, {"outputFolder", downloads}},
        &error);
    ASSERT_TRUE(again) << error;
    auto second_id = again->get<std::uint64_t>();
    ASSERT_TRUE(dial_until(second_seeder, host, [&] {
        return in_state(host, second_id, "seeding");
    })) << host.row(second_id)->dump();
    fs::path second_target = (*host.row(second_id))["save_path"].get<std::string>();
    EXPECT_EQ(second_target == target, c.same_files);
    // Every write has returned.
    ASSERT_TRUE(wait_until([&] {
        auto all = logged_writes(log);
        return std::all_of(all.begin(), all.end(), [](const auto& w) { return w.result; });
    }));

    auto all = logged_writes(log);
    auto firsts = writes_of(all, first, target);
    auto seconds = writes_of(all, second, second_target);
    ASSERT_FALSE(firsts.empty());
    ASSERT_FALSE(seconds.empty());
    if (c.same_files) {
        EXPECT_LT(began_last(firsts), began_first(seconds))
            << "the next torrent wrote into the files " << began_last(firsts) - began_first(seconds)
            << " s before the stopped one's last write";
        auto map = piece_map(second, kPiece);
        EXPECT_EQ(wrong_pieces(second, target, map,
                               std::vector<bool>(static_cast<std::size_t>(map.count()), true)),
                  std::vector<std::uint64_t>{})
            << "pieces on disk hold the removed torrent's bytes";
    } else {
        EXPECT_LT(began_first(seconds), began_last(firsts))
            << "the next torrent began to write " << began_first(seconds) - began_last(firsts)
            << " s after the stopped one's last write";
    }
    if (c.stop == Stop::Remove) {
        EXPECT_LT(answered, began_last(firsts))
            << "the removal answered " << answered - began_last(firsts)
            << " s after the last queued write";
    }
    if (c.stop != Stop::RemoveWithFiles) {
        // The blocks queued at the stop are written, not dropped.
        for (const auto& w : firsts) {
            EXPECT_EQ(w.result, w.length) << w.file << " at " << w.offset;
            if (!c.same_files) {
                std::string on_disk = read_file(w.file).substr(w.offset, w.head.size());
                EXPECT_EQ(on_disk, w.head) << w.file << " at " << w.offset;
            }
        }
    }
    expect_identical(second, second_target);
}

INSTANTIATE_TEST_SUITE_P(
    SlowDisk, StoppedWithWritesQueued,
    ::testing::Values(StopCase{"RemovedWithFilesSameFiles", Stop::RemoveWithFiles, true, 100'000},
                      StopCase{"RemovedSameFiles", Stop::Remove, true, 100'000},
                      StopCase{"RemovedOtherTorrent", Stop::Remove, false, 2'500'000},
                      StopCase{"PausedOtherTorrent", Stop::Pause, false, 2'500'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarnowel::integrity
