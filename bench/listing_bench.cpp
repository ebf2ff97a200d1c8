// get_global_stats and its JSON over 1,000 and 10,000 managed torrents (half paused, half live
// without peers). Run inside scripts/in-netns; the figure to read is per_torrent (µs).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"
#include "models/records.hpp"
#include "store_fixture.hpp"

namespace {

using namespace zarnowel;
namespace fs = std::filesystem;

struct Loaded {
    fs::path folder;
    std::shared_ptr<engine::TorrentEngine> engine;
};

// Each fixture and engine is built once per torrent count and kept for the whole program, so
// repetitions reuse it. Because std::map does not move its nodes, a reference returned earlier
// stays valid after later counts are added.
Loaded& engine_with(int torrents) {
    static std::map<int, Loaded> loaded;
    auto it = loaded.find(torrents);
    if (it != loaded.end()) {
        return it->second;
    }
    Loaded l;
    l.folder = fs::temp_directory_path() / ("zarnowel-listing-bench-" + std::to_string(torrents));
    // Anything left in the folder from an earlier run is removed before the fixture is written.
    fs::remove_all(l.folder);
    bench::StoreFixtureOptions options;
    options.torrents = torrents;
    options.trackers = {"http://127.0.0.1:1/announce"};
    bench::write_store_fixture(l.folder, options);
    std::ofstream(l.folder / "trackers.txt") << "http://127.0.0.1:1/announce\n";
    // The hooks are static so that they live as long as the engines in the static map that were
    // given their address.
    static bt::TestHooks hooks;
    auto created = engine::TorrentEngine::create(l.folder, &hooks);
    if (!created) {
        std::fprintf(stderr, "engine: %s\n", created.error().c_str());
        std::exit(1);
    }
    l.engine = *created;
    return loaded.emplace(torrents, std::move(l)).first->second;
}

void BM_GlobalStatsWithJson(benchmark::State& state) {
    auto& l = engine_with(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto stats = l.engine->get_global_stats();
        auto json = models::to_json(stats);
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["torrents"] = static_cast<double>(state.range(0));
    state.counters["json_bytes"] = static_cast<double>(bytes);
    // Iterations times torrents, divided by time and inverted, gives the time per torrent.
    state.counters["per_torrent"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_GlobalStatsWithJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
