/*
 * Resolves a site name to a peer id through the shared web state, asks that peer for one file, and
 * waits for the answer on a one-shot channel. A name missing from resolved_names causes one record
 * lookup to be sent, then the table is polled up to limits.polls times. An unresolved name or an
 * unparsable peer id ends the fetch at once. Otherwise a pending entry is registered under
 * content_key(name, path) with a fresh tag, and the request is sent. If nothing arrives on the
 * one-shot within answer_wait, the entry is removed and the outcome is timed_out.
 */
#include "orvi-node/src/web/fetch.hpp"

#include <optional>
#include <utility>

#include "orvi-core/src/names.hpp"
#include "orvi-node/src/node_state.hpp"
#include "p2p/core/peer_id.hpp"

namespace orvi::web {
namespace {

namespace asio = boost::asio;

// Commands built outside coroutine bodies.
core::NetworkCommand content_request_command(const p2p::PeerId& peer, std::string_view my_peer_id,
                                             std::string_view path, core::RequestTag tag) {
    // The path's bytes are the message body. The tag travels with the command so the answer can
    // find this fetch's pending entry.
    core::DirectMessage message = outgoing_message(my_peer_id, to_bytes(path));
    message.msg_type = "content_request";
    return core::command::SendDirectMessage{peer, std::move(message), tag};
}

p2p::Task<std::optional<std::string>> lookup_name(const SharedWebState& state,
                                                  const std::string& name) {
    // Only a read lock is taken, and the found peer id is copied out before the lock is released.
    auto r = co_await state->read();
    auto it = r->resolved_names.find(name);
    if (it == r->resolved_names.end()) co_return std::nullopt;
    co_return it->second;
}

}  // namespace

p2p::Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d);
    (void)co_await timer.async_wait(p2p::use_tuple);
}

p2p::Task<FetchResult> fetch_site_file(SharedWebState state, std::string name, std::string path,
                                       FetchLimits limits) {
    FetchResult result;
    std::optional<std::string> peer_text = co_await lookup_name(state, name);
    if (!peer_text) {
        {
            // The lookup command is built before the lock is taken. The block ends the read lock
            // before polling starts, so each poll can take it again.
            core::NetworkCommand lookup = get_record_command(name);
            auto r = co_await state->read();
            core::CommandSender tx = r->cmd_tx;
            (void)co_await tx.send(std::move(lookup));
        }
        // With the default limits (50 polls, 100 ms apart), an unknown name waits about 5 seconds
        // before it counts as not_resolved.
        for (int i = 0; i < limits.polls && !peer_text; ++i) {
            co_await sleep_for(limits.poll_interval);
            peer_text = co_await lookup_name(state, name);
        }
    }
    if (!peer_text) {
        result.outcome = FetchResult::Outcome::not_resolved;
        co_return result;
    }
    auto peer = p2p::PeerId::from_base58(*peer_text);
    if (!peer) {
        result.outcome = FetchResult::Outcome::invalid_peer_id;
        co_return result;
    }

    auto [reply, answer] = make_oneshot<ContentResult>();
    const std::string key = WebState::content_key(name, path);
    core::RequestTag tag = 0;
    {
        // The pending entry is registered before the request is sent, so an answer can always find
        // its entry.
        auto w = co_await state->write();
        tag = w->add_pending_content(key, std::move(reply));
        core::NetworkCommand request = content_request_command(*peer, w->my_peer_id, path, tag);
        core::CommandSender tx = w->cmd_tx;
        (void)co_await tx.send(std::move(request));
    }
    // The default answer_wait is 10 seconds. An empty optional here means no answer came in that
    // time.
    std::optional<ContentResult> content = co_await answer.receive(limits.answer_wait);
    if (!content) {
        auto w = co_await state->write();
        // Removing by key and tag clears only this fetch's entry and leaves other fetches of the
        // same page waiting.
        w->remove_pending_content(key, tag);
        result.outcome = FetchResult::Outcome::timed_out;
        co_return result;
    }
    result.outcome = FetchResult::Outcome::answered;
    result.content = std::move(*content);
    co_return result;
}

}  // namespace orvi::web
