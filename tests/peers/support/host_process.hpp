// The program's back end as a separate process (zarnowel-test-host) driven over its HTTP bridge,
// for tests that kill it, limit its descriptors or give it a download folder of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peers/support/peers.hpp"

namespace zarnowel::peers_support {

// The test host's path in the build tree.
std::filesystem::path test_host_binary();

class HostProcess {
  public:
    // Writes "config.json" (download_dir) and "trackers.txt" (one dead loopback tracker) into
    // data_folder unless they exist, then runs `wrapper` (a command that ends by running the rest
    // of its arguments, e.g. prlimit) with the test host. Waits until the host listens (30 s).
    HostProcess(const std::filesystem::path& data_folder, const std::filesystem::path& download_dir,
                const std::vector<std::string>& wrapper = {});

    // The process id of the host (a wrapper that ends by exec'ing it shares it).
    pid_t pid() const { return process_->pid(); }
    bool ready() const { return port_ != 0; }
    bool running() { return process_->running(); }
    void kill_now() { process_->kill_now(); }

    // POST /invoke/<command>: the answer's "ok" value, or none with the error in `error`.
    std::optional<nlohmann::json> invoke(const std::string& command,
                                         const nlohmann::json& args = nlohmann::json::object(),
                                         std::string* error = nullptr) const;

    // The port its engine listens on for peers, as logged; none before the listener is up.
    std::optional<std::uint16_t> peer_port() const;

    // What the host wrote to its standard output and error so far.
    std::string log() const { return read_file(log_); }

    // The listing row of an id, if listed.
    std::optional<nlohmann::json> row(std::uint64_t id) const;

  private:
    std::filesystem::path log_;
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace zarnowel::peers_support
