// The command dispatcher: matches a command name and runs the command as a task of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/host.hpp"
#include "runtime/result.hpp"

namespace zarnowel::commands {

struct CommandCall {
    std::string name;
    // The arguments: a JSON object with camelCase keys (anything else counts as no arguments).
    nlohmann::json args;
    // Receives the answer as compact JSON text, or the error text. Called exactly once, from a
    // task thread.
    std::function<void(Result<std::string>)> reply;
};

// Starts a task for a known command and answers true; answers false for an unknown name (the
// caller then rejects with "Command {} not found"). Never waits for the command.
bool dispatch_command(CommandCall call, std::shared_ptr<Host> host);

}  // namespace zarnowel::commands
