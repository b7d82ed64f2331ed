// Process start-up: the banner, configuration, identity, the node and its
// clients (console, responder, web interface, proxy), the registration of
// ORVI_NAME with its site, listening, the bootstrap dial, the console
// reader, and then the main loop over console lines until /quit or a stop
// signal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/result.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

// The banner and the command box exactly as printed at start-up.
std::string banner_text();
std::string command_box_text();

// Runs the node: start-up, then the main loop until /quit, SIGINT or
// SIGTERM, after which every connection and listener is closed. Must run on
// a strand of the runtime; `io` is the runtime's own executor. Returns an
// error for a fatal start-up failure, or when the network could not listen
// and standard input has ended so that nothing is left to serve.
boost::asio::awaitable<base::Result<void>> run_node(p2p::Executor io);

}  // namespace orvi
