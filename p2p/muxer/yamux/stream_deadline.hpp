// A time limit on one Yamux stream: at the deadline the stream is aborted,
// which wakes whatever coroutine is reading or writing it. Lives on the
// stream's connection strand.
#pragma once

#include <chrono>
#include <memory>

#include "p2p/muxer/yamux/session.hpp"

namespace p2p::yamux {

class StreamDeadline {
public:
    StreamDeadline(Stream& stream, std::chrono::steady_clock::time_point deadline)
        : stream_(stream), timer_(stream.session().executor(), deadline) {
        arm();
    }
    ~StreamDeadline() { timer_.cancel(); }
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;

    bool expired() const { return *expired_; }
    // Moves the deadline (for example after each message on a long-lived
    // stream). Does nothing once it has expired.
    void reset(std::chrono::steady_clock::time_point deadline) {
        if (*expired_) return;
        timer_.expires_at(deadline);
        arm();
    }

private:
    void arm() {
        timer_.async_wait([&stream = stream_, expired = expired_](boost::system::error_code ec) {
            if (ec) return;
            *expired = true;
            stream.abort();
        });
    }

    Stream& stream_;
    std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
    asio::steady_timer timer_;
};

}  // namespace p2p::yamux
