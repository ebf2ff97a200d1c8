// The layout of the embedded asset table. The definitions are generated at build time by the
// asset packer from the front end's build output and the program icon.
#pragma once

#include <cstddef>

namespace zarnowel::assets::table {

// One stored file body, Brotli-compressed. Files with identical content share one blob.
struct StoredBlob {
    const unsigned char* data;
    std::size_t size;
    std::size_t original_size;
};

// A path key ("/index.html", "/assets/...") and the index of its blob.
struct StoredEntry {
    const char* key;
    std::size_t blob;
};

extern const StoredBlob BLOBS[];
extern const std::size_t BLOB_COUNT;
// Sorted by key (byte order).
extern const StoredEntry ENTRIES[];
extern const std::size_t ENTRY_COUNT;

// The program icon as 8-bit RGBA pixels, rows top to bottom.
extern const unsigned char ICON_RGBA[];
extern const std::size_t ICON_RGBA_SIZE;
extern const unsigned ICON_WIDTH;
extern const unsigned ICON_HEIGHT;

}  // namespace zarnowel::assets::table
