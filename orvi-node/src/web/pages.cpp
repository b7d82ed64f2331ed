/*
 * Produces the proxy auto-configuration script and the small HTML pages shown when a name cannot
 * be resolved or a peer times out. The browse route's pages come from browse_page as a document
 * with a stylesheet. The local proxy's pages come from proxy_page with inline styles. Both insert
 * the name only after html_escape. The colour and message are inserted as given, and every caller
 * shown passes string literals.
 */
#include "orvi-node/src/web/pages.hpp"

#include <fmt/format.h>

namespace orvi::web {
namespace {

// The four lines shared by both browse pages; they differ in indentation,
// heading colour and message.
std::string browse_page(std::string_view name, std::size_t indent, std::string_view heading_colour,
                        std::string_view message) {
    // The name is escaped once and used in both the title and the heading.
    const std::string n = html_escape(name);
    // Only the continuation lines are indented; the two callers pass 28 and 20.
    const std::string pad(indent, ' ');
    std::string page;
    page += "<!DOCTYPE html><html><head><title>" + n + ".orvi</title>\n";
    page += pad +
            "<style>body{font-family:system-ui;background:#0d1117;color:#e6edf3;display:flex;"
            "justify-content:center;align-items:center;height:100vh;}\n";
    page += pad + ".c{text-align:center;}.c h1{color:" + std::string(heading_colour) +
            ";}.c p{color:#7d8590;margin-top:12px;}</style></head>\n";
    page += pad + "<body><div class=\"c\"><h1>" + n + ".orvi</h1><p>" + std::string(message) +
            "</p></div></body></html>";
    return page;
}

std::string proxy_page(std::string_view name, std::string_view heading_colour,
                       std::string_view message) {
    return fmt::format(
        "<html><body style='font-family:system-ui;background:#0d1117;color:#e6edf3;display:flex;"
        "justify-content:center;align-items:center;height:100vh;margin:0'><div "
        "style='text-align:center'><h1 style='color:{}'>{}.orvi</h1><p "
        "style='color:#7d8590'>{}</p></div></body></html>",
        heading_colour, html_escape(name), message);
}

}  // namespace

std::string proxy_pac(std::uint16_t proxy_port) {
    // Doubled braces are fmt's escape for literal braces in the JavaScript; only the port is
    // substituted. With port 8080, a host ending in .orvi gets "PROXY localhost:8080" and every
    // other host goes DIRECT.
    return fmt::format(
        "function FindProxyForURL(url, host) {{\n"
        "    if (shExpMatch(host, \"*.orvi\") || dnsDomainIs(host, \".orvi\")) {{\n"
        "        return \"PROXY localhost:{}\";\n"
        "    }}\n"
        "    return \"DIRECT\";\n"
        "}}",
        proxy_port);
}

std::string html_escape(std::string_view text) {
    std::string out;
    // This reserves the input size; each escaped character grows the output further.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // The single quote becomes a numeric reference, so escaped text also stays inside
            // single-quoted attributes such as proxy_page's.
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string browse_not_resolved_page(std::string_view name) {
    return browse_page(name, 28, "#f85149",
                       "Could not resolve this name. The peer may be offline or the name may not "
                       "be registered.");
}

std::string browse_timed_out_page(std::string_view name) {
    return browse_page(name, 20, "#e3b341",
                       "Request timed out. The peer may be slow or unreachable.");
}

std::string proxy_not_resolved_page(std::string_view name) {
    return proxy_page(name, "#f85149", "Could not resolve this name.");
}

std::string proxy_timed_out_page(std::string_view name) {
    return proxy_page(name, "#e3b341", "Request timed out.");
}

}  // namespace orvi::web
