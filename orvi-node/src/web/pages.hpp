// The fixed texts the web interface and the local proxy answer with: the
// proxy auto-configuration file, the pages of a site fetch that failed, and
// the chat pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvi::web {

// The proxy auto-configuration file pointing ".orvi" hosts at the proxy.
std::string proxy_pac(std::uint16_t proxy_port);

// The chat pages served at / (without a site index) and at /chat: the HTML
// files in pages/, compiled in by the build (pages/embed_pages.cmake).
std::string_view basic_chat_page();
std::string_view messenger_page();

// `text` with &, <, >, " and ' written as character references.
std::string html_escape(std::string_view text);

// Pages of the browse route: the name could not be resolved (404) or the
// peer did not answer in time (504). `name` is escaped here.
std::string browse_not_resolved_page(std::string_view name);
std::string browse_timed_out_page(std::string_view name);

// The same two cases as the local proxy shows them.
std::string proxy_not_resolved_page(std::string_view name);
std::string proxy_timed_out_page(std::string_view name);

inline constexpr std::string_view kInvalidPeerIdBody = "<h1>Error: Invalid PeerId</h1>";

}  // namespace orvi::web
