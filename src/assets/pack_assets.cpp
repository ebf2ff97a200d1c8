// Build-time packer: turns the front end's build output and the program icon into the C++
// source of the embedded asset table.
//
//   pack_assets DIST_FOLDER ICON_PNG OUTPUT_CPP
//
// Every file under DIST_FOLDER becomes a key ("/" + its relative path); its bytes are stored
// Brotli-compressed, and keys with identical content share one stored copy. The icon must be a
// 32 x 32 image; it is stored as raw 8-bit RGBA pixels. OUTPUT_CPP is rewritten only when its
// text changes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fs = std::filesystem;

namespace {

constexpr int ICON_SIZE = 32;

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "pack_assets: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t out_size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &out_size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        fail("Brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

std::string icon_pixels(const fs::path& png) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (pixbuf == nullptr) {
        std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        fail("cannot load icon " + png.string() + ": " + message);
    }
    if (gdk_pixbuf_get_width(pixbuf) != ICON_SIZE || gdk_pixbuf_get_height(pixbuf) != ICON_SIZE ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
        g_object_unref(pixbuf);
        fail("icon " + png.string() + " is not a 32 x 32 image with 8-bit samples");
    }
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf)
                          ? g_object_ref(pixbuf)
                          : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string out;
    out.reserve(ICON_SIZE * ICON_SIZE * 4);
    for (int row = 0; row < ICON_SIZE; ++row) {
        out.append(reinterpret_cast<const char*>(pixels + row * stride), ICON_SIZE * 4);
    }
    g_object_unref(rgba);
    g_object_unref(pixbuf);
    return out;
}

// A C++ string literal (split over lines) whose bytes are `bytes`; octal escapes are always
// three digits so that a following digit can never extend them, and '?' is escaped so that no
// two of them start a trigraph.
void write_literal(std::ostream& out, const std::string& bytes) {
    constexpr std::size_t PER_LINE = 96;
    out << "\n    \"";
    std::size_t on_line = 0;
    for (unsigned char c : bytes) {
        if (on_line == PER_LINE) {
            out << "\"\n    \"";
            on_line = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out << escaped;
        }
        ++on_line;
    }
    out << "\"";
}

std::string key_literal(const std::string& key) {
    std::ostringstream out;
    out << '"';
    for (unsigned char c : key) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out << escaped;
        }
    }
    out << '"';
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fail("usage: pack_assets DIST_FOLDER ICON_PNG OUTPUT_CPP");
    }
    const fs::path dist = argv[1];
    const fs::path icon = argv[2];
    const fs::path output = argv[3];

    std::error_code ec;
    if (!fs::is_regular_file(dist / "index.html", ec)) {
        fail("the front end build " + dist.string() + " has no index.html");
    }

    std::map<std::string, fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_regular_file()) {
            files.emplace("/" + fs::relative(it->path(), dist).generic_string(), it->path());
        }
    }
    if (ec) {
        fail("cannot list " + dist.string() + ": " + ec.message());
    }

    std::map<std::string, std::size_t> blob_of_content;
    std::vector<std::pair<std::string, std::size_t>> blobs;  // compressed bytes, original size
    std::vector<std::pair<std::string, std::size_t>> entries;
    for (const auto& [key, path] : files) {
        std::string content = read_file(path);
        auto [it, inserted] = blob_of_content.emplace(content, blobs.size());
        if (inserted) {
            blobs.emplace_back(compress(content), content.size());
        }
        entries.emplace_back(key, it->second);
    }

    std::ostringstream out;
    out << "// Generated by pack_assets from the front end's build output. Do not edit.\n"
        << "#include \"assets/asset_table.hpp\"\n\n"
        << "namespace zarnowel::assets::table {\n"
        << "namespace {\n";
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        out << "\nconst unsigned char BLOB_" << i << "[] =";
        write_literal(out, blobs[i].first);
        out << ";\n";
    }
    out << "\n}  // namespace\n\nconst StoredBlob BLOBS[] = {\n";
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        out << "    {BLOB_" << i << ", " << blobs[i].first.size() << ", " << blobs[i].second
            << "},\n";
    }
    out << "};\nconst std::size_t BLOB_COUNT = " << blobs.size() << ";\n\n"
        << "const StoredEntry ENTRIES[] = {\n";
    for (const auto& [key, blob] : entries) {
        out << "    {" << key_literal(key) << ", " << blob << "},\n";
    }
    const std::string pixels = icon_pixels(icon);
    out << "};\nconst std::size_t ENTRY_COUNT = " << entries.size() << ";\n\n"
        << "const unsigned char ICON_RGBA[" << pixels.size() << " + 1] =";
    write_literal(out, pixels);
    out << ";\nconst std::size_t ICON_RGBA_SIZE = " << pixels.size() << ";\n"
        << "const unsigned ICON_WIDTH = " << ICON_SIZE << ";\n"
        << "const unsigned ICON_HEIGHT = " << ICON_SIZE << ";\n\n"
        << "}  // namespace zarnowel::assets::table\n";

    const std::string text = out.str();
    if (fs::exists(output, ec) && read_file(output) == text) {
        return 0;
    }
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            fail("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, output, ec);
    if (ec) {
        fail("cannot write " + output.string() + ": " + ec.message());
    }
    return 0;
}
