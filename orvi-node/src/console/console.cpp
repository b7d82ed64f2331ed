/*
 * Runs console commands for a shared Node and prints the node's events, received through a
 * subscription made at construction. Three pieces of state tie commands to later events. sent_
 * maps message ids from send_text to a display label, so delivery events for this console's
 * messages are reported. waiting_ keeps texts typed for names still being resolved. claims_ keeps
 * names this console asked to register, so only their outcomes are shown. A /msg to an unknown
 * name starts one send_when_resolved coroutine per name, holding shared pointers to the node and
 * to sent_ and waiting_. Text from the network is passed through base::terminal_safe before
 * printing.
 */
#include "orvi-node/src/console/console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "base/src/utf8.hpp"
#include "orvi-node/src/text.hpp"
#include "p2p/swarm/swarm.hpp"

namespace orvi {
namespace {

namespace asio = p2p::asio;

// The line cut at single spaces into at most three parts: the command word,
// the first argument and the rest of the line.
std::vector<std::string> split_command(std::string_view line) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (parts.size() < 2) {
        const std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) break;
        parts.emplace_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    parts.emplace_back(line.substr(pos));
    return parts;
}

// A name argument of /msg and /resolve: lower case, ".orvi" removed.
std::string name_argument(std::string_view arg) { return remove_all(core::lowercase(arg), ".orvi"); }

// How long a /msg waits for its name: as long as a lookup may run.
constexpr auto kMsgResolveLimit = std::chrono::seconds(65);

// Messages typed for names that are being looked up, in the order typed.
using Waiting = std::map<std::string, std::vector<std::string>>;
using Sent = std::map<std::string, std::string>;

// Sends what waits for `name` once it resolves, in order: a message typed
// for the name later joins the queue rather than overtaking it. Holds its
// own references: it may outlive the console that started it.
p2p::Task<void> send_when_resolved(std::shared_ptr<Node> node, ConsoleOut out, std::shared_ptr<Sent> sent,
                                   std::shared_ptr<Waiting> waiting, std::string name) {
    // Waits up to kMsgResolveLimit; an empty optional means the name did not resolve in time.
    std::optional<p2p::PeerId> peer = co_await node->resolve(name, kMsgResolveLimit);
    // Takes every text queued meanwhile by Console::msg. Erasing the entry lets a later /msg to
    // the name start a fresh lookup.
    std::vector<std::string> texts = std::move((*waiting)[name]);
    waiting->erase(name);
    for (const std::string& text : texts) {
        // One failure line per waiting text: two queued texts print the notice twice.
        if (!peer) {
            out(fmt::format("  Could not resolve {}.orvi; the message was not sent.\n", name));
        } else {
            // The id is mapped to "name.orvi" so show_outgoing can label the later delivery
            // events.
            sent->emplace(node->send_text(*peer, text), name + ".orvi");
        }
    }
}

}  // namespace

Console::Console(std::shared_ptr<Node> node, ConsoleOut out)
    : node_(std::move(node)), out_(std::move(out)) {
    // The callback captures this, so each event delivered through subscription_ is shown by this
    // console.
    subscription_ = node_->subscribe([this](const NodeEvent& e) { show(e); });
}

void Console::send(const p2p::PeerId& peer, const std::string& text, const std::string& to) {
    // An empty `to`, used by /dm, makes show_outgoing print the plain "[sent]" form.
    sent_->emplace(node_->send_text(peer, text), to);
}

void Console::show_outgoing(const node_event::OutgoingState& e) {
    auto it = sent_->find(e.id);
    const bool mine = it != sent_->end();
    // Uses the stored label when the message is this console's and has one; otherwise it uses the
    // peer's short label.
    const std::string who = mine && !it->second.empty() ? it->second : node_->labels().short_label(e.peer.to_base58());
    const std::string text = base::terminal_safe(e.text);
    switch (e.state) {
        case store::Delivery::delivered:
            // A message that had waited, or one sent elsewhere, is reported as delivered; an
            // immediate own send prints "[sent]" or "[sent to …]".
            if (e.was_pending || !mine) {
                out_(fmt::format("  [delivered to {}]: {}\n", base::terminal_safe(who), text));
            } else if (it->second.empty()) {
                out_(fmt::format("  [sent]: {}\n", text));
            } else {
                out_(fmt::format("  [sent to {}]: {}\n", base::terminal_safe(who), text));
            }
            break;
        case store::Delivery::pending:
            out_(fmt::format("  [queued for {}]: {}\n  ({} cannot be reached now; the message is sent when it is back.)\n",
                             base::terminal_safe(who), text, base::terminal_safe(who)));
            // Returns without erasing, so the final delivered or failed event for this id still
            // finds its label.
            return;
        case store::Delivery::failed:
            out_(fmt::format("  [not delivered to {}]: {}\n  ({} was not reached in time; the message was given up.)\n",
                             base::terminal_safe(who), text, base::terminal_safe(who)));
            break;
        default:
            return;
    }
    // The entry is dropped only on a final state, once it has been reported.
    if (mine) sent_->erase(it);
}

void Console::show(const NodeEvent& ev) {
    if (const auto* e = std::get_if<node_event::PeerConnected>(&ev)) {
        out_(fmt::format("  [+] Peer connected: {}\n", base::terminal_safe(node_->labels().display(e->peer))));
    } else if (const auto* e = std::get_if<node_event::PeerDisconnected>(&ev)) {
        out_(fmt::format("  [-] Peer disconnected: {}\n", base::terminal_safe(node_->labels().short_label(e->peer))));
    } else if (const auto* e = std::get_if<node_event::DirectMessage>(&ev)) {
        out_(message_box(base::terminal_safe(e->label), base::terminal_safe(e->text)));
    } else if (const auto* e = std::get_if<node_event::RoomMessage>(&ev)) {
        out_(fmt::format("  [#{}] {}: {}\n", base::terminal_safe(e->console_room), base::terminal_safe(e->sender_name),
                         base::terminal_safe(e->text)));
    } else if (const auto* e = std::get_if<node_event::NameResolved>(&ev)) {
        out_(name_resolved_box(base::terminal_safe(e->name), base::terminal_safe(e->peer_id)));
        out_(name_trust_line(*e));
    } else if (const auto* e = std::get_if<node_event::NameRegistered>(&ev)) {
        // Shown only for names claimed here; erase makes each outcome print once.
        if (claims_.erase(e->name) > 0) out_(registered_box(e->name));
    } else if (const auto* e = std::get_if<node_event::NameTaken>(&ev)) {
        if (claims_.erase(e->name) > 0) out_(fmt::format("  {}\n", node_event::name_taken_text(e->name)));
    } else if (const auto* e = std::get_if<node_event::OutgoingState>(&ev)) {
        // Only what someone waits to hear about: this console's own
        // messages, and any message that waited and is now settled.
        if (sent_->contains(e->id) || e->was_pending || e->state == store::Delivery::failed) show_outgoing(*e);
    } else if (const auto* e = std::get_if<node_event::StoreFailed>(&ev)) {
        out_(fmt::format("  [not stored] {}\n", base::terminal_safe(e->what)));
    } else if (const auto* e = std::get_if<node_event::ReachabilityChanged>(&ev)) {
        out_(node_event::reachability_text(*e));
    } else if (const auto* e = std::get_if<node_event::RouteChanged>(&ev)) {
        const std::string label = base::terminal_safe(node_->labels().short_label(e->peer));
        if (e->direct) {
            out_(fmt::format("  [i] Direct connection to {} (moved off the relay)\n", label));
        } else {
            out_(fmt::format("  [i] No direct connection to {}; staying on the relay ({})\n", label,
                             base::terminal_safe(e->reason)));
        }
    }
}

void Console::msg(const std::vector<std::string>& parts) {
    if (parts.size() < 3) {
        out_("  Usage: /msg <name> <message>\n  Example: /msg alice Hello!\n");
        return;
    }
    const std::string name = name_argument(parts[1]);
    const std::string& text = parts[2];
    const core::NameRecord* record = node_->names().get(name);
    // A cached name is sent at once only when nothing is waiting for it; otherwise the text queues
    // behind earlier texts, keeping typing order.
    if (record && !waiting_->contains(name)) {
        auto peer = p2p::PeerId::from_base58(record->peer_id);
        // A record with an unparsable peer id sends nothing and prints nothing.
        if (!peer) return;
        send(*peer, text, name + ".orvi");
        return;
    }
    out_(fmt::format("  Resolving {}.orvi...\n", name));
    // The console goes on reading lines while the name resolves.
    auto [queue, first] = waiting_->try_emplace(name);
    queue->second.push_back(text);
    if (first) {
        asio::co_spawn(node_->executor(), send_when_resolved(node_, out_, sent_, waiting_, name), asio::detached);
    }
}

void Console::register_name(const std::vector<std::string>& parts) {
    if (parts.size() < 2) {
        out_("  Usage: /register <name>\n");
        return;
    }
    const std::string name = core::lowercase(parts[1]);
    if (!core::NameRecord::is_valid_name(name)) {
        out_("  Invalid name. Use 3-32 chars, alphanumeric and hyphens.\n");
        return;
    }
    // Registered once a lookup finds it free (or ours); the outcome is shown
    // when it comes.
    claims_.insert(name);
    node_->claim_name(name);
}

void Console::resolve(const std::vector<std::string>& parts) {
    if (parts.size() < 2) {
        out_("  Usage: /resolve <name>\n");
        return;
    }
    // Always asked of the network: what it says now, checked again.
    const std::string name = name_argument(parts[1]);
    out_(fmt::format("  Resolving {}.orvi...\n", name));
    node_->start_lookup(name);
}

p2p::Task<void> Console::history(const std::vector<std::string>& parts) {
    // Twenty messages by default; a larger request is cut to 1000.
    constexpr std::size_t kDefault = 20, kMost = 1000;
    const std::string usage = "  Usage: /history <name|peer-id|#room> [n]\n";
    if (parts.size() < 2 || parts[1].empty()) {
        out_(usage);
        co_return;
    }
    std::size_t count = kDefault;
    // Three parts means a count was given; "5 6" stays one part and fails the digit check.
    if (parts.size() == 3) {
        const std::string_view n = trim_whitespace(parts[2]);
        std::size_t v = 0;
        // At most six digits keeps v at most 999999, far from overflow. "50" gives 50, "5000" is
        // cut to 1000, and "0", "abc" or "1234567" print the usage.
        bool ok = !n.empty() && n.size() <= 6;
        // The && stops at the first non-digit, so v is not updated after ok turns false.
        for (char c : n) ok = ok && c >= '0' && c <= '9' && ((v = v * 10 + static_cast<std::size_t>(c - '0')), true);
        if (!ok || v == 0) {
            out_(usage);
            co_return;
        }
        count = std::min(v, kMost);
    }
    const std::string& target = parts[1];
    std::string conversation, who;
    // "#room" selects a room conversation, a parsable peer id selects that peer, and anything else
    // must be a name already in the cache.
    if (target.starts_with("#")) {
        conversation = store::room_conversation(target.substr(1));
        who = target;
    } else if (auto peer = p2p::PeerId::from_base58(target)) {
        conversation = peer->to_base58();
        who = node_->labels().short_label(conversation);
    } else {
        const std::string name = name_argument(target);
        const core::NameRecord* record = node_->names().get(name);
        if (!record) {
            out_(fmt::format("  {}.orvi is not known here yet. Look it up with /resolve {} first.\n",
                             base::terminal_safe(name), base::terminal_safe(name)));
            co_return;
        }
        conversation = record->peer_id;
        who = name + ".orvi";
    }
    auto node = node_;  // the console may go while the store answers
    // No starting point is passed, only the count; the result carries either the messages or an
    // error with a message.
    auto messages = co_await node->history(conversation, std::nullopt, count);
    if (!messages) {
        out_(fmt::format("  No history: {}\n", base::terminal_safe(messages.error().message())));
        co_return;
    }
    out_(history_text(base::terminal_safe(who), *messages, node->peer_id()));
}

std::string history_text(std::string_view who, const std::vector<store::StoredMessage>& messages,
                         const std::string& my_peer_id) {
    if (messages.empty()) return fmt::format("  No messages with {} yet.\n", who);
    std::string out = fmt::format("  History with {} (last {}):\n", who, messages.size());
    // Printed from the last element of the returned list to the first.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const store::StoredMessage& m = *it;
        // time_ms is in milliseconds; it is shown as local time to the minute.
        const std::time_t secs = static_cast<std::time_t>(m.time_ms / 1000);
        std::tm local{};
        localtime_r(&secs, &local);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        // A message counts as the user's own if it is outgoing or its peer is this node's id.
        const bool mine = m.outgoing || m.peer == my_peer_id;
        // Falls back to the raw peer id when no name was stored.
        std::string from = mine ? "you" : base::terminal_safe(m.peer_name.empty() ? m.peer : m.peer_name);
        std::string mark;
        if (m.state == store::Delivery::pending) mark = "  (queued)";
        if (m.state == store::Delivery::failed) mark = "  (not delivered)";
        out += fmt::format("    [{}] {}: {}{}\n", when, from, base::terminal_safe(m.text), mark);
    }
    return out;
}

std::string help_text() {
    return "  Commands:\n"
           "    /msg <name> <text>    Send message by ORVI name\n"
           "    /dm <peerid> <text>   Send message by Peer ID\n"
           "    /register <name>      Register a ORVI name\n"
           "    /resolve <name>       Look up a ORVI name (also /lookup, /find)\n"
           "    /names                Your registered names (also /mynames)\n"
           "    /peers                Connected peers\n"
           "    /history <who> [n]    Past messages: name, peer ID or #room\n"
           "    /trust                Your trust score\n"
           "    /help                 This list (also /?)\n"
           "    /quit                 Exit (also /exit, /q)\n";
}

std::string trust_text(const trust::TrustScore& score) {
    const std::string_view role = trust::role_name(score.role());
    // Same 22-column padding as elsewhere: a 10-character role gets 12 spaces.
    const std::size_t pad = role.size() < 22 ? 22 - role.size() : 0;
    return fmt::format(
        "  ┌── Trust Score ──────────────────────┐\n"
        "  │  Total:    {:.1f}/100                  │\n"
        "  │  Time:     {:.1f}/40                   │\n"
        "  │  Vouches:  {:.1f}/35                   │\n"
        "  │  Activity: {:.1f}/25                   │\n"
        "  │  Role:     {}{} │\n"
        "  └──────────────────────────────────────┘\n",
        score.total(), score.time_score, score.vouch_score, score.activity_score, role,
        std::string(pad, ' '));
}

std::string registered_box(std::string_view name) {
    // A 16-character name gets no padding; "bob" gets 13 spaces.
    const std::size_t pad = name.size() < 16 ? 16 - name.size() : 0;
    return fmt::format(
        "\n"
        "  ╔══════════════════════════════════════╗\n"
        "  ║  Name Registered!                     ║\n"
        "  ║  {}.orvi is now yours.{} ║\n"
        "  ╚══════════════════════════════════════╝\n"
        "\n",
        name, std::string(pad, ' '));
}

std::string names_text(const core::NameCache& names) {
    if (names.my_names().empty()) return "  No names registered. Use /register <name>\n";
    std::string out = "  Your ORVI names:\n";
    for (const auto& n : names.my_names()) out += fmt::format("    {}.orvi\n", n);
    return out;
}

std::string peers_text(const Node& node) {
    const auto& peers = node.peers();
    if (peers.empty()) return "  No peers connected.\n";
    std::string out = fmt::format("  Connected peers ({}):\n", peers.size());
    for (const auto& p : peers) {
        // Each peer is marked relayed or direct by its current route.
        const auto route = node.route_to(p);
        out += fmt::format("    {} {}\n", base::terminal_safe(node.labels().display(p)),
                           route == Node::Route::relayed ? "relayed" : "direct");
    }
    return out;
}

std::string message_box(std::string_view label, std::string_view text) {
    return fmt::format(
        "\n"
        "  ┌── Message from {} ──\n"
        "  │ {}\n"
        "  └────────────────────────────────\n"
        "\n",
        label, text);
}

std::string name_trust_line(const node_event::NameResolved& e) {
    // The conflict case falls through to the warning line below.
    switch (e.trust) {
        case core::NameTrust::verified:
            return "  Verified: signed by its owner\n";
        case core::NameTrust::unverified:
            return "  Unverified: an unsigned record, anyone could have written it\n";
        case core::NameTrust::conflict:
            break;
    }
    // A missing rival or pin time is shown as "?".
    return fmt::format("  [!] {}.orvi is claimed by another peer ({}); keeping {} until {}\n",
                       base::terminal_safe(e.name), base::terminal_safe(e.rival.value_or("?")),
                       base::terminal_safe(e.peer_id),
                       e.pinned_until ? base::format_rfc3339(*e.pinned_until) : std::string("?"));
}

std::string name_resolved_box(std::string_view name, std::string_view peer_id) {
    return fmt::format(
        "\n"
        "  ╔══════════════════════════════════════╗\n"
        "  ║  Name Resolved                       ║\n"
        "  ║  {}.orvi  →  {}...  ║\n"
        "  ╚══════════════════════════════════════╝\n"
        "\n",
        pad_right(name, 10), first_chars(peer_id, 16));
}

p2p::Task<LineOutcome> Console::handle_line(std::string line) {
    const std::string_view trimmed = trim_whitespace(line);
    // Blank lines produce no output.
    if (trimmed.empty()) co_return LineOutcome::proceed;
    if (trimmed.front() != '/') {
        out_("  (Global chat coming soon. Use /msg <name> <text> for DMs)\n");
        co_return LineOutcome::proceed;
    }
    const std::vector<std::string> parts = split_command(trimmed);
    const std::string& word = parts[0];
    if (word == "/msg") {
        msg(parts);
    } else if (word == "/dm") {
        if (parts.size() < 3) {
            out_("  Usage: /dm <peer_id> <message>\n");
        } else if (auto peer = p2p::PeerId::from_base58(parts[1]); !peer) {
            out_("  Invalid peer ID. Use /msg <name> instead.\n");
        } else {
            // An empty label selects the plain "[sent]" report for this message.
            send(*peer, parts[2], "");
        }
    } else if (word == "/register") {
        register_name(parts);
    } else if (word == "/resolve" || word == "/lookup" || word == "/find") {
        resolve(parts);
    } else if (word == "/history") {
        // Only /history is awaited; /msg, /register and /resolve return at once, and their results
        // arrive later as events or from send_when_resolved.
        co_await history(parts);
    } else if (word == "/names" || word == "/mynames") {
        out_(names_text(node_->names()));
    } else if (word == "/peers") {
        out_(peers_text(*node_));
    } else if (word == "/trust") {
        out_(trust_text(node_->trust()));
    } else if (word == "/help" || word == "/?") {
        out_(help_text());
    } else if (word == "/quit" || word == "/exit" || word == "/q") {
        out_("  Goodbye.\n");
        // Only the three quit words end the loop; every other path returns proceed.
        co_return LineOutcome::quit;
    } else {
        out_("  Unknown command. Type /help for commands.\n");
    }
    co_return LineOutcome::proceed;
}

}  // namespace orvi
