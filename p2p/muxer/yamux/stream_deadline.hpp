// A time limit on one Yamux stream: at the deadline the stream is aborted,
// which wakes whatever coroutine is reading or writing it. Lives on the
// stream's connection strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "p2p/muxer/yamux/session.hpp"

namespace p2p::yamux {

class StreamDeadline {
public:
    StreamDeadline(Stream& stream, std::chrono::steady_clock::time_point deadline)
        : stream_(stream), timer_(stream.session().executor(), deadline) {
        arm();
    }
    // A wait that has already completed may still be queued to run; the
    // state tells it that this deadline (and perhaps its stream) is gone.
    ~StreamDeadline() {
        state_->gone = true;
        timer_.cancel();
    }
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;

    bool expired() const { return state_->expired; }
    // Moves the deadline (for example after each message on a long-lived
    // stream). Does nothing once it has expired.
    void reset(std::chrono::steady_clock::time_point deadline) {
        if (state_->expired) return;
        ++state_->generation;  // a wait for the old deadline that is already queued does nothing
        timer_.expires_at(deadline);
        arm();
    }

private:
    struct State {
        bool expired = false;
        bool gone = false;
        std::uint64_t generation = 0;
    };

    void arm() {
        timer_.async_wait([&stream = stream_, state = state_,
                           generation = state_->generation](boost::system::error_code ec) {
            if (ec || state->gone || generation != state->generation) return;
            state->expired = true;
            stream.abort();
        });
    }

    Stream& stream_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer timer_;
};

}  // namespace p2p::yamux
