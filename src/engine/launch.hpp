// Starting programs outside the process: an external player, or the desktop's default handler.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace zarnowel::engine {

// Starts `program` (a path, or a bare name looked up on PATH) with `args` as its arguments,
// without a shell; it inherits the standard streams, the environment and the working folder, and
// no other descriptor of this process.
// Answers as soon as the process runs, or the system's error text; the process is reaped in the
// background and never waited for.
Result<void> spawn_process(const std::string& program, const std::vector<std::string>& args);

// Hands the file to the desktop's default application for it. Fails with the system's text when
// the path cannot be inspected, or with the desktop's text when no launcher could be started.
Result<void> open_with_default_app(const std::filesystem::path& path);

}  // namespace zarnowel::engine
