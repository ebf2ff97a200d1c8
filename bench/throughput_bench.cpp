// Helper of bench/throughput: makes the test torrent, downloads it with our engine, checks it
// at start-up and seeds it with a plain libtorrent session.
//   throughput_bench create DATA_PARENT NAME TOTAL_BYTES FILES TORRENT_OUT TRACKER_URL
//   throughput_bench download TORRENT OUT_DIR WORK_DIR
//   throughput_bench check TORRENT DATA_DIR WORK_DIR
//   throughput_bench seed TORRENT DATA_PARENT PORT [utp] [reannounce]   (a libtorrent seeder)
// Download and check print one line: "seconds=<s> bytes=<n> mib_per_s=<r> done_at=<t>", where t
// is the wall-clock time (seconds since the epoch) at which the torrent was listed as seeding.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bt/engine_session.hpp"
#include "bt/store.hpp"
#include "engine/torrent_engine.hpp"
#include "models/app_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarnowel;

int create(const fs::path& parent, const std::string& name, std::uint64_t total, int files,
           const fs::path& torrent_out, const std::string& tracker) {
    fs::create_directories(parent / name);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    std::vector<std::uint64_t> block(1 << 17);
    for (int i = 0; i < files; ++i) {
        std::uint64_t size = total / files + (i == files - 1 ? total % files : 0);
        std::ofstream out(parent / name / ("part-" + std::to_string(i) + ".bin"), std::ios::binary);
        while (size > 0) {
            for (auto& w : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            auto n = std::min<std::uint64_t>(size, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            size -= n;
        }
    }
    lt::file_storage storage;
    lt::add_files(storage, (parent / name).string());
    lt::create_torrent ct(storage, 4 * 1024 * 1024, lt::create_torrent::v1_only);
    ct.add_tracker(tracker);
    lt::set_piece_hashes(ct, parent.string());
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), ct.generate());
    std::ofstream(torrent_out, std::ios::binary)
        .write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    return 0;
}

void write_settings(const fs::path& data, const fs::path& download_dir) {
    fs::create_directories(data);
    auto config = models::AppConfig::make_default();
    config.download_dir = download_dir.string();
    std::ofstream(data / "config.json") << models::to_pretty_json(config);
    std::ofstream(data / "trackers.txt") << "http://127.0.0.1:1/announce\n";
}

// Waits until the first torrent is listed as seeding and prints how long that took from `start`.
void report_when_seeding(engine::TorrentEngine& engine,
                         std::chrono::steady_clock::time_point start) {
    std::uint64_t total = 0;
    for (;;) {
        auto stats = engine.get_global_stats();
        if (!stats.torrents.empty() && stats.torrents[0].state == "seeding") {
            total = stats.torrents[0].total_bytes;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double done_at =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::printf("seconds=%.2f bytes=%llu mib_per_s=%.1f done_at=%.3f\n", seconds,
                static_cast<unsigned long long>(total), total / seconds / (1024.0 * 1024.0),
                done_at);
}

int download(const fs::path& torrent, const fs::path& out_dir, const fs::path& work) {
    write_settings(work / "data", out_dir);
    bt::TestHooks hooks;
    auto engine = engine::TorrentEngine::create(work / "data", &hooks);
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
        return 1;
    }
    auto source = bt::load_torrent_file(torrent);
    if (!source) {
        std::fprintf(stderr, "%s\n", source.error().c_str());
        return 1;
    }
    bt::EngineAddOptions options;
    options.target_folder = out_dir.string();
    auto start = std::chrono::steady_clock::now();
    // A torrent file's add answers at once.
    std::optional<Result<bt::AddOutcome>> added;
    (*engine)->session->add_to_session(
        *source, options, [&added](Result<bt::AddOutcome> outcome) { added.emplace(outcome); });
    if (!*added) {
        std::fprintf(stderr, "%s\n", added->error().c_str());
        return 1;
    }
    report_when_seeding(**engine, start);
    return 0;
}

// Starts the engine on a store that lists the torrent with its files complete in `data_dir` but
// keeps no bitfield for it, as after a crash before the first flush: every piece is checked.
int check(const fs::path& torrent, const fs::path& data_dir, const fs::path& work) {
    write_settings(work / "data", work / "downloads");
    std::ifstream in(torrent, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    lt::error_code ec;
    lt::torrent_info info(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())), ec,
                          lt::from_span);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", torrent.c_str(), ec.message().c_str());
        return 1;
    }
    std::string hash = lt::aux::to_hex(info.info_hashes().v1);
    fs::create_directories(work / "data" / "session_data");
    std::ofstream(work / "data" / "session_data" / (hash + ".torrent"), std::ios::binary) << bytes;
    bt::StoreRecord record;
    record.info_hash = hash;
    record.output_folder = data_dir.string();
    std::ofstream(work / "data" / "session_data" / "session.json")
        << *bt::render_session_json({{0, record}});
    bt::TestHooks hooks;
    auto start = std::chrono::steady_clock::now();
    auto engine = engine::TorrentEngine::create(work / "data", &hooks);
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
        return 1;
    }
    report_when_seeding(**engine, start);
    return 0;
}

// A seeder tuned so that the downloader is the bottleneck: data checked before the first peer
// comes (no hashing while uploading), plain file reads, deep send buffers and request queues,
// no rate limits. Prints "seeding" once it is ready.
// With `utp` it also accepts and dials uTP connections (dialling uTP first, as libtorrent does).
// With `reannounce` it asks the tracker every second and dials the peers it hears of: for a
// downloader that does not dial loopback addresses itself (transmission-cli).
int seed(const fs::path& torrent, const fs::path& parent, const std::string& port, bool utp,
         bool reannounce) {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + port);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // Without `utp` TCP only, like aria2c: every downloader then meets the seeder over the same
    // transport.
    pack.set_bool(lt::settings_pack::enable_incoming_utp, utp);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, utp);
    pack.set_int(lt::settings_pack::upload_rate_limit, 0);
    pack.set_int(lt::settings_pack::send_buffer_watermark, 64 * 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_low_watermark, 16 * 1024 * 1024);
    pack.set_int(lt::settings_pack::send_buffer_watermark_factor, 200);
    pack.set_int(lt::settings_pack::send_socket_buffer_size, 4 * 1024 * 1024);
    pack.set_int(lt::settings_pack::max_allowed_in_request_queue, 20000);
    pack.set_int(lt::settings_pack::max_queued_disk_bytes, 256 * 1024 * 1024);
    pack.set_int(lt::settings_pack::aio_threads, 16);
    pack.set_int(lt::settings_pack::hashing_threads, 4);
    pack.set_int(lt::settings_pack::checking_mem_usage, 2048);
    pack.set_int(lt::settings_pack::suggest_mode, lt::settings_pack::suggest_read_cache);
    lt::session_params session_params(std::move(pack));
    session_params.disk_io_constructor = lt::posix_disk_io_constructor;
    lt::session session(std::move(session_params));
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(torrent.string());
    params.save_path = parent.string();
    auto handle = session.add_torrent(std::move(params));
    while (!handle.status().is_seeding) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("seeding\n");
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (reannounce) {
            handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 7 && args[0] == "create") {
        return create(args[1], args[2], std::stoull(args[3]), std::stoi(args[4]), args[5], args[6]);
    }
    if (args.size() >= 4 && args.size() <= 6 && args[0] == "seed") {
        std::set<std::string> options(args.begin() + 4, args.end());
        bool utp = options.erase("utp") > 0;
        bool reannounce = options.erase("reannounce") > 0;
        if (options.empty()) {
            return seed(args[1], args[2], args[3], utp, reannounce);
        }
    }
    if (args.size() == 4 && args[0] == "download") {
        return download(args[1], args[2], args[3]);
    }
    if (args.size() == 4 && args[0] == "check") {
        return check(args[1], args[2], args[3]);
    }
    std::fprintf(stderr,
                 "usage: throughput_bench create DATA_PARENT NAME TOTAL_BYTES FILES TORRENT "
                 "TRACKER_URL | download TORRENT OUT_DIR WORK_DIR | check TORRENT DATA_DIR "
                 "WORK_DIR | seed TORRENT DATA_PARENT PORT [utp] [reannounce]\n");
    return 2;
}
