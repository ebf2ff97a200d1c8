// Runs a command through the dispatcher and waits for its answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/host.hpp"
#include "runtime/result.hpp"

namespace zarnowel::testing {

// The answer of the command, or nothing when the dispatcher did not know the name.
std::optional<Result<std::string>> call_command(const std::string& name, nlohmann::json args,
                                                const std::shared_ptr<commands::Host>& host);

// The messages of the ring's lines written by the command layer that begin with "IPC ".
std::vector<std::string> ipc_log_lines();

}  // namespace zarnowel::testing
