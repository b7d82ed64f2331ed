/*
 * Interprets one console line against NodeState. The line is trimmed, cut into command word,
 * argument and rest, and passed to a handler that prints through s.out. /msg and /resolve answer
 * from the name cache when it holds the name; otherwise they send a lookup command, and /msg keeps
 * its text in pending_messages under the name. /register sends the record and updates the cache at
 * once. The text builders produce the fixed multi-line blocks.
 */
#include "orvi-node/src/console.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "orvi-node/src/text.hpp"

namespace orvi {
namespace {

// The line cut at single spaces into at most three parts: the command word,
// the first argument and the rest of the line.
std::vector<std::string> split_command(std::string_view line) {
    // Example: "/msg bob hi there" gives "/msg", "bob", "hi there". A doubled space as in "/msg
    // bob" gives "/msg", "" and "bob".
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Only two cuts are made, so the third part keeps its own spaces.
    while (parts.size() < 2) {
        const std::size_t space = line.find(' ', pos);
        if (space == std::string_view::npos) break;
        parts.emplace_back(line.substr(pos, space - pos));
        pos = space + 1;
    }
    // At least one part always results, even for a line with no space, so parts[0] is always
    // valid.
    parts.emplace_back(line.substr(pos));
    return parts;
}

// A name argument of /msg and /resolve: lower case, ".orvi" removed.
std::string name_argument(std::string_view arg) { return remove_all(core::lowercase(arg), ".orvi"); }

p2p::Task<void> cmd_msg(NodeState& s, const std::vector<std::string>& parts) {
    // Fewer than three parts means the line had no message text after the name.
    if (parts.size() < 3) {
        s.out("  Usage: /msg <name> <message>\n  Example: /msg alice Hello!\n");
        co_return;
    }
    // For example "Alice.orvi" becomes "alice".
    const std::string name = name_argument(parts[1]);
    const std::string& text = parts[2];
    if (const core::NameRecord* record = s.names.get(name)) {
        auto peer = p2p::PeerId::from_base58(record->peer_id);
        // A cached record whose peer id does not parse ends the command without sending or
        // printing anything.
        if (!peer) co_return;
        co_await send_direct(s, *peer, to_bytes(text));
        s.out(fmt::format("  [sent to {}.orvi]: {}\n", name, text));
        co_return;
    }
    s.out(fmt::format("  Resolving {}.orvi...\n", name));
    // Keyed by name: a second /msg to the same unresolved name replaces the earlier text.
    s.pending_messages.insert_or_assign(name, text);
    co_await send_command(s, get_record_command(name));
}

p2p::Task<void> cmd_dm(NodeState& s, const std::vector<std::string>& parts) {
    if (parts.size() < 3) {
        s.out("  Usage: /dm <peer_id> <message>\n");
        co_return;
    }
    auto peer = p2p::PeerId::from_base58(parts[1]);
    if (!peer) {
        s.out("  Invalid peer ID. Use /msg <name> instead.\n");
        co_return;
    }
    co_await send_direct(s, *peer, to_bytes(parts[2]));
    s.out(fmt::format("  [sent]: {}\n", parts[2]));
}

p2p::Task<void> cmd_register(NodeState& s, const std::vector<std::string>& parts) {
    if (parts.size() < 2) {
        s.out("  Usage: /register <name>\n");
        co_return;
    }
    // Only lowercased, without the ".orvi" removal of name_argument, so "bob.orvi" reaches
    // is_valid_name unchanged.
    const std::string name = core::lowercase(parts[1]);
    if (!core::NameRecord::is_valid_name(name)) {
        s.out("  Invalid name. Use 3-32 chars, alphanumeric and hyphens.\n");
        co_return;
    }
    core::NameRecord record = core::NameRecord::create(name, s.my_peer_id);
    auto value = core::NameRecord::to_bytes(record);
    // If the record cannot be serialised, the command ends silently.
    if (!value) co_return;
    co_await send_command(s, put_record_command(name, std::move(*value)));
    // The name is recorded locally right after the put command is sent, without waiting for any
    // answer from the network.
    s.names.add_my_name(name);
    s.names.insert(std::move(record));
    s.out(registered_box(name));
}

p2p::Task<void> cmd_resolve(NodeState& s, const std::vector<std::string>& parts) {
    if (parts.size() < 2) {
        s.out("  Usage: /resolve <name>\n");
        co_return;
    }
    const std::string name = name_argument(parts[1]);
    if (const core::NameRecord* record = s.names.get(name)) {
        // Only the first 20 characters of the peer id are shown.
        s.out(fmt::format("  {}.orvi → {}\n", name, first_chars(record->peer_id, 20)));
        co_return;
    }
    s.out(fmt::format("  Resolving {}.orvi...\n", name));
    co_await send_command(s, get_record_command(name));
}

}  // namespace

std::string help_text() {
    return "  Commands:\n"
           "    /msg <name> <text>    Send message by ORVI name\n"
           "    /dm <peerid> <text>   Send message by Peer ID\n"
           "    /register <name>      Register a ORVI name\n"
           "    /resolve <name>       Look up a ORVI name\n"
           "    /names                Your registered names\n"
           "    /peers                Connected peers\n"
           "    /trust                Your trust score\n"
           "    /quit                 Exit\n";
}

std::string trust_text(const trust::TrustScore& score) {
    const std::string_view role = trust::role_name(score.role());
    // Pads the role to 22 columns so the right border lines up; a 7-character role gets 15 spaces,
    // one of 22 or more gets none.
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
    // Pads the name to 16 columns: "alice" gets 11 spaces, and longer names push the border out.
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
    // With no names of its own, the user gets a hint instead of an empty list.
    if (names.my_names().empty()) return "  No names registered. Use /register <name>\n";
    std::string out = "  Your ORVI names:\n";
    for (const auto& n : names.my_names()) out += fmt::format("    {}.orvi\n", n);
    return out;
}

std::string peers_text(const std::vector<std::string>& peers, const PeerNames& labels) {
    if (peers.empty()) return "  No peers connected.\n";
    std::string out = fmt::format("  Connected peers ({}):\n", peers.size());
    for (const auto& p : peers) out += fmt::format("    {} \n", labels.display(p));
    return out;
}

p2p::Task<LineOutcome> handle_console_line(NodeState& s, std::string line) {
    const std::string_view trimmed = trim_whitespace(line);
    // Blank or whitespace-only lines produce no output.
    if (trimmed.empty()) co_return LineOutcome::proceed;
    if (trimmed.front() != '/') {
        s.out("  (Global chat coming soon. Use /msg <name> <text> for DMs)\n");
        co_return LineOutcome::proceed;
    }
    const std::vector<std::string> parts = split_command(trimmed);
    const std::string& word = parts[0];
    if (word == "/msg") {
        co_await cmd_msg(s, parts);
    } else if (word == "/dm") {
        co_await cmd_dm(s, parts);
    } else if (word == "/register") {
        co_await cmd_register(s, parts);
    } else if (word == "/resolve" || word == "/lookup" || word == "/find") {
        co_await cmd_resolve(s, parts);
    } else if (word == "/names" || word == "/mynames") {
        s.out(names_text(s.names));
    } else if (word == "/peers") {
        s.out(peers_text(s.connected_peers, s.peer_names));
    } else if (word == "/trust") {
        s.out(trust_text(s.trust));
    } else if (word == "/help" || word == "/?") {
        s.out(help_text());
    } else if (word == "/quit" || word == "/exit" || word == "/q") {
        s.out("  Goodbye.\n");
        // Only these three words end the loop; every other path returns proceed.
        co_return LineOutcome::quit;
    } else {
        s.out("  Unknown command. Type /help for commands.\n");
    }
    co_return LineOutcome::proceed;
}

}  // namespace orvi
