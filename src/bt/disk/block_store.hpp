// Blocks handed to the disk layer that are not on disk yet, and the running hash of each piece.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/span.hpp>

namespace zarnowel::bt::disk {

constexpr int kBlockSize = 0x4000;

struct PieceKey {
    std::uint32_t storage = 0;
    int piece = 0;
    auto operator<=>(const PieceKey&) const = default;
};

// What a piece hash needs to know about the piece.
struct PieceShape {
    int size = 0;      // bytes of the piece
    int v2_size = -1;  // bytes covered by per-block SHA-256 hashes; -1 for none
};

// Thread-safe. A block stays from `insert` until it is written; once written it is kept a while
// longer (within a byte budget) if the piece's hash has not reached it yet, so that pieces are
// hashed from memory as their blocks arrive. A piece's hash moves forward only in block order;
// blocks that are gone by then are read back from disk when the piece's hash is asked for.
class BlockStore {
  public:
    // Reads bytes of a piece from disk into the buffer; the error carries the file and operation.
    using Reader = std::function<bool(int offset, lt::span<char> buf)>;

    explicit BlockStore(std::int64_t retain_budget) : retain_budget_(retain_budget) {}
    ~BlockStore();
    BlockStore(const BlockStore&) = delete;
    BlockStore& operator=(const BlockStore&) = delete;

    // Copies a block about to be written. Returns the bytes now waiting to be written.
    std::int64_t insert(PieceKey key, int offset, lt::span<const char> data, PieceShape shape);
    // Runs `write` on the block's bytes (which stay valid meanwhile), then lets the block go or
    // keeps it for the piece's hash, and hashes what is now in order. A failed write fails the
    // piece's next hash. Returns the bytes still waiting to be written.
    using Write = std::function<lt::storage_error(lt::span<const char>)>;
    std::int64_t write_block(PieceKey key, int offset, const Write& write);
    // The same for several blocks at once, with `write` told each block's place in `refs`.
    struct WriteRef {
        PieceKey key;
        int offset = 0;
    };
    using WriteAt = std::function<lt::storage_error(std::size_t, lt::span<const char>)>;
    std::int64_t write_blocks(lt::span<const WriteRef> refs, const WriteAt& write);
    // When blocks of the piece are still being written, keeps `then` to run (on the writing
    // thread) once they are all written, and returns true; returns false otherwise.
    bool defer_until_written(PieceKey key, std::function<void()> then);
    // Copies what the store holds of the range into `out`; returns the (offset, length) runs of
    // the range it does not hold, relative to `offset`.
    std::vector<std::pair<int, int>> copy_out(PieceKey key, int offset, lt::span<char> out);
    // The piece's SHA-1 and, when `v2` is not empty, its per-block SHA-256 hashes, from memory
    // where the blocks are held and from `read` for the rest. Returns false if `read` failed (the
    // hashes then cover what was read) or, with `error` set to that write's error, if a block of
    // the piece failed to be written since its last hash: the piece is then to be downloaded
    // again.
    bool hash_piece(PieceKey key, PieceShape shape, lt::span<lt::sha256_hash> v2, lt::sha1_hash& v1,
                    std::vector<char>& scratch, const Reader& read, lt::storage_error& error);
    // Forgets a piece's hash (its data is to be downloaded again) and blocks already written.
    void clear_piece(PieceKey key);
    // Lets go of every written block and hash in progress of one storage; failed writes are
    // remembered unless the storage is gone for good.
    void drop_storage(std::uint32_t storage, bool removed);

    std::int64_t queued_bytes() const;
    std::int64_t retained_bytes() const;
    std::int64_t blocks() const;

  private:
    struct Block {
        char* data = nullptr;
        int length = 0;
        int pending = 0;  // writes not finished
        int pins = 0;     // readers outside the lock
        bool retained = false;
    };
    struct Piece {
        std::map<int, Block> blocks;  // by block index
        int cursor = 0;               // blocks hashed, in order
        bool hashing = false;         // a thread owns the hashers
        bool closed = false;          // hashed in full: written blocks are let go
        PieceShape shape;
        int pending = 0;                // block writes not finished
        lt::storage_error write_error;  // the first write that failed since the last hash
        std::vector<std::function<void()>> on_written;
        lt::hasher sha1;
        std::vector<lt::sha256_hash> v2;
    };
    using PieceMap = std::map<PieceKey, Piece>;

    void hash_block(Piece& p, PieceShape shape, int index, const char* data, int length);
    void reset_hash(Piece& p);
    // Frees a block if nothing needs it any more; returns whether it was freed.
    bool release_locked(Piece& p, std::map<int, Block>::iterator it);
    void release_all_locked(Piece& p);
    char* allocate_locked(int length);
    void free_block_locked(Piece& p, std::map<int, Block>::iterator it);
    void maybe_erase_locked(PieceMap::iterator it);
    void advance_locked(std::unique_lock<std::mutex>& guard, PieceMap::iterator it);

    mutable std::mutex lock_;
    std::condition_variable hashed_;
    PieceMap pieces_;
    std::int64_t retain_budget_;
    std::int64_t queued_ = 0;
    std::int64_t retained_ = 0;
    std::int64_t blocks_ = 0;
    // Freed full-size blocks, reused before asking the allocator: blocks come and go by the
    // hundred thousand per GiB, between the network thread and the workers.
    static constexpr std::size_t kSpareBlocks = 256;
    std::vector<char*> spare_;
};

}  // namespace zarnowel::bt::disk
