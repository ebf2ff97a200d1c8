/*
 * Keeps the session database session.json, which maps numeric torrent ids to records. It also
 * keeps side files named by info hash: ".torrent", ".bitv" and ".stamps". records_ caches each
 * record already rendered as a JSON member, so a write only joins strings. Every change bumps
 * version_. wait_written lets one thread write a snapshot of all changes so far while others wait
 * on written_cv_. written_ and attempted_ record how far writes succeeded or were tried. Without a
 * folder, records live only in memory and the side-file calls do nothing or return false.
 */
#include "bt/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "logging/log.hpp"
#include "logging/quote.hpp"
#include "runtime/file_io.hpp"
#include "runtime/os_error.hpp"

namespace zarnowel::bt {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Rejects a key given twice in any object; everything else is left to the DOM parser.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Each object pushes a fresh set, so a key may repeat in sibling or nested objects but not
    // within one.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& key) override {
        // Returning false aborts sax_parse, which then reports failure as well.
        if (!keys_.back().insert(key).second) {
            duplicate_ = key;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    const std::optional<std::string>& duplicate() const { return duplicate_; }

  private:
    std::vector<std::set<std::string>> keys_;
    std::optional<std::string> duplicate_;
};

Error bad_record(const std::string& id, const std::string& what) {
    return Error{"invalid record " + id + " in session.json: " + what};
}

// from_chars rejects signs, spaces and overflow, and the end check rejects trailing text. Leading
// zeros pass: "007" gives 7.
std::optional<std::uint64_t> parse_id(const std::string& text) {
    std::uint64_t value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Only 40 lowercase hex digits pass; uppercase is rejected.
bool is_lower_hex_hash(const std::string& text) {
    if (text.size() != 40) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Resumes after partial writes and after EINTR. Any other error returns false with errno still set
// for the caller.
bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Result<StoreRecords> parse_session_json(const std::string& text) {
    DuplicateKeyCheck check;
    bool ok = json::sax_parse(text, &check, json::input_format_t::json, true, false);
    // Checked before `ok` because a duplicate also makes sax_parse fail; this gives the more
    // precise message.
    if (check.duplicate()) {
        return Error{"duplicate key " + logging::quoted(std::string_view(*check.duplicate())) +
                     " in session.json"};
    }
    if (!ok) {
        return Error{"session.json is not valid JSON"};
    }
    // The text already parsed strictly above; this second pass builds the DOM without throwing.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return Error{"session.json does not hold an object"};
    }
    auto torrents = doc.find("torrents");
    if (torrents == doc.end() || !torrents->is_object()) {
        return Error{"session.json has no object \"torrents\""};
    }
    StoreRecords records;
    for (auto& [key, value] : torrents->items()) {
        auto id = parse_id(key);
        if (!id) {
            return Error{"invalid torrent id " + logging::quoted(std::string_view(key)) +
                         " in session.json"};
        }
        if (!value.is_object()) {
            return bad_record(key, "not an object");
        }
        StoreRecord record;
        auto hash = value.find("info_hash");
        if (hash == value.end() || !hash->is_string() ||
            !is_lower_hex_hash(hash->get<std::string>())) {
            return bad_record(key, "missing or invalid info_hash");
        }
        record.info_hash = hash->get<std::string>();
        auto trackers = value.find("trackers");
        if (trackers == value.end() || !trackers->is_array()) {
            return bad_record(key, "missing or invalid trackers");
        }
        for (const auto& t : *trackers) {
            if (!t.is_string()) {
                return bad_record(key, "a tracker is not a string");
            }
            record.trackers.push_back(t.get<std::string>());
        }
        auto folder = value.find("output_folder");
        if (folder == value.end() || !folder->is_string()) {
            return bad_record(key, "missing or invalid output_folder");
        }
        record.output_folder = folder->get<std::string>();
        auto only = value.find("only_files");
        // An absent or null only_files means no selection.
        if (only != value.end() && !only->is_null()) {
            if (!only->is_array()) {
                return bad_record(key, "invalid only_files");
            }
            std::vector<std::uint64_t> files;
            for (const auto& f : *only) {
                // Negative numbers and fractions are stored as other number kinds, so -1 or 1.5
                // are rejected here.
                if (!f.is_number_unsigned()) {
                    return bad_record(key, "invalid only_files");
                }
                files.push_back(f.get<std::uint64_t>());
            }
            record.only_files = std::move(files);
        }
        auto paused = value.find("is_paused");
        if (paused == value.end() || !paused->is_boolean()) {
            return bad_record(key, "missing or invalid is_paused");
        }
        record.is_paused = paused->get<bool>();
        // Distinct keys can name one id, as "7" and "007" do.
        if (!records.emplace(*id, std::move(record)).second) {
            return Error{"torrent id " + key + " given twice in session.json"};
        }
    }
    return records;
}

// Produces the member text `"<id>":{...}` with a fixed key order; an absent selection is written
// as null.
Result<std::string> render_session_record(std::uint64_t id, const StoreRecord& record) {
    ordered_json entry = ordered_json::object();
    entry["info_hash"] = record.info_hash;
    entry["trackers"] = record.trackers;
    entry["output_folder"] = record.output_folder;
    entry["only_files"] =
        record.only_files ? ordered_json(*record.only_files) : ordered_json(nullptr);
    entry["is_paused"] = record.is_paused;
    // dump throws on strings that are not valid UTF-8, such as such bytes in an output folder
    // path; the throw becomes an Error.
    try {
        return "\"" + std::to_string(id) + "\":" + entry.dump();
    } catch (const nlohmann::json::exception& e) {
        return Error{std::string("cannot write session.json: ") + e.what()};
    }
}

// Builds the same document shape that wait_written joins from cached members; the first member
// that fails to render is the result.
Result<std::string> render_session_json(const StoreRecords& records) {
    std::string text = "{\"torrents\":{";
    bool first = true;
    for (const auto& [id, record] : records) {
        auto member = render_session_record(id, record);
        if (!member) {
            return member;
        }
        if (!first) {
            text += ',';
        }
        first = false;
        text += *member;
    }
    text += "}}";
    return text;
}

// Most significant bit first: with 10 pieces there are 2 bytes, piece 0 sets 0x80 of byte 0 and
// piece 9 sets 0x40 of byte 1.
std::vector<std::uint8_t> pack_bitfield(const std::vector<bool>& pieces) {
    std::vector<std::uint8_t> bytes((pieces.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i]) {
            bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
        }
    }
    return bytes;
}

std::vector<bool> unpack_bitfield(const std::vector<std::uint8_t>& bytes, std::size_t pieces) {
    std::vector<bool> out(pieces, false);
    // Pieces beyond the given bytes stay false; extra bytes are ignored.
    for (std::size_t i = 0; i < pieces && i / 8 < bytes.size(); ++i) {
        out[i] = (bytes[i / 8] & (0x80u >> (i % 8))) != 0;
    }
    return out;
}

Store::Store(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

// Dereferences folder_, so every caller checks it first.
std::filesystem::path Store::file(const std::string& hash, const char* suffix) const {
    return *folder_ / (hash + suffix);
}

Result<StoreRecords> Store::open() {
    std::lock_guard guard(lock_);
    records_.clear();
    if (!folder_) {
        return StoreRecords{};
    }
    auto path = *folder_ / "session.json";
    std::error_code ec;
    // If exists itself fails, the read below fails and reports it.
    if (!std::filesystem::exists(path, ec) && !ec) {
        return StoreRecords{};
    }
    auto text = runtime::read_whole_file(path);
    if (!text) {
        return Error{"error reading " + logging::quoted(path)};
    }
    auto parsed = parse_session_json(*text);
    if (!parsed) {
        return Error{"error parsing " + logging::quoted(path) + ": " + parsed.error()};
    }
    for (const auto& [id, record] : *parsed) {
        auto member = render_session_record(id, record);
        if (!member) {
            return Error{member.error()};
        }
        // The cache holds re-rendered text, not the file's own text, so the next write normalises
        // the file.
        records_[id] = Entry{record.info_hash, std::move(*member)};
    }
    return parsed;
}

Result<void> Store::write_file(const std::string& text) const {
    auto tmp = *folder_ / "session.json.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Error{"error creating " + logging::quoted(tmp) + ": " +
                     runtime::os_error_text(errno)};
    }
    // The new version reaches the disk before it replaces the old one, so a crash right after
    // the rename never leaves an empty or partial database behind.
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (!ok) {
        return Error{"error writing " + logging::quoted(tmp) + ": " + runtime::os_error_text(err)};
    }
    if (::rename(tmp.c_str(), (*folder_ / "session.json").c_str()) != 0) {
        return Error{"error renaming " + logging::quoted(tmp) + ": " +
                     runtime::os_error_text(errno)};
    }
    // The rename itself is durable once the folder is synced.
    int dir = ::open(folder_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is not reported.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Returns once a write covering `version` succeeded, or with the error of the attempt that covered
// it. The caller holds `lock`, which is released only around disk I/O and while waiting.
Result<void> Store::wait_written(std::unique_lock<std::mutex>& lock, std::uint64_t version) {
    for (;;) {
        if (!folder_ || written_ >= version) {
            return {};
        }
        // A failed attempt already covered this version, so its error is returned without
        // retrying. A later change raises version_ and gets a fresh attempt.
        if (attempted_ >= version) {
            return Error{write_error_};
        }
        // Another thread is writing; after waking, the loop checks again because that write's
        // target may cover this version.
        if (writing_) {
            written_cv_.wait(lock);
            continue;
        }
        // This caller writes, for itself and for every change made up to now.
        writing_ = true;
        std::uint64_t target = version_;
        // 16 covers the 15 wrapper characters; each entry adds one for its comma.
        std::size_t size = 16;
        for (const auto& [id, entry] : records_) {
            size += entry.json.size() + 1;
        }
        std::string text;
        text.reserve(size);
        text += "{\"torrents\":{";
        bool first = true;
        for (const auto& [id, entry] : records_) {
            if (!first) {
                text += ',';
            }
            first = false;
            text += entry.json;
        }
        text += "}}";
        // Unlocked during disk I/O so other threads can stage changes. Those changes get versions
        // above `target` and go out in a later pass.
        lock.unlock();
        auto done = write_file(text);
        lock.lock();
        writing_ = false;
        attempted_ = target;
        if (done) {
            written_ = target;
        } else {
            write_error_ = done.error();
        }
        written_cv_.notify_all();
    }
}

Result<std::uint64_t> Store::insert_new(const StoreRecord& record) {
    std::unique_lock lock(lock_);
    // The next id after the highest: with {0, 4} it is 5, with none it is 0, and an erased highest
    // id is given out again.
    std::uint64_t id = records_.empty() ? 0 : records_.rbegin()->first + 1;
    auto member = render_session_record(id, record);
    if (!member) {
        return Error{member.error()};
    }
    records_[id] = Entry{record.info_hash, std::move(*member)};
    auto written = wait_written(lock, ++version_);
    if (!written) {
        // Take the record back out, also from any write that began after the failure.
        records_.erase(id);
        (void)wait_written(lock, ++version_);
        return Error{written.error()};
    }
    return id;
}

// Renders outside the lock and only bumps version_; the change reaches disk with the next write.
Result<void> Store::stage(std::uint64_t id, const StoreRecord& record) {
    auto member = render_session_record(id, record);
    if (!member) {
        return Error{member.error()};
    }
    std::lock_guard guard(lock_);
    records_[id] = Entry{record.info_hash, std::move(*member)};
    ++version_;
    return {};
}

Result<void> Store::put(std::uint64_t id, const StoreRecord& record) {
    auto staged = stage(id, record);
    if (!staged) {
        return staged;
    }
    return write();
}

// Returns at once if everything staged so far is already written.
Result<void> Store::write() {
    std::unique_lock lock(lock_);
    return wait_written(lock, version_);
}

Result<void> Store::erase(std::uint64_t id) {
    std::string hash;
    Result<void> written;
    {
        std::unique_lock lock(lock_);
        auto it = records_.find(id);
        if (it == records_.end()) {
            return Error{"torrent with id " + std::to_string(id) + " did not exist"};
        }
        hash = it->second.info_hash;
        records_.erase(it);
        // A failed write is only logged; the side files are still removed and the call succeeds.
        written = wait_written(lock, ++version_);
    }
    if (!written) {
        logging::log_warn(logging::TARGET_LIBTORRENT, written.error());
    }
    if (folder_) {
        for (const char* suffix : {".torrent", ".bitv", ".stamps"}) {
            std::error_code ec;
            auto path = file(hash, suffix);
            // A missing file is not an error: remove then returns false with no error code.
            if (!std::filesystem::remove(path, ec) && ec) {
                logging::log_warn(logging::TARGET_LIBTORRENT,
                                  "error removing " + logging::quoted(path) + ": " + ec.message());
            }
        }
    }
    return {};
}

void Store::write_metainfo(const std::string& hash, const std::string& bytes) {
    if (!folder_) {
        return;
    }
    auto path = file(hash, ".torrent");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A failure is only logged.
    if (!out) {
        logging::log_warn(logging::TARGET_LIBTORRENT, "error writing " + logging::quoted(path));
    }
}

std::optional<std::string> Store::read_metainfo(const std::string& hash) const {
    if (!folder_) {
        return std::nullopt;
    }
    return runtime::read_whole_file(file(hash, ".torrent"));
}

// Returns the raw bytes; unpack_bitfield gives them meaning.
std::optional<std::vector<std::uint8_t>> Store::read_bitfield(const std::string& hash) const {
    if (!folder_) {
        return std::nullopt;
    }
    auto bytes = runtime::read_whole_file(file(hash, ".bitv"));
    if (!bytes) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::chrono::nanoseconds> Store::bitfield_time(const std::string& hash) const {
    if (!folder_) {
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(file(hash, ".bitv").c_str(), &info) != 0) {
        return std::nullopt;
    }
    // The modification time of the ".bitv" file.
    return modified_at(info);
}

bool Store::write_bitfield_fresh(const std::string& hash, const std::vector<std::uint8_t>& bytes) {
    if (!folder_) {
        return false;
    }
    auto tmp = file(hash, ".bitv.tmp");
    // Creates or replaces the whole file through a synced temporary file and a rename.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(tmp.c_str(), file(hash, ".bitv").c_str()) == 0;
}

bool Store::flush_bitfield(const std::string& hash, const std::vector<std::uint8_t>& bytes) {
    if (!folder_) {
        return false;
    }
    // Without O_CREAT, this overwrites an existing file from offset 0 and fails if the file is
    // missing.
    int fd = ::open(file(hash, ".bitv").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void Store::remove_bitfield(const std::string& hash) {
    if (!folder_) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove(file(hash, ".bitv"), ec);
}

std::optional<TorrentStamps> Store::read_stamps(const std::string& hash) const {
    if (!folder_) {
        return std::nullopt;
    }
    auto text = runtime::read_whole_file(file(hash, ".stamps"));
    // An unparsable stamps file counts the same as a missing one.
    return text ? parse_stamps(*text) : std::nullopt;
}

bool Store::write_stamps(const std::string& hash, const TorrentStamps& stamps) {
    if (!folder_) {
        return false;
    }
    auto text = render_stamps(stamps);
    auto tmp = file(hash, ".stamps.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // Written to a temporary file and renamed into place, without fsync.
    bool ok = write_all(fd, text.data(), text.size());
    ::close(fd);
    return ok && ::rename(tmp.c_str(), file(hash, ".stamps").c_str()) == 0;
}

}  // namespace zarnowel::bt
