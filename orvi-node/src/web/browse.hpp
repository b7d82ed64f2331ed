// The browse route: /browse/{name}.orvi/{path} shows a file of another
// peer's site, fetched over the network by its name.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "orvi-node/src/node/node.hpp"

namespace orvi::web {

// An HTML answer: status and body (content type "text/html; charset=utf-8").
struct HtmlAnswer {
    unsigned status = 200;
    std::string body;
};

// Answers the browse route for the path remaining after "/browse/" (not
// percent-decoded). Always answers; never fails.
p2p::Task<HtmlAnswer> handle_browse(std::string tail, std::shared_ptr<Node> node);

}  // namespace orvi::web
