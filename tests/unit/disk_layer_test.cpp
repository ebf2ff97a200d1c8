// The disk layer's parts: where piece ranges fall on files, the descriptor cache, the part file,
// the store of blocks not yet on disk with its running piece hashes, a storage keeping the
// pieces of files left out aside and looking again at the files behind its cached descriptors,
// which storages may write the same files, and how many bytes may wait for the disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/storage_defs.hpp>

#include "bt/disk/block_store.hpp"
#include "bt/disk/descriptor_cache.hpp"
#include "bt/disk/file_slices.hpp"
#include "bt/disk/footprint.hpp"
#include "bt/disk/part_file.hpp"
#include "bt/disk/storage.hpp"
#include "bt/disk/write_pace.hpp"
#include "unit/support/store_files.hpp"

namespace zarnowel::bt::disk {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempFolder;

struct FileSpec {
    std::string name;
    std::int64_t size;
    bool pad = false;
};

lt::file_storage make_files(const std::vector<FileSpec>& specs, int piece_length) {
    lt::file_storage f;
    for (const auto& s : specs) {
        f.add_file("t/" + s.name, s.size,
                   s.pad ? lt::file_storage::flag_pad_file : lt::file_flags_t{});
    }
    f.set_piece_length(piece_length);
    f.set_num_pieces(static_cast<int>((f.total_size() + piece_length - 1) / piece_length));
    return f;
}

std::vector<char> pattern(int size, int seed) {
    std::vector<char> out(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    }
    return out;
}

TEST(FileSlices, RangesAcrossFileEdges) {
    struct Case {
        const char* what;
        std::vector<FileSpec> files;
        int piece;
        int offset;
        int length;
        std::vector<FileSlice> expected;
    };
    // Piece length 16 throughout.
    std::vector<Case> cases = {
        {"inside one file", {{"a", 40}}, 1, 2, 8, {{lt::file_index_t(0), 18, 0, 8, false}}},
        {"across two files",
         {{"a", 10}, {"b", 30}},
         0,
         4,
         12,
         {{lt::file_index_t(0), 4, 0, 6, false}, {lt::file_index_t(1), 0, 6, 6, false}}},
        {"zero-length files in between are skipped",
         {{"a", 10}, {"e1", 0}, {"e2", 0}, {"b", 30}},
         0,
         8,
         4,
         {{lt::file_index_t(0), 8, 0, 2, false}, {lt::file_index_t(3), 0, 2, 2, false}}},
        {"zero-length file first",
         {{"e", 0}, {"a", 20}},
         0,
         0,
         16,
         {{lt::file_index_t(1), 0, 0, 16, false}}},
        {"pad file marked",
         {{"a", 10}, {"pad", 6, true}, {"b", 16}},
         0,
         0,
         16,
         {{lt::file_index_t(0), 0, 0, 10, false}, {lt::file_index_t(1), 0, 10, 6, true}}},
        {"range cut at the end of the torrent",
         {{"a", 20}},
         1,
         0,
         16,
         {{lt::file_index_t(0), 16, 0, 4, false}}},
        {"three files in one range",
         {{"a", 3}, {"b", 3}, {"c", 30}},
         0,
         1,
         8,
         {{lt::file_index_t(0), 1, 0, 2, false},
          {lt::file_index_t(1), 0, 2, 3, false},
          {lt::file_index_t(2), 0, 5, 3, false}}},
    };
    for (const auto& c : cases) {
        auto f = make_files(c.files, 16);
        EXPECT_EQ(map_range(f, lt::piece_index_t(c.piece), c.offset, c.length), c.expected)
            << c.what;
    }
}

int open_null() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(DescriptorCache, EvictsLeastRecentlyUsedAndKeepsHandedOutDescriptorsOpen) {
    DescriptorCache cache(2);
    auto a = std::make_shared<OpenFile>(open_null(), false);
    int fd_a = a->fd();
    cache.insert({1, 0}, a);
    cache.insert({1, 1}, std::make_shared<OpenFile>(open_null(), true));
    ASSERT_TRUE(cache.find({1, 0}, false));  // now the most recent
    cache.insert({2, 0}, std::make_shared<OpenFile>(open_null(), true));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.find({1, 1}, false)) << "least recently used goes first";
    EXPECT_TRUE(cache.find({1, 0}, false));
    // Asking to write needs a writable descriptor.
    EXPECT_FALSE(cache.find({1, 0}, true));
    EXPECT_TRUE(cache.find({2, 0}, true));
    cache.erase_storage(1);
    EXPECT_FALSE(cache.find({1, 0}, false));
    EXPECT_TRUE(is_open(fd_a)) << "a holder still uses it";
    a.reset();
    EXPECT_FALSE(is_open(fd_a));
    EXPECT_EQ(cache.files_of(2), (std::vector<std::pair<int, bool>>{{0, true}}));
}

TEST(DescriptorCache, BudgetStaysUnderTheDescriptorLimit) {
    EXPECT_LE(descriptor_budget(1u << 30), 1u << 30);
    EXPECT_GE(descriptor_budget(256), 8u);
    EXPECT_LE(descriptor_budget(16), 16u);
}

TEST(PartFile, KeepsPiecesAcrossInstancesAndReusesFreedSlots) {
    TempFolder dir;
    const int piece_length = 32;
    auto a = pattern(20, 1);
    auto b = pattern(32, 2);
    {
        PartFile part(dir.path().string(), ".x.parts", 10, piece_length);
        EXPECT_FALSE(fs::exists(dir / ".x.parts")) << "created on first write only";
        ASSERT_FALSE(part.write(7, 12, a));
        ASSERT_FALSE(part.write(2, 0, b));
        EXPECT_TRUE(part.has(7));
        EXPECT_FALSE(part.has(3));
        // No close: what was written must be found by the next instance (a killed process).
    }
    PartFile part(dir.path().string(), ".x.parts", 10, piece_length);
    std::vector<char> got(32);
    ASSERT_FALSE(part.read(7, 0, got));
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 12), std::vector<char>(12, '\0'));
    EXPECT_EQ(std::vector<char>(got.begin() + 12, got.end()), a);
    ASSERT_FALSE(part.read(2, 0, got));
    EXPECT_EQ(got, b);
    ASSERT_FALSE(part.read(5, 0, got));
    EXPECT_EQ(got, std::vector<char>(32, '\0')) << "a piece not kept reads as zeros";
    // A freed slot is reused and reads as zeros where nothing new was written.
    auto size_before = fs::file_size(dir / ".x.parts");
    ASSERT_FALSE(part.erase(7));
    EXPECT_FALSE(part.has(7));
    ASSERT_FALSE(part.write(4, 30, std::vector<char>(2, 'z')));
    EXPECT_EQ(fs::file_size(dir / ".x.parts"), size_before);
    ASSERT_FALSE(part.read(4, 0, got));
    EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 30), std::vector<char>(30, '\0'));
    // Closing keeps a file with pieces and removes an empty one.
    ASSERT_FALSE(part.close());
    EXPECT_TRUE(fs::exists(dir / ".x.parts"));
    ASSERT_FALSE(part.erase(4));
    ASSERT_FALSE(part.erase(2));
    ASSERT_FALSE(part.close());
    EXPECT_FALSE(fs::exists(dir / ".x.parts"));
}

TEST(PartFile, RefusesAFileOfAnotherShapeAndLeavesItAlone) {
    TempFolder dir;
    {
        PartFile other(dir.path().string(), ".x.parts", 4, 64);
        ASSERT_FALSE(other.write(1, 0, pattern(64, 3)));
    }
    auto before = read_file(dir / ".x.parts");
    PartFile part(dir.path().string(), ".x.parts", 10, 32);
    EXPECT_TRUE(part.write(1, 0, pattern(32, 4)));
    std::vector<char> got(8);
    EXPECT_TRUE(part.read(1, 0, got));
    EXPECT_EQ(read_file(dir / ".x.parts"), before);
    EXPECT_TRUE(part.write(12, 0, pattern(8, 4))) << "piece out of range";
}

lt::storage_error written(lt::span<const char>) {
    return {};
}

// Reads from a byte vector standing for the disk, counting what is read back.
struct FakeDisk {
    std::vector<char> bytes;
    int reads = 0;
    bool fail = false;
    BlockStore::Reader reader() {
        return [this](int offset, lt::span<char> buf) {
            ++reads;
            if (fail) {
                return false;
            }
            std::copy(bytes.begin() + offset, bytes.begin() + offset + buf.size(), buf.begin());
            return true;
        };
    }
};

TEST(BlockStore, HashesPiecesFromMemoryInAnyArrivalOrder) {
    const int size = 5 * kBlockSize - 100;  // a short last block
    auto data = pattern(size, 9);
    auto expected = lt::hasher(data.data(), size).final();
    struct Case {
        const char* what;
        std::vector<int> order;  // block indices in write order
        std::int64_t budget;
        bool reads_back;
    };
    std::vector<Case> cases = {
        {"in order", {0, 1, 2, 3, 4}, 1 << 20, false},
        {"reverse order, held in memory", {4, 3, 2, 1, 0}, 1 << 20, false},
        {"shuffled", {2, 0, 4, 1, 3}, 1 << 20, false},
        {"reverse order, no room to hold blocks", {4, 3, 2, 1, 0}, 0, true},
    };
    for (const auto& c : cases) {
        BlockStore store(c.budget);
        FakeDisk disk{std::vector<char>(static_cast<std::size_t>(size), '\0')};
        PieceShape shape{size, -1};
        for (int index : c.order) {
            int offset = index * kBlockSize;
            int length = std::min(kBlockSize, size - offset);
            lt::span<const char> block(data.data() + offset, length);
            store.insert({1, 3}, offset, block, shape);
            store.write_block({1, 3}, offset, [&](lt::span<const char> bytes) {
                std::copy(bytes.begin(), bytes.end(), disk.bytes.begin() + offset);
                return lt::storage_error();
            });
        }
        EXPECT_EQ(store.queued_bytes(), 0) << c.what;
        std::vector<char> scratch(4 * kBlockSize);
        lt::sha1_hash got;
        lt::storage_error error;
        EXPECT_TRUE(store.hash_piece({1, 3}, shape, {}, got, scratch, disk.reader(), error))
            << c.what;
        EXPECT_EQ(got, expected) << c.what;
        EXPECT_EQ(disk.reads > 0, c.reads_back) << c.what;
        EXPECT_EQ(store.blocks(), 0) << c.what;
        EXPECT_EQ(store.retained_bytes(), 0) << c.what;
        // Hashing again reads everything back and gives the same hash.
        EXPECT_TRUE(store.hash_piece({1, 3}, shape, {}, got, scratch, disk.reader(), error));
        EXPECT_EQ(got, expected) << c.what;
    }
}

TEST(BlockStore, ServesBlocksNotYetWrittenAndHashesThemWithV2BlockHashes) {
    const int size = 2 * kBlockSize;
    const int v2_size = kBlockSize + 1000;  // the file ends inside the second block
    auto data = pattern(size, 5);
    std::fill(data.begin() + v2_size, data.end(), '\0');
    BlockStore store(1 << 20);
    PieceShape shape{size, v2_size};
    EXPECT_EQ(store.insert({0, 0}, 0, lt::span<const char>(data.data(), kBlockSize), shape),
              kBlockSize);
    EXPECT_EQ(store.insert({0, 0}, kBlockSize,
                           lt::span<const char>(data.data() + kBlockSize, kBlockSize), shape),
              2 * kBlockSize);
    // Nothing written yet: reads come from memory, a range past the blocks is reported missing.
    std::vector<char> got(100);
    auto missing = store.copy_out({0, 0}, kBlockSize - 50, got);
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(got,
              std::vector<char>(data.begin() + kBlockSize - 50, data.begin() + kBlockSize + 50));
    std::vector<char> other(10);
    EXPECT_EQ(store.copy_out({0, 1}, 0, other), (std::vector<std::pair<int, int>>{{0, 10}}));
    FakeDisk disk;
    lt::storage_error error;
    std::vector<char> scratch(kBlockSize);
    std::vector<lt::sha256_hash> v2(2);
    lt::sha1_hash v1;
    ASSERT_TRUE(store.hash_piece({0, 0}, shape, v2, v1, scratch, disk.reader(), error));
    EXPECT_EQ(disk.reads, 0);
    EXPECT_EQ(v1, lt::hasher(data.data(), size).final());
    EXPECT_EQ(v2[0], lt::hasher256(data.data(), kBlockSize).final());
    EXPECT_EQ(v2[1], lt::hasher256(data.data() + kBlockSize, v2_size - kBlockSize).final());
    // The blocks stay until written, then go.
    EXPECT_EQ(store.blocks(), 2);
    store.write_block({0, 0}, 0, written);
    store.write_block({0, 0}, kBlockSize, written);
    EXPECT_EQ(store.blocks(), 0);
    EXPECT_EQ(store.queued_bytes(), 0);
}

TEST(BlockStore, ClearedPieceStartsItsHashAgainAndAFailedReadIsReported) {
    const int size = 2 * kBlockSize;
    auto bad = pattern(size, 1);
    auto good = pattern(size, 2);
    BlockStore store(1 << 20);
    PieceShape shape{size, -1};
    FakeDisk disk{good};
    store.insert({0, 0}, 0, lt::span<const char>(bad.data(), kBlockSize), shape);
    store.write_block({0, 0}, 0, written);
    store.clear_piece({0, 0});
    EXPECT_EQ(store.blocks(), 0);
    for (int offset : {0, kBlockSize}) {
        store.insert({0, 0}, offset, lt::span<const char>(good.data() + offset, kBlockSize), shape);
        store.write_block({0, 0}, offset, written);
    }
    std::vector<char> scratch(kBlockSize);
    lt::sha1_hash v1;
    lt::storage_error error;
    ASSERT_TRUE(store.hash_piece({0, 0}, shape, {}, v1, scratch, disk.reader(), error));
    EXPECT_EQ(v1, lt::hasher(good.data(), size).final());
    disk.fail = true;
    EXPECT_FALSE(store.hash_piece({0, 0}, shape, {}, v1, scratch, disk.reader(), error));
}

// A block that could not be written fails its piece's hash even though its bytes are at hand,
// and a hash asked for while blocks are still being written waits for them.
TEST(BlockStore, AFailedWriteFailsThePieceOnce) {
    const int size = 2 * kBlockSize;
    auto data = pattern(size, 4);
    BlockStore store(1 << 20);
    PieceShape shape{size, -1};
    for (int offset : {0, kBlockSize}) {
        store.insert({0, 5}, offset, lt::span<const char>(data.data() + offset, kBlockSize), shape);
    }
    int deferred = 0;
    EXPECT_TRUE(store.defer_until_written({0, 5}, [&] { ++deferred; }));
    EXPECT_FALSE(store.defer_until_written({0, 6}, [&] { ++deferred; }));
    store.write_block({0, 5}, 0, written);
    EXPECT_EQ(deferred, 0);
    lt::storage_error full;
    full.ec = lt::error_code(ENOSPC, boost::system::generic_category());
    full.file(lt::file_index_t(2));
    full.operation = lt::operation_t::file_write;
    store.write_block({0, 5}, kBlockSize, [&](lt::span<const char>) { return full; });
    EXPECT_EQ(deferred, 1) << "runs once the last block is written";
    FakeDisk disk{data};
    std::vector<char> scratch(kBlockSize);
    lt::sha1_hash v1;
    lt::storage_error error;
    EXPECT_FALSE(store.hash_piece({0, 5}, shape, {}, v1, scratch, disk.reader(), error));
    EXPECT_EQ(error.ec, full.ec);
    EXPECT_EQ(error.file(), lt::file_index_t(2));
    EXPECT_EQ(error.operation, lt::operation_t::file_write);
    EXPECT_EQ(store.blocks(), 0);
    // Downloaded again and written, the piece passes.
    for (int offset : {0, kBlockSize}) {
        store.insert({0, 5}, offset, lt::span<const char>(data.data() + offset, kBlockSize), shape);
        store.write_block({0, 5}, offset, written);
    }
    error = lt::storage_error();
    EXPECT_TRUE(store.hash_piece({0, 5}, shape, {}, v1, scratch, disk.reader(), error));
    EXPECT_FALSE(error);
    EXPECT_EQ(v1, lt::hasher(data.data(), size).final());
}

TEST(BlockStore, DroppingAStorageKeepsBlocksNotWritten) {
    BlockStore store(1 << 20);
    auto data = pattern(kBlockSize, 3);
    PieceShape shape{4 * kBlockSize, -1};
    store.insert({7, 0}, kBlockSize, data, shape);  // held after writing: the hash waits for 0
    store.write_block({7, 0}, kBlockSize, written);
    store.insert({7, 1}, 0, data, shape);  // not written yet
    EXPECT_EQ(store.retained_bytes(), kBlockSize);
    store.drop_storage(7, false);
    EXPECT_EQ(store.retained_bytes(), 0);
    EXPECT_EQ(store.blocks(), 1);
    std::vector<char> got(kBlockSize);
    EXPECT_TRUE(store.copy_out({7, 1}, 0, got).empty());
    EXPECT_EQ(got, data);
}

// A storage over three files where the middle one is left out: the pieces it shares with its
// neighbours keep its bytes in the part file until it is taken back in.
TEST(Storage, KeepsBytesOfFilesLeftOutAsideUntilTakenBackIn) {
    TempFolder dir;
    const int piece_length = 2 * kBlockSize;
    auto files =
        make_files({{"a", 3 * kBlockSize + 10}, {"b", 100}, {"c", kBlockSize}}, piece_length);
    FilePriorities prio{lt::default_priority, lt::dont_download, lt::default_priority};
    lt::sha1_hash ih;
    ih[0] = 'x';
    std::string save = dir.path().string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, ih);
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    auto total = static_cast<int>(files.total_size());
    auto data = pattern(total, 6);
    lt::storage_error error;
    for (int offset = 0; offset < total; offset += kBlockSize) {
        int piece = offset / piece_length;
        int length = std::min(kBlockSize, total - offset);
        ASSERT_TRUE(storage.write(lt::piece_index_t(piece), offset % piece_length,
                                  lt::span<const char>(data.data() + offset, length), error))
            << error.ec.message();
    }
    EXPECT_FALSE(fs::exists(dir / "t/b"));
    auto parts = dir / ("." + lt::aux::to_hex(ih) + ".parts");
    ASSERT_TRUE(fs::exists(parts));
    // Everything reads back, the left-out bytes from the part file.
    std::vector<char> got(static_cast<std::size_t>(total));
    for (int offset = 0; offset < total; offset += kBlockSize) {
        int length = std::min(kBlockSize, total - offset);
        ASSERT_TRUE(storage.read(lt::piece_index_t(offset / piece_length), offset % piece_length,
                                 lt::span<char>(got.data() + offset, length), error));
    }
    EXPECT_EQ(got, data);
    prio[lt::file_index_t(1)] = lt::default_priority;
    storage.set_priorities(prio, error);
    ASSERT_FALSE(error) << error.ec.message();
    auto b = read_file(dir / "t/b");
    EXPECT_EQ(b,
              std::string(data.begin() + 3 * kBlockSize + 10, data.begin() + 3 * kBlockSize + 110));
    storage.release();
    EXPECT_FALSE(fs::exists(parts)) << "no piece left in the part file";
    EXPECT_EQ(read_file(dir / "t/a"),
              std::string(data.begin(), data.begin() + 3 * kBlockSize + 10));
    EXPECT_EQ(read_file(dir / "t/c"), std::string(data.end() - kBlockSize, data.end()));
}

// A file left out after it was started keeps its bytes in place: a storage opened later (the
// next run, which checks nothing) reads them from the file, not from the part file.
TEST(Storage, AFileLeftOutAfterItWasStartedIsReadInPlace) {
    TempFolder dir;
    const int piece_length = 2 * kBlockSize;
    auto files = make_files({{"a", kBlockSize}, {"b", kBlockSize}}, piece_length);
    auto data = pattern(2 * kBlockSize, 8);
    fs::create_directories(dir / "t");
    testing_support::write_file(dir / "t/a", std::string(data.begin(), data.begin() + kBlockSize));
    testing_support::write_file(dir / "t/b", std::string(data.begin() + kBlockSize, data.end()));
    FilePriorities prio{lt::default_priority, lt::dont_download};
    std::string save = dir.path().string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, lt::sha1_hash());
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    std::vector<char> got(2 * kBlockSize);
    lt::storage_error error;
    ASSERT_TRUE(storage.read(lt::piece_index_t(0), 0, got, error)) << error.ec.message();
    EXPECT_EQ(got, data);
}

// Renamed and moved files keep their bytes and are found at their new place by later reads;
// a move refused because the destination has the files leaves everything where it was.
TEST(Storage, RenameAndMoveKeepTheBytes) {
    TempFolder dir;
    auto files = make_files({{"a", kBlockSize}, {"b", 100}}, kBlockSize);
    auto data = pattern(kBlockSize + 100, 2);
    FilePriorities prio;
    std::string save = (dir / "one").string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, lt::sha1_hash());
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    lt::storage_error error;
    ASSERT_TRUE(storage.write(lt::piece_index_t(0), 0,
                              lt::span<const char>(data.data(), kBlockSize), error));
    ASSERT_TRUE(storage.write(lt::piece_index_t(1), 0,
                              lt::span<const char>(data.data() + kBlockSize, 100), error));
    storage.rename(lt::file_index_t(1), "t/sub/renamed", error);
    ASSERT_FALSE(error) << error.ec.message();
    EXPECT_FALSE(fs::exists(dir / "one/t/b"));
    EXPECT_EQ(read_file(dir / "one/t/sub/renamed"),
              std::string(data.begin() + kBlockSize, data.end()));

    fs::create_directories(dir / "taken/t");
    testing_support::write_file(dir / "taken/t/a", "other");
    auto [refused, kept] =
        storage.move((dir / "taken").string(), lt::move_flags_t::fail_if_exist, error);
    EXPECT_EQ(refused, lt::status_t::file_exist);
    EXPECT_EQ(kept, save);
    EXPECT_EQ(read_file(dir / "taken/t/a"), "other");
    error = lt::storage_error();
    auto [moved, where] =
        storage.move((dir / "two").string(), lt::move_flags_t::always_replace_files, error);
    ASSERT_FALSE(error) << error.ec.message();
    EXPECT_EQ(moved, lt::status_t::no_error);
    EXPECT_EQ(where, (dir / "two").string());
    EXPECT_FALSE(fs::exists(dir / "one/t")) << "emptied folders go";
    std::vector<char> got(100);
    ASSERT_TRUE(storage.read(lt::piece_index_t(1), 0, got, error)) << error.ec.message();
    EXPECT_EQ(got, std::vector<char>(data.begin() + kBlockSize, data.end()));
    EXPECT_EQ(read_file(dir / "two/t/a"), std::string(data.begin(), data.begin() + kBlockSize));
}

// The file behind a cached descriptor looked at again (at most once a second) and not found as it
// was. A passing failure (a symbolic link loop in its folder's place) is answered as it is, and
// once the path is back the next write goes to the file. A file gone (its folder moved away) is
// answered once, by the next write also when a read found it, and until a check has seen the files
// again reads fail (the folder moved back may be another copy) and later writes are let go.
struct LookCase {
    const char* label;
    bool gone;
    bool found_by_read;
};

void PrintTo(const LookCase& c, std::ostream* os) {
    *os << c.label;
}

class LookedAtAgain : public ::testing::TestWithParam<LookCase> {};

TEST_P(LookedAtAgain, OnlyAFileGoneStopsTheWritesUntilACheck) {
    const auto& c = GetParam();
    TempFolder dir;
    const int piece_length = 2 * kBlockSize;
    auto files = make_files({{"a", 2 * kBlockSize}}, piece_length);
    FilePriorities prio{lt::default_priority};
    std::string save = dir.path().string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, lt::sha1_hash());
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    auto data = pattern(2 * kBlockSize, 9);
    auto block = [&](int index) {
        return lt::span<const char>(data.data() + index * kBlockSize, kBlockSize);
    };
    lt::storage_error error;
    ASSERT_TRUE(storage.write(lt::piece_index_t(0), 0, block(0), error)) << error.ec.message();

    fs::rename(dir / "t", dir / "t.away");
    if (!c.gone) {
        fs::create_directory_symlink("t", dir / "t");
    }
    auto told = lt::error_code(c.gone ? ENOENT : ELOOP, boost::system::generic_category());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (c.found_by_read) {
        std::vector<char> got(kBlockSize);
        EXPECT_FALSE(storage.read(lt::piece_index_t(0), 0, got, error));
        EXPECT_EQ(error.ec, told) << error.ec.message();
        error = lt::storage_error();
    }
    EXPECT_FALSE(storage.write(lt::piece_index_t(0), kBlockSize, block(1), error));
    EXPECT_EQ(error.ec, told) << error.ec.message();

    fs::remove(dir / "t");
    fs::rename(dir / "t.away", dir / "t");
    error = lt::storage_error();
    if (c.gone) {
        std::vector<char> got(kBlockSize);
        EXPECT_FALSE(storage.read(lt::piece_index_t(0), 0, got, error)) << "read before a check";
        EXPECT_EQ(error.ec, told) << error.ec.message();
        error = lt::storage_error();
        EXPECT_FALSE(storage.write(lt::piece_index_t(0), kBlockSize, block(1), error));
        EXPECT_EQ(error.ec, boost::asio::error::operation_aborted) << error.ec.message();
        error = lt::storage_error();
        storage.check(nullptr, false, error);
        ASSERT_FALSE(error) << error.ec.message();
    }
    EXPECT_TRUE(storage.write(lt::piece_index_t(0), kBlockSize, block(1), error))
        << error.ec.message();
    EXPECT_TRUE(read_file(dir / "t/a") == std::string(data.begin(), data.end()))
        << "the blocks are not in the file";
}

INSTANTIATE_TEST_SUITE_P(Storage, LookedAtAgain,
                         ::testing::Values(LookCase{"passing_failure", false, false},
                                           LookCase{"passing_failure_read", false, true},
                                           LookCase{"gone", true, false},
                                           LookCase{"gone_read", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A torrent's folder moved away under the download, then the torrent stopped: nothing of it is
// made again where it was (an empty file and its folder), so the user can move the folder back.
TEST(Storage, ReleaseAfterTheFilesWentMakesNothingAnew) {
    TempFolder dir;
    auto files = make_files({{"a", 2 * kBlockSize}, {"e", 0}}, 2 * kBlockSize);
    FilePriorities prio{lt::default_priority, lt::default_priority};
    std::string save = dir.path().string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, lt::sha1_hash());
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    auto data = pattern(2 * kBlockSize, 5);
    lt::storage_error error;
    ASSERT_TRUE(storage.write(lt::piece_index_t(0), 0, {data.data(), kBlockSize}, error))
        << error.ec.message();

    fs::rename(dir / "t", dir / "t.away");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_FALSE(storage.write(lt::piece_index_t(0), kBlockSize,
                               {data.data() + kBlockSize, kBlockSize}, error));
    storage.release();
    EXPECT_FALSE(fs::exists(dir / "t")) << "the folder was made again";
}

// A check makes the link entries pointing from where each really lies to the file or folder of
// the torrent its target names, and leaves out one whose target is none of the torrent's own.
TEST(Storage, LinkEntriesPointAtTheirTargetsFromWhereTheyLie) {
    TempFolder dir;
    struct Link {
        const char* path;
        const char* target;
        // The link's text once made, empty when it is not made.
        const char* text;
    };
    const Link links[] = {
        {"latest", "e", "e"},
        {"sub/again", "e", "../e"},
        {"folder", "d", "d"},
        {"gone", "nothing", ""},
        {"itself", "itself", ""},
        // Its folder is a link the user made to d.
        {"via/l", "e", "../e"},
    };
    lt::file_storage files;
    files.add_file("t/e", 0);
    files.add_file("t/d/f", 0);
    for (const auto& l : links) {
        files.add_file(std::string("t/") + l.path, 0, lt::file_storage::flag_symlink, 0, l.target);
    }
    files.set_piece_length(kBlockSize);
    files.set_num_pieces(0);
    fs::create_directories(dir / "t" / "d");
    fs::create_directory_symlink("d", dir / "t" / "via");
    FilePriorities prio(static_cast<std::size_t>(files.num_files()), lt::default_priority);
    std::string save = dir.path().string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, lt::sha1_hash());
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    lt::storage_error error;
    storage.check(nullptr, false, error);
    ASSERT_FALSE(error) << error.ec.message();
    for (const auto& l : links) {
        auto at = dir / "t" / l.path;
        if (*l.text == '\0') {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << l.path;
            continue;
        }
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(at))) << l.path;
        EXPECT_EQ(fs::read_symlink(at), l.text) << l.path;
    }
}

// The first write to a file that holds no data yet creates it, and its folders where they are
// missing, unless a missing folder held a file of the torrent that holds data: that folder was
// deleted or moved away under the download, and made anew it would stand in the way of the
// folder moved back. The write then tells of the loss.
struct CreateCase {
    const char* label;
    std::vector<int> written;  // files written first
    const char* taken_away;    // the folder below the save folder moved away, if any
    int file;                  // the file then written
    bool created;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
    *os << c.label;
}

class FirstWrite : public ::testing::TestWithParam<CreateCase> {};

TEST_P(FirstWrite, CreatesFoldersOnlyWhereNoDataWas) {
    const auto& c = GetParam();
    TempFolder dir;
    // One piece per file.
    const std::vector<std::string> names = {"a", "sub/b", "sub/c", "late", "new/d"};
    std::vector<FileSpec> specs;
    for (const auto& name : names) {
        specs.push_back({name, kBlockSize});
    }
    auto files = make_files(specs, kBlockSize);
    FilePriorities prio(names.size(), lt::default_priority);
    std::string save = dir.path().string();
    lt::storage_params params(files, nullptr, save, lt::storage_mode_sparse, prio, lt::sha1_hash());
    DescriptorCache descriptors(8);
    Storage storage(params, 0, descriptors, nullptr);
    auto data = pattern(kBlockSize, 4);
    lt::storage_error error;
    for (int file : c.written) {
        ASSERT_TRUE(storage.write(lt::piece_index_t(file), 0, data, error)) << error.ec.message();
    }
    if (c.taken_away) {
        fs::rename(dir / c.taken_away, dir / "away");
    }

    auto path = dir / ("t/" + names[static_cast<std::size_t>(c.file)]);
    bool written = storage.write(lt::piece_index_t(c.file), 0, data, error);
    if (c.created) {
        ASSERT_TRUE(written) << error.ec.message();
        EXPECT_EQ(read_file(path), std::string(data.begin(), data.end()));
        return;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error.ec, lt::error_code(ENOENT, boost::system::generic_category()))
        << error.ec.message();
    EXPECT_FALSE(fs::exists(dir / c.taken_away)) << "the folder was made anew";
}

INSTANTIATE_TEST_SUITE_P(
    Storage, FirstWrite,
    ::testing::Values(CreateCase{"fresh_download", {}, nullptr, 2, true},
                      CreateCase{"new_file_in_a_folder_with_data", {0}, nullptr, 3, true},
                      CreateCase{"new_file_in_a_new_subfolder", {0}, nullptr, 4, true},
                      CreateCase{"beside_a_subfolder_moved_away", {0, 1}, "t/sub", 4, true},
                      CreateCase{"new_file_in_a_subfolder_moved_away", {0, 1}, "t/sub", 2, false},
                      CreateCase{"new_file_in_a_folder_moved_away", {0}, "t", 3, false},
                      CreateCase{"new_subfolder_in_a_folder_moved_away", {0}, "t", 4, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A storage waits for a stopping one only when they may write the same file: one folder by any
// name, or a file path shared, by any name.
TEST(Footprint, TellsStoragesThatMayWriteTheSameFiles) {
    TempFolder dir;
    fs::create_directories(dir / "real" / "Show");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_directory_symlink(dir / "real" / "Show", dir / "alias");
    fs::create_directories(dir / "other");
    fs::create_directory_symlink(dir / "real" / "Show", dir / "other" / "sub");
    auto at = [&](const std::string& rel) { return (dir.path() / rel).string(); };
    struct Side {
        std::string folder;
        std::vector<std::string> files;
    };
    struct Case {
        const char* what;
        Side a;
        Side b;
        bool overlaps;
    };
    const std::vector<Case> cases = {
        {"one folder, other files", {at("real/Show"), {"a.bin"}}, {at("real/Show"), {"b"}}, true},
        {"one folder written two ways",
         {at("real/Show/"), {"a.bin"}},
         {at("real/x/../Show"), {"b"}},
         true},
        {"folder name in another case", {at("real/Show"), {"a"}}, {at("real/SHOW"), {"b"}}, true},
        {"non-ASCII name in another case",
         {at("real/\xc3\x91u"), {"a"}},
         {at("real/\xc3\xb1u"), {"b"}},
         true},
        {"base reached through a link", {at("real/Show"), {"a"}}, {at("link/Show"), {"b"}}, true},
        {"base reached through a link, folder not made yet",
         {at("real/New"), {"a"}},
         {at("link/New"), {"b"}},
         true},
        {"folder reached by another name", {at("real/Show"), {"a"}}, {at("alias"), {"b"}}, true},
        {"a file of one in the other's folder, in another case",
         {at("real"), {"Show/x/a.bin"}},
         {at("real/Show/x"), {"A.BIN"}},
         true},
        {"a subfolder that is a link into the other's folder",
         {at("other"), {"sub/a.bin"}},
         {at("real/Show"), {"A.bin"}},
         true},
        {"folders side by side", {at("real/Show"), {"a"}}, {at("real/Show (2)"), {"a"}}, false},
        {"one folder inside the other, other files",
         {at("real"), {"Show/x/a.bin"}},
         {at("real/Show/x"), {"b.bin"}},
         false},
    };
    for (const auto& c : cases) {
        Footprint a(c.a.folder, c.a.files);
        Footprint b(c.b.folder, c.b.files);
        EXPECT_EQ(a.overlaps(b), c.overlaps) << c.what;
        EXPECT_EQ(b.overlaps(a), c.overlaps) << c.what;
    }
}

// The bytes allowed to wait for the disk: two seconds of its measured pace, at least the floor
// (all there is before the first measurement), at most the session's ceiling; and the pace itself,
// which sizes the runs a write job writes between two reports.
TEST(WritePace, HoldsQueuedBytesToTwoSecondsOfTheDisk) {
    using std::chrono::microseconds;
    constexpr std::int64_t kMiB = 1024 * 1024;
    constexpr std::int64_t kBlock = 16 * 1024;
    constexpr std::int64_t kFloor = 4 * kBlock;
    constexpr std::int64_t kCeiling = 64 * kMiB;
    struct Case {
        const char* what;
        microseconds per_block;
        int blocks;
        std::int64_t limit;
        std::int64_t per_second;
    };
    const std::vector<Case> cases = {
        {"nothing written yet", microseconds(0), 0, kFloor, 0},
        {"fast disk, its first MiB", microseconds(20), 64, kCeiling, kBlock * 50'000},
        {"fast disk", microseconds(20), 2000, kCeiling, kBlock * 50'000},
        {"20 ms a block", microseconds(20'000), 50, 2 * kBlock * 50, kBlock * 50},
        {"35 ms a block, its first 100 ms", microseconds(35'000), 3, 2 * kBlock * 1000 / 35,
         kBlock * 1000 / 35},
        {"a second a block", microseconds(1'000'000), 3, kFloor, kBlock},
    };
    for (const auto& c : cases) {
        WritePace pace(kFloor, std::chrono::seconds(2));
        for (int i = 0; i < c.blocks; ++i) {
            pace.record(kBlock, c.per_block);
        }
        EXPECT_NEAR(static_cast<double>(pace.queue_limit(kCeiling)), static_cast<double>(c.limit),
                    2.0)
            << c.what;
        EXPECT_EQ(pace.queue_limit(kBlock), kBlock) << c.what << ": the ceiling holds";
        EXPECT_NEAR(static_cast<double>(pace.bytes_in(std::chrono::seconds(1))),
                    static_cast<double>(c.per_second), 2.0)
            << c.what;
    }
}

// A disk fast at first that turns slow, or stops answering, is followed at once: its first slow
// write is a measurement by itself, and so is a write still under way. A short write still under
// way on a fast disk changes nothing.
TEST(WritePace, FollowsADiskThatTurnsSlowAtOnce) {
    using std::chrono::microseconds;
    constexpr std::int64_t kMiB = 1024 * 1024;
    constexpr std::int64_t kBlock = 16 * 1024;
    constexpr std::int64_t kFloor = 4 * kBlock;
    constexpr std::int64_t kCeiling = 64 * kMiB;
    struct Case {
        const char* what;
        int slow_writes;         // of 35 ms each, after 2000 fast ones
        int fast_writes;         // then
        microseconds under_way;  // a write begun this long ago, if any
        std::int64_t limit;
    };
    const std::vector<Case> cases = {
        {"fast so far", 0, 0, microseconds(0), kCeiling},
        {"fast, a write under way for 100 us", 0, 0, microseconds(100), kCeiling},
        {"one write of 35 ms", 1, 0, microseconds(0), 2 * kBlock * 1000 / 35},
        {"a write under way for 35 ms", 0, 0, microseconds(35'000), 2 * kBlock * 1000 / 35},
        {"a write under way for a second", 0, 0, microseconds(1'000'000), kFloor},
        {"slow, then a fast write", 3, 1, microseconds(0), 2 * kBlock * 1000 / 35},
        {"slow, then a fast MiB", 3, 64, microseconds(0), kCeiling},
    };
    for (const auto& c : cases) {
        WritePace pace(kFloor, std::chrono::seconds(2));
        for (int i = 0; i < 2000; ++i) {
            pace.record(kBlock, microseconds(20));
        }
        for (int i = 0; i < c.slow_writes; ++i) {
            pace.record(kBlock, microseconds(35'000));
        }
        for (int i = 0; i < c.fast_writes; ++i) {
            pace.record(kBlock, microseconds(20));
        }
        auto now = WritePace::Clock::now();
        if (c.under_way.count() > 0) {
            pace.writing(now - c.under_way, kBlock);
        }
        EXPECT_NEAR(static_cast<double>(pace.queue_limit(kCeiling, now)),
                    static_cast<double>(c.limit), static_cast<double>(kBlock))
            << c.what;
    }
}

}  // namespace
}  // namespace zarnowel::bt::disk
