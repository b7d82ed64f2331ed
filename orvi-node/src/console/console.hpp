// The console: the user's slash commands, one line of standard input at a
// time, and the lines and boxes it prints for what the node reports.
//
// Lives on the event-loop thread beside the node; a client of the node like
// the web interface, with no state of its own besides its subscription.
#pragma once

#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/node/node.hpp"
#include "orvi-node/src/output.hpp"
#include "p2p/core/asio.hpp"
#include "trust/src/score.hpp"

namespace orvi {

enum class LineOutcome { proceed, quit };

class Console {
public:
    // Its subscription calls this object: it stays where it was made.
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;
    // Prints the node's events to `out` from now on, as long as it lives.
    Console(std::shared_ptr<Node> node, ConsoleOut out);

    // Handles one console line: prints its output and asks the node for
    // what it names. Returns quit for /quit, /exit and /q (after printing
    // "  Goodbye."). A /msg to a name not known yet returns at once; the
    // message goes out when the name resolves.
    p2p::Task<LineOutcome> handle_line(std::string line);

private:
    void show(const NodeEvent& event);
    void msg(const std::vector<std::string>& parts);
    void register_name(const std::vector<std::string>& parts);
    void resolve(const std::vector<std::string>& parts);
    p2p::Task<void> history(const std::vector<std::string>& parts);
    void show_outgoing(const node_event::OutgoingState& e);

public:
    // Sends `text` and remembers how to report it: `to` is the name it was
    // sent to ("bob.orvi"), empty for a peer ID.
    void send(const p2p::PeerId& peer, const std::string& text, const std::string& to);

private:
    std::shared_ptr<Node> node_;
    ConsoleOut out_;
    Node::Subscription subscription_;
    // Messages sent from this console, by id, with the name they went to,
    // until they are delivered or given up.
    // Shared with the sends that wait for a name to resolve.
    std::shared_ptr<std::map<std::string, std::string>> sent_ =
        std::make_shared<std::map<std::string, std::string>>();
    // Messages typed for names being looked up, by name.
    // Names this console asked to register: their outcome is shown here.
    std::set<std::string> claims_;
    std::shared_ptr<std::map<std::string, std::vector<std::string>>> waiting_ =
        std::make_shared<std::map<std::string, std::vector<std::string>>>();
};

// The exact output blocks of the commands and events that print more than
// one line.
std::string help_text();
std::string trust_text(const trust::TrustScore& score);
std::string registered_box(std::string_view name);
std::string names_text(const core::NameCache& names);
// One line per peer: its label, then "direct" or "relayed".
std::string peers_text(const Node& node);
std::string message_box(std::string_view label, std::string_view text);
std::string name_resolved_box(std::string_view name, std::string_view peer_id);
// The line after that box: whether the owner signed its record, or that
// the name is pinned to its owner while another peer claims it.
std::string name_trust_line(const node_event::NameResolved& event);

// /history's listing of `messages` (newest first, as the store gives them),
// printed oldest first under a title naming `who`.
std::string history_text(std::string_view who, const std::vector<store::StoredMessage>& messages,
                         const std::string& my_peer_id);

}  // namespace orvi
