// One torrent's files on disk: reads and writes of piece ranges, the part file for pieces that
// straddle files left out, and the file-level operations (check, delete, move, rename).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/aux_/vector.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/storage_defs.hpp>

#include "bt/disk/block_store.hpp"
#include "bt/disk/descriptor_cache.hpp"
#include "bt/disk/footprint.hpp"
#include "bt/disk/part_file.hpp"
#include "bt/disk/path_index.hpp"

namespace zarnowel::bt::disk {

using FilePriorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;

// Where a file's bytes are kept.
enum class Place {
    // Nowhere: a pad file reads as zeros and drops what is written to it.
    Pad,
    File,
    PartFile,
};

// Whether an errno tells of a file gone from its path or replaced there: deleted (with its
// folder or not), a folder on its path replaced by a file, a folder in its place, or a file the
// file server no longer knows. Any other failure (no permission, an I/O error, no memory...) says
// nothing of the file itself: it may well be back the next time it is looked at.
bool file_gone(int e);

// Whether `file` is left out of the selection (a file without a priority is wanted): its bytes
// go to the part file unless the file already existed.
bool left_out(const lt::file_storage& fs, lt::file_index_t file, const FilePriorities& priorities);

// Where the bytes of `file` are kept: a file left out that did not exist when it was left out or
// when the torrent started (`existed`) keeps them in the part file; every other file but a pad
// file in the file itself.
Place place_of(const lt::file_storage& fs, lt::file_index_t file, const FilePriorities& priorities,
               bool existed);

// Reads and writes may run on several threads at once; the other operations run alone (the disk
// layer holds back every other job of the storage while they run).
class Storage {
  public:
    Storage(const lt::storage_params& params, std::uint32_t index, DescriptorCache& descriptors,
            std::shared_ptr<void> owner);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    std::uint32_t index() const { return index_; }
    const lt::file_storage& files() const { return renamed_ ? *renamed_ : files_; }
    // Safe to call beside any job of the storage.
    PieceShape shape(lt::piece_index_t piece) const;

    // Fills `buf` from the files; false with `error` set when that fails.
    bool read(lt::piece_index_t piece, int offset, lt::span<char> buf, lt::storage_error& error);
    bool write(lt::piece_index_t piece, int offset, lt::span<const char> buf,
               lt::storage_error& error);

    // Prepares the files of a torrent being added and judges its resume data.
    lt::status_t check(const lt::add_torrent_params* resume, bool trust_incomplete,
                       lt::storage_error& error);
    // On error `prio` is set back to the priorities in effect.
    void set_priorities(FilePriorities& prio, lt::storage_error& error);
    void release();
    void remove_files(lt::remove_flags_t options, lt::storage_error& error);
    std::pair<lt::status_t, std::string> move(const std::string& path, lt::move_flags_t flags,
                                              lt::storage_error& error);
    void rename(lt::file_index_t index, const std::string& name, lt::storage_error& error);
    std::vector<lt::open_file_state> open_files() const;
    // Where the files are kept, as named, without looking at the disk; safe to call beside any
    // job of the storage.
    FilePlaces places() const;
    // Looks at the disk for where the files lie now and keeps it: run by the jobs that place the
    // files (check, move, rename).
    void take_footprint();
    // What the last `take_footprint` found, none before it; safe to call beside any job.
    std::shared_ptr<const Footprint> footprint() const;
    // Lets the torrent object go; the storage stays usable for jobs still running.
    void detach() { owner_.reset(); }
    // From now on blocks handed to the storage are let go unwritten: its files are being
    // deleted.
    void discard_writes() { discarding_ = true; }
    bool discarding() const { return discarding_; }
    // How many checks of the files the engine has asked for. Kept on the network thread: a job
    // handed over before the last check was asked tells its failure against this count when its
    // completion runs there.
    std::uint64_t checks_asked() const { return checks_asked_; }
    void ask_check() { ++checks_asked_; }

  private:
    std::shared_ptr<OpenFile> open(lt::file_index_t file, bool writable, lt::storage_error& error);
    // Marks the files lost: `ec` tells how `file` was found gone or replaced.
    void lose(lt::error_code ec, lt::file_index_t file);
    bool in_part_file(lt::file_index_t file) const;
    void settle_placement();
    // Files are looked at, opened, made and removed beneath the output folder only: a path that
    // leads out of it (through "..", or a link on disk whoever made it) fails with EXDEV or ELOOP.
    bool file_exists(lt::file_index_t file, std::int64_t& size, lt::storage_error& error) const;
    // The outermost folder missing on the way to the file, the first that making its folders
    // would make; empty when its folder is there.
    std::string outermost_missing(lt::file_index_t file) const;
    // Makes the output folder and the file's folders beneath it; 0 or an errno.
    int make_folders(lt::file_index_t file) const;
    // Unlinks the entry at `path` beneath the output folder (unlinkat flags); 0 or an errno.
    int remove_beneath(const std::string& path, int flags) const;
    // Where the link entry `file` points, relative to the output folder: the file or folder of
    // the torrent its target names. None when the target is none of the torrent's own.
    std::optional<std::string> link_target(lt::file_index_t file);
    // Where the folder `parent`, opened beneath `root` as the folder of the entry `path`, really
    // lies relative to the output folder; none when that cannot be known for certain.
    std::optional<std::filesystem::path> link_folder(int root, int parent,
                                                     const std::string& path) const;
    // Makes the link entry `file`, pointing from where it lies to its target. One whose target
    // is not the torrent's own, or whose folder cannot be placed for certain, is not made; one
    // found leading out of the output folder once made is removed. Each is told in the log.
    void make_link(lt::file_index_t file, lt::storage_error& error);
    // Removes the link at `path` beneath `root` (the entry `name` in the folder `parent`) when
    // it leads out of the output folder, and tells it in the log; 0 or an errno.
    int drop_link_leading_out(int root, int parent, const std::string& path,
                              const std::string& name, lt::file_index_t file);
    bool verify_resume(const lt::add_torrent_params& resume, lt::storage_error& error) const;
    void create_empty_files(lt::storage_error& error);
    // Gives up the part file's slots that no file reads any more (a crash between moving a
    // file's bytes out and giving the slot up leaves them), and the part file once it is empty.
    void drop_unused_slots();
    bool export_part_file(lt::file_index_t file, lt::storage_error& error);
    std::string path_of(lt::file_index_t file) const;
    std::atomic<bool>& holds_data(lt::file_index_t file) const;
    // Whether a file below `folder` holds data.
    bool held_below(const std::string& folder) const;

    const lt::file_storage& files_;
    // Held to change `renamed_`, `save_path_` or `footprint_`, and to read them outside the
    // storage's jobs.
    mutable std::mutex where_lock_;
    std::unique_ptr<lt::file_storage> renamed_;
    std::string save_path_;
    std::shared_ptr<const Footprint> footprint_;
    std::uint32_t index_;
    DescriptorCache& descriptors_;
    std::shared_ptr<void> owner_;
    FilePriorities priorities_;
    // Files left out whose data stays in the file itself: those that exist when the storage is
    // first used (left out after they were started) or that a check found.
    std::vector<bool> kept_in_place_;
    // Link entries not made, told in the log already.
    std::vector<bool> link_refused_;
    // The torrent's files by their paths as the engine names them, made for the first link
    // entry.
    std::unique_ptr<PathIndex> paths_;
    std::once_flag placement_;
    std::unique_ptr<PartFile> part_;
    std::atomic<bool> touched_{false};
    std::atomic<bool> discarding_{false};
    std::atomic<std::uint64_t> checks_asked_{0};
    // A file was found deleted or replaced: reads fail and later writes are let go until the
    // next check. The first write answers the loss unless a write told of it already.
    std::atomic<bool> lost_{false};
    std::atomic<bool> loss_told_{false};
    std::mutex loss_lock_;
    lt::storage_error loss_;  // guarded by loss_lock_
    // Per file: data was written to it, or it held data when checked. Such a file, or a folder
    // that held one, is never created anew: one that is gone was deleted, moved away or replaced
    // under the download.
    std::unique_ptr<std::atomic<bool>[]> holds_data_;
};

}  // namespace zarnowel::bt::disk
