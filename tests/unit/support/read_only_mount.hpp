// A read-only view of a folder for tests running as root, which ignores permission bits.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace zarnowel::testing_support {

// Runs `body` in a child process with a private mount namespace in which `folder` is a read-only
// bind mount, except for the `writable` paths inside it, each a writable bind mount of its own;
// nothing outlives the child. Answers the child's exit code (what `body` answers; 128 + the
// signal number when it was killed), or none when no mount namespace can be made here (the test
// should then skip).
std::optional<int> in_read_only_folder(const std::filesystem::path& folder,
                                       const std::vector<std::filesystem::path>& writable,
                                       const std::function<int()>& body);

}  // namespace zarnowel::testing_support
