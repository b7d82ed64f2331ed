/*
 * Checks the configuration rules through fake environments: how the data directory is chosen,
 * strict port parsing, environment overrides, how the site directory is derived, and bootstrap
 * list splitting. No test reads the real process environment, except where a case without HOME
 * makes defaults fall back to the user database.
 */
#include "orvi-core/src/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orvi::core {
namespace {

// Names missing from the map read as unset. The map is captured by value, so the lookup stays
// usable after its argument is gone.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(NodeConfig, DefaultDataDirFollowsXdgRule) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string dir;
    };
    // The last two cases show that a relative or empty XDG_DATA_HOME falls back to HOME.
    const Case cases[] = {
        {{{"HOME", "/home/user"}}, "/home/user/.local/share/orvi-node"},
        {{{"HOME", "/home/user"}, {"XDG_DATA_HOME", "/tmp/x"}}, "/tmp/x/orvi-node"},
        {{{"HOME", "/home/user"}, {"XDG_DATA_HOME", "rel/x"}}, "/home/user/.local/share/orvi-node"},
        {{{"HOME", "/home/user"}, {"XDG_DATA_HOME", ""}}, "/home/user/.local/share/orvi-node"},
    };
    for (const auto& c : cases) {
        auto cfg = NodeConfig::defaults(fake_env(c.env));
        EXPECT_EQ(cfg.data_dir, c.dir);
        EXPECT_EQ(cfg.port, 0);
    }
}

TEST(NodeConfig, PortParsing) {
    // Leading zeros are accepted, only a single plus is allowed, and the long digit string checks
    // that overflow is refused rather than wrapped.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"8080", 8080}, {"+8080", 8080}, {"0", 0},          {"65535", 65535},
        {"00080", 80},  {"65536", {}},   {"99999", {}},     {"-1", {}},
        {"", {}},       {"+", {}},       {" 80", {}},       {"80 ", {}},
        {"abc", {}},    {"8o", {}},      {"++1", {}},       {"99999999999999999999", {}},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(NodeConfig, EnvironmentOverrides) {
    auto cfg = NodeConfig::defaults(fake_env({{"HOME", "/h"}}));
    cfg.apply_env(fake_env({{"ORVI_DATA_DIR", "/data/x"}, {"ORVI_PORT", "4001"}}));
    EXPECT_EQ(cfg.data_dir, "/data/x");
    EXPECT_EQ(cfg.port, 4001);
    // This lookup has no ORVI_DATA_DIR, so data_dir keeps "/data/x", while the unparsable port
    // resets port to 0.
    cfg.apply_env(fake_env({{"ORVI_PORT", "abc"}}));
    EXPECT_EQ(cfg.port, 0);
    EXPECT_EQ(cfg.data_dir, "/data/x");
}

// One rule for the site directory: ORVI_SITE_DIR when set, else the data
// directory's "site", wherever the data directory came from.
TEST(NodeConfig, SiteDirectoryRule) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string site_dir;
    };
    // "both set" has no HOME, so defaults may consult the user database; the expectation still
    // holds because ORVI_SITE_DIR replaces whatever site directory that gave.
    const Case cases[] = {
        {"default data directory", {{"HOME", "/home/u"}}, "/home/u/.local/share/orvi-node/site"},
        {"data directory set", {{"HOME", "/home/u"}, {"ORVI_DATA_DIR", "/data/x"}}, "/data/x/site"},
        {"site directory set", {{"HOME", "/home/u"}, {"ORVI_SITE_DIR", "/srv/www"}}, "/srv/www"},
        {"both set", {{"ORVI_DATA_DIR", "/data/x"}, {"ORVI_SITE_DIR", "/srv/www"}}, "/srv/www"},
    };
    for (const Case& c : cases) {
        // The same lookup feeds both defaults and apply_env, which is the order start-up uses.
        auto env = fake_env(c.env);
        NodeConfig cfg = NodeConfig::defaults(env);
        cfg.apply_env(env);
        EXPECT_EQ(cfg.site_dir, std::filesystem::path(c.site_dir)) << c.name;
    }
}

}  // namespace
}  // namespace orvi::core

namespace orvi::core {
namespace {

TEST(BootstrapList, CommaSeparatedMultiaddrsWithTheBadOnesNamed) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> addresses;
        std::vector<std::string> invalid;
    };
    const std::string relay = "/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
    const std::string circuit = relay + "/p2p-circuit/p2p/12D3KooWCDWnkPwfmXeigeQbb5DsBFYghuEgXNiiKMNVhydx79pU";
    // The cases cover surrounding spaces, empty items, a trailing comma, a relayed address, a bad
    // item kept in trimmed form, and whitespace-only text giving empty lists.
    const Case cases[] = {
        {"one address, as before", "/ip4/127.0.0.1/tcp/4001", {"/ip4/127.0.0.1/tcp/4001"}, {}},
        {"several, spaces around them", " /ip4/10.0.0.1/tcp/1 ,/ip6/::1/tcp/2 ",
         {"/ip4/10.0.0.1/tcp/1", "/ip6/::1/tcp/2"}, {}},
        {"empty items and a trailing comma", ",,/ip4/10.0.0.1/tcp/1,", {"/ip4/10.0.0.1/tcp/1"}, {}},
        {"a relayed address", circuit.c_str(), {circuit}, {}},
        {"a bad one among good ones", "/ip4/10.0.0.1/tcp/1, not an address ,/dns4/r.example/tcp/4001",
         {"/ip4/10.0.0.1/tcp/1", "/dns4/r.example/tcp/4001"}, {"not an address"}},
        {"nothing at all", "  ", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto list = parse_bootstrap_list(c.text);
        std::vector<std::string> got;
        // Addresses are compared through to_string, so each parsed address must print back exactly
        // as written in the case.
        for (const auto& a : list.addresses) got.push_back(a.to_string());
        EXPECT_EQ(got, c.addresses);
        EXPECT_EQ(list.invalid, c.invalid);
    }
}

}  // namespace
}  // namespace orvi::core
