/*
 * Holds copies of blocks from `insert` until their disk write is done, and moves each piece's
 * SHA-1 (and optional per-block SHA-256) forward in block order as blocks line up behind the
 * piece's cursor. `insert` copies a block and counts it pending. `write_blocks` runs the writes
 * outside the lock, then either frees each written block or keeps it within the retain budget when
 * the hash has not reached it, and hashes the run now in order. `hash_piece` finishes a hash,
 * reading blocks no longer held through the Reader, and closes the piece so its held blocks go.
 * One mutex guards all state; the `hashing` flag with `hashed_` hands the hashers to one thread at
 * a time, and `pins` keep a block alive while it is read outside the lock.
 */
#include "bt/disk/block_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

namespace zarnowel::bt::disk {

// Frees every buffer still held, whatever its pending or pin counts, then the spare buffers.
BlockStore::~BlockStore() {
    for (auto& [key, piece] : pieces_) {
        for (auto& [index, block] : piece.blocks) {
            std::free(block.data);
        }
    }
    for (char* buf : spare_) {
        std::free(buf);
    }
}

// Only full-size requests reuse a spare, since only kBlockSize buffers are ever put there; a short
// last block always comes from malloc.
char* BlockStore::allocate_locked(int length) {
    if (length == kBlockSize && !spare_.empty()) {
        char* buf = spare_.back();
        spare_.pop_back();
        return buf;
    }
    return static_cast<char*>(std::malloc(static_cast<std::size_t>(length)));
}

// Starts the hash over from block 0; blocks already held stay and are hashed again as the cursor
// reaches them.
void BlockStore::reset_hash(Piece& p) {
    p.cursor = 0;
    p.closed = false;
    p.sha1 = lt::hasher();
    p.v2.clear();
}

// Hashes only the bytes of the block that lie within each extent. Example: size 20000 and index 1
// give offset 16384, so at most 3616 bytes feed SHA-1. One SHA-256 is appended per block with
// bytes in the v2 extent, so with in-order hashing `v2[i]` belongs to block i.
void BlockStore::hash_block(Piece& p, PieceShape shape, int index, const char* data, int length) {
    int offset = index * kBlockSize;
    int v1_length = std::clamp(shape.size - offset, 0, length);
    p.sha1.update(data, v1_length);
    if (shape.v2_size >= 0) {
        int v2_length = std::clamp(shape.v2_size - offset, 0, length);
        if (v2_length > 0) {
            p.v2.push_back(lt::hasher256(data, v2_length).final());
        }
    }
}

// The iterator is erased here, so callers must not use it afterwards.
void BlockStore::free_block_locked(Piece& p, std::map<int, Block>::iterator it) {
    if (it->second.retained) {
        retained_ -= it->second.length;
    }
    if (it->second.length == kBlockSize && spare_.size() < kSpareBlocks) {
        spare_.push_back(it->second.data);
    } else {
        std::free(it->second.data);
    }
    --blocks_;
    p.blocks.erase(it);
}

// Order of rules: a block being written or read stays; one the hash has passed, or of a closed
// piece, is freed; one already retained stays; otherwise it is retained if it fits the budget.
// Example: budget 32768 with 16384 retained keeps one more full block, and a third is freed and
// read back from disk at hash time.
bool BlockStore::release_locked(Piece& p, std::map<int, Block>::iterator it) {
    Block& b = it->second;
    if (b.pending > 0 || b.pins > 0) {
        return false;
    }
    if (p.closed || it->first < p.cursor) {
        free_block_locked(p, it);
        return true;
    }
    if (b.retained) {
        return false;
    }
    if (retained_ + b.length <= retain_budget_) {
        b.retained = true;
        retained_ += b.length;
        return false;
    }
    free_block_locked(p, it);
    return true;
}

void BlockStore::release_all_locked(Piece& p) {
    for (auto it = p.blocks.begin(); it != p.blocks.end();) {
        // Taken before release, which may erase `it`.
        auto next = std::next(it);
        release_locked(p, it);
        it = next;
    }
}

void BlockStore::maybe_erase_locked(PieceMap::iterator it) {
    Piece& p = it->second;
    // The entry stays while a hash is part way (cursor above 0 and not closed), since the running
    // hashers live in it.
    if (p.blocks.empty() && !p.hashing && (p.cursor == 0 || p.closed) && !p.write_error &&
        p.on_written.empty()) {
        pieces_.erase(it);
    }
}

std::int64_t BlockStore::insert(PieceKey key, int offset, lt::span<const char> data,
                                PieceShape shape) {
    std::lock_guard guard(lock_);
    Piece& p = pieces_[key];
    // A closed piece that gets data again starts a fresh hash, unless a hasher still owns it.
    if (p.closed && !p.hashing) {
        reset_hash(p);
    }
    p.shape = shape;
    // Offsets 16384 to 32767 all land on index 1.
    auto [it, fresh] = p.blocks.try_emplace(offset / kBlockSize);
    Block& b = it->second;
    auto length = static_cast<int>(data.size());
    if (fresh) {
        b.data = allocate_locked(length);
        b.length = length;
        ++blocks_;
    } else if (b.length != length && b.pending == 0 && b.pins == 0) {
        b.data = static_cast<char*>(std::realloc(b.data, static_cast<std::size_t>(length)));
        b.length = length;
    }
    // Pending again, so it no longer counts against the retain budget.
    if (b.retained) {
        b.retained = false;
        retained_ -= b.length;
    }
    std::memcpy(b.data, data.data(), static_cast<std::size_t>(std::min(length, b.length)));
    ++b.pending;
    ++p.pending;
    queued_ += length;
    // The total over all pieces, not just this block.
    return queued_;
}

void BlockStore::advance_locked(std::unique_lock<std::mutex>& guard, PieceMap::iterator pit) {
    Piece& p = pit->second;
    // Another thread already owns the hashers, or the hash is complete.
    if (p.hashing || p.closed) {
        return;
    }
    p.hashing = true;
    PieceShape shape = p.shape;
    std::vector<std::map<int, Block>::iterator> run;
    for (;;) {
        run.clear();
        // The index looked up grows with the run, so the loop stops at the first missing block.
        // Example: cursor 2 with blocks 2, 3 and 5 held gives the run 2, 3; the cursor moves to 4
        // and the next pass finds nothing.
        for (auto it = p.blocks.find(p.cursor + static_cast<int>(run.size())); it != p.blocks.end();
             it = p.blocks.find(p.cursor + static_cast<int>(run.size()))) {
            ++it->second.pins;
            run.push_back(it);
        }
        if (run.empty()) {
            break;
        }
        // `hashing` keeps other threads off the hashers, and pins keep the run's buffers, while
        // the lock is dropped.
        guard.unlock();
        for (auto it : run) {
            hash_block(p, shape, it->first, it->second.data, it->second.length);
        }
        guard.lock();
        // Moved before releasing, so release_locked sees these blocks as behind the cursor and
        // frees them.
        p.cursor += static_cast<int>(run.size());
        for (auto it : run) {
            --it->second.pins;
            release_locked(p, it);
        }
    }
    p.hashing = false;
    // Wakes hash_piece and clear_piece waiting for the hashers.
    hashed_.notify_all();
    maybe_erase_locked(pit);
}

std::int64_t BlockStore::write_block(PieceKey key, int offset, const Write& write) {
    WriteRef one{key, offset};
    return write_blocks(lt::span<const WriteRef>(&one, 1),
                        [&write](std::size_t, lt::span<const char> data) { return write(data); });
}

// The kept callbacks are run by write_blocks once the piece's pending count falls to 0.
bool BlockStore::defer_until_written(PieceKey key, std::function<void()> then) {
    std::lock_guard guard(lock_);
    auto pit = pieces_.find(key);
    if (pit == pieces_.end() || pit->second.pending == 0) {
        return false;
    }
    pit->second.on_written.push_back(std::move(then));
    return true;
}

std::int64_t BlockStore::write_blocks(lt::span<const WriteRef> refs, const WriteAt& write) {
    std::vector<std::pair<PieceMap::iterator, std::map<int, Block>::iterator>> found;
    found.reserve(static_cast<std::size_t>(refs.size()));
    // While pending, a block is never freed and its piece is never erased, so these iterators stay
    // valid through the unlocked writes.
    std::unique_lock guard(lock_);
    for (const auto& ref : refs) {
        // Blocks waiting to be written never leave the store.
        auto pit = pieces_.find(ref.key);
        found.emplace_back(pit, pit->second.blocks.find(ref.offset / kBlockSize));
    }
    guard.unlock();
    std::vector<lt::storage_error> errors(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Block& b = found[i].second->second;
        errors[i] = write(i, lt::span<const char>(b.data, b.length));
    }
    guard.lock();
    std::vector<std::function<void()>> ready;
    for (std::size_t i = 0; i < found.size(); ++i) {
        auto [pit, it] = found[i];
        Piece& p = pit->second;
        // Only the first failure is kept, until hash_piece hands it out or clear_piece forgets it.
        if (errors[i] && !p.write_error) {
            p.write_error = errors[i];
        }
        --it->second.pending;
        --p.pending;
        queued_ -= it->second.length;
        release_locked(p, it);
        if (p.pending == 0 && !p.on_written.empty()) {
            std::move(p.on_written.begin(), p.on_written.end(), std::back_inserter(ready));
            p.on_written.clear();
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + 1 < found.size() && found[i + 1].first == found[i].first) {
            continue;  // the piece's last block of the batch advances it
        }
        // Looked up again by key, since advance_locked may have erased an earlier entry.
        auto pit = pieces_.find(refs[static_cast<std::ptrdiff_t>(i)].key);
        if (pit != pieces_.end()) {
            advance_locked(guard, pit);
        }
    }
    std::int64_t queued = queued_;
    guard.unlock();
    // Run after the lock is let go, so a callback can call back into the store.
    for (auto& then : ready) {
        then();
    }
    return queued;
}

// Walks the range block by block, copying the held part of each and merging adjacent missing runs.
// Example: offset 0, 32768 bytes, only block 0 held at 16384 bytes gives one missing run (16384,
// 16384).
std::vector<std::pair<int, int>> BlockStore::copy_out(PieceKey key, int offset,
                                                      lt::span<char> out) {
    std::vector<std::pair<int, int>> missing;
    auto add_missing = [&missing](int start, int length) {
        if (length <= 0) {
            return;
        }
        if (!missing.empty() && missing.back().first + missing.back().second == start) {
            missing.back().second += length;
        } else {
            missing.emplace_back(start, length);
        }
    };
    auto end = offset + static_cast<int>(out.size());
    std::lock_guard guard(lock_);
    auto pit = pieces_.find(key);
    if (pit == pieces_.end()) {
        add_missing(0, static_cast<int>(out.size()));
        return missing;
    }
    auto& blocks = pit->second.blocks;
    int pos = offset;
    while (pos < end) {
        int index = pos / kBlockSize;
        int block_start = index * kBlockSize;
        int block_end = std::min(end, block_start + kBlockSize);
        auto it = blocks.find(index);
        // A block that ends before `pos` counts as missing.
        if (it != blocks.end() && block_start + it->second.length > pos) {
            int stop = std::min(block_end, block_start + it->second.length);
            std::memcpy(out.data() + (pos - offset), it->second.data + (pos - block_start),
                        static_cast<std::size_t>(stop - pos));
            add_missing(stop - offset, block_end - stop);
        } else {
            add_missing(pos - offset, block_end - pos);
        }
        pos = block_end;
    }
    return missing;
}

// Waits for any other hasher first. A recorded write error is handed out with no hashing. A closed
// piece or a changed shape restarts from block 0.
bool BlockStore::hash_piece(PieceKey key, PieceShape shape, lt::span<lt::sha256_hash> v2,
                            lt::sha1_hash& v1, std::vector<char>& scratch, const Reader& read,
                            lt::storage_error& error) {
    std::unique_lock guard(lock_);
    auto pit = pieces_.try_emplace(key).first;
    Piece& p = pit->second;
    hashed_.wait(guard, [&p] { return !p.hashing; });
    if (p.write_error) {
        error = std::exchange(p.write_error, lt::storage_error());
        p.closed = true;
        release_all_locked(p);
        maybe_erase_locked(pit);
        return false;
    }
    if (p.closed || p.shape.size != shape.size || p.shape.v2_size != shape.v2_size) {
        reset_hash(p);
    }
    p.shape = shape;
    p.hashing = true;
    // Example: size 40000 with no v2 gives count 3, the last block 7232 bytes.
    int length = std::max(shape.size, shape.v2_size);
    int count = (length + kBlockSize - 1) / kBlockSize;
    // Scratch of 49152 bytes lets one read cover 3 missing blocks; any scratch gives at least one
    // block per read.
    int run_limit = std::max(1, static_cast<int>(scratch.size()) / kBlockSize);
    bool ok = true;
    while (ok && p.cursor < count) {
        auto it = p.blocks.find(p.cursor);
        if (it != p.blocks.end()) {
            Block& b = it->second;
            ++b.pins;
            guard.unlock();
            hash_block(p, shape, it->first, b.data, b.length);
            guard.lock();
            --b.pins;
            ++p.cursor;
            release_locked(p, it);
            continue;
        }
        int first = p.cursor;
        int last = first + 1;
        // A read run stops at a held block, at the end of the piece, or at the scratch's room.
        while (last < count && last - first < run_limit && !p.blocks.contains(last)) {
            ++last;
        }
        int start = first * kBlockSize;
        int stop = std::min(length, last * kBlockSize);
        guard.unlock();
        ok = read(start, lt::span<char>(scratch.data(), stop - start));
        if (ok) {
            for (int index = first; index < last; ++index) {
                int at = index * kBlockSize;
                hash_block(p, shape, index, scratch.data() + (at - start),
                           std::min(kBlockSize, stop - at));
            }
        }
        guard.lock();
        if (ok) {
            // On a failed read the cursor stays and the loop ends; the piece is still closed
            // below, so the next call starts over.
            p.cursor = last;
        }
    }
    v1 = p.sha1.final();
    // Copies no more hashes than `v2` has room for or than were made.
    for (std::size_t i = 0; i < p.v2.size() && i < static_cast<std::size_t>(v2.size()); ++i) {
        v2[static_cast<std::ptrdiff_t>(i)] = p.v2[i];
    }
    p.closed = true;
    p.hashing = false;
    release_all_locked(p);
    hashed_.notify_all();
    maybe_erase_locked(pit);
    return ok;
}

// Blocks still being written stay until their write finishes; the piece is closed, so
// release_locked frees them then.
void BlockStore::clear_piece(PieceKey key) {
    std::unique_lock guard(lock_);
    auto pit = pieces_.find(key);
    if (pit == pieces_.end()) {
        return;
    }
    Piece& p = pit->second;
    hashed_.wait(guard, [&p] { return !p.hashing; });
    p.closed = true;
    release_all_locked(p);
    reset_hash(p);
    p.write_error = lt::storage_error();
    maybe_erase_locked(pit);
}

// Pieces being hashed are left as they are; others lose every block not being written or pinned,
// and an entry with nothing else left is erased even when its hash was part way.
void BlockStore::drop_storage(std::uint32_t storage, bool removed) {
    std::lock_guard guard(lock_);
    auto it = pieces_.lower_bound(PieceKey{storage, 0});
    while (it != pieces_.end() && it->first.storage == storage) {
        auto next = std::next(it);
        Piece& p = it->second;
        if (!p.hashing) {
            for (auto b = p.blocks.begin(); b != p.blocks.end();) {
                auto after = std::next(b);
                if (b->second.pending == 0 && b->second.pins == 0) {
                    free_block_locked(p, b);
                }
                b = after;
            }
            if (removed) {
                p.write_error = lt::storage_error();
            }
            if (p.blocks.empty() && !p.write_error && p.on_written.empty()) {
                pieces_.erase(it);
            }
        }
        it = next;
    }
}

std::int64_t BlockStore::queued_bytes() const {
    std::lock_guard guard(lock_);
    return queued_;
}

std::int64_t BlockStore::retained_bytes() const {
    std::lock_guard guard(lock_);
    return retained_;
}

std::int64_t BlockStore::blocks() const {
    std::lock_guard guard(lock_);
    return blocks_;
}

}  // namespace zarnowel::bt::disk
