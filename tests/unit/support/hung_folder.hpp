// A folder on a share that hangs, and one on a disk that turns slow, without a share or a disk:
// stat, lstat and statfs of a path below a hung folder, and reads and writes of files below it,
// wait until the folder is let go; writes of files below a slow folder each take a while once a
// number of them were fast. Works by standing in for the C library's stat, lstat, statfs, pread and
// pwrite in the test binary, so it reaches the program's own calls and those of std::filesystem
// alike.
#pragma once

#include <chrono>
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
    // Whether a call below the folder is waiting for it now.
    bool holding() const;
};

// One at a time. Writes below `folder` after the first `fast_writes` take `delay` each, until
// the folder is let go or destroyed.
class SlowFolder {
  public:
    SlowFolder(const std::filesystem::path& folder, int fast_writes,
               std::chrono::microseconds delay);
    SlowFolder(const SlowFolder&) = delete;
    SlowFolder& operator=(const SlowFolder&) = delete;
    ~SlowFolder();
    void let_go();
    // Whether the writes below it have turned slow.
    bool slow() const;
    // The writes below it begun so far, fast or slow.
    int writes() const;
};

}  // namespace zarnowel::testing_support
