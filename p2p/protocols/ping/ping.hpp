// Ping ("/ipfs/ping/1.0.0"), served: every 32 bytes received are echoed
// back until the remote closes the stream.
#pragma once

#include "p2p/swarm/swarm.hpp"

namespace p2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

void install_ping_handler(Swarm& swarm);

}  // namespace p2p
