// Start-up checking of data already on disk (complete, partial, corrupt; with and without the
// stored bitfield) and deleting a torrent with its files next to torrents that stay.
#include <libtorrent/torrent_info.hpp>

#include <fstream>

#include "peers/integrity/integrity.hpp"

namespace zarnowel::integrity {
namespace {

using peers_support::add_torrent;
using peers_support::delete_now;
using peers_support::start_engine;
using peers_support::TempDir;
using peers_support::wait_until;

constexpr int kPiece = 16 * 1024;

// 29 pieces: fewer than the fast-resume check samples, so it reads every piece marked present.
const std::vector<FileSpec> kFiles = {
    {"a/first.bin", 40'000}, {"a/empty.txt", 0}, {"b/second.bin", 100'001},
    {"c/third.bin", 32'767}, {"tiny.txt", 7},    {"last.bin", 300'003},
};

// The offset of a file's first byte in the torrent's byte stream.
std::uint64_t stream_offset(const MadeTorrent& made, const std::string& path) {
    lt::torrent_info info(made.torrent_file.string());
    const auto& storage = info.files();
    for (auto index : storage.file_range()) {
        if (storage.file_path(index) == made.name + "/" + path) {
            return static_cast<std::uint64_t>(storage.file_offset(index));
        }
    }
    ADD_FAILURE() << "no file " << path;
    return 0;
}

// The torrent's data copied into `target` as a finished download would have left it.
void place_data(const MadeTorrent& made, const fs::path& target) {
    fs::create_directories(target);
    fs::copy(made.data_parent / made.name, target, fs::copy_options::recursive);
}

enum class Damage { None, Truncate, Remove, FlipBytes };

struct ByteRange {
    std::uint64_t begin;
    std::uint64_t end;
};

// Damages the copy below `target`; answers the damaged ranges of the torrent's byte stream.
std::vector<ByteRange> damage(Damage kind, const MadeTorrent& made, const fs::path& target) {
    auto file = [&](const std::string& path) { return downloaded(made, target, path); };
    switch (kind) {
        case Damage::None:
            return {};
        case Damage::Truncate: {
            auto at = stream_offset(made, "b/second.bin");
            fs::resize_file(file("b/second.bin"), 60'000);
            return {{at + 60'000, at + 100'001}};
        }
        case Damage::Remove: {
            auto at = stream_offset(made, "c/third.bin");
            fs::remove(file("c/third.bin"));
            return {{at, at + 32'767}};
        }
        case Damage::FlipBytes: {
            // The first byte of a file that starts inside a piece, and a byte deep inside one.
            std::vector<ByteRange> ranges;
            for (auto [path, local] : {std::pair<std::string, std::uint64_t>{"b/second.bin", 0},
                                       {"last.bin", 150'000}}) {
                std::fstream io(file(path), std::ios::in | std::ios::out | std::ios::binary);
                io.seekg(static_cast<std::streamoff>(local));
                char byte = 0;
                io.read(&byte, 1);
                byte = static_cast<char>(byte ^ 0x5a);
                io.seekp(static_cast<std::streamoff>(local));
                io.write(&byte, 1);
                auto at = stream_offset(made, path) + local;
                ranges.push_back({at, at + 1});
            }
            return ranges;
        }
    }
    return {};
}

// The bytes of the pieces that no damaged range touches.
std::uint64_t intact_bytes(const PieceMap& map, const std::vector<ByteRange>& damaged) {
    std::vector<bool> intact(map.count(), true);
    for (std::uint64_t p = 0; p < map.count(); ++p) {
        for (const auto& r : damaged) {
            if (r.begin < map.end(p) && map.begin(p) < r.end) {
                intact[p] = false;
            }
        }
    }
    return map.bytes_of(intact);
}

struct CheckCase {
    const char* label;
    Damage damage;
    bool keep_bitfield;  // the fast-resume check runs; else the full check
    // Listed in error with its stored progress until the user resumes it (a file gone).
    bool error_first = false;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.label;
}

class StartupCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartupCheck, FindsExactlyTheIntactPiecesAndRepairsTheRest) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents",
                                            std::string("Check ") + c.label, kFiles, kPiece);
    auto target = dir / "downloads" / "check";
    place_data(made, target);
    auto bitfield = dir / "data" / "session_data" / (made.info_hash + ".bitv");
    bt::TorrentId id = 0;
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto added = add_torrent(**engine, made.torrent_file.string(), target);
        ASSERT_TRUE(added) << added.error();
        id = *added;
        ASSERT_TRUE(wait_until([&] { return seeding(**engine, id); })) << "data not found";
        ASSERT_TRUE(wait_until([&] {
            auto have = stored_pieces(bitfield, static_cast<std::size_t>(made.num_pieces));
            return std::all_of(have.begin(), have.end(), [](bool b) { return b; });
        })) << "bitfield not stored";
    }
    auto damaged = damage(c.damage, made, target);
    if (!c.keep_bitfield) {
        fs::remove(bitfield);
    }
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto status = status_after_check(e, id);
    ASSERT_TRUE(status) << "still checking";
    auto map = piece_map(made, kPiece);
    if (c.error_first) {
        EXPECT_EQ(status->engine_state, bt::EngineState::Error);
        EXPECT_EQ(status->bytes_done, map.total) << "the stored progress is not kept";
        auto handle = e.session->find_torrent(id);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(e.session->resume_in_session(*handle));
        status = status_after_check(e, id);
        ASSERT_TRUE(status) << "still checking";
    }
    EXPECT_EQ(status->bytes_total, map.total);
    EXPECT_EQ(status->bytes_done, intact_bytes(map, damaged));
    if (damaged.empty()) {
        // Nothing to fetch: listed complete at once, with no peer at all.
        EXPECT_TRUE(status->is_finished);
        EXPECT_TRUE(seeding(e, id));
    } else {
        EXPECT_FALSE(status->is_finished);
        ops_testing::Seeder seeder;
        seeder.seed(made);
        ASSERT_TRUE(seed_until_complete(seeder, e, id)) << "not repaired";
    }
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(
    Data, StartupCheck,
    ::testing::Values(CheckCase{"complete_resumed", Damage::None, true},
                      CheckCase{"complete_full_check", Damage::None, false},
                      CheckCase{"truncated_resumed", Damage::Truncate, true},
                      CheckCase{"truncated_full_check", Damage::Truncate, false},
                      CheckCase{"file_missing_resumed", Damage::Remove, true, true},
                      CheckCase{"file_missing_full_check", Damage::Remove, false},
                      CheckCase{"corrupt_resumed", Damage::FlipBytes, true},
                      CheckCase{"corrupt_full_check", Damage::FlipBytes, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A stored bitfield that claims fewer pieces than the complete files hold (pieces fetched while
// the files were out of sight, the files then back): the restart takes the torrent past its look
// and into the engine with the stored progress, never left initializing; a seeder completes it
// over the intact files.
struct ShortCase {
    const char* label;
    bool scattered;    // else the leading pieces
    bool files_newer;  // modified after the bitfield was stored: the claimed pieces are re-hashed
};

void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.label;
}

class StoredShortOfFiles : public ::testing::TestWithParam<ShortCase> {};

TEST_P(StoredShortOfFiles, RestartLeavesInitializingWithTheStoredProgress) {
    const auto& c = GetParam();
    TempDir dir;
    auto made = peers_support::make_torrent(dir / "seed", dir / "torrents",
                                            std::string("Short ") + c.label, kFiles, kPiece);
    auto target = dir / "downloads" / "short";
    place_data(made, target);
    auto pieces = static_cast<std::size_t>(made.num_pieces);
    auto bitfield = dir / "data" / "session_data" / (made.info_hash + ".bitv");
    bt::TorrentId id = 0;
    {
        auto engine = start_engine(dir / "data", dir / "downloads");
        ASSERT_TRUE(engine) << engine.error();
        auto added = add_torrent(**engine, made.torrent_file.string(), target);
        ASSERT_TRUE(added) << added.error();
        id = *added;
        ASSERT_TRUE(wait_until([&] {
            return seeding(**engine, id) &&
                   stored_pieces(bitfield, pieces) == std::vector<bool>(pieces, true);
        })) << "bitfield not stored";
    }
    std::vector<bool> claimed(pieces, false);
    for (std::size_t p = 0; p < pieces; ++p) {
        claimed[p] = c.scattered ? p % 3 != 1 : p < pieces * 4 / 10;
    }
    auto bytes = bt::pack_bitfield(claimed);
    {
        std::ofstream out(bitfield, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    if (c.files_newer) {
        auto later = fs::last_write_time(bitfield) + std::chrono::seconds(2);
        for (const auto& f : kFiles) {
            fs::last_write_time(downloaded(made, target, f.path), later);
        }
    }
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto status = status_after_check(e, id);
    ASSERT_TRUE(status) << "initializing for good";
    EXPECT_EQ(status->engine_state, bt::EngineState::Live);
    EXPECT_EQ(status->bytes_done, piece_map(made, kPiece).bytes_of(claimed));
    ops_testing::Seeder seeder;
    seeder.seed(made);
    ASSERT_TRUE(seed_until_complete(seeder, e, id)) << "not completed";
    expect_identical(made, target);
}

INSTANTIATE_TEST_SUITE_P(Data, StoredShortOfFiles,
                         ::testing::Values(ShortCase{"leading", false, false},
                                           ShortCase{"scattered", true, false},
                                           ShortCase{"scattered_files_newer", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DeleteWithFiles, RemovesOnlyTheDeletedTorrentsFiles) {
    TempDir dir;
    auto alpha =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Alpha", kFiles, kPiece);
    auto beta = peers_support::make_torrent(dir / "seed", dir / "torrents", "Beta", kFiles, kPiece);
    auto gamma =
        peers_support::make_torrent(dir / "seed", dir / "torrents", "Gamma", kFiles, kPiece);
    // Beta's folder lies inside Alpha's; Gamma has one of its own.
    auto outer = dir / "downloads" / "outer";
    auto inner = outer / "inner";
    auto own = dir / "downloads" / "own";
    place_data(alpha, outer);
    place_data(beta, inner);
    place_data(gamma, own);
    auto engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto& e = **engine;
    auto a = add_torrent(e, alpha.torrent_file.string(), outer);
    auto b = add_torrent(e, beta.torrent_file.string(), inner);
    auto g = add_torrent(e, gamma.torrent_file.string(), own);
    ASSERT_TRUE(a && b && g);
    for (auto id : {*a, *b, *g}) {
        ASSERT_TRUE(wait_until([&] { return seeding(e, id); })) << "torrent " << id;
    }

    ASSERT_TRUE(delete_now(e, *a, true).ok());
    EXPECT_TRUE(wait_until([&] {
        return std::none_of(alpha.files.begin(), alpha.files.end(), [&](const FileSpec& f) {
            return fs::exists(downloaded(alpha, outer, f.path));
        });
    })) << "the deleted torrent's files are still there";
    ASSERT_TRUE(delete_now(e, *g, true).ok());
    EXPECT_TRUE(wait_until([&] { return !fs::exists(own); })) << "its own folder is still there";

    // Beta keeps its data and stays complete, also when checked again after a restart.
    expect_identical(beta, inner);
    EXPECT_TRUE(seeding(e, *b));
    engine->reset();
    fs::remove(dir / "data" / "session_data" / (beta.info_hash + ".bitv"));
    engine = start_engine(dir / "data", dir / "downloads");
    ASSERT_TRUE(engine) << engine.error();
    auto status = status_after_check(**engine, *b);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is_finished);
    ASSERT_EQ((*engine)->list_torrents().size(), 1u);
    expect_identical(beta, inner);
}

}  // namespace
}  // namespace zarnowel::integrity
