// The cost of a torrent's link entries to the disk layer: one check of a torrent of many files
// and link entries, each link pointing at one of its files (made) or at none of them (refused,
// looked at again by every check). Run inside scripts/in-netns.
//   link_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/storage_defs.hpp>

#include "bt/disk/descriptor_cache.hpp"
#include "bt/disk/storage.hpp"

namespace {

namespace fs = std::filesystem;
using zarnowel::bt::disk::DescriptorCache;
using zarnowel::bt::disk::FilePriorities;
using zarnowel::bt::disk::Storage;

// `files` files of one byte in 100 folders, then `links` link entries, each to one of the files
// (the last ones first) or, when `refused`, to a path that names none.
lt::file_storage torrent(int files, int links, bool refused) {
    lt::file_storage f;
    auto file = [](int i) { return "d" + std::to_string(i % 100) + "/f" + std::to_string(i); };
    for (int i = 0; i < files; ++i) {
        f.add_file("t/" + file(i), 1);
    }
    for (int i = 0; i < links; ++i) {
        f.add_file("t/links/l" + std::to_string(i), 0, lt::file_storage::flag_symlink, 0,
                   refused ? "gone/" + file(i) : file(files - 1 - i % files));
    }
    f.set_piece_length(16 * 1024);
    f.set_num_pieces(static_cast<int>((f.total_size() + f.piece_length() - 1) / f.piece_length()));
    return f;
}

void Check(benchmark::State& state) {
    const auto files = static_cast<int>(state.range(0));
    const auto links = static_cast<int>(state.range(1));
    const bool refused = state.range(2) != 0;
    auto storage_files = torrent(files, links, refused);
    for (auto _ : state) {
        state.PauseTiming();
        std::string pattern = (fs::temp_directory_path() / "zarnowel-bench-XXXXXX").string();
        fs::path folder = ::mkdtemp(pattern.data());
        FilePriorities prio(static_cast<std::size_t>(storage_files.num_files()),
                            lt::default_priority);
        // The parameters hold a reference to the path.
        std::string save = folder.string();
        lt::storage_params params(storage_files, nullptr, save, lt::storage_mode_sparse, prio,
                                  lt::sha1_hash());
        DescriptorCache descriptors(64);
        Storage storage(params, 0, descriptors, nullptr);
        lt::storage_error error;
        state.ResumeTiming();
        storage.check(nullptr, false, error);
        state.PauseTiming();
        std::error_code ec;
        auto made = refused ? 0
                            : std::distance(fs::directory_iterator(folder / "t" / "links", ec),
                                            fs::directory_iterator());
        fs::remove_all(folder, ec);
        if (error || made != (refused ? 0 : links)) {
            state.SkipWithError(
                ("made " + std::to_string(made) + " links, " + error.ec.message()).c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.counters["links_per_s"] =
        benchmark::Counter(static_cast<double>(links) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(Check)
    ->ArgNames({"files", "links", "refused"})
    ->Args({20000, 1000, 0})
    ->Args({20000, 1000, 1})
    ->Args({1000, 20000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
