// Fans events out to every open event stream of the test host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnowel::test_host {

class EventHub {
  public:
    // One listener: a queue of ready-made event-stream messages.
    class Subscription {
      public:
        // The next message, or nothing when `timeout` passed first.
        std::optional<std::string> next(std::chrono::milliseconds timeout);

      private:
        friend class EventHub;
        void push(const std::string& message);

        std::mutex lock_;
        std::condition_variable ready_;
        std::deque<std::string> queue_;
    };

    std::shared_ptr<Subscription> subscribe();
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);

    // Queues the event for every listener.
    void broadcast(std::string_view event, std::string_view payload);

    // The event-stream form: "event: NAME", one "data:" line per payload line, a blank line.
    static std::string format(std::string_view event, std::string_view payload);

  private:
    std::mutex lock_;
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
};

}  // namespace zarnowel::test_host
