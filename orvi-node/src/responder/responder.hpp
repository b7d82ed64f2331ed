// The auto-reply responder: answers the messages the node shows, while the
// auto-reply setting (ORVI_AUTO_REPLY) is present. A client of the node on
// the event-loop thread.
//
// A fixed reply is sent at once. A reply from a language model ("__LLM__")
// runs `curl` as a child process in a task of its own, so the node never
// waits for the service. Whether a peer is answered at all is decided by
// the ReplyGate: two auto-replying nodes do not answer each other without
// end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvi-node/src/node/node.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/responder/llm.hpp"
#include "orvi-node/src/responder/reply_gate.hpp"

namespace orvi {

struct ResponderSettings {
    std::optional<std::string> auto_reply;  // a fixed text, or "__LLM__"
    LlmSettings llm;                        // the services "__LLM__" asks
};

class Responder {
public:
    // Its subscription calls this object: it stays where it was made.
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // Answers from now on, as long as it lives; does nothing without the
    // setting. Lines about sent replies go to `out`.
    Responder(std::shared_ptr<Node> node, ResponderSettings settings, ConsoleOut out);

private:
    bool may_answer(const std::string& peer_text);
    // A room message that came by direct message from `peer`.
    void answer_room(const p2p::PeerId& peer, const std::string& room, const std::string& text);
    // A personal message from `peer`, whose short label is `label`.
    void answer_direct(const p2p::PeerId& peer, const std::string& label, const std::string& text);

    std::shared_ptr<Node> node_;
    ResponderSettings settings_;
    ConsoleOut out_;
    std::shared_ptr<ReplyGate> gate_ = std::make_shared<ReplyGate>();
    Node::Subscription subscription_;
};

}  // namespace orvi
