/*
 * Both calls work under one mutex: try_start sweeps out expired entries before admitting a peer,
 * and finish starts that peer's quiet period.
 */
#include "orvi-node/src/responder/reply_gate.hpp"

namespace orvi {

bool ReplyGate::try_start(std::string_view peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
        // With a 5-second quiet period, a reply finished at 10 s still blocks the peer at 14 s;
        // its entry is erased at 15 s.
        if (!it->second.running && now - it->second.finished >= quiet_) {
            it = peers_.erase(it);
        } else {
            ++it;
        }
    }
    if (peers_.find(peer) != peers_.end()) return false;
    if (running_ >= max_running_ || peers_.size() >= capacity_) return false;
    peers_.emplace(std::string(peer), Entry{true, {}});
    ++running_;
    return true;
}

void ReplyGate::finish(std::string_view peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(peer);
    // Unknown or already finished peers are ignored, so a second finish cannot lower running_
    // twice.
    if (it == peers_.end() || !it->second.running) return;
    it->second.running = false;
    it->second.finished = now;
    --running_;
}

}  // namespace orvi
