// Finding a torrent's files by the path of a file or of a folder holding them.
#include "bt/disk/path_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarnowel::bt::disk {
namespace {

TEST(PathIndex, FindsTheFirstFileAtAPathOtherThanTheAsker) {
    lt::file_storage files;
    files.add_file("t/a/x", 1);
    files.add_file("t/ab/y", 1);
    files.add_file("t/a/z", 1);
    files.add_file("t/.pad/5", 5, lt::file_storage::flag_pad_file);
    files.add_file("t/l", 0, lt::file_storage::flag_symlink, 0, "a");
    files.add_file("t/b/only", 1);
    PathIndex index(files);
    struct Case {
        const char* path;
        int except;
        std::optional<int> found;
    };
    const Case cases[] = {
        {"t/a/x", 4, 0},
        {"t/a", 4, 0},
        // The asker is passed over; a folder named as the start of another is no parent of it.
        {"t/a", 0, 2},
        {"t/a/x", 0, std::nullopt},
        {"t/ab", 4, 1},
        {"t", 0, 1},
        {"t/l", 4, std::nullopt},
        {"t/.pad", 4, std::nullopt},
        {"t/.pad/5", 4, std::nullopt},
        {"t/b/only/more", 4, std::nullopt},
        {"t/c", 4, std::nullopt},
        {"a", 4, std::nullopt},
        {"", 4, std::nullopt},
        {"t/a/", 4, std::nullopt},
        {"t//a", 4, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = index.first_at(c.path, lt::file_index_t(c.except));
        std::optional<int> got;
        if (found) {
            got = static_cast<int>(*found);
        }
        EXPECT_EQ(got, c.found) << c.path << " asked by file " << c.except;
    }
}

}  // namespace
}  // namespace zarnowel::bt::disk
