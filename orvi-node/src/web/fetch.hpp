// Fetching one file of another peer's site by its name, for the browse
// route and the local proxy: the name is resolved through the web state's
// name table (with one hash-table lookup and polling when it is not known
// yet), the file is requested with a "content_request" direct message, and
// the answer comes back from the main event loop through pending_content.
//
// Each fetch carries its own request tag, so several fetches of the same
// page at once each get their own answer.
//
// Runs on any strand; takes the web-state lock only for the steps named.
#pragma once

#include <chrono>
#include <string>

#include "orvi-node/src/web/state.hpp"
#include "p2p/core/asio.hpp"

namespace orvi::web {

struct FetchLimits {
    int polls = 50;  // name-table polls after a lookup
    std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(100);
    std::chrono::steady_clock::duration answer_wait = std::chrono::seconds(10);
};

struct FetchResult {
    enum class Outcome { answered, not_resolved, invalid_peer_id, timed_out };
    Outcome outcome = Outcome::timed_out;
    ContentResult content;  // when answered
};

// Fetches `path` of the site of `name` (lower case, without ".orvi").
p2p::Task<FetchResult> fetch_site_file(SharedWebState state, std::string name, std::string path,
                                       FetchLimits limits = {});

// Waits `d` on the calling coroutine's executor.
p2p::Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace orvi::web
