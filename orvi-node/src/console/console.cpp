#include "orvi-node/src/console/console.hpp"

#include <fmt/format.h>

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

// Sends `text` to the owner of `name` once it resolves. Holds its own
// references: it may outlive the console that started it.
p2p::Task<void> send_when_resolved(std::shared_ptr<Node> node, ConsoleOut out, std::string name,
                                   std::string text) {
    std::optional<p2p::PeerId> peer = co_await node->resolve(name, kMsgResolveLimit);
    if (!peer) {
        out(fmt::format("  Could not resolve {}.orvi; the message was not sent.\n", name));
        co_return;
    }
    node->send_text(*peer, text);
    out(fmt::format("  [sent to {}.orvi]: {}\n", name, text));
}

}  // namespace

Console::Console(std::shared_ptr<Node> node, ConsoleOut out)
    : node_(std::move(node)), out_(std::move(out)) {
    subscription_ = node_->subscribe([this](const NodeEvent& e) { show(e); });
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
    }
}

void Console::msg(const std::vector<std::string>& parts) {
    if (parts.size() < 3) {
        out_("  Usage: /msg <name> <message>\n  Example: /msg alice Hello!\n");
        return;
    }
    const std::string name = name_argument(parts[1]);
    const std::string& text = parts[2];
    if (const core::NameRecord* record = node_->names().get(name)) {
        auto peer = p2p::PeerId::from_base58(record->peer_id);
        if (!peer) return;
        node_->send_text(*peer, text);
        out_(fmt::format("  [sent to {}.orvi]: {}\n", name, text));
        return;
    }
    out_(fmt::format("  Resolving {}.orvi...\n", name));
    // The console goes on reading lines while the name resolves.
    asio::co_spawn(node_->executor(), send_when_resolved(node_, out_, name, text), asio::detached);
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
    node_->register_name(name);
    out_(registered_box(name));
}

void Console::resolve(const std::vector<std::string>& parts) {
    if (parts.size() < 2) {
        out_("  Usage: /resolve <name>\n");
        return;
    }
    const std::string name = name_argument(parts[1]);
    if (const core::NameRecord* record = node_->names().get(name)) {
        out_(fmt::format("  {}.orvi → {}\n", name, first_chars(record->peer_id, 20)));
        return;
    }
    out_(fmt::format("  Resolving {}.orvi...\n", name));
    node_->start_lookup(name);
}

std::string help_text() {
    return "  Commands:\n"
           "    /msg <name> <text>    Send message by ORVI name\n"
           "    /dm <peerid> <text>   Send message by Peer ID\n"
           "    /register <name>      Register a ORVI name\n"
           "    /resolve <name>       Look up a ORVI name (also /lookup, /find)\n"
           "    /names                Your registered names (also /mynames)\n"
           "    /peers                Connected peers\n"
           "    /trust                Your trust score\n"
           "    /help                 This list (also /?)\n"
           "    /quit                 Exit (also /exit, /q)\n";
}

std::string trust_text(const trust::TrustScore& score) {
    const std::string_view role = trust::role_name(score.role());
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

std::string peers_text(const std::vector<std::string>& peers, const PeerNames& labels) {
    if (peers.empty()) return "  No peers connected.\n";
    std::string out = fmt::format("  Connected peers ({}):\n", peers.size());
    for (const auto& p : peers) out += fmt::format("    {} \n", base::terminal_safe(labels.display(p)));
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
            node_->send_text(*peer, parts[2]);
            out_(fmt::format("  [sent]: {}\n", parts[2]));
        }
    } else if (word == "/register") {
        register_name(parts);
    } else if (word == "/resolve" || word == "/lookup" || word == "/find") {
        resolve(parts);
    } else if (word == "/names" || word == "/mynames") {
        out_(names_text(node_->names()));
    } else if (word == "/peers") {
        out_(peers_text(node_->peers(), node_->labels()));
    } else if (word == "/trust") {
        out_(trust_text(node_->trust()));
    } else if (word == "/help" || word == "/?") {
        out_(help_text());
    } else if (word == "/quit" || word == "/exit" || word == "/q") {
        out_("  Goodbye.\n");
        co_return LineOutcome::quit;
    } else {
        out_("  Unknown command. Type /help for commands.\n");
    }
    co_return LineOutcome::proceed;
}

}  // namespace orvi
