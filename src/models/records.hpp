// The plain records the back end hands to the front end, and their compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnowel::models {

using TorrentId = std::uint64_t;

// One row per torrent. GlobalStats lists these rows and TorrentDetail embeds one, so its fields
// are shared by both views.
struct TorrentSummary {
    TorrentId id = 0;
    std::string info_hash;
    std::string name;
    std::string state;
    double progress = 0.0;
    std::uint64_t progress_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t uploaded_bytes = 0;
    double download_speed = 0.0;
    double upload_speed = 0.0;
    // An optional value, so a torrent can carry no ETA at all, which is different from an empty
    // text.
    std::optional<std::string> eta;
    std::uint64_t seeders = 0;
    std::uint64_t leechers = 0;
    std::uint64_t peers_connected = 0;
    double ratio = 0.0;
    std::string save_path;
    std::optional<std::string> error;
    std::uint64_t file_count = 0;
    bool has_video = false;
};

// TorrentDetail and TorrentMetadataPreview both use this type for their file lists.
struct FileInfoItem {
    std::uint64_t id = 0;
    std::string filename;
    std::uint64_t length = 0;
    std::uint64_t progress_bytes = 0;
    bool included = false;
    bool is_video = false;
};

struct PeerInfoItem {
    std::string addr;
    std::string client;
    double down_speed = 0.0;
    double up_speed = 0.0;
};

struct TrackerInfoItem {
    std::string url;
    std::string status;
};

struct GlobalStats {
    double total_download_speed = 0.0;
    double total_upload_speed = 0.0;
    std::uint64_t active_downloads = 0;
    std::uint64_t active_seeds = 0;
    std::uint64_t total_torrents = 0;
    // The full list of summaries travels alongside the totals, so a single record can carry both.
    std::vector<TorrentSummary> torrents;
};

struct TorrentDetail {
    // Holds the whole summary instead of repeating its fields.
    TorrentSummary summary;
    std::vector<FileInfoItem> files;
    std::uint64_t pieces_total = 0;
    std::uint64_t pieces_completed = 0;
    std::uint64_t piece_length = 0;
    // One flag per entry. std::vector<bool> packs these flags as bits.
    std::vector<bool> piece_states;
    std::vector<TrackerInfoItem> trackers;
    std::vector<PeerInfoItem> peers;
};

struct TorrentMetadataPreview {
    std::string name;
    std::uint64_t total_size = 0;
    std::string info_hash;
    std::vector<FileInfoItem> files;
    // Plain texts, unlike TorrentDetail's trackers, which also carry a status.
    std::vector<std::string> trackers;
};

// Compact JSON: no white space, keys in declaration order, NaN and infinities as null.
std::string to_json(const TorrentSummary& value);
std::string to_json(const FileInfoItem& value);
std::string to_json(const PeerInfoItem& value);
std::string to_json(const TrackerInfoItem& value);
std::string to_json(const GlobalStats& value);
std::string to_json(const TorrentDetail& value);
std::string to_json(const TorrentMetadataPreview& value);
// List overloads, so that a list of summaries or of texts is encoded as a single JSON array.
std::string to_json(const std::vector<TorrentSummary>& rows);
std::string to_json(const std::vector<std::string>& texts);

// True when the name, lower-cased by the full Unicode mapping, ends with a known video suffix.
bool is_video_extension(std::string_view name);

}  // namespace zarnowel::models
