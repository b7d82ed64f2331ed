#include "orvi-node/src/responder.hpp"

namespace orvi {

p2p::Task<void> run_responder_for_room(NodeState& state, const p2p::PeerId& peer,
                                       std::string_view room, std::string_view text) {
    (void)state;
    (void)peer;
    (void)room;
    (void)text;
    co_return;
}

p2p::Task<void> run_responder_for_direct(NodeState& state, const p2p::PeerId& peer,
                                         std::string_view label, std::string_view text) {
    (void)state;
    (void)peer;
    (void)label;
    (void)text;
    co_return;
}

}  // namespace orvi
