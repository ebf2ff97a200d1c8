/*
 * Runs a command through the dispatcher and blocks until it answers, and pulls the command layer's
 * IPC lines out of the recent-log ring. call_command turns the callback-style answer into a
 * promise, so the caller waits for the answer or for a 60-second limit.
 */
#include "unit/support/command_calls.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include "commands/dispatcher.hpp"
#include "logging/log.hpp"

namespace zarnowel::testing {

std::optional<Result<std::string>> call_command(const std::string& name, nlohmann::json args,
                                                const std::shared_ptr<commands::Host>& host) {
    auto answer = std::make_shared<std::promise<Result<std::string>>>();
    auto future = answer->get_future();
    // The promise is held by shared_ptr so the callback still has it if the dispatcher answers
    // after this function has returned.
    commands::CommandCall call{name, std::move(args), [answer](Result<std::string> result) {
                                   answer->set_value(std::move(result));
                               }};
    if (!commands::dispatch_command(std::move(call), host)) {
        return std::nullopt;
    }
    // A command that never answers throws instead of blocking, so a hung command fails the test
    // rather than stalling it.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        throw std::runtime_error("command " + name + " gave no answer");
    }
    return future.get();
}

std::vector<std::string> ipc_log_lines() {
    const std::string marker = " zarnowel::commands: IPC ";
    std::vector<std::string> lines;
    for (auto line : logging::get_recent_logs()) {
        const auto at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Keeps the last four characters of the marker, so each result starts with "IPC ": a line
        // ending " zarnowel::commands: IPC ping" yields "IPC ping".
        lines.push_back(line.substr(at + marker.size() - 4));
    }
    return lines;
}

}  // namespace zarnowel::testing
