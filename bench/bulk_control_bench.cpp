// "Pause All" and "Resume All" over 1,000 stored torrents, each complete on disk and carrying the
// whole built-in list of 220 trackers, so that every store write is a database of several MB.
// Reports the wall time and CPU time of each bulk call and the size of "session.json".
//   bulk_control_bench WORK_DIR [TORRENTS] [ROUNDS]     (run inside scripts/in-netns)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"
#include "engine/tracker_store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace zarnowel;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename F>
void timed(const char* label, F&& call) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    call();
    auto t1 = std::chrono::steady_clock::now();
    std::printf("%-24s %9.1f ms  cpu %6.2f s\n", label,
                std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu_seconds() - c0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bulk_control_bench WORK_DIR [TORRENTS] [ROUNDS]\n");
        return 2;
    }
    std::filesystem::path data = argv[1];
    int torrents = argc > 2 ? std::stoi(argv[2]) : 1000;
    int rounds = argc > 3 ? std::stoi(argv[3]) : 2;
    bench::StoreFixtureOptions options;
    options.torrents = torrents;
    options.with_data = true;
    options.paused_half = false;
    options.trackers = engine::default_trackers();
    bench::write_store_fixture(data, options);
    bt::TestHooks hooks;
    auto engine = engine::TorrentEngine::create(data, &hooks);
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
        return 1;
    }
    auto& e = **engine;
    // Let the restored torrents settle into seeding before the first bulk call.
    for (int i = 0; i < 600; ++i) {
        std::size_t seeding = 0;
        for (const auto& row : e.list_torrents()) {
            seeding += row.state == "seeding" ? 1 : 0;
        }
        if (seeding == static_cast<std::size_t>(torrents)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto db = data / "session_data" / "session.json";
    std::printf("%d torrents x %zu trackers; session.json %.1f MB\n", torrents,
                options.trackers.size(), static_cast<double>(std::filesystem::file_size(db)) / 1e6);
    // What the database says once a bulk call has answered.
    auto paused_on_disk = [&] {
        std::ifstream in(db, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto records = bt::parse_session_json(text);
        int paused = 0;
        for (const auto& [id, record] : records ? *records : bt::StoreRecords{}) {
            paused += record.is_paused ? 1 : 0;
        }
        return paused;
    };
    for (int r = 0; r < rounds; ++r) {
        timed("pause_all", [&] { (void)e.pause_all(); });
        std::printf("  paused in session.json: %d\n", paused_on_disk());
        timed("resume_all", [&] { (void)e.resume_all(); });
        std::printf("  paused in session.json: %d\n", paused_on_disk());
    }
    // Single pauses: one after another, each waiting for its own write; then from 8 threads at
    // once, where writes that overlap are shared.
    int single = std::min(torrents, 100);
    timed("pause x100", [&] {
        for (int id = 0; id < single; ++id) {
            (void)e.pause_torrent(static_cast<std::uint64_t>(id));
        }
    });
    std::printf("  paused in session.json: %d\n", paused_on_disk());
    timed("resume+pause x1000, 8 thr", [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int id = t; id < torrents; id += 8) {
                    (void)e.resume_torrent(static_cast<std::uint64_t>(id));
                    (void)e.pause_torrent(static_cast<std::uint64_t>(id));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    });
    std::printf("  paused in session.json: %d\n", paused_on_disk());
    return 0;
}
