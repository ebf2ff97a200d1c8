// The engine's store in "session_data": the session database "session.json", and per torrent its
// metainfo file "<hash>.torrent", its verified-piece bitfield "<hash>.bitv" and the stamps of
// its placement and files "<hash>.stamps".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bt/stamps.hpp"
#include "runtime/result.hpp"

namespace zarnowel::bt {

struct StoreRecord {
    std::string info_hash;  // 40 lower-case hexadecimal digits
    std::vector<std::string> trackers;
    std::string output_folder;
    std::optional<std::vector<std::uint64_t>> only_files;
    bool is_paused = false;
};

using StoreRecords = std::map<std::uint64_t, StoreRecord>;

// Parses the database text; any deviation from the format (an empty text included) is an error.
Result<StoreRecords> parse_session_json(const std::string& text);
// The compact text of the database. Fails when a text is not valid UTF-8.
Result<std::string> render_session_json(const StoreRecords& records);
// One record as a member of "torrents" (`"<id>":{...}`); the database's text is these members,
// in id order, joined by commas inside {"torrents":{...}}.
Result<std::string> render_session_record(std::uint64_t id, const StoreRecord& record);

// Bitfield file bytes: one bit per piece, most significant bit first.
std::vector<std::uint8_t> pack_bitfield(const std::vector<bool>& pieces);
std::vector<bool> unpack_bitfield(const std::vector<std::uint8_t>& bytes, std::size_t pieces);

// The database lives in memory; "session.json" is rewritten whole from it. Writes are coalesced:
// one caller at a time writes, and changes that arrive while a write runs are all carried by the
// single write after it. Every call that waits for the disk answers only once a version of the
// file holding its change has been synced and renamed into place.
class Store {
  public:
    // Without a folder the store keeps its records in memory only.
    explicit Store(std::optional<std::filesystem::path> folder);

    // Reads "session.json": a missing file is an empty database; any other failure is an error.
    Result<StoreRecords> open();

    // Stores a new record under the next id: the largest stored id + 1, or 0 when the database
    // is empty. Answers the id once the database holding it is on disk; on failure the record
    // is gone again.
    Result<std::uint64_t> insert_new(const StoreRecord& record);
    // Replaces a record (pause, resume, selection) in memory; `write` puts it on disk. Fails,
    // changing nothing, when the record cannot be written (a text that is not valid UTF-8).
    Result<void> stage(std::uint64_t id, const StoreRecord& record);
    // `stage`, then `write`.
    Result<void> put(std::uint64_t id, const StoreRecord& record);
    // Waits until every change made so far is on disk, writing the database once more if needed.
    Result<void> write();
    // Removes the record, writes the database, then removes the torrent's two files.
    Result<void> erase(std::uint64_t id);

    void write_metainfo(const std::string& hash, const std::string& bytes);
    std::optional<std::string> read_metainfo(const std::string& hash) const;

    std::optional<std::vector<std::uint8_t>> read_bitfield(const std::string& hash) const;
    // When the bitfield was last written (its modification time, since the epoch).
    std::optional<std::chrono::nanoseconds> bitfield_time(const std::string& hash) const;
    // After a full check: written to "<hash>.bitv.tmp", then renamed.
    bool write_bitfield_fresh(const std::string& hash, const std::vector<std::uint8_t>& bytes);
    // While running: the whole bitfield at offset 0 of the existing file, then synced.
    bool flush_bitfield(const std::string& hash, const std::vector<std::uint8_t>& bytes);
    void remove_bitfield(const std::string& hash);

    // "<hash>.stamps": none when missing or unreadable (unknown). Written to a temporary file,
    // then renamed; removed with the torrent.
    std::optional<TorrentStamps> read_stamps(const std::string& hash) const;
    bool write_stamps(const std::string& hash, const TorrentStamps& stamps);

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

  private:
    struct Entry {
        std::string info_hash;
        std::string json;  // the record's member of "torrents", ready to join
    };

    // Waits, with `lock_` held by `lock`, until version `version` is on disk or a write that
    // covered it failed.
    Result<void> wait_written(std::unique_lock<std::mutex>& lock, std::uint64_t version);
    Result<void> write_file(const std::string& text) const;
    std::filesystem::path file(const std::string& hash, const char* suffix) const;

    std::optional<std::filesystem::path> folder_;
    std::mutex lock_;
    std::condition_variable written_cv_;
    std::map<std::uint64_t, Entry> records_;
    std::uint64_t version_ = 0;    // counts the changes to `records_`
    std::uint64_t written_ = 0;    // the newest version on disk
    std::uint64_t attempted_ = 0;  // the newest version a finished write was for
    std::string write_error_;      // why that write failed, when it did
    bool writing_ = false;
};

}  // namespace zarnowel::bt
