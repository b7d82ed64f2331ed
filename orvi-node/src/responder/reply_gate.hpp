// Decides whether the auto-reply responder answers a message now.
//
// Two nodes that both answer automatically would answer each other's
// replies without end. A peer therefore gets at most one auto-reply at a
// time, and none within the quiet period after the previous one was sent;
// a message arriving then goes unanswered. Replies that wait for a language
// model run alongside the main loop, so their number is bounded too.
//
// Bounded: at most `capacity` peers remembered. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvi {

class ReplyGate {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kQuietPeriod = std::chrono::seconds(5);
    static constexpr std::size_t kMaxRunning = 4;
    static constexpr std::size_t kCapacity = 1024;

    explicit ReplyGate(Clock::duration quiet = kQuietPeriod, std::size_t max_running = kMaxRunning,
                       std::size_t capacity = kCapacity)
        : quiet_(quiet), max_running_(max_running), capacity_(capacity) {}

    // True when `peer` may be answered now; the reply then counts as running
    // until finish(peer).
    bool try_start(std::string_view peer, Clock::time_point now = Clock::now());

    // The reply to `peer` has been sent (or given up); the quiet period
    // starts.
    void finish(std::string_view peer, Clock::time_point now = Clock::now());

  private:
    struct Entry {
        bool running = false;
        Clock::time_point finished;
    };

    std::mutex mutex_;
    Clock::duration quiet_;
    std::size_t max_running_;
    std::size_t capacity_;
    std::size_t running_ = 0;
    std::map<std::string, Entry, std::less<>> peers_;
};

}  // namespace orvi
