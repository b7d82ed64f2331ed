/*
 * Turns environment text into node settings: variables are read through a lookup that treats
 * values that are not valid UTF-8 as unset, ports and second counts are parsed strictly, the
 * per-user data directory is derived, and the bootstrap list is split into parsed multiaddrs and
 * rejected items. defaults() is meant to run before apply_env(). apply_env() overrides the data
 * directory and port, then recomputes the site directory from the final data directory, so an
 * ORVI_DATA_DIR applied later still moves the site.
 */
#include "orvi-core/src/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/src/utf8.hpp"

namespace orvi::core {

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    std::string value(v);
    // Rejecting invalid UTF-8 here makes such a variable look unset to every caller.
    if (!base::is_valid_utf8(value)) return std::nullopt;
    return value;
}

std::optional<std::chrono::seconds> parse_seconds(std::string_view text, std::chrono::seconds most) {
    // The digit check and the end check together require the whole text to be digits, so signs and
    // spaces are refused. A value too large for unsigned long long makes from_chars report an
    // error rather than wrap.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // With most = 60s, "0" and "61" are rejected and "60" is accepted.
    if (value < 1 || value > static_cast<unsigned long long>(most.count())) return std::nullopt;
    return std::chrono::seconds(value);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Only one leading plus is dropped, so "++1" fails on the second '+'. Leading zeros are kept,
    // so "00080" gives 80.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after every digit stops the sum before it can overflow: "99999999999999999999"
        // is refused at its fifth digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::filesystem::path NodeConfig::default_data_dir(const EnvLookup& env) {
    // A relative or empty XDG_DATA_HOME is ignored, and HOME is used instead.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg) / "orvi-node";
    }
    std::optional<std::string> home = env("HOME");
    if (home && home->empty()) home.reset();
    if (!home) {
        // No HOME: fall back to the user database, as the platform does.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf may return -1 when it has no limit, so 16384 bytes are used then.
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd pw{};
        passwd* result = nullptr;
        // A zero return with a null result means no entry for this user, and home stays unset.
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
            result->pw_dir && result->pw_dir[0] != '\0') {
            home = std::string(result->pw_dir);
        }
    }
    // A relative last resort, resolved against the working directory.
    if (!home) return ".orvi";
    return std::filesystem::path(*home) / ".local/share" / "orvi-node";
}

NodeConfig NodeConfig::defaults(const EnvLookup& env) {
    NodeConfig c;
    c.data_dir = default_data_dir(env);
    c.site_dir = c.data_dir / "site";
    return c;
}

void NodeConfig::apply_env(const EnvLookup& env) {
    if (auto dir = env("ORVI_DATA_DIR")) data_dir = *dir;
    // A port that does not parse sets 0; it does not keep the earlier value.
    if (auto p = env("ORVI_PORT")) port = parse_port(*p).value_or(0);
    // One rule for the site, whoever reads it: start-up, the web interface
    // and peers' fetches.
    site_dir = data_dir / "site";
    if (auto dir = env("ORVI_SITE_DIR")) site_dir = *dir;
}

}  // namespace orvi::core

namespace orvi::core {

BootstrapList parse_bootstrap_list(std::string_view text) {
    BootstrapList out;
    constexpr std::string_view kSpace = " \t\r\n";
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // With no comma left, the text becomes empty and the loop ends after this item, so a
        // trailing comma adds nothing.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto first = item.find_first_not_of(kSpace);
        if (first == std::string_view::npos) continue;
        // Trims both ends: " /ip6/::1/tcp/2 " becomes "/ip6/::1/tcp/2". A rejected item is stored
        // trimmed in the same way.
        item = item.substr(first, item.find_last_not_of(kSpace) - first + 1);
        if (auto addr = p2p::Multiaddr::parse(item)) {
            out.addresses.push_back(std::move(*addr));
        } else {
            out.invalid.emplace_back(item);
        }
    }
    return out;
}

}  // namespace orvi::core
