#include "models/records.hpp"

#include <glib.h>

#include <array>
#include <memory>

#include "models/json_text.hpp"

namespace zarnowel::models {

namespace {

using json_text::append_bool;
using json_text::append_double;
using json_text::append_optional_string;
using json_text::append_string;
using json_text::append_u64;

void write(std::string& out, const TorrentSummary& v) {
    out += "{\"id\":";
    append_u64(out, v.id);
    out += ",\"info_hash\":";
    append_string(out, v.info_hash);
    out += ",\"name\":";
    append_string(out, v.name);
    out += ",\"state\":";
    append_string(out, v.state);
    out += ",\"progress\":";
    append_double(out, v.progress);
    out += ",\"progress_bytes\":";
    append_u64(out, v.progress_bytes);
    out += ",\"total_bytes\":";
    append_u64(out, v.total_bytes);
    out += ",\"uploaded_bytes\":";
    append_u64(out, v.uploaded_bytes);
    out += ",\"download_speed\":";
    append_double(out, v.download_speed);
    out += ",\"upload_speed\":";
    append_double(out, v.upload_speed);
    out += ",\"eta\":";
    append_optional_string(out, v.eta);
    out += ",\"seeders\":";
    append_u64(out, v.seeders);
    out += ",\"leechers\":";
    append_u64(out, v.leechers);
    out += ",\"peers_connected\":";
    append_u64(out, v.peers_connected);
    out += ",\"ratio\":";
    append_double(out, v.ratio);
    out += ",\"save_path\":";
    append_string(out, v.save_path);
    out += ",\"error\":";
    append_optional_string(out, v.error);
    out += ",\"file_count\":";
    append_u64(out, v.file_count);
    out += ",\"has_video\":";
    append_bool(out, v.has_video);
    out += '}';
}

void write(std::string& out, const FileInfoItem& v) {
    out += "{\"id\":";
    append_u64(out, v.id);
    out += ",\"filename\":";
    append_string(out, v.filename);
    out += ",\"length\":";
    append_u64(out, v.length);
    out += ",\"progress_bytes\":";
    append_u64(out, v.progress_bytes);
    out += ",\"included\":";
    append_bool(out, v.included);
    out += ",\"is_video\":";
    append_bool(out, v.is_video);
    out += '}';
}

void write(std::string& out, const PeerInfoItem& v) {
    out += "{\"addr\":";
    append_string(out, v.addr);
    out += ",\"client\":";
    append_string(out, v.client);
    out += ",\"down_speed\":";
    append_double(out, v.down_speed);
    out += ",\"up_speed\":";
    append_double(out, v.up_speed);
    out += '}';
}

void write(std::string& out, const TrackerInfoItem& v) {
    out += "{\"url\":";
    append_string(out, v.url);
    out += ",\"status\":";
    append_string(out, v.status);
    out += '}';
}

void write(std::string& out, const std::string& v) {
    append_string(out, v);
}

template <class T>
void write_list(std::string& out, const std::vector<T>& items) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) {
            out += ',';
        }
        first = false;
        write(out, item);
    }
    out += ']';
}

void write(std::string& out, const GlobalStats& v) {
    out += "{\"total_download_speed\":";
    append_double(out, v.total_download_speed);
    out += ",\"total_upload_speed\":";
    append_double(out, v.total_upload_speed);
    out += ",\"active_downloads\":";
    append_u64(out, v.active_downloads);
    out += ",\"active_seeds\":";
    append_u64(out, v.active_seeds);
    out += ",\"total_torrents\":";
    append_u64(out, v.total_torrents);
    out += ",\"torrents\":";
    write_list(out, v.torrents);
    out += '}';
}

void write(std::string& out, const TorrentDetail& v) {
    out += "{\"summary\":";
    write(out, v.summary);
    out += ",\"files\":";
    write_list(out, v.files);
    out += ",\"pieces_total\":";
    append_u64(out, v.pieces_total);
    out += ",\"pieces_completed\":";
    append_u64(out, v.pieces_completed);
    out += ",\"piece_length\":";
    append_u64(out, v.piece_length);
    out += ",\"piece_states\":[";
    for (std::size_t i = 0; i < v.piece_states.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        append_bool(out, v.piece_states[i]);
    }
    out += "],\"trackers\":";
    write_list(out, v.trackers);
    out += ",\"peers\":";
    write_list(out, v.peers);
    out += '}';
}

void write(std::string& out, const TorrentMetadataPreview& v) {
    out += "{\"name\":";
    append_string(out, v.name);
    out += ",\"total_size\":";
    append_u64(out, v.total_size);
    out += ",\"info_hash\":";
    append_string(out, v.info_hash);
    out += ",\"files\":";
    write_list(out, v.files);
    out += ",\"trackers\":";
    write_list(out, v.trackers);
    out += '}';
}

// A rough size of a summary's JSON, so that a whole listing is written with few reallocations.
std::size_t estimate(const TorrentSummary& v) {
    return 420 + v.info_hash.size() + v.name.size() + v.state.size() + v.save_path.size() +
           (v.eta ? v.eta->size() : 0) + (v.error ? v.error->size() : 0);
}

template <class T>
std::string render(const T& value, std::size_t reserve) {
    std::string out;
    out.reserve(reserve);
    write(out, value);
    return out;
}

}  // namespace

std::string to_json(const TorrentSummary& value) {
    return render(value, estimate(value));
}
std::string to_json(const FileInfoItem& value) {
    return render(value, 128 + value.filename.size());
}
std::string to_json(const PeerInfoItem& value) {
    return render(value, 128);
}
std::string to_json(const TrackerInfoItem& value) {
    return render(value, 64);
}

std::string to_json(const GlobalStats& value) {
    std::size_t size = 160;
    for (const auto& row : value.torrents) {
        size += estimate(row);
    }
    return render(value, size);
}

std::string to_json(const TorrentDetail& value) {
    return render(value, 512 + value.files.size() * 128 + value.piece_states.size() * 6 +
                             value.trackers.size() * 96 + value.peers.size() * 128);
}

std::string to_json(const TorrentMetadataPreview& value) {
    return render(value, 256 + value.files.size() * 128 + value.trackers.size() * 64);
}

std::string to_json(const std::vector<TorrentSummary>& rows) {
    std::size_t size = 2;
    for (const auto& row : rows) {
        size += estimate(row);
    }
    std::string out;
    out.reserve(size);
    write_list(out, rows);
    return out;
}

std::string to_json(const std::vector<std::string>& texts) {
    std::size_t size = 2;
    for (const auto& text : texts) {
        size += text.size() + 3;
    }
    std::string out;
    out.reserve(size);
    write_list(out, texts);
    return out;
}

bool is_video_extension(std::string_view name) {
    static constexpr std::array<std::string_view, 16> SUFFIXES = {
        ".mp4", ".mkv", ".avi", ".mov", ".wmv", ".flv",  ".webm", ".m4v",
        ".ts",  ".vob", ".ogv", ".3gp", ".mpg", ".m2ts", ".mpeg", ".divx"};
    // Lower-casing maps no character to or from NUL, and the suffixes hold none, so only the text
    // after the last NUL can decide; GLib stops at a NUL.
    const auto nul = name.rfind('\0');
    if (nul != std::string_view::npos) {
        name.remove_prefix(nul + 1);
    }
    std::string lower;
    bool ascii = true;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        lower.assign(name);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    } else {
        const std::string valid = json_text::to_valid_utf8(name);
        const std::unique_ptr<gchar, decltype(&g_free)> down(
            g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
        lower.assign(down.get());
    }
    for (const auto suffix : SUFFIXES) {
        if (lower.size() >= suffix.size() &&
            std::string_view(lower).substr(lower.size() - suffix.size()) == suffix) {
            return true;
        }
    }
    return false;
}

}  // namespace zarnowel::models
