// The two roles of a DCUtR hole punch as pure state: no I/O, no clock.
// The behaviour feeds in messages, timer expiries and dial outcomes with
// the current time and carries out the actions returned, in order. Not
// thread-safe; the behaviour keeps each on the swarm's strand (Initiator)
// or on the coroutine serving one stream (Responder).
//
// Initiator (B, the side that accepted the relayed connection):
//
//   start --(remote advertises public addrs)--> unilateral --dial fails--+
//     |                                                                  |
//     +------------------------------------------------------------------+
//     v
//   awaiting_connect --CONNECT--> awaiting_timer --timer--> dialing
//     ^   (RTT = now - CONNECT sent;  SYNC sent, timer at RTT/2)  |
//     +------- attempt failed, attempts left --------------------+
//
// Any failure of an attempt (stream error, time-out, unexpected message,
// every dial failed) starts the next attempt with a fresh CONNECT, which
// also measures the RTT afresh; after `max_attempts` the punch ends with
// one Finish{false}. A direct connection to the peer, from our dial or
// from theirs, ends it with Finish{true} in any state. Once finished, all
// input is ignored: the result is reported once.
//
// Responder (A): CONNECT -> answer CONNECT with our addresses -> SYNC ->
// dial at once. Anything else is a protocol error that ends the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "p2p/core/multiaddr.hpp"
#include "p2p/protocols/dcutr/dcutr_message.hpp"

namespace p2p::dcutr {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace action {
// Initiator: on a new stream; Responder: the answer on the same stream.
struct SendConnect {
    std::vector<Multiaddr> addrs;
    bool operator==(const SendConnect&) const = default;
};
struct SendSync {
    bool operator==(const SendSync&) const = default;
};
// Call on_timer() at `when`.
struct WakeAt {
    TimePoint when;
    bool operator==(const WakeAt&) const = default;
};
// Dial every address at once and report one outcome. `unilateral`: an
// ordinary dial (we are the client); otherwise a hole-punching dial from
// our listening port, the Responder as client and the Initiator as server.
struct Dial {
    std::vector<Multiaddr> addrs;
    bool unilateral = false;
    bool operator==(const Dial&) const = default;
};
struct Finish {
    bool success = false;
    std::string reason;
    bool operator==(const Finish&) const = default;
};
}  // namespace action

using Action = std::variant<action::SendConnect, action::SendSync, action::WakeAt, action::Dial,
                            action::Finish>;
using Actions = std::vector<Action>;

class Initiator {
public:
    enum class State { idle, unilateral, awaiting_connect, awaiting_timer, dialing, done };

    explicit Initiator(std::size_t max_attempts = 3) : max_attempts_(max_attempts) {}

    // `ours`: the addresses to send; `their_public`: public addresses the
    // remote advertises, tried first with a plain dial.
    Actions start(TimePoint now, std::vector<Multiaddr> ours, std::vector<Multiaddr> their_public);
    // A message read on the attempt's stream; `addrs` are its usable
    // addresses (the behaviour drops the rest).
    Actions on_message(TimePoint now, MessageType type, std::vector<Multiaddr> addrs);
    Actions on_timer(TimePoint now);
    Actions on_dial_result(TimePoint now, bool connected, const std::string& reason);
    // The attempt's stream failed, timed out or carried garbage.
    Actions on_attempt_error(TimePoint now, const std::string& reason);
    Actions on_direct_connection();

    State state() const { return state_; }
    std::size_t attempt() const { return attempt_; }
    bool finished() const { return state_ == State::done; }

private:
    Actions begin_attempt(TimePoint now);
    Actions fail_attempt(TimePoint now, const std::string& reason);
    Actions finish(bool success, std::string reason);

    std::size_t max_attempts_;
    State state_ = State::idle;
    std::size_t attempt_ = 0;
    std::vector<Multiaddr> ours_;
    std::vector<Multiaddr> theirs_;
    TimePoint connect_sent_{};
    TimePoint wake_at_{};
};

class Responder {
public:
    enum class State { awaiting_connect, awaiting_sync, done };

    explicit Responder(std::vector<Multiaddr> ours) : ours_(std::move(ours)) {}

    Actions on_message(MessageType type, std::vector<Multiaddr> addrs);
    State state() const { return state_; }

private:
    std::vector<Multiaddr> ours_;
    std::vector<Multiaddr> theirs_;
    State state_ = State::awaiting_connect;
};

}  // namespace p2p::dcutr
