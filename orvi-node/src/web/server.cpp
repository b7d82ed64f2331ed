// The HTTP layer of the web interface on Boost.Beast. All Beast code of the
// node lives in this file: its headers are slow to compile.
#include "orvi-node/src/web/server.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/utf8.hpp"
#include "orvi-core/src/config.hpp"
#include "orvi-core/src/content.hpp"
#include "orvi-core/src/network/content_server.hpp"
#include "orvi-node/src/connection_limit.hpp"
#include "orvi-node/src/output.hpp"
#include "orvi-node/src/web/browse.hpp"
#include "orvi-node/src/web/pages.hpp"
#include "orvi-node/src/web/public_access.hpp"
#include "orvi-node/src/web/request_guard.hpp"
#include "p2p/core/deadline.hpp"
#include "orvi-node/src/web/notices.hpp"
#include "orvi-node/src/web/ws_actions.hpp"

namespace orvi::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Limits on what a client may send (the time limits are in WebLimits).
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
constexpr std::size_t kWsMessageLimit = 64 * 1024;
constexpr std::uint64_t kMaxRangeBytes = 16 * 1024 * 1024;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

auto logger() { return base::log::get("orvi_node::web"); }

// What the routes share: the node, its browsers and the values fixed at
// start.
struct Context {
    std::shared_ptr<ClientHub> hub;
    std::filesystem::path site_root;
    std::uint16_t proxy_port = 9080;
    bool loopback_only = true;
    // Beyond loopback: the names the interface answers to, and the access
    // token with the cookie that keeps it (empty: none is needed).
    std::vector<std::string> public_hosts;
    std::string access_token;
    std::string cookie_name;
    bool tls = false;
    WebLimits limits;
};

using Request = http::request<http::string_body>;

// ---------------------------------------------------------------- responses

// A whole answer with a body (for HEAD, its length only).
http::response<http::string_body> text_message(const Request& req, http::status status,
                                               std::string_view content_type, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, content_type);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
        res.content_length(body.size());
    } else {
        res.body() = std::move(body);
        res.prepare_payload();
    }
    return res;
}

http::message_generator text_response(const Request& req, http::status status,
                                      std::string_view content_type, std::string body) {
    return text_message(req, status, content_type, std::move(body));
}

http::message_generator html_response(const Request& req, http::status status, std::string body) {
    return text_response(req, status, kHtml, std::move(body));
}

http::message_generator plain_error(const Request& req, http::status status) {
    return text_response(req, status, "text/plain; charset=utf-8",
                         std::string(http::obsolete_reason(status)));
}

// A refusal that says why in one line.
http::message_generator refusal(const Request& req, http::status status, std::string_view why) {
    return text_response(req, status, "text/plain; charset=utf-8",
                         fmt::format("{}: {}\n", http::obsolete_reason(status), why));
}

// The chat pages: shown in a frame of their own origin only, so another
// site cannot lay them under its own page and have the user click in them
// (the pages act on the node at once and on every click).
http::message_generator chat_page_response(const Request& req, std::string body) {
    auto res = text_message(req, http::status::ok, kHtml, std::move(body));
    res.set(http::field::x_frame_options, "SAMEORIGIN");
    res.set("Content-Security-Policy", "frame-ancestors 'self'");
    return res;
}

// ----------------------------------------------------------- static files

std::string http_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    std::tm tm{};
    const std::string s(text);
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

std::optional<std::string> read_site_file(const std::string& key, int fd, const struct stat& st);
std::optional<std::string> read_file(int fd);

// Serves one file of the site with validators and ranges: the files under
// /site/ and those asked for by their path from the root. A directory is
// answered with its index.html where `directory_index` says so (under
// /site/ it is not, as for peers fetching the site). `not_found` is the
// answer when there is no such file.
template <class NotFound>
http::message_generator serve_site_file(const Context& ctx, const Request& req, std::string_view rel,
                                        bool directory_index, NotFound not_found) {
    auto path = confined_path({}, rel, true);
    if (!path) return not_found();
    // Opened inside the site only (no link leads out of it) and read through
    // this descriptor alone, so the file checked is the file sent.
    base::UniqueFd file = core::open_in_site(ctx.site_root, path->native());
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) return not_found();
    if (S_ISDIR(st.st_mode) && directory_index) {
        *path /= "index.html";
        file = core::open_in_site(ctx.site_root, path->native());
        if (!file || ::fstat(file.get(), &st) != 0) return not_found();
    }
    if (!S_ISREG(st.st_mode)) return not_found();

    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::time_t mtime = st.st_mtime;
    const std::string etag = fmt::format("\"{:x}-{:x}\"", size, static_cast<std::uint64_t>(mtime));
    const std::string last_modified = http_date(mtime);
    const std::string content_type(core::ContentResponse::mime_for_path(path->filename().string()));

    auto headers = [&](auto& res) {
        res.set(http::field::etag, etag);
        res.set(http::field::last_modified, last_modified);
        res.set(http::field::accept_ranges, "bytes");
        res.keep_alive(req.keep_alive());
    };

    // Preconditions, in the order HTTP defines them.
    if (auto it = req.find(http::field::if_unmodified_since); it != req.end()) {
        auto t = parse_http_date(it->value());
        if (t && mtime > *t) {
            http::response<http::empty_body> res{http::status::precondition_failed, req.version()};
            headers(res);
            res.content_length(0);
            return res;
        }
    }
    bool not_modified = false;
    if (auto it = req.find(http::field::if_none_match); it != req.end()) {
        not_modified = etag_listed(it->value(), etag);
    } else if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
        auto t = parse_http_date(ims->value());
        not_modified = t && mtime <= *t;
    }
    if (not_modified) {
        http::response<http::empty_body> res{http::status::not_modified, req.version()};
        headers(res);
        return res;
    }

    std::uint64_t first = 0;
    std::uint64_t last = 0;
    RangeOutcome range = RangeOutcome::whole;
    if (auto it = req.find(http::field::range); it != req.end()) {
        bool honour = true;
        if (auto ir = req.find(http::field::if_range); ir != req.end()) {
            const std::string_view v = ir->value();
            honour = v == etag || v == last_modified;
        }
        if (honour) range = parse_range(it->value(), size, first, last);
    }
    if (range == RangeOutcome::unsatisfiable) {
        http::response<http::empty_body> res{http::status::range_not_satisfiable, req.version()};
        headers(res);
        res.set(http::field::content_range, fmt::format("bytes */{}", size));
        res.content_length(0);
        return res;
    }
    if (range == RangeOutcome::partial) {
        last = std::min(last, first + kMaxRangeBytes - 1);
        const std::uint64_t count = last - first + 1;
        http::response<http::string_body> res{http::status::partial_content, req.version()};
        headers(res);
        res.set(http::field::content_type, content_type);
        res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", first, last, size));
        if (req.method() == http::verb::head) {
            res.content_length(count);
            return res;
        }
        std::string body(count, '\0');
        for (std::size_t got = 0; got < count;) {
            const ssize_t n = ::pread(file.get(), body.data() + got, count - got, static_cast<off_t>(first + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return plain_error(req, http::status::not_found);
            got += static_cast<std::size_t>(n);
        }
        res.body() = std::move(body);
        res.content_length(count);
        return res;
    }
    if (req.method() == http::verb::head) {
        http::response<http::empty_body> res{http::status::ok, req.version()};
        headers(res);
        res.set(http::field::content_type, content_type);
        res.content_length(size);
        return res;
    }
    if (auto small = read_site_file((ctx.site_root / *path).native(), file.get(), st)) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        headers(res);
        res.set(http::field::content_type, content_type);
        res.body() = std::move(*small);
        res.prepare_payload();
        return res;
    }
    beast::file opened;
    opened.native_handle(file.release());
    http::file_body::value_type body;
    beast::error_code ec;
    body.reset(std::move(opened), ec);
    if (ec) return plain_error(req, http::status::not_found);
    http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                        std::make_tuple(http::status::ok, req.version())};
    headers(res);
    res.set(http::field::content_type, content_type);
    res.prepare_payload();
    return res;
}

// Reads a whole regular file; nothing when it is not a regular file or
// unreadable.
std::optional<std::string> read_file(int fd) {
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        bool ok = true;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;  // the file shrank: what is there
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (ok) {
            data.resize(got);
            out = std::move(data);
        }
    }
    return out;
}

// Small site files are kept per thread and checked with one stat() per
// request instead of open, fstat, read and close: the site routes are the
// busiest and most of their files are small. An entry is used only while
// the file's device, inode, size, modification and change times are the
// ones it was read with, and a file changed within the last second is not
// kept, since a second write inside the file system's clock tick would not
// show in those times.
struct CachedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    std::string data;
};
constexpr off_t kCachedFileMax = 32 * 1024;
constexpr std::size_t kCachedFilesMax = 128;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::optional<std::string> read_site_file(const std::string& key, int fd, const struct stat& st) {
    thread_local std::unordered_map<std::string, CachedFile> cache;
    if (!S_ISREG(st.st_mode) || st.st_size > kCachedFileMax) return std::nullopt;
    if (auto it = cache.find(key); it != cache.end()) {
        const CachedFile& c = it->second;
        if (c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
            same_time(c.mtime, st.st_mtim) && same_time(c.ctime, st.st_ctim)) {
            return c.data;
        }
        cache.erase(it);
    }
    auto data = read_file(fd);
    const std::time_t now = std::time(nullptr);
    if (data && now - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) > 1) {
        if (cache.size() >= kCachedFilesMax) cache.clear();
        cache.emplace(key, CachedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, *data});
    }
    return data;
}

// The index route: the site's index.html when it is readable UTF-8, else
// the basic chat page.
http::message_generator serve_index(const Context& ctx, const Request& req) {
    std::optional<std::string> text;
    const base::UniqueFd file = core::open_in_site(ctx.site_root, "index.html");
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0) {
        text = read_site_file((ctx.site_root / "index.html").native(), file.get(), st);
        if (!text) text = read_file(file.get());
    }
    if (text && base::is_valid_utf8(*text)) return html_response(req, http::status::ok, std::move(*text));
    return chat_page_response(req, std::string(basic_chat_page()));
}

constexpr std::string_view kSiteNotFound =
    "<h1>404 - Page not found</h1><p>No site files found. Create files in your site directory.</p>";

// The site route: /site/{path}, not percent-decoded.
http::message_generator handle_local_site(const Context& ctx, const Request& req, std::string path) {
    if (path.empty()) path = "index.html";
    if (path.find("..") != std::string::npos) {
        return html_response(req, http::status::forbidden, "<h1>403 Forbidden</h1>");
    }
    return serve_site_file(ctx, req, path, false, [&req] {
        return html_response(req, http::status::not_found, std::string(kSiteNotFound));
    });
}

http::message_generator browse_response(const Request& req, HtmlAnswer answer) {
    auto res = text_message(req, static_cast<http::status>(answer.status), kHtml, std::move(answer.body));
    // Another peer's page in the UI's origin: sandboxed so its scripts run
    // in an opaque origin, which the WebSocket origin check refuses. For the
    // same reason browsers send its own images, scripts and frames as
    // another site's, and the browse route refuses those; its links, being
    // navigations, are followed.
    res.set("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups");
    return res;
}

// The first path segment and what follows the slash after it.
struct Segments {
    std::string_view first;
    bool has_rest = false;
    std::string_view rest;
};
Segments split_first(std::string_view path) {
    Segments s;
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    s.first = path.substr(0, slash);
    if (slash != std::string_view::npos) {
        s.has_rest = true;
        s.rest = path.substr(slash + 1);
    }
    return s;
}

// Every route but the WebSocket's, which is taken before: the proxy
// configuration, the two chat pages, the browse route, the site, the index
// and the site's files by their path.
p2p::Task<http::message_generator> route(const Context& ctx, const Request& req) {
    std::string_view target = req.target();
    const std::string path(target.substr(0, target.find('?')));
    const Segments seg = split_first(path);
    if (seg.first == "proxy.pac") {
        co_return text_response(req, http::status::ok, "application/x-ns-proxy-autoconfig",
                                proxy_pac(ctx.proxy_port));
    }
    if (seg.first == "chat" && !seg.has_rest) {
        co_return chat_page_response(req, std::string(messenger_page()));
    }
    // Arguments are named first: no temporaries live across a suspension.
    if (seg.first == "browse") {
        std::string tail(seg.rest);
        HtmlAnswer answer = co_await handle_browse(std::move(tail), ctx.hub->node());
        co_return browse_response(req, std::move(answer));
    }
    if (seg.first == "site") {
        std::string tail(seg.rest);
        co_return handle_local_site(ctx, req, std::move(tail));
    }
    if (path == "/") co_return serve_index(ctx, req);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_return plain_error(req, http::status::method_not_allowed);
    }
    auto not_found = [&req] { return plain_error(req, http::status::not_found); };
    if (seg.first == "static" && seg.has_rest) co_return serve_site_file(ctx, req, seg.rest, true, not_found);
    co_return serve_site_file(ctx, req, path, true, not_found);
}

// ---------------------------------------------------------------- WebSocket

// Writes the connection's queued texts in order until the queue ends, a
// write fails or the reading side says stop. `done` is dropped on the way
// out, which tells the reading side the socket is no longer used here.
template <class Ws>
p2p::Task<void> forward_to_client(Ws& ws, Receiver<std::string> outgoing, std::shared_ptr<std::size_t> backlog,
                                  Receiver<int> stop, Sender<int> done,
                                  std::chrono::steady_clock::duration write_timeout) {
    p2p::Deadline watchdog(co_await asio::this_coro::executor);
    for (;;) {
        co_await wait_any(outgoing, stop);
        bool ended = false;
        (void)stop.try_receive(ended);
        if (ended) break;
        std::optional<std::string> text = outgoing.try_receive(ended);
        if (!text) {
            if (!ended) continue;
            // The hub dropped this browser: it took nothing for too long.
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
            break;
        }
        *backlog -= std::min(*backlog, text->size());
        // A browser that takes nothing for this long is closed.
        watchdog.arm(write_timeout, [&ws] {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(*text), p2p::use_tuple);
        watchdog.cancel();
        (void)n;
        if (ec) break;
    }
    (void)done;
}

template <class Ws>
p2p::Task<void> write_direct(Ws& ws, const std::string& text) {
    ws.text(true);
    (void)co_await ws.async_write(asio::buffer(text), p2p::use_tuple);
}

// Runs one browser connection on an accepted WebSocket.
template <class Ws>
p2p::Task<void> handle_ws_client(Ws& ws, std::shared_ptr<ClientHub> hub, WebLimits limits) {
    ClientHub::Client client = hub->add();
    {
        // The greeting goes straight to the socket; what the hub queues
        // meanwhile follows it.
        const Node& node = *hub->node();
        const std::string identity = identity_event(node.peer_id(), node.shown_name());
        const std::vector<std::string> peers = node.peers();
        co_await write_direct(ws, identity);
        for (const std::string& peer : peers) {
            const std::string greeting = peer_greeting_event(peer);
            co_await write_direct(ws, greeting);
        }
    }
    auto [stop_tx, stop_rx] = make_queue<int>(1);
    auto [done_tx, done_rx] = make_queue<int>(1);
    auto forward = forward_to_client(ws, std::move(client.outgoing), client.backlog, std::move(stop_rx),
                                     std::move(done_tx), limits.write_timeout);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(forward), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, p2p::use_tuple);
        (void)n;
        if (ec) break;
        if (!ws.got_text()) continue;
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto value = base::parse_json_members(text);
        if (!value) continue;
        co_await handle_ws_action(*value, hub, client.id);
    }

    // Stop the forwarding task (closing the socket ends a write it may be
    // stuck in) and wait until it has let go of the socket.
    hub->remove(client.id);
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    { auto drop = std::move(stop_tx); }
    (void)co_await done_rx.receive();
}

template <class Stream>
p2p::Task<void> run_websocket(Stream stream, Request req, std::shared_ptr<ClientHub> hub, WebLimits limits) {
    websocket::stream<Stream> ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limits.request_timeout;
    timeouts.idle_timeout = limits.ws_idle_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.read_message_max(kWsMessageLimit);
    auto [ec] = co_await ws.async_accept(req, p2p::use_tuple);
    if (ec) co_return;
    co_await handle_ws_client(ws, std::move(hub), limits);
}

// ------------------------------------------------------------- connections

std::optional<std::string_view> header(const Request& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return it->value();
}

std::optional<std::string_view> header(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return it->value();
}

// The access cookie among the request's cookies.
std::optional<std::string_view> access_cookie(const Request& req, std::string_view name) {
    for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
        if (auto value = cookie_value(it->value(), name)) return value;
    }
    return std::nullopt;
}

// The answer to a valid access link: the same address without the token,
// and the cookie that carries the token from now on (so it does not stay in
// the address bar, the history or a Referer).
http::message_generator access_granted_redirect(const Context& ctx, const Request& req, const std::string& target) {
    http::response<http::empty_body> res{http::status::see_other, req.version()};
    res.set(http::field::location, target);
    res.set(http::field::set_cookie,
            fmt::format("{}={}; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict{}", ctx.cookie_name,
                        ctx.access_token, ctx.tls ? "; Secure" : ""));
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(req.keep_alive());
    res.content_length(0);
    return res;
}

// A request's head for an answer after which the connection ends.
Request closing(const Request& req) {
    Request head;
    head.version(req.version());
    head.method(req.method());
    head.keep_alive(false);
    return head;
}

// What the checks say before a request reaches its route.
struct Gate {
    // Answer this instead of the route.
    std::optional<http::message_generator> answer;
    // And end the connection after it.
    bool close = false;
};

// The checks every request passes, in order: the Host is one of the
// interface's names (no DNS rebinding); beyond loopback, the access token;
// and no other site's page makes the node use the network.
Gate check_request(const Context& ctx, const Request& req, bool from_loopback, RouteKind kind) {
    const auto host = header(req, http::field::host);
    const bool host_ok = !host || (ctx.loopback_only ? is_loopback_host(*host) : host_allowed(*host, ctx.public_hosts));
    if (!host_ok) return {plain_error(closing(req), http::status::forbidden), true};

    if (!ctx.access_token.empty()) {
        TokenLink link = take_token(req.target());
        const AccessRequest access{from_loopback, host && is_loopback_host(*host), link.token,
                                   access_cookie(req, ctx.cookie_name)};
        switch (judge_access(access, ctx.access_token)) {
            case Access::refused: {
                const bool close = kind == RouteKind::websocket;
                return {refusal(close ? closing(req) : req, http::status::unauthorized,
                                "open the access link the node printed at start"),
                        close};
            }
            case Access::link:
                if (kind != RouteKind::websocket &&
                    (req.method() == http::verb::get || req.method() == http::verb::head)) {
                    return {access_granted_redirect(ctx, req, link.target), false};
                }
                break;
            case Access::open:
            case Access::granted:
                break;
        }
    }

    if (kind != RouteKind::passive) {
        const RequestOrigin origin{req.method_string(), header(req, "Sec-Fetch-Site"), header(req, "Sec-Fetch-Mode"),
                                   header(req, "Sec-Fetch-Dest"), header(req, http::field::origin)};
        const Verdict verdict = judge_cross_site(kind, origin, own_origins_for(host));
        if (!verdict.allowed) {
            // The path only: a query may hold the access token.
            const std::string_view target = req.target();
            logger()->debug("refused {} {}: {}", std::string_view(req.method_string()),
                            base::debug_quoted(target.substr(0, std::min<std::size_t>(target.find('?'), 200))),
                            verdict.reason);
            const bool close = kind == RouteKind::websocket;
            return {refusal(close ? closing(req) : req, http::status::forbidden, verdict.reason), close};
        }
    }
    return {};
}

// Serves HTTP requests on one connection until it closes, errs, idles or
// upgrades to a WebSocket.
template <class Stream>
p2p::Task<void> serve_connection(Stream stream, std::shared_ptr<const Context> ctx,
                                 ConnectionLimit::Slot slot) {
    (void)slot;  // held until the connection ends
    beast::error_code peer_ec;
    const bool from_loopback =
        beast::get_lowest_layer(stream).socket().remote_endpoint(peer_ec).address().is_loopback() && !peer_ec;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        beast::get_lowest_layer(stream).expires_after(ctx->limits.request_timeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, p2p::use_tuple);
        (void)n;
        if (ec) {
            std::optional<http::status> answer;
            if (ec == http::error::header_limit) answer = http::status::request_header_fields_too_large;
            else if (ec == http::error::body_limit) answer = http::status::payload_too_large;
            else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                     ec.category() == beast::error_code(http::error::bad_target).category())
                answer = http::status::bad_request;
            if (answer) {
                Request dummy;
                dummy.version(11);
                dummy.keep_alive(false);
                http::message_generator msg = plain_error(dummy, *answer);
                beast::get_lowest_layer(stream).expires_after(ctx->limits.write_timeout);
                (void)co_await beast::async_write(stream, std::move(msg), p2p::use_tuple);
            }
            break;
        }
        Request req = parser.release();
        const std::string_view target = req.target();
        const RouteKind kind = route_kind(target.substr(0, target.find('?')), websocket::is_upgrade(req));
        const bool keep_alive = req.keep_alive();
        if (Gate gate = check_request(*ctx, req, from_loopback, kind); gate.answer) {
            beast::get_lowest_layer(stream).expires_after(ctx->limits.write_timeout);
            auto [wec, wn] = co_await beast::async_write(stream, std::move(*gate.answer), p2p::use_tuple);
            (void)wn;
            if (wec || gate.close || !keep_alive) break;
            continue;
        }
        if (kind == RouteKind::websocket) {
            co_await run_websocket(std::move(stream), std::move(req), ctx->hub, ctx->limits);
            co_return;
        }
        http::message_generator msg = co_await route(*ctx, req);
        beast::get_lowest_layer(stream).expires_after(ctx->limits.write_timeout);
        auto [wec, wn] = co_await beast::async_write(stream, std::move(msg), p2p::use_tuple);
        (void)wn;
        if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

p2p::Task<void> serve_tls(beast::tcp_stream tcp_stream, std::shared_ptr<ssl::context> tls,
                          std::shared_ptr<const Context> ctx, ConnectionLimit::Slot slot) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
    beast::get_lowest_layer(stream).expires_after(ctx->limits.tls_handshake_timeout);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, p2p::use_tuple);
    if (ec) co_return;
    co_await serve_connection(std::move(stream), std::move(ctx), std::move(slot));
}

// The 503 refusal over TLS: the handshake first, so the browser can read it.
p2p::Task<void> refuse_tls(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                           ConnectionLimit::Slot refusal) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    tcp::socket& raw = stream.next_layer();
    p2p::Deadline deadline(raw.get_executor());
    deadline.arm(kRefusalTimeout, [&raw] {
        beast::error_code ignored;
        raw.close(ignored);
    });
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, p2p::use_tuple);
    if (!ec) co_await write_refusal(stream, raw);
    deadline.cancel();
    beast::error_code ignored;
    raw.close(ignored);
    (void)refusal;
}

p2p::Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ssl::context> tls,
                            std::shared_ptr<const Context> ctx) {
    auto serve = [tls, ctx](tcp::socket socket, ConnectionLimit::Slot slot) -> p2p::Task<void> {
        beast::tcp_stream stream(std::move(socket));
        if (tls) {
            co_await serve_tls(std::move(stream), tls, ctx, std::move(slot));
        } else {
            co_await serve_connection(std::move(stream), ctx, std::move(slot));
        }
    };
    auto refuse = [tls](tcp::socket socket, ConnectionLimit::Slot refusal) -> p2p::Task<void> {
        logger()->debug("refusing a connection: too many open");
        if (tls) {
            co_await refuse_tls(std::move(socket), tls, std::move(refusal));
        } else {
            co_await refuse_connection(std::move(socket), std::move(refusal));
        }
    };
    co_await accept_capped(acceptor, ctx->limits.max_connections, std::move(serve), std::move(refuse));
}

std::shared_ptr<ssl::context> load_tls(const std::string& cert, const std::string& key,
                                       std::string& error) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls->use_certificate_chain_file(cert, ec);
    if (!ec) tls->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        error = ec.message();
        return nullptr;
    }
    return tls;
}

}  // namespace

WebSettings WebSettings::from_env(std::uint16_t port) {
    WebSettings w;
    w.port = port;
    if (auto text = core::process_env("ORVI_PROXY_PORT")) w.proxy_port = core::parse_port(*text).value_or(9080);
    w.tls_cert = core::process_env("ORVI_TLS_CERT");
    w.tls_key = core::process_env("ORVI_TLS_KEY");
    w.public_interface = core::process_env("ORVI_PUBLIC").has_value();
    if (auto hosts = core::process_env("ORVI_PUBLIC_HOSTS")) w.public_hosts = parse_host_list(*hosts);
    auto config = core::NodeConfig::defaults();
    config.apply_env();
    w.data_dir = config.data_dir;
    return w;
}

p2p::Task<void> start_web_server(std::shared_ptr<ClientHub> hub, WebSettings settings,
                                 OneShotSender<bool> started, WebLimits limits) {
    auto ctx = std::make_shared<Context>();
    ctx->limits = limits;
    ctx->site_root = hub->node()->site_dir();
    ctx->hub = std::move(hub);
    ctx->proxy_port = settings.proxy_port;
    const std::uint16_t port = settings.port;
    const auto& cert = settings.tls_cert;
    const auto& key = settings.tls_key;
    const bool tls_mode = cert && key;
    // TLS is about the wire, not about who may connect: only ORVI_PUBLIC
    // takes the interface beyond loopback.
    const std::string address = settings.public_interface ? "0.0.0.0" : "127.0.0.1";
    const std::string where = fmt::format("{}:{}", address, port);
    auto fail = [&](const std::string& error) {
        std::fputs(fmt::format("error binding to {}: {}\n", where, error).c_str(), stderr);
        std::fflush(stderr);
    };
    ctx->loopback_only = !settings.public_interface;
    ctx->tls = tls_mode;
    // Cookies are kept per host, not per port: the port in the name keeps
    // two nodes on one machine apart.
    ctx->cookie_name = fmt::format("orvi_access_{}", port);
    const std::string scheme = tls_mode ? "https" : "http";
    std::string access_line;
    if (settings.public_interface) {
        auto token = load_or_create_access_token(settings.data_dir);
        if (!token) {
            std::fputs(fmt::format("error starting the web interface on {}: {}\n", where, token.error().chain()).c_str(),
                       stderr);
            std::fflush(stderr);
            co_return;
        }
        ctx->access_token = std::move(*token);
        ctx->public_hosts = settings.public_hosts.empty() ? machine_host_names() : settings.public_hosts;
        const std::string link_host = ctx->public_hosts.empty() ? "localhost" : ctx->public_hosts.front();
        // The token is a secret: on the console once, never in the log.
        access_line = fmt::format("  Access link:   {}://{}:{}/?token={}\n", scheme, link_host, port, ctx->access_token);
    }
    if (tls_mode) {
        print(fmt::format("  HTTPS:         https://{}:{}\n"
                          "  Your site:     https://localhost:{}/site/\n"
                          "  Browse ORVI:   https://localhost:{}/browse/name.orvi\n{}\n",
                          address, port, port, port, access_line));
    } else {
        print(fmt::format("  Chat UI:       http://localhost:{}\n"
                          "  Your site:     http://localhost:{}/site/\n"
                          "  Browse ORVI:   http://localhost:{}/browse/name.orvi\n{}\n",
                          port, port, port, access_line));
    }

    std::shared_ptr<ssl::context> tls;
    if (tls_mode) {
        std::string error;
        tls = load_tls(*cert, *key, error);
        if (!tls) {
            fail(error);
            co_return;
        }
    }

    const p2p::Executor io = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        fail(ec.message());
        co_return;
    }
    (void)started.send(true);
    const auto bound = acceptor.local_endpoint(ec);
    logger()->info("listening on {}://{}:{}", tls ? "https" : "http", bound.address().to_string(),
                   bound.port());
    co_await accept_loop(std::move(acceptor), std::move(tls), std::move(ctx));
}

}  // namespace orvi::web
