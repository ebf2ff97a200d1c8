// Writes a data folder whose engine store already holds many torrents, as a previous run would
// have left it: session.json, one metainfo file per torrent and, with data, the downloaded files
// and complete bitfields. Used by the listing and restart benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>
#include <string>
#include <vector>

#include "bt/store.hpp"
#include "models/app_config.hpp"

namespace zarnowel::bench {

struct StoreFixtureOptions {
    int torrents = 1000;
    int pieces = 4;  // of 16 KiB each
    bool with_data = false;
    bool paused_half = true;
    std::vector<std::string> trackers;  // per torrent record; the master list goes in trackers.txt
};

inline void write_store_fixture(const std::filesystem::path& data, const StoreFixtureOptions& o) {
    namespace fs = std::filesystem;
    fs::create_directories(data / "session_data");
    auto config = models::AppConfig::make_default();
    config.download_dir = (data / "downloads").string();
    std::ofstream(data / "config.json") << models::to_pretty_json(config);
    bt::StoreRecords records;
    constexpr int kPiece = 16384;
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    std::vector<char> block(static_cast<std::size_t>(kPiece));
    for (int t = 0; t < o.torrents; ++t) {
        std::string name = "Torrent " + std::to_string(t) + ".mkv";
        lt::file_storage storage;
        storage.add_file(name, static_cast<std::int64_t>(o.pieces) * kPiece);
        lt::create_torrent ct(storage, kPiece, lt::create_torrent::v1_only);
        auto folder = data / "downloads" / ("T" + std::to_string(t));
        std::ofstream file;
        if (o.with_data) {
            fs::create_directories(folder);
            file.open(folder / name, std::ios::binary);
        }
        for (int p = 0; p < o.pieces; ++p) {
            for (auto& c : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                c = static_cast<char>(x);
            }
            ct.set_hash(lt::piece_index_t(p), lt::hasher(block.data(), kPiece).final());
            if (o.with_data) {
                file.write(block.data(), kPiece);
            }
        }
        std::vector<char> bytes;
        lt::bencode(std::back_inserter(bytes), ct.generate());
        lt::torrent_info info(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                              lt::from_span);
        std::string hash = lt::aux::to_hex(info.info_hashes().v1);
        std::ofstream(data / "session_data" / (hash + ".torrent"), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (o.with_data) {
            // Its progress is stored after its data was written, as the program leaves it.
            file.close();
            std::vector<bool> all(static_cast<std::size_t>(o.pieces), true);
            auto bits = bt::pack_bitfield(all);
            std::ofstream(data / "session_data" / (hash + ".bitv"), std::ios::binary)
                .write(reinterpret_cast<const char*>(bits.data()),
                       static_cast<std::streamsize>(bits.size()));
        }
        bt::StoreRecord record;
        record.info_hash = hash;
        record.trackers = o.trackers;
        record.output_folder = folder.string();
        record.is_paused = o.paused_half && t % 2 == 0;
        records[static_cast<std::uint64_t>(t)] = std::move(record);
    }
    std::ofstream(data / "session_data" / "session.json") << *bt::render_session_json(records);
}

}  // namespace zarnowel::bench
