/*
 * Caches shared open descriptors by storage and file, least recently used last. `order_` is the
 * recency list and `index_` maps each key to its list node; find and insert splice the entry to
 * the front, and insert trims from the back to capacity. The descriptor closes when the last
 * shared_ptr goes, so references the cache drops are moved into locals declared before the lock
 * guard and released after the guard unlocks. descriptor_budget sizes a capacity from the
 * process's RLIMIT_NOFILE.
 */
#include "bt/disk/descriptor_cache.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace zarnowel::bt::disk {

// Stored as clock ticks so one atomic can hold it.
OpenFile::OpenFile(int fd, bool writable)
    : fd_(fd),
      writable_(writable),
      looked_at_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

bool OpenFile::due_for_look(std::chrono::steady_clock::duration interval) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = looked_at_.load(std::memory_order_relaxed);
    // Of callers reading the same `last`, only the one whose exchange succeeds answers true.
    // Example: interval 5s, opened at t; at t+6s one caller gets true, and further calls are false
    // until t+11s.
    return now - last >= interval.count() &&
           looked_at_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

OpenFile::~OpenFile() {
    ::close(fd_);
}

DescriptorCache::DescriptorCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(1, capacity)) {}

std::shared_ptr<OpenFile> DescriptorCache::find(FileKey key, bool writable) {
    std::lock_guard guard(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) {
        return nullptr;
    }
    // Not moved to the front when it cannot serve the request.
    if (writable && !it->second->file->writable()) {
        return nullptr;
    }
    // Splicing keeps the node, so iterators in `index_` stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->file;
}

void DescriptorCache::insert(FileKey key, std::shared_ptr<OpenFile> file) {
    std::shared_ptr<OpenFile> dropped;  // closed outside the lock
    std::vector<std::shared_ptr<OpenFile>> evicted;
    std::lock_guard guard(lock_);
    auto it = index_.find(key);
    if (it != index_.end()) {
        dropped = std::move(it->second->file);
        it->second->file = std::move(file);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    order_.push_front(Entry{key, std::move(file)});
    index_[key] = order_.begin();
    // Entries from the back are the least recently found or inserted.
    while (order_.size() > capacity_) {
        index_.erase(order_.back().key);
        evicted.push_back(std::move(order_.back().file));
        order_.pop_back();
    }
}

void DescriptorCache::erase_storage(std::uint32_t storage) {
    std::vector<std::shared_ptr<OpenFile>> dropped;
    std::lock_guard guard(lock_);
    for (auto it = order_.begin(); it != order_.end();) {
        if (it->key.storage == storage) {
            index_.erase(it->key);
            dropped.push_back(std::move(it->file));
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

void DescriptorCache::erase(FileKey key) {
    std::shared_ptr<OpenFile> dropped;
    std::lock_guard guard(lock_);
    auto it = index_.find(key);
    if (it == index_.end()) {
        return;
    }
    dropped = std::move(it->second->file);
    order_.erase(it->second);
    index_.erase(it);
}

std::vector<std::pair<int, bool>> DescriptorCache::files_of(std::uint32_t storage) const {
    std::vector<std::pair<int, bool>> out;
    std::lock_guard guard(lock_);
    for (const auto& e : order_) {
        if (e.key.storage == storage) {
            out.emplace_back(e.key.file, e.file->writable());
        }
    }
    return out;
}

std::size_t DescriptorCache::size() const {
    std::lock_guard guard(lock_);
    return order_.size();
}

std::size_t descriptor_budget(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return wanted;
    }
    // Half the limit stays for sockets, pipes and everything else the process opens.
    auto half = static_cast<std::size_t>(limit.rlim_cur / 2);
    // Example: limit 1024 and wanted 4096 give 512; a limit of 10 gives 8; no limit or a failed
    // getrlimit gives `wanted`.
    return std::clamp<std::size_t>(half, 8, std::max<std::size_t>(8, wanted));
}

}  // namespace zarnowel::bt::disk
