// The detail of one transfer: its list row, files, piece map, peer rows and tracker rows.
#include "engine/detail.hpp"

#include <glib.h>

#include <cmath>
#include <limits>

#include "engine/lookup.hpp"
#include "engine/torrent_engine.hpp"

namespace zarnowel::engine {
namespace {

// Caps the "connecting" rows so a large handshake backlog cannot flood the peer list.
constexpr std::uint32_t kMaxConnectingRows = 10;

// The URL in the parser's serialized form; unchanged when it does not parse.
std::string serialized_url(const std::string& url) {
    GError* error = nullptr;
    // A parse failure fills `error`, which must be cleared to free it; the caller then gets the
    // URL back as given.
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
    if (!uri) {
        g_clear_error(&error);
        return url;
    }
    char* text = g_uri_to_string(uri);
    // The text is copied into the std::string before g_free, and the GUri reference is dropped
    // last.
    std::string out = text;
    g_free(text);
    g_uri_unref(uri);
    return out;
}

}  // namespace

std::vector<models::FileInfoItem> detail_files(
    const std::vector<bt::FileEntry>& files, const std::vector<std::uint64_t>& per_file_done,
    double progress, const std::optional<std::vector<bt::FileId>>& selected) {
    // Without a selection list every file starts included; with one every file starts excluded and
    // only listed ids are set. Example: three files and selection {0, 5} give included = [true,
    // false, false]; id 5 is out of range and ignored.
    std::vector<bool> included(files.size(), !selected.has_value());
    if (selected) {
        for (auto id : *selected) {
            if (id < included.size()) {
                included[id] = true;
            }
        }
    }
    std::vector<models::FileInfoItem> items;
    items.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        models::FileInfoItem item;
        item.id = i;
        item.filename = files[i].display_name;
        item.length = files[i].length;
        if (i < per_file_done.size()) {
            item.progress_bytes = per_file_done[i];
        } else {
            // Without a per-file figure the file counts as all done or nothing, depending only on
            // whether overall progress reached 100.
            item.progress_bytes = progress >= 100.0 ? files[i].length : 0;
        }
        item.included = included[i];
        item.is_video = models::is_video_extension(item.filename);
        items.push_back(std::move(item));
    }
    return items;
}

std::uint64_t pieces_completed(bool complete, const std::optional<bt::LiveFigures>& live,
                               std::uint64_t bytes_done, std::uint64_t bytes_total,
                               std::uint32_t pieces_total) {
    // The order matters: completeness wins over live figures, and live figures win over the byte
    // estimate.
    if (complete) {
        return pieces_total;
    }
    if (live) {
        return live->pieces_checked_this_run;
    }
    if (pieces_total == 0) {
        return 0;
    }
    // max(bytes_total, 1) keeps a zero total from dividing by zero. Example: 300 of 1000 bytes
    // with 7 pieces gives 2.1, rounded to 2.
    double estimate = static_cast<double>(bytes_done) /
                      static_cast<double>(std::max<std::uint64_t>(bytes_total, 1)) *
                      static_cast<double>(pieces_total);
    double rounded = std::round(estimate);
    // The negated comparison also catches NaN, which would fail `rounded > 0.0` and must not reach
    // the cast.
    if (!(rounded > 0.0)) {
        return 0;
    }
    // 2^64 is exactly representable as a double; anything at or above it saturates, because
    // casting it to uint64_t would be undefined.
    constexpr double kLimit = 18446744073709551616.0;  // 2^64
    if (rounded >= kLimit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rounded);
}

std::vector<bool> piece_states(bool complete, std::uint32_t pieces_total,
                               std::uint32_t piece_length, const std::vector<bt::FileEntry>& files,
                               const std::vector<std::uint64_t>& per_file_done) {
    std::vector<bool> states(pieces_total, false);
    // Zero pieces or zero piece length answers an all-false map of pieces_total entries, and
    // avoids dividing by zero below.
    if (piece_length == 0 || pieces_total == 0) {
        return states;
    }
    if (complete) {
        states.assign(pieces_total, true);
        return states;
    }
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::uint64_t start = offset;
        // The offset advances before the skip, so files after one with nothing done still get the
        // right start.
        offset += files[i].length;
        if (i >= per_file_done.size() || per_file_done[i] == 0) {
            continue;
        }
        // Example: piece length 100, a file at offset 0 with 120 bytes done gives first 0 and last
        // 1, so pieces 0 and 1 are set. If `first` lies past the clamped `last`, the loop sets
        // nothing.
        std::uint64_t first = start / piece_length;
        std::uint64_t last =
            std::min<std::uint64_t>((start + per_file_done[i]) / piece_length, pieces_total - 1);
        for (std::uint64_t p = first; p <= last; ++p) {
            states[p] = true;
        }
    }
    return states;
}

std::vector<models::PeerInfoItem> peer_rows(const std::optional<bt::LiveFigures>& live) {
    std::vector<models::PeerInfoItem> rows;
    if (!live) {
        return rows;
    }
    if (live->peers_live > 0) {
        double n = live->peers_live;
        // The session's speeds are split evenly across live peers and turned into bytes per
        // second. Example: 2 MiB/s down with 4 peers gives 524288 for each row.
        double down = live->down_mib_per_s * 1024.0 * 1024.0 / n;
        double up = live->up_mib_per_s * 1024.0 * 1024.0 / n;
        rows.reserve(live->peers_live);
        for (std::uint32_t k = 1; k <= live->peers_live; ++k) {
            rows.push_back({"Swarm Peer #" + std::to_string(k) + " (Encrypted uTP/TCP)",
                            "BitTorrent Peer [Active Session]", down, up});
        }
    }
    std::uint32_t connecting = std::min(live->peers_connecting, kMaxConnectingRows);
    for (std::uint32_t k = 1; k <= connecting; ++k) {
        rows.push_back({"Connecting Peer #" + std::to_string(k), "Performing Protocol Handshake...",
                        0.0, 0.0});
    }
    // The pool appears as a single summary row, and only when some candidates are queued.
    if (live->peers_queued > 0) {
        rows.push_back({"Swarm Discovered Pool: " + std::to_string(live->peers_queued) +
                            " in queue (" + std::to_string(live->peers_seen) + " total seen)",
                        "PEX / DHT / Tracker Candidate Pool", 0.0, 0.0});
    }
    return rows;
}

std::vector<models::TrackerInfoItem> tracker_rows(bool live, const std::vector<std::string>& urls) {
    std::vector<models::TrackerInfoItem> rows;
    // The three fixed swarm rows always come first, hence the extra three slots.
    rows.reserve(urls.size() + 3);
    const char* swarm = live ? "Working (Connected)" : "Idle";
    rows.push_back({"DHT (Mainline Kademlia)", swarm});
    rows.push_back({"PEX (Peer Exchange)", swarm});
    // LSD is shown as working whether or not the transfer is live.
    rows.push_back({"LSD (Local Service Discovery)", "Working"});
    for (const auto& url : urls) {
        rows.push_back({serialized_url(url), live ? "Announced / Active" : "Standby"});
    }
    return rows;
}

Result<models::TorrentDetail> TorrentEngine::get_torrent_detail(models::TorrentId id) {
    auto handle = find_session_torrent(*session, id);
    if (!handle) {
        return Error{"Torrent ID " + std::to_string(id) + " not found"};
    }
    models::TorrentDetail detail;
    bool found = false;
    // The summary row is taken from the full list, so it matches what the list shows. A transfer
    // in the session but missing from that list gets its own error.
    for (auto& row : list_torrents()) {
        if (row.id == id) {
            detail.summary = std::move(row);
            found = true;
            break;
        }
    }
    if (!found) {
        return Error{"Torrent summary " + std::to_string(id) + " not found"};
    }
    auto status = bt::torrent_status(*handle, bt::StatusDetail::WithFiles);
    auto meta = bt::with_torrent_meta(*handle);
    auto selected = bt::selected_file_ids(*handle);
    // Either the session's finished flag or a summary progress of 100 marks the transfer complete
    // for every figure below.
    bool complete = status.is_finished || detail.summary.progress >= 100.0;

    // A static empty list keeps the `files` reference valid when there is no metadata; zero pieces
    // and piece length then give an empty piece map.
    static const std::vector<bt::FileEntry> kNoFiles;
    const auto& files = meta ? meta->file_entries() : kNoFiles;
    std::uint32_t pieces_total = meta ? meta->num_pieces() : 0;
    std::uint32_t piece_length = meta ? meta->piece_length() : 0;
    detail.files =
        detail_files(files, status.per_file_bytes_done, detail.summary.progress, selected);
    detail.pieces_total = pieces_total;
    detail.piece_length = piece_length;
    detail.pieces_completed = pieces_completed(complete, status.live_figures, status.bytes_done,
                                               status.bytes_total, pieces_total);
    detail.piece_states =
        piece_states(complete, pieces_total, piece_length, files, status.per_file_bytes_done);
    detail.peers = peer_rows(status.live_figures);
    detail.trackers =
        tracker_rows(status.live_figures.has_value(), bt::torrent_tracker_set(*handle));
    return detail;
}

}  // namespace zarnowel::engine
