// Start-up with 1,000 stored torrents, each complete on disk with its bitfield and carrying the
// whole built-in list of 220 trackers: time until every torrent is listed as seeding (fast resume,
// no full check), then the resident memory and CPU use while the announces run.
//   restart_bench WORK_DIR [TORRENTS]      (run inside scripts/in-netns; see bench/restart)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"
#include "engine/tracker_store.hpp"
#include "store_fixture.hpp"

namespace {

using namespace zarnowel;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: restart_bench WORK_DIR [TORRENTS]\n");
        return 2;
    }
    std::filesystem::path data = argv[1];
    int torrents = argc > 2 ? std::stoi(argv[2]) : 1000;
    bench::StoreFixtureOptions options;
    options.torrents = torrents;
    options.with_data = true;
    options.paused_half = false;
    options.trackers = engine::default_trackers();
    bench::write_store_fixture(data, options);
    std::printf("store written: %d torrents x %zu trackers\n", torrents, options.trackers.size());
    bt::TestHooks hooks;  // loopback, no DHT: the trackers are the only outside contact
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = cpu_seconds();
    auto engine = engine::TorrentEngine::create(data, &hooks);
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
        return 1;
    }
    auto started = std::chrono::steady_clock::now();
    std::size_t seeding = 0;
    std::size_t listed = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        auto rows = (*engine)->list_torrents();
        listed = rows.size();
        seeding = 0;
        for (const auto& row : rows) {
            seeding += row.state == "seeding" ? 1 : 0;
        }
        if (seeding == static_cast<std::size_t>(torrents)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto all = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf(
        "start-up %.0f ms; all %zu of %zu listed as seeding after %.0f ms; cpu %.2f s; "
        "rss %.1f MiB\n",
        ms(started - t0), seeding, listed, ms(all - t0), cpu_seconds() - cpu0, rss_kib() / 1024.0);
    for (int i = 1; i <= 3; ++i) {
        double c0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::printf("after %2d s more: rss %.1f MiB, cpu %.2f s in the last 10 s\n", i * 10,
                    rss_kib() / 1024.0, cpu_seconds() - c0);
    }
    return 0;
}
