// A time limit on one Yamux stream: at the deadline the stream is aborted,
// which wakes whatever coroutine is reading or writing it. Lives on the
// stream's connection strand.
#pragma once

#include <chrono>

#include "p2p/core/deadline.hpp"
#include "p2p/muxer/yamux/session.hpp"

namespace p2p::yamux {

class StreamDeadline {
public:
    StreamDeadline(Stream& stream, std::chrono::steady_clock::time_point deadline)
        : stream_(stream), deadline_(stream.session().executor()) {
        reset(deadline);
    }
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;

    bool expired() const { return deadline_.expired(); }
    // Moves the deadline (for example after each message on a long-lived
    // stream). Does nothing once it has expired.
    void reset(std::chrono::steady_clock::time_point deadline) {
        if (deadline_.expired()) return;
        deadline_.arm_at(deadline, [&stream = stream_] { stream.abort(); });
    }

private:
    Stream& stream_;
    Deadline deadline_;
};

}  // namespace p2p::yamux
