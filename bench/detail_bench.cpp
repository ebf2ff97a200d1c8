// The cost of one transfer detail for a large torrent: 10,000 files and 100,000 pieces, added
// paused into a session on loopback. Run inside scripts/in-netns.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/sha1_hash.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bt/engine_session.hpp"
#include "engine/torrent_engine.hpp"
#include "models/app_config.hpp"

namespace {

namespace fs = std::filesystem;
using zarnowel::engine::TorrentEngine;

// The file size is computed as kPieces / kFiles * kPieceLength in integer arithmetic, so kPieces
// must be a multiple of kFiles; otherwise the torrent has fewer pieces than kPieces and every
// iteration fails the check in BM_TorrentDetail.
constexpr int kFiles = 10000;
constexpr int kPieces = 100000;
constexpr int kPieceLength = 16384;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A metainfo file whose piece hashes are made up: the data is never read.
std::string large_torrent() {
    lt::file_storage storage;
    // Here that is 100000 / 10000 = 10 pieces per file, so 10 * 16384 = 163840 bytes each, and
    // 10000 files give exactly 100000 pieces.
    const std::int64_t per_file = std::int64_t{kPieces} / kFiles * kPieceLength;
    for (int i = 0; i < kFiles; ++i) {
        storage.add_file("Large/dir" + std::to_string(i % 100) + "/episode" + std::to_string(i) +
                             (i % 3 == 0 ? ".mkv" : ".bin"),
                         per_file);
    }
    lt::create_torrent creator(storage, kPieceLength, lt::create_torrent::v1_only);
    for (int p = 0; p < creator.num_pieces(); ++p) {
        lt::sha1_hash hash;
        // Each piece's hash holds p + 1 in its first bytes and keeps its default value in the
        // rest, so all 100000 hashes differ without hashing any data.
        int seed = p + 1;
        std::memcpy(hash.data(), &seed, sizeof(seed));
        creator.set_hash(lt::piece_index_t(p), hash);
    }
    std::string out;
    lt::bencode(std::back_inserter(out), creator.generate());
    return out;
}

struct World {
    fs::path root;
    std::shared_ptr<TorrentEngine> engine;
    zarnowel::models::TorrentId id = 0;
    zarnowel::bt::TestHooks hooks;

    World() {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable string.
        std::string pattern = (fs::temp_directory_path() / "zarnowel-bench-XXXXXX");
        root = ::mkdtemp(pattern.data());
        auto config = zarnowel::models::AppConfig::make_default();
        config.download_dir = (root / "downloads").string();
        write_text(root / "data" / "config.json", zarnowel::models::to_pretty_json(config));
        // The only tracker points at port 9 on loopback.
        write_text(root / "data" / "trackers.txt", "http://127.0.0.1:9/announce\n");
        write_text(root / "large.torrent", large_torrent());
        engine = TorrentEngine::create(root / "data", &hooks).value();
        // A torrent file's add answers at once.
        engine->add_torrent(
            (root / "large.torrent").string(), std::nullopt, std::nullopt, true, false,
            [this](zarnowel::Result<zarnowel::models::TorrentId> added) { id = added.value(); });
    }
    // The engine is released before its folder is deleted, so it is no longer using files under
    // `root` when they are removed.
    ~World() {
        engine.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

void BM_TorrentDetail(benchmark::State& state) {
    // The static World is built once, on the first call, and is shared by every repetition, so
    // only get_torrent_detail is timed.
    static World world;
    for (auto _ : state) {
        auto detail = world.engine->get_torrent_detail(world.id);
        // Each detail must list all 10000 files and 100000 pieces; any other result stops the run
        // with an error.
        if (!detail.ok() || detail->files.size() != kFiles || detail->pieces_total != kPieces) {
            state.SkipWithError("unexpected detail");
            break;
        }
        benchmark::DoNotOptimize(detail);
    }
}
BENCHMARK(BM_TorrentDetail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
