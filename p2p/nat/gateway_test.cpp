#include "p2p/nat/gateway.hpp"

#include <gtest/gtest.h>

namespace p2p::nat {
namespace {

// An external address outside the public internet means another NAT beyond
// the router: a mapping there would be announced but never reachable.
TEST(GatewayTest, PublicAddressClassification) {
    struct Case {
        const char* ip;
        bool is_public;
    };
    const Case cases[] = {
        {"8.8.8.8", true},          {"198.20.113.100", true},  {"100.63.255.255", true},
        {"100.128.0.0", true},      {"172.32.0.1", true},      {"198.17.255.255", true},
        {"0.0.0.0", false},         {"10.1.2.3", false},       {"100.64.0.1", false},
        {"100.127.255.255", false}, {"127.0.0.1", false},      {"169.254.1.1", false},
        {"172.16.0.1", false},      {"172.31.255.255", false}, {"192.0.2.1", false},
        {"192.168.1.1", false},     {"198.18.0.1", false},     {"198.19.255.255", false},
        {"198.51.100.7", false},    {"203.0.113.5", false},    {"224.0.0.251", false},
        {"255.255.255.255", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_public_ipv4(boost::asio::ip::make_address_v4(c.ip)), c.is_public) << c.ip;
    }
}

}  // namespace
}  // namespace p2p::nat
