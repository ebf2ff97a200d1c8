/*
 * Delivers each broadcast to every current subscriber as a ready-made event-stream message.
 * broadcast formats the text once, then, under the hub lock, pushes it into each Subscription's
 * queue under that queue's own lock and wakes one waiter in next. Locks are always taken hub
 * first, then subscription; next takes only the subscription lock.
 */
#include "event_hub.hpp"

#include <algorithm>

namespace zarnowel::test_host {

namespace {

// A listener that stops reading loses its oldest events rather than growing without bound.
constexpr std::size_t MAX_QUEUED = 256;

}  // namespace

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    if (!ready_.wait_for(guard, timeout, [this] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    std::string message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

void EventHub::Subscription::push(const std::string& message) {
    {
        std::lock_guard guard(lock_);
        // A full queue drops its oldest message before the new one goes in, so its size never
        // passes 256.
        if (queue_.size() == MAX_QUEUED) {
            queue_.pop_front();
        }
        queue_.push_back(message);
    }
    ready_.notify_one();
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
    auto subscription = std::make_shared<Subscription>();
    std::lock_guard guard(lock_);
    subscriptions_.push_back(subscription);
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard guard(lock_);
    std::erase(subscriptions_, subscription);
}

void EventHub::broadcast(std::string_view event, std::string_view payload) {
    const std::string message = format(event, payload);
    std::lock_guard guard(lock_);
    for (const auto& subscription : subscriptions_) {
        subscription->push(message);
    }
}

// Each payload line gets its own "data: " line: event "x" with payload "a\nb" gives "event:
// x\ndata: a\ndata: b\n\n". An empty payload still gives one empty "data: " line.
std::string EventHub::format(std::string_view event, std::string_view payload) {
    std::string message = "event: ";
    message += event;
    message += '\n';
    std::size_t start = 0;
    while (true) {
        const auto end = payload.find('\n', start);
        message += "data: ";
        message += payload.substr(start, end == std::string_view::npos ? end : end - start);
        message += '\n';
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    message += '\n';
    return message;
}

}  // namespace zarnowel::test_host
