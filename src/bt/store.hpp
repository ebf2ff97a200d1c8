// The engine's store in "session_data": the session database "session.json", and per torrent its
// metainfo file "<hash>.torrent" and its verified-piece bitfield "<hash>.bitv".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Bitfield file bytes: one bit per piece, most significant bit first.
std::vector<std::uint8_t> pack_bitfield(const std::vector<bool>& pieces);
std::vector<bool> unpack_bitfield(const std::vector<std::uint8_t>& bytes, std::size_t pieces);

class Store {
  public:
    // Without a folder the store keeps its records in memory only.
    explicit Store(std::optional<std::filesystem::path> folder);

    // Reads "session.json": a missing file is an empty database; any other failure is an error.
    Result<StoreRecords> open();

    // The next new id: the largest stored id + 1, or 0 when the database is empty. The id is
    // taken by the record passed to `insert_new` under the same lock.
    Result<std::uint64_t> insert_new(const StoreRecord& record);
    // Replaces a record (pause, resume, selection) and rewrites the database.
    Result<void> put(std::uint64_t id, const StoreRecord& record);
    // Removes the record, rewrites the database, then removes the torrent's two files.
    Result<void> erase(std::uint64_t id);

    void write_metainfo(const std::string& hash, const std::string& bytes);
    std::optional<std::string> read_metainfo(const std::string& hash) const;

    std::optional<std::vector<std::uint8_t>> read_bitfield(const std::string& hash) const;
    // After a full check: written to "<hash>.bitv.tmp", then renamed.
    bool write_bitfield_fresh(const std::string& hash, const std::vector<std::uint8_t>& bytes);
    // While running: the whole bitfield at offset 0 of the existing file, then synced.
    bool flush_bitfield(const std::string& hash, const std::vector<std::uint8_t>& bytes);
    void remove_bitfield(const std::string& hash);

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

  private:
    Result<void> rewrite_locked();
    std::filesystem::path file(const std::string& hash, const char* suffix) const;

    std::optional<std::filesystem::path> folder_;
    std::mutex lock_;
    StoreRecords records_;
};

}  // namespace zarnowel::bt
