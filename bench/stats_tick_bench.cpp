// One tick's decisions of the statistics task over N rows: the JSON payload, the four collections
// and the notification texts, with nothing to announce (the steady state of an idle program).
#include <benchmark/benchmark.h>

#include <string>

#include "commands/stats_monitor.hpp"

namespace {

using namespace zarnowel;

models::GlobalStats paused_rows(std::int64_t count) {
    models::GlobalStats stats;
    for (std::int64_t i = 0; i < count; ++i) {
        models::TorrentSummary row;
        row.id = static_cast<models::TorrentId>(i);
        row.info_hash = std::string(40, 'a');
        row.name = "Transfer number " + std::to_string(i);
        row.state = "paused";
        row.progress = 42.5;
        row.progress_bytes = 1234567;
        row.total_bytes = 7654321;
        row.save_path = "/home/user/Downloads/Transfer number " + std::to_string(i);
        row.file_count = 3;
        stats.torrents.push_back(row);
    }
    stats.total_torrents = stats.torrents.size();
    return stats;
}

void BM_PlanStatsTick(benchmark::State& state) {
    const auto stats = paused_rows(state.range(0));
    models::AppConfig config;
    config.language = "en";
    config.auto_start_seeding = false;
    auto collections = commands::StatsCollections::make_empty();
    std::uint64_t tick = 0;
    for (auto _ : state) {
        auto actions = commands::plan_stats_tick(++tick, stats, {}, config, collections);
        benchmark::DoNotOptimize(actions);
    }
}
BENCHMARK(BM_PlanStatsTick)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
