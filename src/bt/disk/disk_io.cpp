#include "bt/disk/disk_io.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>

#include "bt/disk/block_store.hpp"
#include "bt/disk/descriptor_cache.hpp"
#include "bt/disk/footprint.hpp"
#include "bt/disk/storage.hpp"
#include "bt/disk/write_pace.hpp"
#include "runtime/folder_jobs.hpp"

namespace zarnowel::bt::disk {
namespace {

constexpr std::size_t kDescriptorsWanted = 256;
constexpr std::int64_t kRetainBudget = 32 * 1024 * 1024;
constexpr std::size_t kScratchSize = 256 * 1024;
constexpr int kMaxWorkers = 16;
// Comparisons of new storages with stopping ones at once, each on a thread of its own; one that
// has taken longer than the patience is taken for a folder that hangs and no longer counts.
constexpr unsigned kComparers = 16;
constexpr std::chrono::milliseconds kComparerPatience{1000};
// Queued jobs per awake worker before another worker is woken.
constexpr std::size_t kBacklogPerWorker = 4;
// A storage's blocks waiting to be written are held to what its disk writes in this time at the
// pace measured on them (the session's setting is the ceiling, for each storage and for all
// together): its peers are slowed to its disk's pace, a stop waits for a few seconds of writes at
// most, and a fast disk beside it lets no more of them wait. The floor keeps a few blocks in
// flight on any disk, and is what a storage not measured yet starts with.
constexpr std::chrono::milliseconds kQueueHorizon{2000};
constexpr std::int64_t kQueueFloor = 4 * kBlockSize;
// While peers wait for the ceiling for all storages together, the queues are looked at this often:
// a storage whose disk stops answering is allowed fewer bytes as its write goes on, and its bytes
// beyond them keep no other storage's peers waiting.
constexpr std::chrono::milliseconds kCeilingLook{100};
// A write job tells the engine of its blocks and lets peers in after about this much writing, not
// once the whole batch is on disk: on a disk taking seconds a block, progress moves block by
// block. A run is at most 1 MiB, so that a disk measured in the page cache still reports often
// once the kernel makes its writes wait. The pace is measured on every write.
constexpr std::chrono::milliseconds kWriteRun{50};
constexpr std::size_t kMaxRunBlocks = 64;

// A hash or write handed over before the engine asked for a check of the files answers its
// failure as aborted: the check looks at the files anew, and an old failure must not put the
// torrent back in error after a resume has cleared it. Run where the completion runs, on the
// network thread, which asks for checks.
lt::storage_error unless_checked_since(const Storage& st, std::uint64_t asked,
                                       lt::storage_error error) {
    if (error && st.checks_asked() != asked) {
        error.ec = boost::asio::error::operation_aborted;
    }
    return error;
}

class DiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface {
  public:
    DiskIo(lt::io_context& ios, const lt::settings_interface& settings, lt::counters& counters)
        : ios_(ios),
          settings_(settings),
          counters_(counters),
          descriptors_(descriptor_budget(kDescriptorsWanted)),
          store_(kRetainBudget),
          comparers_(kComparers, kComparerPatience) {
        settings_updated();
        int count = std::clamp(settings_.get_int(lt::settings_pack::aio_threads), 1, kMaxWorkers);
        per_storage_ = std::max(1, count - 1);
        for (int i = 0; i < count; ++i) {
            workers_.emplace_back([this] { work(); });
        }
        watcher_ = std::thread([this] { watch_ceiling(); });
    }

    ~DiskIo() override { abort(true); }

    void free_disk_buffer(char* buf) override { std::free(buf); }

    void settings_updated() override {
        max_queued_ =
            std::max(kBlockSize, settings_.get_int(lt::settings_pack::max_queued_disk_bytes));
    }

    lt::storage_holder new_torrent(const lt::storage_params& params,
                                   const std::shared_ptr<void>& torrent) override {
        auto st = std::make_shared<Storage>(params, next_id_++, descriptors_, torrent);
        wait_for_stopping(st);
        lt::storage_index_t slot;
        if (!free_slots_.empty()) {
            slot = free_slots_.back();
            free_slots_.pop_back();
            storages_[slot] = std::move(st);
            lanes_[slot] = std::make_shared<Lane>();
        } else {
            slot = storages_.end_index();
            storages_.push_back(std::move(st));
            lanes_.push_back(std::make_shared<Lane>());
        }
        {
            std::lock_guard guard(observers_lock_);
            all_lanes_.push_back(lanes_[slot]);
        }
        return lt::storage_holder(slot, *this);
    }

    void remove_torrent(lt::storage_index_t slot) override {
        auto st = std::move(storages_[slot]);
        free_slots_.push_back(slot);
        {
            std::lock_guard guard(observers_lock_);
            std::erase(all_lanes_, lanes_[slot]);
        }
        lanes_[slot].reset();
        st->detach();
        store_.drop_storage(st->index(), true);
    }

    void async_read(lt::storage_index_t slot, const lt::peer_request& r,
                    std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                    lt::disk_job_flags_t) override {
        auto st = storages_[slot];
        char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(r.length)));
        if (!buf) {
            lt::storage_error error;
            error.ec = lt::errors::no_memory;
            error.operation = lt::operation_t::alloc_cache_piece;
            post([this, h = std::move(handler), error] {
                h(lt::disk_buffer_holder(*this, nullptr, 0), error);
            });
            return;
        }
        PieceKey key{st->index(), static_cast<int>(r.piece)};
        auto missing = store_.copy_out(key, r.start, lt::span<char>(buf, r.length));
        if (missing.empty()) {
            post([this, h = std::move(handler), buf, length = r.length] {
                h(lt::disk_buffer_holder(*this, buf, length), lt::storage_error());
            });
            return;
        }
        submit(st, false, [this, st, r, buf, missing, h = std::move(handler)](std::vector<char>&) {
            lt::storage_error error;
            for (auto [start, length] : missing) {
                if (!st->read(r.piece, r.start + start, lt::span<char>(buf + start, length),
                              error)) {
                    break;
                }
            }
            counters_.inc_stats_counter(lt::counters::num_blocks_read);
            counters_.inc_stats_counter(lt::counters::num_read_ops);
            post([this, h, buf, length = r.length, error] {
                h(lt::disk_buffer_holder(*this, buf, length), error);
            });
        });
    }

    bool async_write(lt::storage_index_t slot, const lt::peer_request& r, const char* buf,
                     std::shared_ptr<lt::disk_observer> observer,
                     std::function<void(const lt::storage_error&)> handler,
                     lt::disk_job_flags_t) override {
        auto st = storages_[slot];
        const auto& lane = lanes_[slot];
        PieceKey key{st->index(), static_cast<int>(r.piece)};
        std::int64_t total =
            store_.insert(key, r.start, lt::span<const char>(buf, r.length), st->shape(r.piece));
        std::int64_t queued = lane->queued.fetch_add(r.length) + r.length;
        bool start = false;
        {
            std::lock_guard guard(lock_);
            auto& pending = writes_[st.get()];
            if (!pending.lane) {
                pending.lane = lane;
            }
            pending.blocks.push_back(
                PendingWrite{r.piece, r.start, r.length, st->checks_asked(), std::move(handler)});
            start = !std::exchange(pending.draining, true);
        }
        if (start) {
            submit(st, false, [this, st](std::vector<char>&) { drain_writes(st); });
        }
        auto now = WritePace::Clock::now();
        if (queued <= lane_limit(*lane, now) && total <= max_queued_) {
            return false;
        }
        // A worker finishing writes wakes the observers under this lock, after lowering the
        // queued bytes: checking again under it leaves no observer waiting for nothing. A peer
        // held by its storage's disk waits for that disk, one held by the ceiling for all
        // together waits for any.
        std::lock_guard guard(observers_lock_);
        bool held_by_lane = lane->queued.load() > lane_limit(*lane, now);
        if (!held_by_lane && counted_locked(now) <= max_queued_) {
            return false;
        }
        if (observer) {
            if (held_by_lane) {
                lane->observers.push_back(std::move(observer));
            } else {
                observers_.push_back(std::move(observer));
                ceiling_held_.notify_one();
            }
        }
        return true;
    }

    void async_hash(
        lt::storage_index_t slot, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
        lt::disk_job_flags_t,
        std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>
            handler) override {
        // Shared, not copied: the handler owns the memory `v2` points into.
        auto st = storages_[slot];
        auto asked = st->checks_asked();
        hash_job(std::move(st), piece, v2, asked,
                 std::make_shared<HashHandler>(std::move(handler)));
    }

    void async_hash2(
        lt::storage_index_t slot, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
        std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>
            handler) override {
        auto st = storages_[slot];
        submit(
            st, false,
            [this, st, piece, offset, asked = st->checks_asked(),
             h = std::move(handler)](std::vector<char>& scratch) {
                lt::storage_error error;
                int length = std::clamp(st->files().piece_size2(piece) - offset, 0, kBlockSize);
                lt::span<char> buf(scratch.data(), length);
                auto missing =
                    store_.copy_out(PieceKey{st->index(), static_cast<int>(piece)}, offset, buf);
                for (auto [start, run] : missing) {
                    if (!st->read(piece, offset + start, buf.subspan(start, run), error)) {
                        break;
                    }
                }
                lt::sha256_hash hash = lt::hasher256(buf.data(), length).final();
                post([h, st, asked, piece, hash, error] {
                    h(piece, hash, unless_checked_since(*st, asked, error));
                });
            },
            true);
    }

    void async_move_storage(
        lt::storage_index_t slot, std::string path, lt::move_flags_t flags,
        std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
        override {
        auto st = storages_[slot];
        submit(
            st, true,
            [this, st, path, flags, h = std::move(handler)](std::vector<char>&) {
                lt::storage_error error;
                auto [status, where] = st->move(path, flags, error);
                st->take_footprint();
                post([h, status = status, where = where, error] { h(status, where, error); });
            },
            true);
    }

    void async_release_files(lt::storage_index_t slot, std::function<void()> handler) override {
        auto st = storages_[slot];
        submit(st, true, [this, st, h = std::move(handler)](std::vector<char>&) {
            release(st);
            if (h) {
                post(h);
            }
        });
    }

    void async_check_files(
        lt::storage_index_t slot, const lt::add_torrent_params* resume,
        lt::aux::vector<std::string, lt::file_index_t>,
        std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
        auto st = storages_[slot];
        st->ask_check();
        bool trust = settings_.get_bool(lt::settings_pack::no_recheck_incomplete_resume);
        submit(
            st, true,
            [this, st, resume, trust, h = std::move(handler)](std::vector<char>&) {
                lt::storage_error error;
                // Blocks handed over before the check are done with before it looks at the
                // files, and writes that failed before count for nothing once it has.
                write_pending(st);
                store_.drop_storage(st->index(), true);
                lt::status_t status = st->check(resume, trust, error);
                st->take_footprint();
                post([h, status, error] { h(status, error); });
            },
            true);
    }

    // Once a torrent's stop has answered, the engine lets the storage go: the stop writes every
    // block handed over before, and storages added meanwhile that may write the same files wait
    // for it. A torrent may be stopped twice (paused, then removed with its files while the
    // pause's writes are still queued): they wait for the last stop, which comes after the jobs
    // asked for between the two.
    void async_stop_torrent(lt::storage_index_t slot, std::function<void()> handler) override {
        auto st = storages_[slot];
        auto footprint = st->footprint();
        std::shared_ptr<const FilePlaces> places;
        if (!footprint) {
            places = std::make_shared<const FilePlaces>(st->places());
        }
        {
            std::lock_guard guard(lock_);
            Stopping& entry = stopping_torrents_[st->index()];
            if (entry.stops++ == 0) {
                entry.footprint = std::move(footprint);
                entry.places = std::move(places);
            }
        }
        submit(st, true, [this, st, h = std::move(handler)](std::vector<char>&) {
            release(st);
            {
                std::lock_guard guard(lock_);
                auto it = stopping_torrents_.find(st->index());
                if (--it->second.stops == 0) {
                    for (Storage* waiter : it->second.waiters) {
                        auto gate = gates_.find(waiter);
                        if (gate != gates_.end() && --gate->second.waits == 0) {
                            release_held(waiter);
                        }
                    }
                    stopping_torrents_.erase(it);
                }
            }
            if (h) {
                post(h);
            }
        });
    }

    void async_rename_file(
        lt::storage_index_t slot, lt::file_index_t index, std::string name,
        std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler)
        override {
        auto st = storages_[slot];
        submit(st, true, [this, st, index, name, h = std::move(handler)](std::vector<char>&) {
            lt::storage_error error;
            st->rename(index, name, error);
            st->take_footprint();
            post([h, name, index, error] { h(name, index, error); });
        });
    }

    void async_delete_files(lt::storage_index_t slot, lt::remove_flags_t options,
                            std::function<void(const lt::storage_error&)> handler) override {
        auto st = storages_[slot];
        // Blocks still on their way would bring deleted files back.
        st->discard_writes();
        submit(st, true, [this, st, options, h = std::move(handler)](std::vector<char>&) {
            lt::storage_error error;
            store_.drop_storage(st->index(), true);
            st->remove_files(options, error);
            post([h, error] { h(error); });
        });
    }

    void async_set_file_priority(
        lt::storage_index_t slot, FilePriorities prio,
        std::function<void(const lt::storage_error&, FilePriorities)> handler) override {
        auto st = storages_[slot];
        submit(st, true, [this, st, prio, h = std::move(handler)](std::vector<char>&) mutable {
            lt::storage_error error;
            st->set_priorities(prio, error);
            post([h, error, prio] { h(error, prio); });
        });
    }

    void async_clear_piece(lt::storage_index_t slot, lt::piece_index_t piece,
                           std::function<void(lt::piece_index_t)> handler) override {
        auto st = storages_[slot];
        submit(st, true, [this, st, piece, h = std::move(handler)](std::vector<char>&) {
            store_.clear_piece(PieceKey{st->index(), static_cast<int>(piece)});
            post([h, piece] { h(piece); });
        });
    }

    void update_stats_counters(lt::counters& c) const override {
        c.set_value(lt::counters::queued_write_bytes, store_.queued_bytes());
        c.set_value(lt::counters::disk_blocks_in_use, store_.blocks());
        std::lock_guard guard(lock_);
        c.set_value(lt::counters::queued_disk_jobs, static_cast<std::int64_t>(queue_.size()));
        c.set_value(lt::counters::num_running_disk_jobs, active_);
    }

    std::vector<lt::open_file_state> get_status(lt::storage_index_t slot) const override {
        if (slot >= storages_.end_index() || !storages_[slot]) {
            return {};
        }
        return storages_[slot]->open_files();
    }

    // Workers keep serving jobs until the layer is destroyed (or told to wait): torrents still
    // stopping after the session's abort have their jobs done.
    void abort(bool wait) override {
        if (!wait) {
            return;
        }
        {
            std::lock_guard guard(observers_lock_);
            closing_ = true;
        }
        ceiling_held_.notify_all();
        if (watcher_.joinable()) {
            watcher_.join();
        }
        comparers_.join();
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& w : workers_) {
            if (w.joinable()) {
                w.join();
            }
        }
    }

    void submit_jobs() override {}

  private:
    using Run = std::function<void(std::vector<char>& scratch)>;
    using WorkGuard = boost::asio::executor_work_guard<lt::io_context::executor_type>;
    // Keeps the network thread's loop alive until the job's completion has been posted, so
    // that no completion is left behind when the session winds down.
    struct Job {
        std::shared_ptr<Storage> storage;
        bool fence = false;
        bool bounded = false;  // counts against the storage's bound on running jobs
        Run run;
        std::optional<WorkGuard> work;
        // Wants a worker of its own at once (see `submit`); while such a job waits in the queue,
        // sleeping workers are woken, whatever job each then takes first.
        bool own_worker = false;
    };
    struct PendingWrite {
        lt::piece_index_t piece;
        int offset = 0;
        int length = 0;
        std::uint64_t checks_asked = 0;
        std::function<void(const lt::storage_error&)> handler;
    };
    // What one storage's disk takes: the pace measured on its writes, its bytes waiting to be
    // written and the peers waiting for them to shrink (under `observers_lock_`).
    struct Lane {
        WritePace pace{kQueueFloor, kQueueHorizon};
        std::atomic<std::int64_t> queued{0};
        std::vector<std::shared_ptr<lt::disk_observer>> observers;
    };
    // Writes of one storage wait here for the one job that writes them in arrival order: one
    // writer per storage keeps workers from contending for a file's lock in the kernel, and a
    // worker writes every block that came in meanwhile without another wake-up. Like libtorrent
    // itself, this relies on the engine not writing blocks it has just asked to delete, move or
    // clear before that answered.
    struct WriteQueue {
        std::deque<PendingWrite> blocks;
        bool draining = false;
        std::shared_ptr<Lane> lane;
    };
    // Per storage: jobs in the queue or running, jobs held back behind a fence, and how many
    // stopping storages it waits for before any of its jobs may run. Reads, writes and hashes
    // join the queue only while fewer than `per_storage_` jobs of the storage are in it or
    // running: peers asking a torrent whose folder hangs for blocks, or a check of it hashing
    // its pieces, leave a worker to the others.
    struct Gate {
        int running = 0;
        bool fence = false;
        int waits = 0;
        std::deque<Job> held;
    };
    // A storage whose stop has not answered yet: where its files lie, taken when the stop began
    // (the storage's file list is its torrent's, gone once the stop has answered), as last found
    // on disk or else as named; the stops not answered; the storages added meanwhile that wait
    // for them.
    struct Stopping {
        std::shared_ptr<const Footprint> footprint;
        std::shared_ptr<const FilePlaces> places;
        int stops = 0;
        std::vector<Storage*> waiters;
    };

    std::int64_t lane_limit(const Lane& lane,
                            WritePace::Clock::time_point now = WritePace::Clock::now()) const {
        return lane.pace.queue_limit(max_queued_, now);
    }

    // The bytes that count against the ceiling for all storages together: each storage's queue
    // up to what its disk is allowed now. The bytes of a disk that turned slow or stopped
    // answering, beyond that, keep only its own peers waiting. Called with `observers_lock_` held.
    std::int64_t counted_locked(WritePace::Clock::time_point now) const {
        std::int64_t counted = 0;
        for (const auto& lane : all_lanes_) {
            counted += std::min(lane->queued.load(), lane_limit(*lane, now));
        }
        return counted;
    }

    // While peers wait for the ceiling, looks again now and then: the writes that would let them
    // in may be those of a disk that no longer answers.
    void watch_ceiling() {
        std::unique_lock guard(observers_lock_);
        for (;;) {
            ceiling_held_.wait(guard, [this] { return closing_ || !observers_.empty(); });
            if (closing_) {
                return;
            }
            if (ceiling_held_.wait_for(guard, kCeilingLook, [this] { return closing_; })) {
                return;
            }
            if (observers_.empty() || counted_locked(WritePace::Clock::now()) > max_queued_ / 2) {
                continue;
            }
            std::vector<std::shared_ptr<lt::disk_observer>> waiting;
            waiting.swap(observers_);
            guard.unlock();
            notify(std::move(waiting));
            guard.lock();
        }
    }

    // A torrent stopping may still have blocks on their way to its files. A new storage that may
    // write the same files (the same torrent added again, or another one into its folder) touches
    // no disk before they are written; any other starts at once. Telling which is which looks at
    // the new storage's folder (and at a stopping one's when its files were never placed): it runs
    // as a folder job, on a thread of its own, while the new storage's jobs are held back, never
    // on the network thread or a disk worker, so a folder that hangs holds back only the storages
    // compared with it.
    void wait_for_stopping(const std::shared_ptr<Storage>& st) {
        std::vector<std::uint32_t> stopping;
        {
            std::lock_guard guard(lock_);
            if (stopping_torrents_.empty()) {
                return;
            }
            for (const auto& entry : stopping_torrents_) {
                stopping.push_back(entry.first);
            }
            ++gates_[st.get()].waits;
        }
        auto places = st->places();
        std::string folder = places.folder;
        comparers_.add(std::move(folder),
                       [this, st, places = std::move(places), stopping = std::move(stopping)] {
                           compare_footprints(st, places, stopping);
                       });
    }

    // Makes a new storage wait for the storages stopping when it was added that may write its
    // files and whose stop has not ended yet (one that has ended has written everything), then
    // lifts the hold that `wait_for_stopping` put on it. Reads nothing of the stopping storages
    // themselves, nor of the new one but its identity.
    void compare_footprints(const std::shared_ptr<Storage>& st, const FilePlaces& places,
                            const std::vector<std::uint32_t>& stopping) {
        struct Other {
            std::uint32_t index;
            std::shared_ptr<const Footprint> footprint;
            std::shared_ptr<const FilePlaces> places;
        };
        std::vector<Other> others;
        {
            std::lock_guard guard(lock_);
            for (std::uint32_t index : stopping) {
                auto it = stopping_torrents_.find(index);
                if (it != stopping_torrents_.end()) {
                    others.push_back(Other{index, it->second.footprint, it->second.places});
                }
            }
        }
        std::vector<std::uint32_t> overlapping;
        if (!others.empty()) {
            Footprint mine(places.folder, places.files);
            for (const auto& other : others) {
                bool overlaps =
                    other.footprint
                        ? mine.overlaps(*other.footprint)
                        : mine.overlaps(Footprint(other.places->folder, other.places->files));
                if (overlaps) {
                    overlapping.push_back(other.index);
                }
            }
        }
        std::lock_guard guard(lock_);
        Gate& gate = gates_[st.get()];
        for (std::uint32_t index : overlapping) {
            auto it = stopping_torrents_.find(index);
            if (it != stopping_torrents_.end()) {
                it->second.waiters.push_back(st.get());
                ++gate.waits;
            }
        }
        if (--gate.waits == 0) {
            release_held(st.get());
        }
    }

    // Completions go to the network thread in batches: one wake-up of its loop runs every
    // completion that arrived meanwhile.
    void post(std::function<void()> completion) {
        bool first = false;
        {
            std::lock_guard guard(done_lock_);
            first = done_.empty();
            done_.push_back(std::move(completion));
        }
        if (first) {
            lt::post(ios_, [this] { run_completions(); });
        }
    }

    void post_all(std::vector<std::function<void()>> completions) {
        bool first = false;
        {
            std::lock_guard guard(done_lock_);
            first = done_.empty();
            if (first) {
                done_.swap(completions);
            } else {
                std::move(completions.begin(), completions.end(), std::back_inserter(done_));
            }
        }
        if (first) {
            lt::post(ios_, [this] { run_completions(); });
        }
    }

    void run_completions() {
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard guard(done_lock_);
            batch.swap(done_);
        }
        for (auto& completion : batch) {
            completion();
        }
    }

    // Wakes a sleeping worker when a job that wants a worker of its own waits, when no worker is
    // awake, or when the awake ones have a backlog. A woken worker takes the job at the front, not
    // necessarily the one it was woken for: the awake workers may be held for long by a folder
    // that hangs, so the wakes go on until no such job waits. Called with the lock held.
    void wake_locked() {
        if (idle_ > 0 && (own_worker_queued_ > 0 ||
                          queue_.size() > kBacklogPerWorker * static_cast<std::size_t>(active_))) {
            wake_.notify_one();
        }
    }

    // Puts a job let through its storage's gate in the queue. Called with the lock held.
    void enqueue(Job job) {
        if (job.own_worker) {
            ++own_worker_queued_;
        }
        queue_.push_back(std::move(job));
        wake_locked();
    }

    // A heavy job (hashing a piece, checking or moving files) gets a worker of its own at once,
    // and so does the only job of a storage: the awake workers may be busy for seconds writing
    // another torrent's blocks to a slow disk.
    void submit(const std::shared_ptr<Storage>& st, bool fence, Run run, bool heavy = false) {
        {
            std::lock_guard guard(lock_);
            Gate& gate = gates_[st.get()];
            bool bounded = !fence;
            Job job{st, fence, bounded, std::move(run), boost::asio::make_work_guard(ios_), heavy};
            if (gate.fence || gate.waits > 0 || !gate.held.empty() || (fence && gate.running > 0) ||
                (bounded && gate.running >= per_storage_)) {
                gate.held.push_back(std::move(job));
                return;
            }
            job.own_worker = job.own_worker || gate.running == 0;
            if (fence) {
                gate.fence = true;
            } else {
                ++gate.running;
            }
            enqueue(std::move(job));
        }
    }

    // Lets held jobs go once what they wait for has finished. Called with the lock held.
    void release_held(Storage* st) {
        auto it = gates_.find(st);
        Gate& gate = it->second;
        while (!gate.held.empty() && !gate.fence && gate.waits == 0) {
            Job& next = gate.held.front();
            next.own_worker = next.own_worker || gate.running == 0;
            if (next.fence) {
                if (gate.running > 0) {
                    break;
                }
                gate.fence = true;
            } else {
                if (next.bounded && gate.running >= per_storage_) {
                    break;
                }
                ++gate.running;
            }
            enqueue(std::move(next));
            gate.held.pop_front();
        }
        if (gate.running == 0 && !gate.fence && gate.waits == 0 && gate.held.empty()) {
            gates_.erase(it);
        }
    }

    void work() {
        std::vector<char> scratch(kScratchSize);
        std::unique_lock guard(lock_);
        for (;;) {
            ++idle_;
            wake_.wait(guard, [this] { return !queue_.empty() || (stopping_ && active_ == 0); });
            --idle_;
            if (queue_.empty()) {
                wake_.notify_all();
                return;
            }
            Job job = std::move(queue_.front());
            queue_.pop_front();
            if (job.own_worker) {
                --own_worker_queued_;
            }
            ++active_;
            wake_locked();
            guard.unlock();
            job.run(scratch);
            guard.lock();
            --active_;
            Gate& gate = gates_[job.storage.get()];
            if (job.fence) {
                gate.fence = false;
            } else {
                --gate.running;
            }
            release_held(job.storage.get());
            if (stopping_ && active_ == 0) {
                wake_.notify_all();
            }
            guard.unlock();
            job.work.reset();
            job.run = nullptr;
            job.storage.reset();
            guard.lock();
        }
    }

    using HashHandler =
        std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>;

    // A piece is hashed once all its blocks are written, so that a block that failed to be
    // written fails the piece even though its bytes were at hand in memory.
    void hash_job(std::shared_ptr<Storage> st, lt::piece_index_t piece,
                  lt::span<lt::sha256_hash> v2, std::uint64_t asked,
                  std::shared_ptr<HashHandler> handler) {
        submit(
            st, false,
            [this, st, piece, v2, asked, handler](std::vector<char>& scratch) {
                PieceKey key{st->index(), static_cast<int>(piece)};
                if (store_.defer_until_written(key, [this, st, piece, v2, asked, handler] {
                        hash_job(st, piece, v2, asked, handler);
                    })) {
                    return;
                }
                lt::storage_error error;
                lt::sha1_hash v1;
                store_.hash_piece(
                    key, st->shape(piece), v2, v1, scratch,
                    [&](int offset, lt::span<char> buf) {
                        return st->read(piece, offset, buf, error);
                    },
                    error);
                post([handler, st, asked, piece, v1, error] {
                    (*handler)(piece, v1, unless_checked_since(*st, asked, error));
                });
            },
            true);
    }

    // Closes the storage's files once the blocks handed over before are written. Runs as a
    // fence: no write job of the storage runs meanwhile.
    void release(const std::shared_ptr<Storage>& st) {
        write_pending(st);
        st->release();
        store_.drop_storage(st->index(), false);
    }

    void drain_writes(const std::shared_ptr<Storage>& st) {
        write_pending(st);
        // Blocks that came meanwhile go in a job of their own, behind any job that must wait
        // for the writes so far (a streaming download would otherwise hold it back for good).
        bool more = false;
        {
            std::lock_guard guard(lock_);
            auto it = writes_.find(st.get());
            more = !it->second.blocks.empty();
            if (!more) {
                writes_.erase(it);
            }
        }
        if (more) {
            submit(st, false, [this, st](std::vector<char>&) { drain_writes(st); });
        }
    }

    // Writes the blocks waiting for the storage (or lets them go unwritten when its files are
    // being deleted) in runs, measuring the disk's pace on each write, and after each run posts
    // the run's completions and lets waiting peers in.
    void write_pending(const std::shared_ptr<Storage>& st) {
        std::deque<PendingWrite> batch;
        std::shared_ptr<Lane> lane;
        {
            std::lock_guard guard(lock_);
            auto it = writes_.find(st.get());
            if (it == writes_.end() || it->second.blocks.empty()) {
                return;
            }
            batch.swap(it->second.blocks);
            lane = it->second.lane;
        }
        std::vector<BlockStore::WriteRef> refs;
        std::vector<lt::storage_error> errors;
        std::vector<std::function<void()>> done;
        for (std::size_t first = 0; first < batch.size(); first += refs.size()) {
            auto run = static_cast<std::size_t>(lane->pace.bytes_in(kWriteRun) / kBlockSize);
            run = std::clamp<std::size_t>(run, 1, std::min(kMaxRunBlocks, batch.size() - first));
            refs.clear();
            std::int64_t bytes = 0;
            for (std::size_t i = first; i < first + run; ++i) {
                refs.push_back(BlockStore::WriteRef{
                    PieceKey{st->index(), static_cast<int>(batch[i].piece)}, batch[i].offset});
                bytes += batch[i].length;
            }
            errors.assign(run, lt::storage_error());
            std::int64_t total =
                store_.write_blocks(refs, [&](std::size_t i, lt::span<const char> data) {
                    const auto& w = batch[first + i];
                    auto bytes = static_cast<std::int64_t>(data.size());
                    auto started = WritePace::Clock::now();
                    lane->pace.writing(started, bytes);
                    if (st->discarding()) {
                        errors[i].ec = boost::asio::error::operation_aborted;
                        errors[i].operation = lt::operation_t::file_write;
                    }
                    bool written = !errors[i] && st->write(w.piece, w.offset, data, errors[i]);
                    lane->pace.record(written ? bytes : 0, WritePace::Clock::now() - started);
                    return errors[i];
                });
            lane->queued.fetch_sub(bytes);
            counters_.inc_stats_counter(lt::counters::num_blocks_written,
                                        static_cast<std::int64_t>(run));
            counters_.inc_stats_counter(lt::counters::num_write_ops,
                                        static_cast<std::int64_t>(run));
            done.clear();
            done.reserve(run);
            for (std::size_t i = 0; i < run; ++i) {
                done.emplace_back([st, asked = batch[first + i].checks_asked,
                                   h = std::move(batch[first + i].handler), error = errors[i]] {
                    h(unless_checked_since(*st, asked, error));
                });
            }
            post_all(std::move(done));
            wake_observers(*lane, total);
        }
    }

    // Lets in the peers held by the storage's disk once its queue is down to half of what it may
    // hold, and those held by the ceiling once the bytes counted against it are down to half.
    void wake_observers(Lane& lane, std::int64_t total) {
        std::vector<std::shared_ptr<lt::disk_observer>> waiting;
        {
            std::lock_guard guard(observers_lock_);
            auto now = WritePace::Clock::now();
            if (!lane.observers.empty() && lane.queued.load() <= lane_limit(lane, now) / 2) {
                waiting.swap(lane.observers);
            }
            if (!observers_.empty() &&
                (total <= max_queued_ / 2 || counted_locked(now) <= max_queued_ / 2)) {
                std::move(observers_.begin(), observers_.end(), std::back_inserter(waiting));
                observers_.clear();
            }
        }
        notify(std::move(waiting));
    }

    void notify(std::vector<std::shared_ptr<lt::disk_observer>> waiting) {
        if (waiting.empty()) {
            return;
        }
        post([waiting = std::move(waiting)] {
            for (const auto& o : waiting) {
                o->on_disk();
            }
        });
    }

    lt::io_context& ios_;
    const lt::settings_interface& settings_;
    lt::counters& counters_;
    DescriptorCache descriptors_;
    BlockStore store_;

    // Network thread only.
    lt::aux::vector<std::shared_ptr<Storage>, lt::storage_index_t> storages_;
    std::vector<lt::storage_index_t> free_slots_;
    lt::aux::vector<std::shared_ptr<Lane>, lt::storage_index_t> lanes_;
    std::uint32_t next_id_ = 0;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::map<Storage*, Gate> gates_;
    std::map<Storage*, WriteQueue> writes_;
    std::map<std::uint32_t, Stopping> stopping_torrents_;  // by storage index
    int active_ = 0;
    int idle_ = 0;
    int own_worker_queued_ = 0;
    int per_storage_ = 1;
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    std::mutex done_lock_;
    std::vector<std::function<void()>> done_;

    std::atomic<std::int64_t> max_queued_{0};
    std::mutex observers_lock_;
    // Peers held by the ceiling for all storages together.
    std::vector<std::shared_ptr<lt::disk_observer>> observers_;
    // Every storage's lane, for the bytes counted against that ceiling.
    std::vector<std::shared_ptr<Lane>> all_lanes_;
    std::condition_variable ceiling_held_;
    bool closing_ = false;
    // Last: joined before the rest goes.
    std::thread watcher_;
    runtime::FolderJobs comparers_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> make_disk_io(lt::io_context& ios,
                                                 const lt::settings_interface& settings,
                                                 lt::counters& counters) {
    return std::make_unique<DiskIo>(ios, settings, counters);
}

}  // namespace zarnowel::bt::disk
