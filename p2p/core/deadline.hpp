// A time limit that runs an action when it passes. Moving, cancelling or
// dropping it reliably stops the earlier action, also when the timer has
// already fired and its expiry waits in the executor's queue (a plain timer
// would then still run the handler, with success, after its owner and the
// objects it refers to are gone). Used on one strand, like the objects its
// actions touch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "p2p/core/asio.hpp"

namespace p2p {

class Deadline {
public:
    explicit Deadline(const Executor& ex) : timer_(ex) {}
    ~Deadline() { cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Runs `action` at `when` unless moved, cancelled or dropped before.
    template <class Action>
    void arm_at(std::chrono::steady_clock::time_point when, Action action) {
        const std::uint64_t generation = ++state_->generation;
        timer_.expires_at(when);
        timer_.async_wait([state = state_, generation,
                           action = std::move(action)](boost::system::error_code ec) mutable {
            if (ec || state->generation != generation) return;
            state->expired = true;
            action();
        });
    }
    template <class Action>
    void arm(std::chrono::steady_clock::duration limit, Action action) {
        arm_at(std::chrono::steady_clock::now() + limit, std::move(action));
    }
    void cancel() {
        ++state_->generation;
        timer_.cancel();
    }
    // Whether an action has run.
    bool expired() const { return state_->expired; }

private:
    struct State {
        std::uint64_t generation = 0;
        bool expired = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer timer_;
};

}  // namespace p2p
