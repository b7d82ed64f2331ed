// Process start-up: the banner, configuration, identity, the queues between
// the network task and the rest, the network service and its task, the
// registration of ORVI_NAME with its site, the shared web state, the
// bootstrap dial, the console reader, and then the main event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/result.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

// The banner and the command box exactly as printed at start-up.
std::string banner_text();
std::string command_box_text();

// Runs the node: start-up, then the main event loop until /quit. Must run on
// a strand of the runtime; `io` is the runtime's own executor, on which the
// network service runs its connections. Returns an error for a fatal
// start-up failure, or when both the network task and standard input have
// ended so that nothing is left to serve.
boost::asio::awaitable<base::Result<void>> run_node(p2p::Executor io);

}  // namespace orvi
