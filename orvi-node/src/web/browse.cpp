/*
 * Turns the path after "/browse/" into a site name and a file path, fetches that file through the
 * node, and maps the fetch outcome to an HTTP status and an HTML body.
 */
#include "orvi-node/src/web/browse.hpp"

#include <utility>

#include "base/src/utf8.hpp"
#include "orvi-core/src/names.hpp"
#include "orvi-node/src/text.hpp"
#include "orvi-node/src/web/pages.hpp"

namespace orvi::web {

p2p::Task<HtmlAnswer> handle_browse(std::string tail, std::shared_ptr<Node> node) {
    // For "alice.orvi/docs/a.html" the name part is "alice.orvi" and the path is "docs/a.html".
    // With no slash, substr(0, npos) takes the whole tail as the name and the path stays empty.
    const std::size_t slash = tail.find('/');
    const std::string_view name_part = std::string_view(tail).substr(0, slash);
    std::string path;
    if (slash != std::string::npos) path = tail.substr(slash + 1);
    // A bare name, or one with a trailing slash such as "alice.orvi/", shows the site's index
    // page.
    if (path.empty()) path = "index.html";
    // ".orvi" goes before lower-casing, so "Alice.ORVI" stays "alice.orvi".
    const std::string name = core::lowercase(remove_all(name_part, ".orvi"));

    FetchResult fetched = co_await node->fetch(name, std::move(path));
    HtmlAnswer answer;
    switch (fetched.outcome) {
        case FetchResult::Outcome::not_resolved:
            answer.status = 404;
            answer.body = browse_not_resolved_page(name);
            break;
        case FetchResult::Outcome::invalid_peer_id:
            answer.status = 500;
            answer.body = std::string(kInvalidPeerIdBody);
            break;
        case FetchResult::Outcome::timed_out:
            answer.status = 504;
            answer.body = browse_timed_out_page(name);
            break;
        case FetchResult::Outcome::answered: {
            const auto& data = fetched.content.data;
            // Any status from the peer other than 200 is shown as 404, so the browser never sees
            // the peer's own code.
            answer.status = fetched.content.status == 200 ? 200 : 404;
            // The peer's bytes go through utf8_lossy before they become the body, whatever
            // encoding the peer sent.
            answer.body = base::utf8_lossy(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            break;
        }
    }
    co_return answer;
}

}  // namespace orvi::web
