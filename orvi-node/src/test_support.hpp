// Helpers for the node's unit tests: a NodeState wired to real queues and a
// real web state, with console output captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvi-core/src/network/commands.hpp"
#include "orvi-node/src/console/console.hpp"
#include "orvi-node/src/event_loop.hpp"
#include "orvi-node/src/node_state.hpp"
#include "p2p/core/keys.hpp"
#include "p2p/testing/run.hpp"

namespace orvi::testing {

inline p2p::PeerId make_peer() {
    return p2p::PeerId::from_public_key(p2p::Ed25519Keypair::generate().public_key());
}

struct TestNode {
    NodeState state;
    core::CommandReceiver commands;
    std::string output;

    TestNode() : self(make_peer()) {
        auto q = make_queue<core::NetworkCommand>(core::kNetworkQueueCapacity);
        state.cmd_tx = std::move(q.first);
        commands = std::move(q.second);
        state.my_peer_id = self.to_base58();
        state.web = web::make_web_state(state.my_peer_id, std::nullopt, state.cmd_tx, state.seen_rooms);
        state.out = [this](std::string_view t) { output += t; };
    }

    // Runs one console line; true when it asked to quit.
    bool line(std::string text) {
        bool quit = false;
        EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
            quit = co_await handle_console_line(state, std::move(text)) == LineOutcome::quit;
        }));
        return quit;
    }

    void event(core::NetworkEvent ev) {
        EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
            co_await handle_event(state, std::move(ev));
        }));
    }

    // Everything printed since the last call.
    std::string take_output() { return std::exchange(output, {}); }

    // The commands sent since the last call.
    std::vector<core::NetworkCommand> take_commands() {
        std::vector<core::NetworkCommand> out;
        bool ended = false;
        while (auto c = commands.try_receive(ended)) out.push_back(std::move(*c));
        return out;
    }

    p2p::PeerId self;
};

inline std::string text_of(const p2p::Bytes& b) { return std::string(b.begin(), b.end()); }

inline p2p::Bytes bytes_of(std::string_view s) { return p2p::Bytes(s.begin(), s.end()); }

}  // namespace orvi::testing
