// A Host for tests: records emitted events and opened paths, and hands out a chosen engine.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/host.hpp"

namespace zarnowel::testing {

// Every recording method takes lock_, so calls made on dispatcher threads can be read from the
// test thread; events() and opened() return copies taken under that lock.
class FakeHost final : public commands::Host {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };

    explicit FakeHost(std::shared_ptr<engine::TorrentEngine> engine = nullptr)
        : engine_(std::move(engine)) {}

    bool emit_to_front_end(std::string_view event, const std::string& payload_json) override {
        std::lock_guard guard(lock_);
        events_.push_back({std::string(event), payload_json});
        // The event is stored before the chosen result is returned, so an emit set to fail still
        // shows up in events().
        return emit_succeeds_;
    }

    std::shared_ptr<engine::TorrentEngine> shared_engine() const override { return engine_; }

    Result<void> open_with_default_app(const std::filesystem::path& path) override {
        std::lock_guard guard(lock_);
        // The path is recorded before any failure is applied; when both are set, throw_on_open
        // takes effect and fail_opens does not.
        opened_.push_back(path);
        if (open_throws_) {
            throw std::runtime_error(*open_throws_);
        }
        if (open_error_) {
            return Error{*open_error_};
        }
        return {};
    }

    void show_notification(const std::string& title, const std::string& body) override {
        std::lock_guard guard(lock_);
        notifications_.emplace_back(title, body);
    }

    std::vector<Event> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }

    std::vector<std::filesystem::path> opened() const {
        std::lock_guard guard(lock_);
        return opened_;
    }

    // These setters take no lock, so call them before other threads start using the host.
    void fail_emits() { emit_succeeds_ = false; }
    void fail_opens(std::string text) { open_error_ = std::move(text); }
    void throw_on_open(std::string what) { open_throws_ = std::move(what); }

  private:
    std::shared_ptr<engine::TorrentEngine> engine_;
    mutable std::mutex lock_;
    std::vector<Event> events_;
    std::vector<std::filesystem::path> opened_;
    std::vector<std::pair<std::string, std::string>> notifications_;
    bool emit_succeeds_ = true;
    std::optional<std::string> open_error_;
    std::optional<std::string> open_throws_;
};

}  // namespace zarnowel::testing
