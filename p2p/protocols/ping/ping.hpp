// Ping ("/ipfs/ping/1.0.0"), served: every 32 bytes received are echoed
// back until the remote closes the stream, or until it has sent no ping for
// `idle_limit` (the stream is then reset).
#pragma once

#include <chrono>

#include "p2p/swarm/swarm.hpp"

namespace p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
// Peers that keep one ping stream ping every 15 seconds or so.
inline constexpr std::chrono::seconds kPingIdleLimit{60};

void install_ping_handler(Swarm& swarm,
                          std::chrono::steady_clock::duration idle_limit = kPingIdleLimit);

}  // namespace p2p
