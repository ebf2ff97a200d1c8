// The embedded asset table: lookup with its fallbacks, content types, the icon, and the packer
// that builds the table (shared storage of identical files, refusal of unusable input).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "assets/embedded_assets.hpp"

namespace fs = std::filesystem;
using zarnowel::assets::asset_keys;
using zarnowel::assets::content_type_for;
using zarnowel::assets::read_asset;
using zarnowel::assets::serve_asset;

namespace {

// Reads the whole file as binary; a missing file yields an empty string, which the tests check
// for.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The parent folders are created first, so nested paths such as dist/assets work in a fresh
    // folder.
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the first key with this prefix and suffix in the table's own order, or an empty string
// when none matches.
std::string first_key_with(std::string_view prefix, std::string_view suffix) {
    for (auto key : asset_keys()) {
        if (key.starts_with(prefix) && key.ends_with(suffix)) {
            return std::string(key);
        }
    }
    return {};
}

}  // namespace

TEST(EmbeddedAssets, IndexIsServedExactlyAsBuilt) {
    // Compares against the UI's build output in the source tree, so the test needs a built UI.
    const auto built = read_file(fs::path(ZARNOWEL_SOURCE_DIR) / "ui" / "dist" / "index.html");
    ASSERT_FALSE(built.empty());
    const auto served = serve_asset("/index.html");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->bytes, built);
    EXPECT_EQ(served->content_type, "text/html");
}

TEST(EmbeddedAssets, RequestPathsFallBackToTheIndex) {
    const std::string script = first_key_with("/assets/", ".js");
    ASSERT_FALSE(script.empty());
    struct Case {
        std::string request;
        std::string key;
    };
    // Empty, unknown, extension-less, folder-only, missing and "/../" paths all fall back to the
    // index, while a real script key is served by itself both with and without its leading slash.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/settings", "/index.html"},
        {"/index", "/index.html"},
        {"/assets/", "/index.html"},
        {"/assets/missing.js", "/index.html"},
        {"/../etc/passwd", "/index.html"},
        {script, script},
        {script.substr(1), script},
    };
    for (const auto& c : cases) {
        const auto served = serve_asset(c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->bytes, *read_asset(c.key)) << c.request;
    }
    EXPECT_EQ(serve_asset(script)->content_type, "text/javascript");
    // read_asset does no fallback, unlike serve_asset: a route that is not a key yields nothing.
    EXPECT_FALSE(read_asset("/settings").has_value());
}

TEST(EmbeddedAssets, EveryKeyDecompressesToItsBuiltFile) {
    const fs::path dist = fs::path(ZARNOWEL_SOURCE_DIR) / "ui" / "dist";
    for (auto key : asset_keys()) {
        const auto bytes = read_asset(key);
        ASSERT_TRUE(bytes.has_value()) << key;
        // Keys start with '/', so dropping it gives the file's path relative to dist.
        EXPECT_EQ(*bytes, read_file(dist / std::string(key.substr(1)))) << key;
    }
}

TEST(EmbeddedAssets, ContentTypesFollowTheExtension) {
    // "/a/b.JS" shows that the extension match ignores case; unknown and missing extensions both
    // fall back to the generic binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/a/b.JS", "text/javascript"},
        {"/x.css", "text/css"},
        {"/icon.png", "image/png"},
        {"/logo.svg", "image/svg+xml"},
        {"/data.bin", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        EXPECT_EQ(content_type_for(key), type) << key;
    }
}

TEST(EmbeddedAssets, IconIs32By32Rgba) {
    const auto icon = zarnowel::assets::embedded_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels * 4 bytes = 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    bool opaque_pixel = false;
    // Starting at index 3 and stepping by 4 visits only the alpha byte of each pixel.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
        opaque_pixel = opaque_pixel || icon.rgba[i] == 255;
    }
    EXPECT_TRUE(opaque_pixel);
}

class AssetPacker : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder of this run's own: two runs of the suite at once never share it.
        root_ = fs::temp_directory_path() / "zarnowel-pack-XXXXXX";
        std::string name = root_.string();
        // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so root_ is set
        // again from the modified name.
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root_ = name;
        fs::create_directories(root_ / "dist");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the built packer with the dist folder, the icon and the output path, each single-quoted
    // for the shell, and discards its error output; returns the std::system status, where 0 means
    // success.
    int pack(const fs::path& icon) {
        const fs::path tool =
            fs::path(ZARNOWEL_BINARY_DIR) / "src" / "assets" / "zarnowel_pack_assets";
        const std::string command = "'" + tool.string() + "' '" + (root_ / "dist").string() +
                                    "' '" + icon.string() + "' '" + output().string() +
                                    "' 2>/dev/null";
        return std::system(command.c_str());
    }
    fs::path output() const { return root_ / "table.cpp"; }
    static fs::path icon() { return fs::path(ZARNOWEL_SOURCE_DIR) / "icons" / "32x32.png"; }

    fs::path root_;
};

// Four files, two of them with the same bytes, should give three stored blobs and four entries,
// with both copies of the logo pointing at blob 0.
TEST_F(AssetPacker, IdenticalFilesShareOneStoredCopy) {
    write_file(root_ / "dist" / "index.html", "<!doctype html>");
    write_file(root_ / "dist" / "logo.png", "same bytes");
    write_file(root_ / "dist" / "assets" / "logo-abc.png", "same bytes");
    write_file(root_ / "dist" / "docs" / "index.html", "<p>docs</p>");
    ASSERT_EQ(pack(icon()), 0);
    const auto text = read_file(output());
    EXPECT_NE(text.find("BLOB_COUNT = 3;"), std::string::npos);
    EXPECT_NE(text.find("ENTRY_COUNT = 4;"), std::string::npos);
    EXPECT_NE(text.find("{\"/assets/logo-abc.png\", 0}"), std::string::npos)
        << text.substr(0, 2000);
    EXPECT_NE(text.find("{\"/logo.png\", 0}"), std::string::npos);
}

// Bytes that do not compress are stored as they are, so question marks of the file reach the
// generated source; two in a row there would start a trigraph.
TEST_F(AssetPacker, StoredBytesNeverFormATrigraph) {
    std::mt19937 random(7);
    std::string bytes;
    for (int block = 0; block < 64; ++block) {
        for (int i = 0; i < 1000; ++i) {
            bytes += static_cast<char>(random() & 0xff);
        }
        bytes += "?\?=";
    }
    write_file(root_ / "dist" / "index.html", bytes);
    ASSERT_EQ(pack(icon()), 0);
    EXPECT_EQ(read_file(output()).find("??"), std::string::npos);
}

// Three refusals in turn: a missing icon, an icon of a size other than 32 by 32, and a dist folder
// without index.html; none of them may leave an output file behind.
TEST_F(AssetPacker, RefusesUnusableInput) {
    write_file(root_ / "dist" / "index.html", "<!doctype html>");
    EXPECT_NE(pack(root_ / "missing.png"), 0);
    EXPECT_NE(pack(fs::path(ZARNOWEL_SOURCE_DIR) / "icons" / "128x128.png"), 0);
    fs::remove(root_ / "dist" / "index.html");
    EXPECT_NE(pack(icon()), 0);
    EXPECT_FALSE(fs::exists(output()));
}
