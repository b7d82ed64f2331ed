/*
 * Implements the Initiator and Responder state machines. Each input checks the current state,
 * moves it and returns the actions the caller must carry out. Attempts are counted only when a
 * CONNECT goes out. After finish() sets done, every Initiator input returns no action.
 */
#include "p2p/protocols/dcutr/hole_punch.hpp"

namespace p2p::dcutr {

Actions Initiator::start(TimePoint now, std::vector<Multiaddr> ours,
                         std::vector<Multiaddr> their_public) {
    // start runs once; a second call returns no action.
    if (state_ != State::idle) return {};
    ours_ = std::move(ours);
    // The plain dial uses up no attempt; if it fails, on_dial_result goes on to the first CONNECT.
    if (!their_public.empty()) {
        state_ = State::unilateral;
        return {action::Dial{std::move(their_public), true}};
    }
    return begin_attempt(now);
}

Actions Initiator::begin_attempt(TimePoint now) {
    // Without an address of ours the remote has nothing to dial, and its
    // NAT never opens for our dial.
    if (ours_.empty()) return finish(false, "no address of ours to offer");
    ++attempt_;
    state_ = State::awaiting_connect;
    connect_sent_ = now;
    return {action::SendConnect{ours_}};
}

Actions Initiator::fail_attempt(TimePoint now, const std::string& reason) {
    // With max_attempts 3, the failures of attempts 1 and 2 start a retry, and the third failure
    // finishes with "after 3 attempts".
    if (attempt_ >= max_attempts_) {
        return finish(false, "hole punch failed after " + std::to_string(attempt_) +
                                 " attempts: " + reason);
    }
    return begin_attempt(now);
}

Actions Initiator::finish(bool success, std::string reason) {
    state_ = State::done;
    return {action::Finish{success, std::move(reason)}};
}

Actions Initiator::on_message(TimePoint now, MessageType type, std::vector<Multiaddr> addrs) {
    if (state_ != State::awaiting_connect) {
        // Only the answer to our CONNECT is expected; once it came, the
        // stream is ours to write.
        if (state_ == State::awaiting_timer || state_ == State::dialing) {
            return fail_attempt(now, "unexpected message");
        }
        return {};
    }
    if (type != MessageType::connect) return fail_attempt(now, "expected CONNECT, got SYNC");
    // An empty list finishes the punch at once instead of starting another attempt.
    if (addrs.empty()) return finish(false, "remote offered no address we can dial");
    theirs_ = std::move(addrs);
    const auto rtt = now - connect_sent_;
    // For example, a CONNECT sent at 0 ms and answered at 80 ms gives an RTT of 80 ms and a wake
    // at 120 ms. That is about when the SYNC sent at 80 ms reaches the responder, which dials at
    // once.
    wake_at_ = now + rtt / 2;
    state_ = State::awaiting_timer;
    return {action::SendSync{}, action::WakeAt{wake_at_}};
}

Actions Initiator::on_timer(TimePoint now) {
    // An early or stale timer call is ignored, so the caller may wake late but never triggers a
    // second dial.
    if (state_ != State::awaiting_timer || now < wake_at_) return {};
    state_ = State::dialing;
    return {action::Dial{theirs_, false}};
}

Actions Initiator::on_dial_result(TimePoint now, bool connected, const std::string& reason) {
    if (state_ == State::unilateral) {
        if (connected) return finish(true, "");
        return begin_attempt(now);
    }
    // Results that arrive in other states are dropped, such as a dial still running after a later
    // attempt began.
    if (state_ != State::dialing) return {};
    if (connected) return finish(true, "");
    return fail_attempt(now, reason);
}

Actions Initiator::on_attempt_error(TimePoint now, const std::string& reason) {
    // Only awaiting_connect counts a failure; in dialing, the dial's own result decides.
    if (state_ != State::awaiting_connect && state_ != State::awaiting_timer) return {};
    // A stream that ends after CONNECT was answered does not undo the
    // exchange: the dial at the timer still goes ahead.
    if (state_ == State::awaiting_timer) return {};
    return fail_attempt(now, reason);
}

Actions Initiator::on_direct_connection() {
    // Before start there is no punch to end, and after done the result was already reported.
    if (state_ == State::done || state_ == State::idle) return {};
    return finish(true, "");
}

Actions Responder::on_message(MessageType type, std::vector<Multiaddr> addrs) {
    switch (state_) {
        case State::awaiting_connect:
            if (type != MessageType::connect) {
                state_ = State::done;
                return {action::Finish{false, "expected CONNECT, got SYNC"}};
            }
            // CONNECT's addresses are kept even if empty; emptiness is checked only once SYNC
            // arrives, after our answer has gone out.
            theirs_ = std::move(addrs);
            state_ = State::awaiting_sync;
            return {action::SendConnect{ours_}};
        case State::awaiting_sync:
            state_ = State::done;
            if (type != MessageType::sync) return {action::Finish{false, "expected SYNC, got CONNECT"}};
            if (theirs_.empty()) return {action::Finish{false, "remote offered no address we can dial"}};
            return {action::Dial{theirs_, false}};
        case State::done:
            break;
    }
    return {};
}

}  // namespace p2p::dcutr
