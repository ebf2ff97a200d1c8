// Open file descriptors kept for reuse, least recently used closed first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zarnowel::bt::disk {

// An open descriptor, closed when the last holder lets go of it.
class OpenFile {
  public:
    OpenFile(int fd, bool writable);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }
    bool writable() const { return writable_; }
    // True for one caller once `interval` has passed since the descriptor was opened or last
    // looked at: the file behind it is then to be looked at again.
    bool due_for_look(std::chrono::steady_clock::duration interval);

  private:
    int fd_;
    bool writable_;
    std::atomic<std::chrono::steady_clock::rep> looked_at_;
};

struct FileKey {
    std::uint32_t storage = 0;
    int file = 0;
    bool operator==(const FileKey&) const = default;
};

// Thread-safe. A descriptor handed out stays usable after it is evicted: eviction only drops the
// cache's own reference.
class DescriptorCache {
  public:
    explicit DescriptorCache(std::size_t capacity);

    // The cached descriptor for `key`; none when absent, or when `writable` is asked for and the
    // cached one is read-only.
    std::shared_ptr<OpenFile> find(FileKey key, bool writable);
    // Caches `file` for `key` (replacing any other), closing the least recently used beyond
    // capacity.
    void insert(FileKey key, std::shared_ptr<OpenFile> file);
    // Forgets every descriptor of one storage.
    void erase_storage(std::uint32_t storage);
    // Forgets one file's descriptor.
    void erase(FileKey key);
    // The cached files of one storage with whether each is writable, most recent first.
    std::vector<std::pair<int, bool>> files_of(std::uint32_t storage) const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

  private:
    struct KeyHash {
        std::size_t operator()(const FileKey& k) const {
            return (static_cast<std::size_t>(k.storage) << 32) ^ static_cast<std::uint32_t>(k.file);
        }
    };
    struct Entry {
        FileKey key;
        std::shared_ptr<OpenFile> file;
    };

    std::size_t capacity_;
    mutable std::mutex lock_;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<FileKey, std::list<Entry>::iterator, KeyHash> index_;
};

// A capacity that leaves room under the process's descriptor limit for sockets.
std::size_t descriptor_budget(std::size_t wanted);

}  // namespace zarnowel::bt::disk
