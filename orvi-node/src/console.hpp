// The console command interpreter: one line of standard input at a time,
// run inside the main event loop's task with its state.
#pragma once

#include <string>
#include <string_view>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/node_state.hpp"
#include "p2p/core/asio.hpp"
#include "trust/src/score.hpp"

namespace orvi {

enum class LineOutcome { proceed, quit };

// Handles one console line: prints its output, sends its commands (waiting
// while the command queue is full) and updates the main loop's state.
// Returns quit for /quit, /exit and /q (after printing "  Goodbye.").
p2p::Task<LineOutcome> handle_console_line(NodeState& state, std::string line);

// The exact output blocks of the commands that print more than one line.
std::string help_text();
std::string trust_text(const trust::TrustScore& score);
std::string registered_box(std::string_view name);
std::string names_text(const core::NameCache& names);
std::string peers_text(const std::vector<std::string>& peers, const PeerNames& labels);

}  // namespace orvi
