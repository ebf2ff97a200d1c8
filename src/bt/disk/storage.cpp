/*
 * Maps a torrent's pieces onto files beneath its output folder, reading and writing through
 * descriptors cached per storage index and file; left-out files that were not on disk go to a part
 * file instead. Where a file goes depends on kept_in_place_, which settle_placement fills once
 * before the first read, write or priority change, and which check fills anew. Any sign that a
 * file holding data is gone calls lose: reads then fail with the recorded loss and the first write
 * reports it, until check clears lost_. save_path_ and renamed_ change only under where_lock_,
 * which places and footprint also take.
 */
#include "bt/disk/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#include <boost/asio/error.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bt/disk/beneath.hpp"
#include "bt/disk/file_io.hpp"
#include "bt/disk/file_slices.hpp"
#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/file_io.hpp"

namespace zarnowel::bt::disk {
namespace {

namespace fs = std::filesystem;

// Wraps a raw errno value in the generic category, so it compares equal to the matching std::errc
// values.
lt::error_code errno_code(int e) {
    return lt::error_code(e, boost::system::generic_category());
}

// Fills all three fields the engine reads from a storage error; the file index may also be a
// special value such as the part-file marker.
void fail(lt::storage_error& error, lt::error_code ec, lt::file_index_t file, lt::operation_t op) {
    error.ec = ec;
    error.file(file);
    error.operation = op;
}

// How long a cached descriptor is trusted before the file at its path is looked at again.
constexpr auto kLookInterval = std::chrono::seconds(1);

// Whether the file at `path` beneath `folder` is still the one open as `fd`. A folder deleted or
// a file replaced under a download leaves the descriptor writing into a file that is no longer on
// disk.
lt::error_code still_in_place(int fd, const std::string& folder, const std::string& path) {
    struct stat open_file {};
    struct stat at_path {};
    if (::fstat(fd, &open_file) != 0) {
        return errno_code(errno);
    }
    // A failure to stat the path, such as ENOENT for a deleted folder, is returned as it is.
    if (int e = stat_in_folder(folder, path, at_path)) {
        return errno_code(e);
    }
    // The same device and inode means the path still names the open file. A directory now at the
    // path gives EISDIR and anything else ESTALE, and file_gone counts both as gone.
    if (at_path.st_dev != open_file.st_dev || at_path.st_ino != open_file.st_ino) {
        return errno_code(S_ISDIR(at_path.st_mode) ? EISDIR : ESTALE);
    }
    return {};
}

// Writes two lowercase hex digits per byte, high nibble first: a byte 0xa3 gives "a3", so a
// 20-byte hash gives 40 characters for the part file's name.
std::string hex(const lt::sha1_hash& h) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : h) {
        auto b = static_cast<unsigned char>(byte);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// These are the errors that mean the path no longer leads to the file: missing, a folder in its
// place, a path component that is not a folder, or a file replaced, as still_in_place reports it.
bool file_gone(int e) {
    return e == ENOENT || e == ENOTDIR || e == EISDIR || e == ESTALE;
}

// Files past the end of the priority list count as wanted, and pad files are never left out.
bool left_out(const lt::file_storage& fs, lt::file_index_t file, const FilePriorities& priorities) {
    return !fs.pad_file_at(file) && file < priorities.end_index() &&
           priorities[file] == lt::dont_download;
}

Place place_of(const lt::file_storage& fs, lt::file_index_t file, const FilePriorities& priorities,
               bool existed) {
    if (fs.pad_file_at(file)) {
        return Place::Pad;
    }
    // A left-out file that was already on disk at the last look stays in its file, so only a
    // left-out file that did not exist goes to the part file.
    return left_out(fs, file, priorities) && !existed ? Place::PartFile : Place::File;
}

// The per-file flags are sized from the file count and start false. The part file is given the
// output folder and a name made from the info hash, and renamed_ starts as a copy of the mapped
// files when the engine gave any.
Storage::Storage(const lt::storage_params& params, std::uint32_t index,
                 DescriptorCache& descriptors, std::shared_ptr<void> owner)
    : files_(params.files),
      renamed_(params.mapped_files ? std::make_unique<lt::file_storage>(*params.mapped_files)
                                   : nullptr),
      save_path_(params.path),
      index_(index),
      descriptors_(descriptors),
      owner_(std::move(owner)),
      priorities_(params.priorities),
      kept_in_place_(static_cast<std::size_t>(params.files.num_files()), false),
      link_refused_(static_cast<std::size_t>(params.files.num_files()), false),
      part_(std::make_unique<PartFile>(params.path, "." + hex(params.info_hash) + ".parts",
                                       params.files.num_pieces(), params.files.piece_length())),
      holds_data_(std::make_unique<std::atomic<bool>[]>(
          static_cast<std::size_t>(params.files.num_files()))) {}

Storage::~Storage() {
    // Drops this storage's cached descriptors so that none outlives it.
    descriptors_.erase_storage(index_);
}

// Renames change names only, never sizes or offsets: the files as first given have the pieces'
// shape, and reading them races with no rename.
PieceShape Storage::shape(lt::piece_index_t piece) const {
    // piece_size2 is asked only of v2 torrents; all others get -1 for it.
    return PieceShape{files_.piece_size(piece), files_.v2() ? files_.piece_size2(piece) : -1};
}

std::string Storage::path_of(lt::file_index_t file) const {
    return files().file_path(file, save_path_);
}

// There is no bounds check: file must be below the file count given at construction.
std::atomic<bool>& Storage::holds_data(lt::file_index_t file) const {
    return holds_data_[static_cast<std::size_t>(static_cast<int>(file))];
}

// Reads kept_in_place_, so the answer is right only after settle_placement or check has run.
bool Storage::in_part_file(lt::file_index_t file) const {
    return place_of(files(), file, priorities_,
                    kept_in_place_[static_cast<std::size_t>(static_cast<int>(file))]) ==
           Place::PartFile;
}

void Storage::settle_placement() {
    // call_once makes concurrent first reads and writes wait for a single pass. Later calls skip
    // it, and check and set_priorities update kept_in_place_ themselves.
    std::call_once(placement_, [this] {
        for (lt::file_index_t file(0); file < priorities_.end_index(); ++file) {
            if (left_out(files(), file, priorities_)) {
                lt::storage_error ignore;
                std::int64_t size = 0;
                // A stat failure other than a missing file counts as not existing here, which
                // sends the file to the part file.
                kept_in_place_[static_cast<std::size_t>(static_cast<int>(file))] =
                    file_exists(file, size, ignore);
            }
        }
    });
}

std::shared_ptr<OpenFile> Storage::open(lt::file_index_t file, bool writable,
                                        lt::storage_error& error) {
    FileKey key{index_, static_cast<int>(file)};
    if (auto found = descriptors_.find(key, writable)) {
        // A cached descriptor is checked against its path only when due_for_look says so; between
        // looks, a replaced file goes unnoticed.
        if (found->due_for_look(kLookInterval)) {
            if (auto ec = still_in_place(found->fd(), save_path_, files().file_path(file))) {
                // The file is opened by its path again next time, once the failure has passed.
                descriptors_.erase(key);
                // Any failure drops the descriptor, but only a gone file is recorded as a loss;
                // other errors fail this call alone.
                if (file_gone(ec.value())) {
                    lose(ec, file);
                }
                fail(error, ec, file, lt::operation_t::file_open);
                return nullptr;
            }
        }
        return found;
    }
    std::string path = files().file_path(file);
    // A file known to hold data is opened without O_CREAT, so a deleted one fails with ENOENT
    // instead of coming back empty.
    bool create = writable && !holds_data(file).load(std::memory_order_relaxed);
    int flags = (writable ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
    int fd = open_in_folder(save_path_, path, flags, 0666);
    // open_in_folder returns a negative errno on failure.
    if (fd == -ENOENT && create) {
        // A folder that held data of this torrent was deleted or moved away: made anew, it would
        // stand in the way of the folder moved back. Looked at again after the files, since a
        // write beside this one may have made it and its first file meanwhile.
        auto missing = outermost_missing(file);
        if (held_below(missing)) {
            auto now = outermost_missing(file);
            // The loss stands only if the outermost missing folder is still the same one or a
            // folder that contains it. With missing at /dl/a/b, a now of /dl/a matches through the
            // prefix /dl/a/. An empty now, or any other result, falls through to making the
            // folders.
            if (!now.empty() &&
                (now == missing || missing.compare(0, now.size() + 1, now + '/') == 0)) {
                lose(errno_code(ENOENT), file);
                fail(error, errno_code(ENOENT), file, lt::operation_t::file_open);
                return nullptr;
            }
        }
        // Folders are made only when no data has been lost below them, and then the open is tried
        // once more.
        if (int e = make_folders(file)) {
            fail(error, errno_code(e), file, lt::operation_t::mkdir);
            return nullptr;
        }
        fd = open_in_folder(save_path_, path, flags, 0666);
    }
    if (fd < 0) {
        int e = -fd;
        // A read-only open, or an open of a file not yet started, fails this call alone; a loss is
        // recorded only for a file known to hold data.
        if (holds_data(file).load(std::memory_order_relaxed) && file_gone(e)) {
            lose(errno_code(e), file);
        }
        fail(error, errno_code(e), file, lt::operation_t::file_open);
        return nullptr;
    }
    auto opened = std::make_shared<OpenFile>(fd, writable);
    // The new descriptor is cached under this storage's index and the file's number.
    descriptors_.insert(key, opened);
    return opened;
}

// Returns the absolute path of the highest missing folder on the file's way, or an empty string
// when the file's folder exists or another error stops the walk.
std::string Storage::outermost_missing(lt::file_index_t file) const {
    std::string missing;
    int error = 0;
    Fd root = open_folder(save_path_, error);
    if (root) {
        for (fs::path folder = fs::path(files().file_path(file)).parent_path(); !folder.empty();
             folder = folder.parent_path()) {
            struct stat st {};
            // The walk goes upward from the file's own folder and stops at the first folder that
            // is not missing. For a/b/c.bin with only a present, it records the output folder
            // joined with a/b and stops at a.
            if (stat_beneath(root.get(), folder.string(), st) != ENOENT) {
                break;
            }
            missing = (fs::path(save_path_) / folder).string();
        }
        return missing;
    }
    // The output folder is gone with all its files; the folders above it are the user's.
    for (fs::path folder = fs::path(save_path_).lexically_normal();
         error == ENOENT && !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        struct stat st {};
        if (folder.filename().empty()) {
            continue;
        }
        if (::stat(folder.c_str(), &st) == 0 || errno != ENOENT) {
            break;
        }
        missing = folder.string();
    }
    return missing;
}

// Makes the output folder and then the file's folders beneath it; returns 0 or an errno.
int Storage::make_folders(lt::file_index_t file) const {
    if (int e = runtime::create_folders(save_path_)) {
        return e;
    }
    int error = 0;
    Fd root = open_folder(save_path_, error);
    if (!root) {
        return error;
    }
    return make_folders_beneath(root.get(), fs::path(files().file_path(file)).parent_path());
}

// True when any file known to hold data lies strictly below folder; the trailing slash keeps
// /dl/ab from matching /dl/a.
bool Storage::held_below(const std::string& folder) const {
    if (folder.empty()) {
        return false;
    }
    auto prefix = folder + '/';
    for (auto file : files().file_range()) {
        if (holds_data(file).load(std::memory_order_relaxed) &&
            path_of(file).compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

bool Storage::read(lt::piece_index_t piece, int offset, lt::span<char> buf,
                   lt::storage_error& error) {
    if (lost_.load(std::memory_order_relaxed)) {
        // Files found gone are read again only once a check has seen them: put back from
        // another copy, they may hold other bytes than the pieces they were verified as.
        std::lock_guard guard(loss_lock_);
        fail(error, loss_.ec, loss_.file(), lt::operation_t::file_open);
        return false;
    }
    settle_placement();
    // map_range splits the request by file. A slice's buffer_offset is its place in buf, and added
    // to offset it is the slice's place in the piece, which is how part-file slots are addressed.
    for (const auto& slice : map_range(files(), piece, offset, static_cast<int>(buf.size()))) {
        auto part = buf.subspan(slice.buffer_offset, slice.length);
        if (slice.pad) {
            // Pad bytes are filled with zeros without touching the disk.
            std::fill(part.begin(), part.end(), '\0');
            continue;
        }
        if (in_part_file(slice.file)) {
            if (auto ec =
                    part_->read(static_cast<int>(piece), offset + slice.buffer_offset, part)) {
                fail(error, ec, slice.file, lt::operation_t::partfile_read);
                return false;
            }
            continue;
        }
        auto f = open(slice.file, false, error);
        if (!f) {
            return false;
        }
        std::size_t got = 0;
        if (auto ec = read_all(f->fd(), part.data(), part.size(), slice.file_offset, got)) {
            fail(error, ec, slice.file, lt::operation_t::file_read);
            return false;
        }
        // A file shorter than the slice fails the read instead of leaving the rest of buf unset.
        if (got < static_cast<std::size_t>(part.size())) {
            fail(error, lt::errors::file_too_short, slice.file, lt::operation_t::file_read);
            return false;
        }
    }
    return true;
}

bool Storage::write(lt::piece_index_t piece, int offset, lt::span<const char> buf,
                    lt::storage_error& error) {
    if (lost_.load(std::memory_order_relaxed)) {
        if (!loss_told_.exchange(true)) {
            // Found by a read, which the engine may take for a passing failure: the torrent
            // must go in error all the same.
            std::lock_guard guard(loss_lock_);
            fail(error, loss_.ec, loss_.file(), lt::operation_t::file_open);
            return false;
        }
        // The loss is told; the blocks after it wait for the check that comes with a resume.
        error.ec = boost::asio::error::operation_aborted;
        error.operation = lt::operation_t::file_write;
        return false;
    }
    settle_placement();
    // Marks that this storage has written, so that release makes missing empty files again.
    touched_ = true;
    for (const auto& slice : map_range(files(), piece, offset, static_cast<int>(buf.size()))) {
        // Pad bytes are never stored.
        if (slice.pad) {
            continue;
        }
        auto part = buf.subspan(slice.buffer_offset, slice.length);
        if (in_part_file(slice.file)) {
            if (auto ec =
                    part_->write(static_cast<int>(piece), offset + slice.buffer_offset, part)) {
                fail(error, ec, slice.file, lt::operation_t::partfile_write);
                return false;
            }
            continue;
        }
        auto f = open(slice.file, true, error);
        if (!f) {
            if (lost_.load(std::memory_order_relaxed) && file_gone(error.ec.value())) {
                // This write tells of the loss itself.
                loss_told_ = true;
            }
            return false;
        }
        if (auto ec = write_all(f->fd(), part.data(), part.size(), slice.file_offset)) {
            fail(error, ec, slice.file, lt::operation_t::file_write);
            return false;
        }
        // The flag is only raised here, never lowered, and the load skips the store when the flag
        // is already set.
        auto& written = holds_data(slice.file);
        if (!written.load(std::memory_order_relaxed)) {
            written.store(true, std::memory_order_relaxed);
        }
    }
    return true;
}

// Only the latest loss is kept, under loss_lock_. loss_told_ is cleared so that the next write
// reports it, and lost_ is raised last.
void Storage::lose(lt::error_code ec, lt::file_index_t file) {
    {
        std::lock_guard guard(loss_lock_);
        fail(loss_, ec, file, lt::operation_t::file_open);
    }
    loss_told_ = false;
    lost_ = true;
}

// Returns false with size -1 on any failure. Only errors other than a missing file or folder set
// error, so a missing file is no error.
bool Storage::file_exists(lt::file_index_t file, std::int64_t& size,
                          lt::storage_error& error) const {
    // A link entry is there when the link is: what it points at is another file's business.
    bool link = static_cast<bool>(files().file_flags(file) & lt::file_storage::flag_symlink);
    struct stat st {};
    int e = 0;
    Fd root = open_folder(save_path_, e);
    if (root) {
        auto path = files().file_path(file);
        e = link ? lstat_beneath(root.get(), path, st) : stat_beneath(root.get(), path, st);
    }
    if (e != 0) {
        if (e != ENOENT && e != ENOTDIR) {
            fail(error, errno_code(e), file, lt::operation_t::file_stat);
        }
        size = -1;
        return false;
    }
    // A link's size is taken as 0, whatever its target holds.
    size = link ? 0 : st.st_size;
    return true;
}

std::optional<std::string> Storage::link_target(lt::file_index_t file) {
    // The engine names a link's target from the torrent's root, a folder named after the
    // torrent that the output folder stands for (its files sit directly in it), and points a
    // link whose target is none of the torrent's files or folders at itself.
    const auto& f = files();
    auto target = fs::path(f.symlink(file)).lexically_normal();
    // The index is built once, on first use, from the names as first given.
    if (!paths_) {
        paths_ = std::make_unique<PathIndex>(files_);
    }
    auto other = paths_->first_at(target.string(), file);
    if (!other) {
        return std::nullopt;
    }
    // rest is the part of the found entry's first-given path below the target, or "." when the
    // entry is the target itself.
    auto rest = fs::path(files_.file_path(*other)).lexically_relative(target);
    // The same file or folder where the torrent's files are now: its path with the part below
    // the target taken off.
    auto now = fs::path(f.file_path(*other));
    // kept counts the leading components of the current path that stand for the target. With
    // target t/sub, first-given path t/sub/x/y (rest x/y) and current path t/new/x/y, two
    // components are kept, giving t/new.
    auto kept = std::distance(now.begin(), now.end()) -
                (rest == "." ? 0 : std::distance(rest.begin(), rest.end()));
    // A current path with no components left for the target, or an absolute one, gives no target.
    if (kept <= 0 || now.is_absolute()) {
        return std::nullopt;
    }
    fs::path out;
    for (auto it = now.begin(); kept-- > 0; ++it) {
        out /= *it;
    }
    // The current path must end in rest unchanged; a file also renamed below the target, such as
    // t/new/z/y, gives no target.
    if (rest != "." && now.lexically_relative(out) != rest) {
        return std::nullopt;
    }
    return out.string();
}

std::optional<fs::path> Storage::link_folder(int root, int parent, const std::string& path) const {
    // Returns the link's folder relative to where the output folder really is, or an empty path
    // for a link lying directly in it.
    auto where = fs::path(path).parent_path();
    if (where.empty()) {
        return where;
    }
    // Where the torrent puts it, unless a link on the way leads elsewhere.
    struct stat named {};
    struct stat real {};
    Fd plain(open_through_folders(root, where.string()));
    // The folder reached by its plain path from root must be the very folder that parent is,
    // judged by device and inode.
    if (plain && ::fstat(plain.get(), &named) == 0 && ::fstat(parent, &real) == 0 &&
        named.st_dev == real.st_dev && named.st_ino == real.st_ino) {
        return where;
    }
    // The system tells where both folders really are, as long as their paths are not too long
    // to tell.
    std::error_code root_error;
    std::error_code parent_error;
    // On Linux, each /proc/self/fd entry is a link to the current path of that open descriptor.
    auto real_root = fs::read_symlink("/proc/self/fd/" + std::to_string(root), root_error);
    auto real_parent = fs::read_symlink("/proc/self/fd/" + std::to_string(parent), parent_error);
    if (root_error || parent_error) {
        return std::nullopt;
    }
    return real_parent.lexically_relative(real_root);
}

void Storage::make_link(lt::file_index_t file, lt::storage_error& error) {
    const auto& f = files();
    auto path = f.file_path(file);
    auto i = static_cast<std::size_t>(static_cast<int>(file));
    // A refusal is logged once per file and sets no error, so making the other empty files goes
    // on.
    auto refuse = [&](const std::string& why) {
        if (!link_refused_[i]) {
            link_refused_[i] = true;
            logging::log_warn(logging::TARGET_ENGINE, "Not creating symbolic link " +
                                                          logging::quoted(std::string_view(path)) +
                                                          ": " + why);
        }
    };
    auto target = link_target(file);
    if (!target) {
        refuse("its target " + logging::quoted(std::string_view(f.symlink(file))) +
               " is not a file or folder of the torrent");
        return;
    }
    if (int e = make_folders(file)) {
        fail(error, errno_code(e), file, lt::operation_t::mkdir);
        return;
    }
    int e = 0;
    Fd root = open_folder(save_path_, e);
    std::string name;
    // A failed root open is carried in the Fd as a negative errno, so one check covers both
    // failures.
    Fd parent(root ? open_parent_beneath(root.get(), path, name) : -e);
    if (!parent) {
        fail(error, errno_code(-parent.get()), file, lt::operation_t::symlink);
        return;
    }
    // Pointed from where the link really is, which a link among its folders may move.
    auto where = link_folder(root.get(), parent.get(), path);
    if (!where) {
        refuse(
            "the folder it would lie in is reached through a link, to a place that cannot be "
            "told");
        return;
    }
    // The link text is relative to the link's real folder: a link at a/b/l to target c/d gets
    // ../../c/d.
    auto text = fs::path(*target).lexically_relative(*where);
    if (::symlinkat(text.c_str(), parent.get(), name.c_str()) != 0) {
        fail(error, errno_code(errno), file, lt::operation_t::symlink);
        return;
    }
    // Whatever changed on the way meanwhile, a link that leads out of the output folder is not
    // left there.
    if (int e = drop_link_leading_out(root.get(), parent.get(), path, name, file)) {
        fail(error, errno_code(e), file, lt::operation_t::file_remove);
    }
}

int Storage::drop_link_leading_out(int root, int parent, const std::string& path,
                                   const std::string& name, lt::file_index_t file) {
    struct stat st {};
    // An EXDEV result is taken as the path leading out of the output folder; any other result,
    // failures included, keeps the link.
    if (stat_beneath(root, path, st) != EXDEV) {
        return 0;
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0) {
        return errno;
    }
    // Marked as refused, the link gets no further log line from make_link.
    link_refused_[static_cast<std::size_t>(static_cast<int>(file))] = true;
    logging::log_warn(logging::TARGET_ENGINE, "Removed symbolic link " +
                                                  logging::quoted(std::string_view(path)) +
                                                  ": it led out of the download folder");
    return 0;
}

// Only zero-length wanted files are made here. A file already there is left alone, and the first
// error stops the loop.
void Storage::create_empty_files(lt::storage_error& error) {
    const auto& f = files();
    for (auto file : f.file_range()) {
        if (f.file_size(file) != 0 || f.pad_file_at(file) ||
            (file < priorities_.end_index() && priorities_[file] == lt::dont_download)) {
            continue;
        }
        std::int64_t size = 0;
        // file_exists sets error only for failures other than a missing file, and those end the
        // loop.
        if (file_exists(file, size, error) || error) {
            if (error) {
                return;
            }
            continue;
        }
        if (f.file_flags(file) & lt::file_storage::flag_symlink) {
            make_link(file, error);
            if (error) {
                return;
            }
            continue;
        }
        // The writable open carries O_CREAT, because a zero-length file never holds data, so it
        // makes the empty file; the descriptor stays cached.
        if (!open(file, true, error)) {
            return;
        }
    }
}

bool Storage::verify_resume(const lt::add_torrent_params& resume, lt::storage_error& error) const {
    const auto& f = files();
    bool seed_mode = bool(resume.flags & lt::torrent_flags::seed_mode);
    // A torrent counts as a seed in seed mode, or when the resume data has every piece.
    bool seed =
        seed_mode || (resume.have_pieces.size() >= f.num_pieces() && resume.have_pieces.all_set());
    // This lambda shadows the free left_out but lacks its pad test; pads are tested separately
    // below.
    auto left_out = [this](lt::file_index_t file) {
        return file < priorities_.end_index() && priorities_[file] == lt::dont_download;
    };
    // Keeps any error already set, such as a stat failure from file_exists. Otherwise a missing
    // file gets file_stat and a short one check_resume; the result is always false.
    auto missing = [&](lt::file_index_t file, std::int64_t size) {
        if (!error) {
            fail(error, lt::errors::mismatching_file_size, file,
                 size < 0 ? lt::operation_t::file_stat : lt::operation_t::check_resume);
        }
        return false;
    };
    if (seed) {
        for (auto file : f.file_range()) {
            // A link holds no bytes, and one pointing outside the torrent is never made.
            if (f.pad_file_at(file) || (f.file_flags(file) & lt::file_storage::flag_symlink) ||
                (left_out(file) && !seed_mode)) {
                continue;
            }
            std::int64_t size = 0;
            if (!file_exists(file, size, error) || size < f.file_size(file)) {
                return missing(file, size);
            }
        }
        return true;
    }
    // Every file holding the start of a piece we have must be there.
    auto end = std::min(resume.have_pieces.end_index(), f.end_piece());
    for (lt::piece_index_t piece(0); piece < end; ++piece) {
        if (!resume.have_pieces.get_bit(piece)) {
            continue;
        }
        // The first byte of a piece decides which file is looked at.
        auto slices = map_range(f, piece, 0, 1);
        if (slices.empty()) {
            continue;
        }
        auto file = slices.front().file;
        if (!left_out(file) && !slices.front().pad) {
            std::int64_t size = 0;
            if (!file_exists(file, size, error)) {
                return missing(file, size);
            }
        }
        // The rest of this file's pieces need no other look.
        auto after = f.map_file(file, f.file_size(file), 0).piece;
        // When the file ends inside this piece, after equals piece and the loop simply moves on.
        if (after > piece) {
            piece = lt::piece_index_t(static_cast<int>(after) - 1);
        }
    }
    return true;
}

// Gives up the part-file slots of pieces whose non-pad slices all lie in files now placed on disk,
// and closes the part file at the end.
void Storage::drop_unused_slots() {
    std::error_code ec;
    // With no part file on disk, there are no slots to look at.
    if (!fs::exists(part_->path(), ec)) {
        return;
    }
    const auto& f = files();
    for (auto piece : f.piece_range()) {
        int p = static_cast<int>(piece);
        if (!part_->has(p)) {
            continue;
        }
        auto slices = map_range(f, piece, 0, f.piece_size(piece));
        if (std::none_of(slices.begin(), slices.end(), [this](const FileSlice& slice) {
                return !slice.pad && in_part_file(slice.file);
            })) {
            // Failing to give the slot up only leaves it unused.
            (void)part_->erase(p);
        }
    }
    (void)part_->close();
}

lt::status_t Storage::check(const lt::add_torrent_params* resume, bool trust_incomplete,
                            lt::storage_error& error) {
    settle_placement();
    // Every check clears a recorded loss; files that are still gone show up again through open.
    lost_ = false;
    const auto& f = files();
    lt::status_t flags = lt::status_t::no_error;
    // Files left out that already exist keep their data where it is.
    for (auto file : f.file_range()) {
        if (f.pad_file_at(file)) {
            continue;
        }
        lt::storage_error ignore;
        std::int64_t size = 0;
        bool exists = file_exists(file, size, ignore);
        // A file longer than the torrent says raises oversized_file but is still used.
        if (exists && size > f.file_size(file)) {
            flags = flags | lt::status_t::oversized_file;
        }
        // holds_data is reset from disk: open may create an empty or missing file again, but not a
        // file that has bytes.
        holds_data(file).store(exists && size > 0, std::memory_order_relaxed);
        if (left_out(f, file, priorities_)) {
            // A left-out file's place is taken anew from disk, overriding what settle_placement
            // found.
            kept_in_place_[static_cast<std::size_t>(static_cast<int>(file))] = exists;
        }
    }
    drop_unused_slots();
    create_empty_files(error);
    if (error) {
        // When the check comes with resume data, the error is fatal.
        if (resume) {
            return lt::status_t::fatal_disk_error | flags;
        }
        // A check asked for on a running torrent is never taken up again once it has failed
        // here, whatever the user does: its files are hashed all the same, and one out of reach
        // is told by that, as an error a resume gets past.
        error = lt::storage_error();
        return lt::status_t::need_full_check | flags;
    }
    lt::add_torrent_params none;
    // Without resume data, verification runs against empty parameters, which claim no pieces.
    const auto& rd = resume ? *resume : none;
    bool verified = verify_resume(rd, error);
    // trust_incomplete skips both the verification result and the look for data already on disk.
    if (trust_incomplete) {
        return lt::status_t::no_error | flags;
    }
    // With no pieces claimed, any file with bytes on disk needs hashing, and otherwise there is
    // nothing to check; the verification error is dropped in this case.
    if (rd.have_pieces.empty() && !(rd.flags & lt::torrent_flags::seed_mode)) {
        error = lt::storage_error();
        for (auto file : f.file_range()) {
            std::int64_t size = 0;
            lt::storage_error ignore;
            if (!f.pad_file_at(file) && file_exists(file, size, ignore) && size > 0) {
                return lt::status_t::need_full_check | flags;
            }
        }
        return lt::status_t::no_error | flags;
    }
    return (verified ? lt::status_t::no_error : lt::status_t::need_full_check) | flags;
}

bool Storage::export_part_file(lt::file_index_t file, lt::storage_error& error) {
    const auto& f = files();
    std::int64_t size = f.file_size(file);
    // An empty file holds no part-file data.
    if (size == 0) {
        return true;
    }
    // first and last are the pieces holding the file's first and last byte.
    auto first = f.map_file(file, 0, 1).piece;
    auto last = f.map_file(file, size - 1, 1).piece;
    std::int64_t piece_length = f.piece_length();
    std::vector<char> buf;
    for (auto piece = first; piece <= last; ++piece) {
        int p = static_cast<int>(piece);
        if (!part_->has(p)) {
            continue;
        }
        std::int64_t piece_start = static_cast<std::int64_t>(p) * piece_length;
        // start and stop bound the overlap of piece and file in torrent offsets. With 16384-byte
        // pieces and a 30000-byte file at offset 20000, piece 1 gives 20000 to 32768; it is read
        // at 3616 within the slot and written at 0 in the file.
        std::int64_t start = std::max(piece_start, f.file_offset(file));
        std::int64_t stop = std::min(piece_start + f.piece_size(piece), f.file_offset(file) + size);
        buf.resize(static_cast<std::size_t>(stop - start));
        if (auto ec = part_->read(p, static_cast<int>(start - piece_start), buf)) {
            fail(error, ec, file, lt::operation_t::partfile_read);
            return false;
        }
        auto out = open(file, true, error);
        if (!out) {
            return false;
        }
        if (auto ec = write_all(out->fd(), buf.data(), buf.size(), start - f.file_offset(file))) {
            fail(error, ec, file, lt::operation_t::file_write);
            return false;
        }
        holds_data(file).store(true, std::memory_order_relaxed);
        // The slot goes once no other file of the piece keeps data in it.
        bool needed = false;
        for (const auto& slice : map_range(f, piece, 0, f.piece_size(piece))) {
            // Other files' placement is read as it stands, so a slot shared with a left-out
            // neighbour that was never on disk stays.
            if (slice.file != file && !slice.pad && in_part_file(slice.file)) {
                needed = true;
            }
        }
        if (!needed) {
            if (auto ec = part_->erase(p)) {
                fail(error, ec, file, lt::operation_t::partfile_write);
                return false;
            }
        }
    }
    return true;
}

void Storage::set_priorities(FilePriorities& prio, lt::storage_error& error) {
    settle_placement();
    const auto& f = files();
    // A longer list grows priorities_ with the default priority for the added files; a shorter one
    // leaves the remaining priorities unchanged.
    if (prio.size() > priorities_.size()) {
        priorities_.resize(prio.size(), lt::default_priority);
    }
    for (lt::file_index_t file(0); file < prio.end_index(); ++file) {
        if (f.pad_file_at(file)) {
            continue;
        }
        auto old_prio = priorities_[file];
        auto new_prio = prio[file];
        auto i = static_cast<std::size_t>(static_cast<int>(file));
        if (old_prio == lt::dont_download && new_prio != lt::dont_download) {
            // Only a file whose data sits in the part file is moved out; a file kept in place
            // already holds its data.
            if (in_part_file(file)) {
                // The new priority is set first and put back on failure. prio is then overwritten
                // with the priorities in force, so the caller sees which changes took effect.
                priorities_[file] = new_prio;
                if (!export_part_file(file, error)) {
                    priorities_[file] = old_prio;
                    prio = priorities_;
                    return;
                }
            }
        } else if (old_prio != lt::dont_download && new_prio == lt::dont_download) {
            // Data already in the file stays there; a file not started goes to the part file.
            std::int64_t size = 0;
            bool exists = file_exists(file, size, error);
            // On a stat failure, files before this one keep their new priorities and the rest keep
            // their old ones, which prio is set to show.
            if (error) {
                prio = priorities_;
                return;
            }
            kept_in_place_[i] = exists;
        }
        priorities_[file] = new_prio;
    }
}

void Storage::release() {
    // Descriptors are dropped and the part file is closed first.
    descriptors_.erase_storage(index_);
    part_->close();
    // Files found gone are made again only by the check that comes with a resume: the folder may
    // have been moved away, and the user may move it back.
    if (touched_ && !lost_.load(std::memory_order_relaxed)) {
        lt::storage_error ignore;
        create_empty_files(ignore);
        // create_empty_files leaves the descriptors it opens cached, so they are dropped again.
        descriptors_.erase_storage(index_);
    }
}

// Unlinks path resolved beneath the output folder and returns 0 or an errno; flags goes to
// unlinkat, where AT_REMOVEDIR removes a folder.
int Storage::remove_beneath(const std::string& path, int flags) const {
    int e = 0;
    Fd root = open_folder(save_path_, e);
    if (!root) {
        return e;
    }
    std::string name;
    Fd parent(open_parent_beneath(root.get(), path, name));
    if (!parent) {
        return -parent.get();
    }
    return ::unlinkat(parent.get(), name.c_str(), flags) == 0 ? 0 : errno;
}

void Storage::remove_files(lt::remove_flags_t options, lt::storage_error& error) {
    // Descriptors go first, so that none stays cached for a removed file.
    descriptors_.erase_storage(index_);
    if (options & lt::session_handle::delete_files) {
        const auto& f = files();
        std::set<fs::path> folders;
        for (auto file : f.file_range()) {
            // Each file is marked as holding no data, so open may create it again.
            holds_data(file).store(false, std::memory_order_relaxed);
            if (!f.file_absolute_path(file)) {
                // Every ancestor folder of a relative path is gathered: a/b/c.bin adds a/b and a.
                for (fs::path p = fs::path(f.file_path(file)).parent_path(); !p.empty();
                     p = p.parent_path()) {
                    folders.insert(p.string());
                }
            }
            // A file whose folders lead out of the output folder is none of this torrent's.
            int e = remove_beneath(f.file_path(file), 0);
            // A missing file, or an EXDEV or ELOOP result, is no failure. Only the first other
            // error is kept, and removal goes on.
            if (e != 0 && e != ENOENT && e != ENOTDIR && e != EXDEV && e != ELOOP && !error) {
                fail(error, errno_code(e), file, lt::operation_t::file_remove);
            }
        }
        // Deepest first; folders holding anything else stay.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            (void)remove_beneath(it->string(), AT_REMOVEDIR);
        }
    }
    // The part file is removed with delete_files as well as with delete_partfile; its error is
    // kept only when no file error came first.
    if (options & (lt::session_handle::delete_files | lt::session_handle::delete_partfile)) {
        if (auto ec = part_->remove(); ec && !error) {
            fail(error, ec, lt::torrent_status::error_file_partfile, lt::operation_t::file_remove);
        }
    }
    // With nothing written left to recreate, release makes no empty files after a removal.
    touched_ = false;
}

std::pair<lt::status_t, std::string> Storage::move(const std::string& path, lt::move_flags_t flags,
                                                   lt::storage_error& error) {
    const auto& f = files();
    std::error_code ec;
    // A relative destination is resolved against the process's working folder.
    fs::path to = fs::absolute(path, ec);
    if (ec) {
        fail(error, errno_code(ec.value()), lt::file_index_t(-1), lt::operation_t::mkdir);
        return {lt::status_t::fatal_disk_error, save_path_};
    }
    // fail_if_exist refuses the move, before anything is moved, when any relative file already
    // exists at the destination.
    if (flags == lt::move_flags_t::fail_if_exist) {
        for (auto file : f.file_range()) {
            if (!f.file_absolute_path(file) && fs::exists(f.file_path(file, to.string()), ec)) {
                fail(error, errno_code(EEXIST), file, lt::operation_t::file_stat);
                return {lt::status_t::file_exist, save_path_};
            }
        }
    }
    fs::create_directories(to, ec);
    if (ec) {
        fail(error, errno_code(ec.value()), lt::file_index_t(-1), lt::operation_t::mkdir);
        return {lt::status_t::fatal_disk_error, save_path_};
    }
    // Descriptors are dropped before the files are renamed under them.
    descriptors_.erase_storage(index_);
    lt::status_t result = lt::status_t::no_error;
    std::vector<std::pair<fs::path, fs::path>> moved;
    std::set<fs::path> folders;
    for (auto file : f.file_range()) {
        // Files with absolute paths stay where they are.
        if (f.file_absolute_path(file) || f.pad_file_at(file)) {
            continue;
        }
        fs::path from = path_of(file);
        fs::path dest = f.file_path(file, to.string());
        for (fs::path p = fs::path(f.file_path(file)).parent_path(); !p.empty();
             p = p.parent_path()) {
            // Old folders are gathered even for files that are not on disk, so they can be removed
            // at the end if empty.
            folders.insert(fs::path(save_path_) / p);
        }
        // A file that is not on disk is skipped, not treated as an error.
        if (!fs::exists(from, ec)) {
            continue;
        }
        // dont_replace keeps the file already at the destination, which then needs hashing, and
        // leaves the old file behind.
        if (flags == lt::move_flags_t::dont_replace && fs::exists(dest, ec)) {
            result = lt::status_t::need_full_check;
            continue;
        }
        fs::create_directories(dest.parent_path(), ec);
        if (!ec) {
            fs::rename(from, dest, ec);
        }
        // rename cannot cross file systems, so the file is copied and the original removed.
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy_file(from, dest, fs::copy_options::overwrite_existing, ec);
            if (!ec) {
                fs::remove(from, ec);
            }
        }
        if (ec) {
            fail(error, errno_code(ec.value()), file, lt::operation_t::file_rename);
            // Put back what was moved so the torrent keeps one consistent place.
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                std::error_code ignore;
                fs::rename(it->second, it->first, ignore);
                if (ignore) {
                    fs::copy_file(it->second, it->first, fs::copy_options::overwrite_existing,
                                  ignore);
                    fs::remove(it->second, ignore);
                }
            }
            return {lt::status_t::fatal_disk_error, save_path_};
        }
        // Only files that were moved completely are recorded for putting back.
        moved.emplace_back(from, dest);
    }
    // A part-file move failure is recorded in error, but the move still completes with the new
    // path.
    if (auto pec = part_->move_to(to.string())) {
        fail(error, pec, lt::torrent_status::error_file_partfile, lt::operation_t::partfile_move);
    }
    // rmdir removes only empty folders; reverse set order reaches inner folders before their
    // parents, since a parent sorts before what it holds.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        ::rmdir(it->c_str());
    }
    {
        // save_path_ changes under where_lock_, which places takes to read it.
        std::lock_guard guard(where_lock_);
        save_path_ = to.string();
    }
    return {result, save_path_};
}

void Storage::rename(lt::file_index_t index, const std::string& name, lt::storage_error& error) {
    // An index out of range is ignored without an error.
    if (index < lt::file_index_t(0) || index >= files().end_file()) {
        return;
    }
    // The cached descriptor is dropped so that the next open uses the new name.
    descriptors_.erase(FileKey{index_, static_cast<int>(index)});
    // Both names are resolved beneath the output folder.
    auto from = files().file_path(index);
    struct stat st {};
    int e = 0;
    Fd root = open_folder(save_path_, e);
    if (root) {
        // lstat is used so that a link entry is moved as the link itself.
        e = lstat_beneath(root.get(), from, st);
    }
    if (e == 0) {
        std::string from_name;
        std::string to_name;
        // The new name's folders are made beneath the output folder before its parent is opened.
        e = make_folders_beneath(root.get(), fs::path(name).parent_path());
        Fd from_parent(open_parent_beneath(root.get(), from, from_name));
        Fd to_parent(open_parent_beneath(root.get(), name, to_name));
        // A failed Fd carries a negative errno, and the first failing step's error wins.
        if (e == 0 && (!from_parent || !to_parent)) {
            e = !from_parent ? -from_parent.get() : -to_parent.get();
        }
        if (e == 0 && ::renameat(from_parent.get(), from_name.c_str(), to_parent.get(),
                                 to_name.c_str()) != 0) {
            e = errno;
        }
        // A link's text leads from where it lies: moved as it is, it may lead elsewhere.
        if (e == 0 && S_ISLNK(st.st_mode) &&
            (files().file_flags(index) & lt::file_storage::flag_symlink)) {
            e = drop_link_leading_out(root.get(), to_parent.get(), name, to_name, index);
        }
        // ENOENT, such as a source that vanished meanwhile, still lets the name change.
        if (e != 0 && e != ENOENT) {
            fail(error, errno_code(e), index, lt::operation_t::file_rename);
            return;
        }
    } else if (e != ENOENT && e != ENOTDIR) {
        fail(error, errno_code(e), index, lt::operation_t::file_rename);
        return;
    }
    // renamed_ becomes a copy of the first-given names at the first rename; this happens under
    // where_lock_, because places reads names under it.
    std::lock_guard guard(where_lock_);
    if (!renamed_) {
        renamed_ = std::make_unique<lt::file_storage>(files_);
    }
    renamed_->rename_file(index, name);
}

// Takes the folder and the relative paths of all non-pad files under one lock, so both come from
// the same moment.
FilePlaces Storage::places() const {
    FilePlaces out;
    std::lock_guard guard(where_lock_);
    out.folder = save_path_;
    const auto& f = files();
    for (auto file : f.file_range()) {
        if (!f.pad_file_at(file)) {
            out.files.push_back(f.file_path(file));
        }
    }
    return out;
}

void Storage::take_footprint() {
    auto where = places();
    // The footprint is built without holding where_lock_ and only swapped in under it.
    auto found = std::make_shared<const Footprint>(where.folder, where.files);
    std::lock_guard guard(where_lock_);
    footprint_ = std::move(found);
}

std::shared_ptr<const Footprint> Storage::footprint() const {
    std::lock_guard guard(where_lock_);
    // Each caller keeps its own reference, so a later take_footprint does not free a footprint
    // still in use.
    return footprint_;
}

std::vector<lt::open_file_state> Storage::open_files() const {
    std::vector<lt::open_file_state> out;
    // Every entry gets the current time, not the time the file was last used.
    auto now = lt::clock_type::now();
    for (auto [file, writable] : descriptors_.files_of(index_)) {
        out.push_back(lt::open_file_state{
            lt::file_index_t(file),
            writable ? lt::file_open_mode::read_write : lt::file_open_mode::read_only, now});
    }
    return out;
}

}  // namespace zarnowel::bt::disk
