// A folder on a share that hangs, without a share: stat and lstat of a path below it wait until
// the folder is let go. Works by standing in for the C library's stat and lstat in the test
// binary, so it reaches the program's own calls and those of std::filesystem alike.
#pragma once

#include <filesystem>

namespace zarnowel::testing_support {

// One at a time. The hang ends when let go or destroyed.
class HungFolder {
  public:
    explicit HungFolder(const std::filesystem::path& folder);
    HungFolder(const HungFolder&) = delete;
    HungFolder& operator=(const HungFolder&) = delete;
    ~HungFolder();
    void let_go();
};

}  // namespace zarnowel::testing_support
