/*
 * Turns the torrent records into compact JSON by hand, writing keys in a fixed order through the
 * json_text appenders. It also decides whether a file name looks like a video. Each public to_json
 * reserves an estimated size, then a write overload appends the record. Nested records and lists
 * reuse the same overloads through write_list, so one string grows for the whole answer.
 * is_video_extension lower-cases the name with the Unicode mapping and compares its ending with a
 * fixed list of suffixes.
 */
#include "models/records.hpp"

#include <glib.h>

#include <array>

#include "logging/utf8.hpp"
#include "models/json_text.hpp"

namespace zarnowel::models {

namespace {

using json_text::append_bool;
using json_text::append_double;
using json_text::append_optional_string;
using json_text::append_string;
using json_text::append_u64;

// Appends a string literal without measuring it at run time.
template <std::size_t N>
inline void put(std::string& out, const char (&literal)[N]) {
    // N counts the literal's terminating NUL, which must not be appended.
    out.append(literal, N - 1);
}

// Each literal carries the comma and key of the next field, so only the first lacks a leading
// comma; keys come out in this order in every summary.
void write(std::string& out, const TorrentSummary& v) {
    put(out, "{\"id\":");
    append_u64(out, v.id);
    put(out, ",\"info_hash\":");
    append_string(out, v.info_hash);
    put(out, ",\"name\":");
    append_string(out, v.name);
    put(out, ",\"state\":");
    append_string(out, v.state);
    put(out, ",\"progress\":");
    append_double(out, v.progress);
    put(out, ",\"progress_bytes\":");
    append_u64(out, v.progress_bytes);
    put(out, ",\"total_bytes\":");
    append_u64(out, v.total_bytes);
    put(out, ",\"uploaded_bytes\":");
    append_u64(out, v.uploaded_bytes);
    put(out, ",\"download_speed\":");
    append_double(out, v.download_speed);
    put(out, ",\"upload_speed\":");
    append_double(out, v.upload_speed);
    put(out, ",\"eta\":");
    // An absent eta or error is written as null rather than left out, so the key is always
    // present.
    append_optional_string(out, v.eta);
    put(out, ",\"seeders\":");
    append_u64(out, v.seeders);
    put(out, ",\"leechers\":");
    append_u64(out, v.leechers);
    put(out, ",\"peers_connected\":");
    append_u64(out, v.peers_connected);
    put(out, ",\"ratio\":");
    append_double(out, v.ratio);
    put(out, ",\"save_path\":");
    append_string(out, v.save_path);
    put(out, ",\"error\":");
    append_optional_string(out, v.error);
    put(out, ",\"file_count\":");
    append_u64(out, v.file_count);
    put(out, ",\"has_video\":");
    append_bool(out, v.has_video);
    out += '}';
}

void write(std::string& out, const FileInfoItem& v) {
    put(out, "{\"id\":");
    append_u64(out, v.id);
    put(out, ",\"filename\":");
    append_string(out, v.filename);
    put(out, ",\"length\":");
    append_u64(out, v.length);
    put(out, ",\"progress_bytes\":");
    append_u64(out, v.progress_bytes);
    put(out, ",\"included\":");
    append_bool(out, v.included);
    put(out, ",\"is_video\":");
    append_bool(out, v.is_video);
    out += '}';
}

void write(std::string& out, const PeerInfoItem& v) {
    put(out, "{\"addr\":");
    append_string(out, v.addr);
    put(out, ",\"client\":");
    append_string(out, v.client);
    put(out, ",\"down_speed\":");
    append_double(out, v.down_speed);
    put(out, ",\"up_speed\":");
    append_double(out, v.up_speed);
    out += '}';
}

void write(std::string& out, const TrackerInfoItem& v) {
    put(out, "{\"url\":");
    append_string(out, v.url);
    put(out, ",\"status\":");
    append_string(out, v.status);
    out += '}';
}

// Lets write_list, and the string-list to_json, emit JSON arrays of strings.
void write(std::string& out, const std::string& v) {
    append_string(out, v);
}

// The call write(out, item) only finds the unnamed-namespace overloads declared above this
// template. Argument-dependent lookup does not search the unnamed namespace, so a new element type
// needs its write declared before this point.
template <class T>
void write_list(std::string& out, const std::vector<T>& items) {
    out += '[';
    bool first = true;
    // An empty vector yields []; the flag puts commas only between items.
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
    put(out, "{\"total_download_speed\":");
    append_double(out, v.total_download_speed);
    put(out, ",\"total_upload_speed\":");
    append_double(out, v.total_upload_speed);
    put(out, ",\"active_downloads\":");
    append_u64(out, v.active_downloads);
    put(out, ",\"active_seeds\":");
    append_u64(out, v.active_seeds);
    put(out, ",\"total_torrents\":");
    append_u64(out, v.total_torrents);
    put(out, ",\"torrents\":");
    write_list(out, v.torrents);
    out += '}';
}

void write(std::string& out, const TorrentDetail& v) {
    put(out, "{\"summary\":");
    write(out, v.summary);
    put(out, ",\"files\":");
    write_list(out, v.files);
    put(out, ",\"pieces_total\":");
    append_u64(out, v.pieces_total);
    put(out, ",\"pieces_completed\":");
    append_u64(out, v.pieces_completed);
    put(out, ",\"piece_length\":");
    append_u64(out, v.piece_length);
    // Each piece is a bare true or false in one array; this literal opens the array and the next
    // one closes it.
    put(out, ",\"piece_states\":[");
    for (std::size_t i = 0; i < v.piece_states.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        append_bool(out, v.piece_states[i]);
    }
    put(out, "],\"trackers\":");
    write_list(out, v.trackers);
    put(out, ",\"peers\":");
    write_list(out, v.peers);
    out += '}';
}

void write(std::string& out, const TorrentMetadataPreview& v) {
    put(out, "{\"name\":");
    append_string(out, v.name);
    put(out, ",\"total_size\":");
    append_u64(out, v.total_size);
    put(out, ",\"info_hash\":");
    append_string(out, v.info_hash);
    put(out, ",\"files\":");
    write_list(out, v.files);
    put(out, ",\"trackers\":");
    write_list(out, v.trackers);
    out += '}';
}

// A rough size of a summary's JSON, so that a whole listing is written with few reallocations.
std::size_t estimate(const TorrentSummary& v) {
    // 420 bytes are allowed for the fixed keys and the numbers, and the text fields add their raw
    // size. Escaping can push the real size past this, which only costs a reallocation.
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

// 160 bytes go to the totals, plus each row's estimate for the embedded torrents list.
std::string to_json(const GlobalStats& value) {
    std::size_t size = 160;
    for (const auto& row : value.torrents) {
        size += estimate(row);
    }
    return render(value, size);
}

std::string to_json(const TorrentDetail& value) {
    // These are per-item allowances; 6 bytes per piece fits the longest element, a comma plus
    // false.
    return render(value, 512 + value.files.size() * 128 + value.piece_states.size() * 6 +
                             value.trackers.size() * 96 + value.peers.size() * 128);
}

std::string to_json(const TorrentMetadataPreview& value) {
    return render(value, 256 + value.files.size() * 128 + value.trackers.size() * 64);
}

std::string to_json(const std::vector<TorrentSummary>& rows) {
    // Two bytes for the brackets; the commas fall inside each row's allowance.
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
        // Three bytes per text cover its two quotes and a comma.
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
    // For "x.mp4\0y.txt" only "y.txt" is tested.
    if (nul != std::string_view::npos) {
        name.remove_prefix(nul + 1);
    }
    // The Unicode lower-case mapping, the same under every locale: GLib's own lower-casing of a
    // whole text follows the process locale and would turn "AVI" into "avı" under a Turkish one.
    // The full mapping differs from the per-character one only for U+0130, which becomes "i"
    // with a combining dot above (and for a final capital sigma, which cannot end in a suffix).
    const std::string valid = logging::to_valid_utf8(name);
    std::string lower;
    lower.reserve(valid.size() + 1);
    // g_utf8_get_char and g_utf8_next_char read the converted text one character at a time, and
    // the loop ends at its terminating NUL.
    for (const char* p = valid.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (c < 0x80) {
            // ASCII goes through g_ascii_tolower, which ignores the locale, so ".AVI" matches
            // ".avi".
            lower += static_cast<char>(g_ascii_tolower(static_cast<gchar>(c)));
        } else if (c == 0x130) {
            lower += "i\xCC\x87";
        } else {
            // Six bytes is the most g_unichar_to_utf8 writes for one character.
            char encoded[6];
            lower.append(encoded, static_cast<std::size_t>(
                                      g_unichar_to_utf8(g_unichar_tolower(c), encoded)));
        }
    }
    // Every suffix starts with a dot, so "Film.MKV" matches ".mkv" but a name ending in "cats"
    // does not match ".ts"; the size check keeps substr in range.
    for (const auto suffix : SUFFIXES) {
        if (lower.size() >= suffix.size() &&
            std::string_view(lower).substr(lower.size() - suffix.size()) == suffix) {
            return true;
        }
    }
    return false;
}

}  // namespace zarnowel::models
