// Writing the statistics payload: GlobalStats with many realistic rows to compact JSON.
#include <benchmark/benchmark.h>

#include <random>

#include "models/records.hpp"

namespace {

using zarnowel::models::GlobalStats;
using zarnowel::models::TorrentSummary;

GlobalStats make_stats(std::size_t rows) {
    // The fixed seed gives the same rows, and so the same JSON, on every run.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> share(0.0, 100.0);
    std::uniform_real_distribution<double> speed(0.0, 5e6);
    std::uniform_int_distribution<std::uint64_t> size(1'000'000, 80'000'000'000);
    const char* states[] = {"downloading", "seeding", "paused", "initializing", "error"};
    GlobalStats stats;
    for (std::size_t i = 0; i < rows; ++i) {
        TorrentSummary row;
        row.id = i;
        row.info_hash = "3b245504cf5f11bbdbe1201cea6a6bf45aee1bc0";
        // The name mixes ASCII with multi-byte UTF-8 characters.
        row.name = "Ubuntu 24.04.1 Desktop (amd64) – Запись «" + std::to_string(i) + "»";
        row.state = states[i % 5];
        row.progress = share(random);
        row.total_bytes = size(random);
        // For example, 1,000,000,000 total bytes at 25.0 percent gives 250,000,000 progress bytes.
        row.progress_bytes =
            static_cast<std::uint64_t>(static_cast<double>(row.total_bytes) * row.progress / 100.0);
        row.uploaded_bytes = size(random) / 3;
        // Every third row reports a download speed of exactly zero.
        row.download_speed = i % 3 == 0 ? 0.0 : speed(random);
        row.upload_speed = speed(random);
        // Every fourth row, starting at row 0, is left without an eta.
        if (i % 4 != 0) {
            row.eta = std::to_string(i % 24) + "h " + std::to_string(i % 60) + "m";
        }
        row.seeders = i % 50;
        row.leechers = i % 17;
        row.peers_connected = i % 30;
        row.ratio = static_cast<double>(row.uploaded_bytes) / static_cast<double>(row.total_bytes);
        row.save_path = "/home/user/Downloads/Ubuntu_24_04_" + std::to_string(i);
        // These are the rows whose state is "error", since states[4] is "error".
        if (i % 5 == 4) {
            row.error = "Permission denied (os error 13)";
        }
        row.file_count = 1 + i % 40;
        row.has_video = i % 2 == 0;
        stats.total_download_speed += row.download_speed;
        stats.total_upload_speed += row.upload_speed;
        stats.torrents.push_back(std::move(row));
    }
    stats.total_torrents = rows;
    return stats;
}

void BM_GlobalStatsToJson(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    // The rows are built outside the timed loop, so only to_json is measured.
    const GlobalStats stats = make_stats(rows);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = zarnowel::models::to_json(stats);
        // Every iteration writes the same stats, so the last size stands for all of them.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // This is rows times iterations divided by the elapsed time, then inverted, which gives the
    // time spent per row.
    state.counters["ns_per_row"] = benchmark::Counter(
        static_cast<double>(rows),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GlobalStatsToJson)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
