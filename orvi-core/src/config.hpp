// The node's start-up configuration: where its files live and the TCP port of
// its network service. Plain data, owned by start-up.
#pragma once

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/multiaddr.hpp"

namespace orvi::core {

// Reads an environment variable; nothing when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment, treating values that are not UTF-8 as unset.
std::optional<std::string> process_env(std::string_view name);

// Unsigned 16-bit decimal: optional "+", one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Whole seconds: one or more ASCII digits, from 1 to `most`.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text, std::chrono::seconds most);

// The addresses of ORVI_BOOTSTRAP: multiaddrs separated by commas, each
// with or without spaces around it (a relayed one, .../p2p-circuit/p2p/<id>,
// too). Empty items are skipped; an item that is not a multiaddr is given
// back in `invalid`, so start-up can name it and still use the rest.
struct BootstrapList {
    std::vector<p2p::Multiaddr> addresses;
    std::vector<std::string> invalid;
};
BootstrapList parse_bootstrap_list(std::string_view text);

struct NodeConfig {
    std::filesystem::path data_dir;
    // The hosted site: ORVI_SITE_DIR when set, else the data directory's
    // "site".
    std::filesystem::path site_dir;
    std::uint16_t port = 0;

    // Defaults: the per-user XDG data directory and port 0.
    static NodeConfig defaults(const EnvLookup& env = process_env);

    // The XDG data directory of the node: $XDG_DATA_HOME/orvi-node when that
    // is an absolute path, else $HOME/.local/share/orvi-node, else ".orvi".
    static std::filesystem::path default_data_dir(const EnvLookup& env = process_env);

    // Applies ORVI_DATA_DIR, ORVI_PORT (a port that does not parse is 0)
    // and ORVI_SITE_DIR.
    void apply_env(const EnvLookup& env = process_env);
};

}  // namespace orvi::core
