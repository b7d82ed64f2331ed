// Process start-up: logging, banner, configuration, identity and the vital
// lines the user sees first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/src/result.hpp"

namespace orvi {

// The banner and the command box exactly as printed at start-up.
std::string banner_text();
std::string command_box_text();

// Runs the node's start-up sequence on the current executor. Returns an
// error for a fatal start-up failure.
boost::asio::awaitable<base::Result<void>> run_node();

}  // namespace orvi
