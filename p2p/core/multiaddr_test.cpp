/*
 * Unit tests for Multiaddr, written with GoogleTest as tables of cases run in loops. They cover
 * canonical text and binary round trips, exact wire bytes, text normalisation, and rejection of
 * malformed text and binary. They also cover the component view, the trailing peer ID helpers,
 * TcpTarget and memory port extraction, and building addresses from endpoints. Small helpers join
 * string pieces and parse inputs that must be valid, so one address can be assembled from the
 * shared peer ID and certhash constants.
 */
#include "p2p/core/multiaddr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <unordered_set>

#include "base/src/utf8.hpp"
#include "p2p/core/keys.hpp"

namespace p2p {
namespace {

// Peer IDs from the libp2p addressing examples (SHA-256 multihashes).
constexpr std::string_view kRelay = "QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ";
// Both IDs are base58 SHA-256 multihashes, so in binary each is a two-byte header plus a 32-byte
// digest, 34 bytes; KnownBinaryEncodings relies on that length.
constexpr std::string_view kDest = "QmVT6GYwjeeAF5TR485Yc58S3xRF5EFsZ5YAF4VcP3URHt";
// sha2-256 multihashes of "hello" and "world", multibase base64url.
constexpr std::string_view kHashHello = "uEiAs8k26X7CjDiboOyrFueKeGxYeXB-nQl5zBDNik4uYJA";
// Two distinct hashes let a case chain /certhash/ twice and check that both print back in order.
constexpr std::string_view kHashWorld = "uEiBIbqRiJNG7T7aA8098mtlqjyTsiL5z6o5abGUmDpy4pw";

// Concatenates pieces into one std::string, so the string_view constants above can be spliced
// between literals in the case tables.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// Records a failed parse as a non-fatal failure and returns the empty address so the loop keeps
// running; the streamed error() is only evaluated when the expectation fails, that is when a holds
// an error.
Multiaddr must_parse(std::string_view text) {
    auto a = Multiaddr::parse(text);
    EXPECT_TRUE(a) << text << ": " << a.error().chain();
    return a ? *a : Multiaddr();
}

// Dereferences without checking, so it is only fed the constants above, which are valid peer IDs.
PeerId must_peer(std::string_view text) {
    return *PeerId::from_base58(text);
}

// Text that is already canonical: parse, check the binary form reads back to
// an equal address, and print the same text.
TEST(Multiaddr, CanonicalTextRoundTrips) {
    // The 255-byte DNS name is the longest accepted (256 fails in BadTextIsRejected), %25 in a
    // unix path is a literal '%', and 18446744073709551615 is the largest uint64 memory port.
    // Protocols such as ipcidr, sctp and utp have no named constant in multiaddr_code yet still
    // parse and print.
    const std::string cases[] = {
        "/ip4/127.0.0.1/tcp/4001",
        "/ip4/0.0.0.0/tcp/0",
        "/ip4/255.255.255.255/udp/65535/quic",
        "/ip4/1.2.3.4/udp/4001/quic-v1",
        "/ip4/10.0.0.0/ipcidr/8",
        "/ip4/1.2.3.4/sctp/5",
        "/ip4/1.2.3.4/dccp/5",
        "/ip4/1.2.3.4/udp/5/utp",
        "/ip6/::1/tcp/4001",
        "/ip6/::/tcp/1",
        "/ip6/2001:db8::ff00:42:8329/tcp/80/ws",
        "/ip6/::ffff:1.2.3.4/tcp/1",
        "/ip6/1:2:3:4:5:6:7:8/udp/9/quic-v1",
        "/ip6zone/eth0/ip6/fe80::1/tcp/4001",
        "/dns/example.com/tcp/443/wss",
        "/dns4/example.com/tcp/443/tls/sni/example.com/ws",
        "/dns6/\xe4\xbe\x8b\xe3\x81\x88.jp/tcp/1",
        "/dnsaddr/bootstrap.libp2p.io",
        "/dns/" + std::string(255, 'a') + "/tcp/1",
        "/ip4/1.2.3.4/tcp/1/noise",
        "/ip4/1.2.3.4/tcp/80/http",
        "/ip4/1.2.3.4/tcp/443/https",
        "/ip4/1.2.3.4/tcp/80/tls/http",
        cat({"/ip4/1.2.3.4/udp/1/webrtc-direct/certhash/", kHashHello}),
        cat({"/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash/", kHashHello, "/certhash/",
             kHashWorld}),
        "/webrtc",
        "/ip4/1.2.3.4/tcp/1/ws/p2p-websocket-star",
        "/p2p-stardust/p2p-webrtc-star/p2p-webrtc-direct/udt",
        cat({"/ip4/192.0.2.0/tcp/5002/p2p/", kRelay, "/p2p-circuit/p2p/", kDest}),
        cat({"/ip4/192.0.2.0/tcp/5002/p2p/", kRelay, "/p2p-circuit/webrtc/p2p/", kDest}),
        cat({"/p2p/", kDest}),
        "/unix/%2Ftmp%2Fnode.sock",
        cat({"/unix/%2Frun%2Fa%25b.sock/p2p/", kDest}),
        "/memory/0",
        "/memory/18446744073709551615",
        cat({"/memory/42/p2p/", kDest}),
    };
    // Three checks per case: the text prints back unchanged, the bytes alone rebuild an equal
    // address, and that rebuilt address prints the same text, so printing depends only on the
    // binary form.
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const Multiaddr a = must_parse(text);
        EXPECT_EQ(a.to_string(), text);
        auto back = Multiaddr::from_bytes(a.bytes());
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, a);
        EXPECT_EQ(back->to_string(), text);
    }
}

TEST(Multiaddr, KnownBinaryEncodings) {
    struct Case {
        std::string text;
        std::string hex;
    };
    // Codes above 127 take two uvarint bytes: 777 (memory) is 0x309, written 0x89 (low seven bits
    // plus the continuation bit) then 0x06, followed by length 8 and 258 as eight big-endian bytes
    // ending 01 02. In the certhash case 0x22 = 34 covers a two-byte sha2-256 header and its
    // 32-byte digest.
    const Case cases[] = {
        {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
        {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
        {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
        {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
        {"/ip4/1.2.3.4/tcp/80/ws", "0401020304060050dd03"},
        {"/ip4/1.2.3.4/udp/1/quic-v1",
         "0401020304910200"
         "01cd03"},
        {"/p2p-circuit/tls/noise/wss", "a202c003c603de03"},
        {"/ip6zone/en0/ip6/fe80::1/tcp/1",
         "2a03656e30"
         "29fe800000000000000000000000000001"
         "060001"},
        {"/unix/%2Ftmp", "9003042f746d70"},
        {"/ipcidr/24", "2b18"},
        {"/memory/258", "8906080000000000000102"},
        {cat({"/certhash/", kHashHello}),
         "d20322"
         "12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_hex(must_parse(c.text).bytes()), c.hex);
    }
    // /p2p/: code 421, then the peer ID's multihash with a length in front.
    const Multiaddr p = must_parse(cat({"/p2p/", kDest}));
    // 0xa5 0x03 is the uvarint of 421 (0x1a5), and 34 is the length of a SHA-256 peer ID
    // multihash; the ID bytes come from PeerId rather than being written out.
    Bytes expected = {0xa5, 0x03, 34};
    const PeerId dest = must_peer(kDest);
    const Bytes& id = dest.bytes();
    expected.insert(expected.end(), id.begin(), id.end());
    EXPECT_EQ(to_hex(p.bytes()), to_hex(expected));
}

// Accepted spellings that print differently: aliases, non-canonical IPv6,
// other multibase prefixes, the plain unix path form, a trailing slash.
TEST(Multiaddr, TextIsNormalised) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {cat({"/ipfs/", kDest}), cat({"/p2p/", kDest})},
        {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
        {"/ip6/2001:DB8:0::1/tcp/1", "/ip6/2001:db8::1/tcp/1"},
        {"/ip6/::ffff:0102:0304/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
        {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
        {"/p2p-circuit/", "/p2p-circuit"},
        {"/certhash/zQmRN6wdp1S2A5EtjW9A3M1vKSBuQQGcgvuhoMUoEz4iiT5",
         cat({"/certhash/", kHashHello})},
        {"/unix/tmp/node.sock", "/unix/%2Ftmp%2Fnode.sock"},
        {"/unix/tmp/100%/x", "/unix/%2Ftmp%2F100%25%2Fx"},
        {"/unix/tmp/dir/", "/unix/%2Ftmp%2Fdir%2F"},
        {"/unix//tmp", "/unix/%2F%2Ftmp"},
        {"/unix/%2ftmp%2Fa%41", "/unix/%2Ftmp%2FaA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Multiaddr a = must_parse(c.in);
        EXPECT_EQ(a.to_string(), c.out);
        // Comparing with the parsed output shows the normalisation happens when parsing, not only
        // when printing.
        EXPECT_EQ(a, must_parse(c.out));
    }
    // The alias is the same address, so it hashes and compares the same.
    const Multiaddr ipfs = must_parse(cat({"/ipfs/", kDest}));
    const Multiaddr p2p = must_parse(cat({"/p2p/", kDest}));
    // std::hash hashes the binary form, so the /ipfs/ and /p2p/ spellings collapse to one set
    // element: three inserts, two elements.
    EXPECT_EQ(std::hash<Multiaddr>{}(ipfs), std::hash<Multiaddr>{}(p2p));
    const std::unordered_set<Multiaddr> set = {ipfs, p2p, must_parse("/ip4/1.2.3.4/tcp/1")};
    EXPECT_EQ(set.size(), 2u);
}

// Every case must fail to parse. The cases probe boundaries: empty text and "/" (parse never
// yields the empty address), doubled slashes while one trailing slash is allowed, leading zeros
// and signs in numbers, and port 65536 just past uint16. Others are 4294967297 (2^32+1, which
// wraps to 1 in 32 bits), an ip6 zone suffix instead of /ip6zone/, upper-case protocol names, and
// 18446744073709551616 (2^64) for memory.
TEST(Multiaddr, BadTextIsRejected) {
    const std::string long_name(256, 'a');
    // Embedded NULs are built with explicit lengths so the parser sees the whole view. The
    // certhash cases reject an empty or one-byte multihash, unknown or unsupported multibase
    // prefixes, padding, and a final character whose unused low bits are set.
    const std::string cases[] = {
        "",
        "/",
        "ip4/1.2.3.4",
        "//ip4/1.2.3.4",
        "/ip4/1.2.3.4//",
        "/ip4/1.2.3.4/tcp/80//",
        "/ip4",
        "/ip4/",
        "/ip4/1.2.3",
        "/ip4/1.2.3.4.5",
        "/ip4/1.2.3.",
        "/ip4/1..3.4",
        "/ip4/256.1.1.1",
        "/ip4/01.2.3.4",
        "/ip4/1.2.3.-4",
        "/ip4/ 1.2.3.4",
        "/ip4/1.2.3.4 ",
        "/ip4/0x7f.0.0.1",
        "/ip4/::1",
        "/tcp/65536",
        "/tcp/-1",
        "/tcp/+1",
        "/tcp/080",
        "/tcp/0x50",
        "/tcp/99999999999",
        "/tcp/4294967297",
        "/tcp/http",
        "/udp",
        "/ipcidr/256",
        "/ip6/::1::2",
        "/ip6/1:2:3:4:5:6:7:8:9",
        "/ip6/12345::1",
        "/ip6/1.2.3.4",
        "/ip6/fe80::1%eth0",
        std::string("/ip6/::1\0junk", 13),
        "/ip6zone//ip6/::1",
        "/foo/bar",
        "/IP4/1.2.3.4",
        "/ip4/1.2.3.4/tcp/80/bogus",
        "/p2p/notapeer",
        "/p2p/2NEpo7TZRRrLZSi2U",  // base58, not a peer ID
        "/p2p/bafzbeigai3eoy2ccc7ybwjfz5r3rdxqrinwi4rwytly24tdbh6yk7zslrm",  // CID text form
        "/dns4/",
        "/dns4//tcp/1",
        "/dns4/a\x01"
        "b/tcp/1",
        "/dns4/a\x7f"
        "b",
        "/dns/\xff\xfe",
        "/dns/" + long_name,
        "/sni/a\nb",
        "/unix",
        "/unix/",
        "/unix/%2F",
        "/unix/%2Fa%zz",
        "/unix/%2Fa%0",
        "/unix/%2Fa%",
        "/unix/%2Fa%00b",
        std::string("/unix/a\0b", 9),
        "/unix/\xc3\x28",
        "/certhash/",
        "/certhash/u",
        "/certhash/uEg",                                              // one byte: not a multihash
        "/certhash/xyz",                                              // no such multibase
        "/certhash/mEiAs8k26X7CjDiboOyrFueKeGxYeXB+nQl5zBDNik4uYJA",  // base64, not supported
        "/certhash/uEiAs8k26X7CjDiboOyrFueKeGxYeXB-nQl5zBDNik4uYJB",  // unused low bits set
        "/certhash/u!!!!",
        "/certhash/uEiAs8k26X7CjDiboOyrFueKeGxYeXB-nQl5zBDNik4uYJA=",  // padding
        "/certhash/z0OIl",
        "/memory",
        "/memory/",
        "/memory/18446744073709551616",
        "/memory/99999999999999999999",
        "/memory/01",
        "/memory/-1",
        "/memory/0x10",
    };
    for (const auto& text : cases) {
        auto a = Multiaddr::parse(text);
        // a->to_string() runs only when the expectation fails, that is when a holds a value.
        EXPECT_FALSE(a) << base::debug_quoted(text) << " parsed as " << a->to_string();
    }
}

TEST(Multiaddr, BadBinaryIsRejected) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Code 53 (dns) followed by a ten-byte length uvarint whose value needs more than 64 bits.
    Bytes huge_length = {0x35, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    // Length 2 holding a sha2-256 multihash header with a zero digest length, which
    // PeerId::from_bytes rejects because SHA-256 needs 32 bytes.
    Bytes p2p_bad_hash = {0xa5, 0x03, 0x02, 0x12, 0x00};
    Bytes p2p_extra = {0xa5, 0x03};
    {
        // A valid peer ID plus one extra byte, with the outer length covering both, so the inner
        // multihash length no longer matches the bytes left.
        Bytes id = must_peer(kDest).bytes();
        id.push_back(0);
        p2p_extra.push_back(static_cast<std::uint8_t>(id.size()));
        p2p_extra.insert(p2p_extra.end(), id.begin(), id.end());
    }
    // "code not minimal" spells 4 as 0x84 0x00; "unknown code" uses 0x63 (99); the memory cases
    // show the value must be exactly 8 bytes long.
    const Case cases[] = {
        {"empty", {}},
        {"truncated ip4", {0x04, 0x7f, 0x00, 0x00}},
        {"truncated ip6", {0x29, 0x00, 0x01}},
        {"truncated port", {0x06, 0x0f}},
        {"port missing", {0x04, 1, 2, 3, 4, 0x06}},
        {"truncated code", {0x80}},
        {"code not minimal", {0x84, 0x00, 1, 2, 3, 4}},
        {"code too long", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {"unknown code", {0x63}},
        {"unknown code after a good one", {0x04, 1, 2, 3, 4, 0xff, 0x7f}},
        {"length missing", {0x35}},
        {"length truncated", {0x35, 0x80}},
        {"length not minimal", {0x35, 0x81, 0x00, 'a'}},
        {"length past the end", {0x35, 0x05, 'a'}},
        {"huge length", huge_length},
        {"empty name", {0x35, 0x00}},
        {"slash in name", {0x35, 0x03, 'a', '/', 'b'}},
        {"NUL in name", {0x35, 0x01, 0x00}},
        {"name not UTF-8", {0x35, 0x01, 0xff}},
        {"empty zone", {0x2a, 0x00}},
        {"p2p value not a multihash", p2p_bad_hash},
        {"p2p multihash with a byte after it", p2p_extra},
        {"p2p empty", {0xa5, 0x03, 0x00}},
        {"relative unix path", {0x90, 0x03, 0x03, 'a', '/', 'b'}},
        {"unix path '/'", {0x90, 0x03, 0x01, '/'}},
        {"NUL in unix path", {0x90, 0x03, 0x03, '/', 0x00, 'b'}},
        {"certhash not a multihash", {0xd2, 0x03, 0x03, 0x12, 0x20, 0x00}},
        {"certhash empty", {0xd2, 0x03, 0x00}},
        {"memory empty", {0x89, 0x06, 0x00}},
        {"memory value short", {0x89, 0x06, 0x02, 0x01, 0x02}},
        {"memory value long", {0x89, 0x06, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        auto a = Multiaddr::from_bytes(c.bytes);
        EXPECT_FALSE(a) << c.what << ": " << to_hex(c.bytes);
    }
}

// A component's value is the raw binary without its length prefix and text is its printed form;
// for ws both are empty, and the p2p value equals PeerId::bytes().
TEST(Multiaddr, Components) {
    const Multiaddr a = must_parse(cat({"/ip4/127.0.0.1/tcp/4001/ws/p2p/", kDest}));
    const auto parts = a.components();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].code, multiaddr_code::ip4);
    EXPECT_EQ(parts[0].name, "ip4");
    EXPECT_EQ(parts[0].value, (Bytes{127, 0, 0, 1}));
    EXPECT_EQ(parts[0].text, "127.0.0.1");
    EXPECT_EQ(parts[1].name, "tcp");
    EXPECT_EQ(parts[1].value, (Bytes{0x0f, 0xa1}));
    EXPECT_EQ(parts[1].text, "4001");
    EXPECT_EQ(parts[2].code, multiaddr_code::ws);
    EXPECT_TRUE(parts[2].value.empty());
    EXPECT_EQ(parts[2].text, "");
    EXPECT_EQ(parts[3].name, "p2p");
    EXPECT_EQ(parts[3].value, must_peer(kDest).bytes());
    EXPECT_EQ(parts[3].text, kDest);

    EXPECT_TRUE(Multiaddr().components().empty());
    EXPECT_EQ(Multiaddr().to_string(), "");
}

// with_peer_id is checked against dest for every case, including addresses that already end in
// another ID, and the result must parse back equal.
TEST(Multiaddr, PeerIdAccessors) {
    const PeerId dest = must_peer(kDest);
    const PeerId relay = must_peer(kRelay);
    const std::array<std::uint8_t, 32> seed{};
    // An ID derived from an Ed25519 key uses the identity multihash, so this case covers the
    // second multihash kind next to the SHA-256 constants.
    const PeerId ed = PeerId::from_public_key(Ed25519Keypair::from_seed(seed).public_key());

    struct Case {
        std::string in;
        std::optional<PeerId> id;
        std::string without;
        std::string with_dest;
    };
    const std::string tcp = "/ip4/1.2.3.4/tcp/1";
    const std::string relay_addr = cat({tcp, "/p2p/", kRelay, "/p2p-circuit"});
    const Case cases[] = {
        {tcp, std::nullopt, tcp, cat({tcp, "/p2p/", kDest})},
        {cat({tcp, "/p2p/", kDest}), dest, tcp, cat({tcp, "/p2p/", kDest})},
        // A different trailing ID is replaced.
        {cat({tcp, "/p2p/", kRelay}), relay, tcp, cat({tcp, "/p2p/", kDest})},
        {cat({tcp, "/p2p/", ed.to_base58()}), ed, tcp, cat({tcp, "/p2p/", kDest})},
        // Only a trailing /p2p/ counts: here it names the relay, not the peer.
        {relay_addr, std::nullopt, relay_addr, cat({relay_addr, "/p2p/", kDest})},
        {cat({relay_addr, "/p2p/", kDest}), dest, relay_addr, cat({relay_addr, "/p2p/", kDest})},
        {cat({"/p2p/", kRelay}), relay, "", cat({"/p2p/", kDest})},
        // A unix path can be followed by the peer ID and still read back.
        {"/unix/%2Ftmp%2Fs", std::nullopt, "/unix/%2Ftmp%2Fs",
         cat({"/unix/%2Ftmp%2Fs/p2p/", kDest})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Multiaddr a = must_parse(c.in);
        EXPECT_EQ(a.peer_id(), c.id);
        EXPECT_EQ(a.without_peer_id().to_string(), c.without);
        const Multiaddr with = a.with_peer_id(dest);
        EXPECT_EQ(with.to_string(), c.with_dest);
        EXPECT_EQ(with.peer_id(), dest);
        // This round trip matters for the unix case: the percent-encoded path ends at its own
        // segment, so the /p2p/ after it is read as a separate component.
        EXPECT_EQ(must_parse(with.to_string()), with);
        EXPECT_EQ(a.is_relayed(), c.in.find("/p2p-circuit") != std::string::npos);
    }
}

// tcp_target() accepts only the host/tcp/port shape with an optional trailing /p2p/. It gives
// nullopt for a protocol after tcp, a dnsaddr host, reversed order, two /p2p/ components, a relay
// circuit, an ip6zone not followed by ip6, or a repeated host.
TEST(Multiaddr, TcpTarget) {
    using K = TcpTarget::Kind;
    struct Case {
        std::string in;
        std::optional<TcpTarget> out;
    };
    const Case cases[] = {
        {"/ip4/1.2.3.4/tcp/4001", TcpTarget{K::ip4, "1.2.3.4", 4001}},
        {"/ip4/1.2.3.4/tcp/0", TcpTarget{K::ip4, "1.2.3.4", 0}},
        {cat({"/ip6/::1/tcp/65535/p2p/", kDest}), TcpTarget{K::ip6, "::1", 65535}},
        {"/dns/example.com/tcp/443", TcpTarget{K::dns, "example.com", 443}},
        {"/dns4/example.com/tcp/1", TcpTarget{K::dns4, "example.com", 1}},
        {"/dns6/example.com/tcp/2", TcpTarget{K::dns6, "example.com", 2}},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/7", TcpTarget{K::ip6, "fe80::1%eth0", 7}},
        {"/ip4/1.2.3.4/udp/1", std::nullopt},
        {"/ip4/1.2.3.4/tcp/1/ws", std::nullopt},
        {"/ip4/1.2.3.4/tcp/1/tls", std::nullopt},
        {"/dnsaddr/example.com/tcp/1", std::nullopt},
        {"/ip4/1.2.3.4", std::nullopt},
        {"/tcp/1", std::nullopt},
        {"/tcp/1/ip4/1.2.3.4", std::nullopt},
        {cat({"/p2p/", kDest}), std::nullopt},
        {cat({"/ip4/1.2.3.4/tcp/1/p2p/", kRelay, "/p2p-circuit"}), std::nullopt},
        {cat({"/ip4/1.2.3.4/tcp/1/p2p/", kRelay, "/p2p/", kDest}), std::nullopt},
        {"/ip6zone/eth0/ip4/1.2.3.4/tcp/1", std::nullopt},
        {"/ip6zone/eth0/tcp/1", std::nullopt},
        {"/ip4/1.2.3.4/ip4/1.2.3.4/tcp/1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto t = must_parse(c.in).tcp_target();
        ASSERT_EQ(t.has_value(), c.out.has_value());
        if (t) {
            EXPECT_EQ(t->kind, c.out->kind);
            EXPECT_EQ(t->host, c.out->host);
            EXPECT_EQ(t->port, c.out->port);
        }
    }
}

// Only /memory/<port>, optionally followed by one /p2p/, yields a port; a second memory component
// or any other trailing protocol gives nullopt. from_memory must produce the same bytes as
// parsing.
TEST(Multiaddr, MemoryPort) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> port;
    };
    const Case cases[] = {
        {"/memory/7", 7},
        {"/memory/18446744073709551615", 18446744073709551615ull},
        {cat({"/memory/7/p2p/", kDest}), 7},
        {"/ip4/1.2.3.4/tcp/7", std::nullopt},
        {"/memory/7/memory/8", std::nullopt},
        {"/memory/7/ws", std::nullopt},
        {cat({"/p2p/", kDest}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(must_parse(c.in).memory_port(), c.port);
    }
    EXPECT_EQ(Multiaddr::from_memory(258).to_string(), "/memory/258");
    EXPECT_EQ(Multiaddr::from_memory(258), must_parse("/memory/258"));
}

// The IPv4 result must match the parsed bytes exactly; an IPv4-mapped IPv6 address stays ip6 and
// prints in dotted form.
TEST(Multiaddr, FromTcpEndpoint) {
    namespace ip = boost::asio::ip;
    const Multiaddr v4 = Multiaddr::from_tcp(ip::make_address("127.0.0.1"), 4001);
    EXPECT_EQ(to_hex(v4.bytes()), "047f000001060fa1");
    EXPECT_EQ(Multiaddr::from_tcp(ip::make_address("2001:db8::1"), 80).to_string(),
              "/ip6/2001:db8::1/tcp/80");
    EXPECT_EQ(Multiaddr::from_tcp(ip::make_address("::ffff:10.0.0.1"), 1).to_string(),
              "/ip6/::ffff:10.0.0.1/tcp/1");

    // Scope ID 3 becomes the zone text "3" in front of /ip6/, and tcp_target() joins it back as
    // "fe80::1%3".
    const ip::address_v6 scoped(ip::make_address_v6("fe80::1").to_bytes(), 3);
    const Multiaddr link = Multiaddr::from_tcp(scoped, 9);
    EXPECT_EQ(link.to_string(), "/ip6zone/3/ip6/fe80::1/tcp/9");
    ASSERT_TRUE(link.tcp_target());
    EXPECT_EQ(link.tcp_target()->host, "fe80::1%3");
    // The dial helper's host text is what the resolver reads back.
    EXPECT_EQ(ip::make_address(link.tcp_target()->host), ip::address(scoped));
}

}  // namespace
}  // namespace p2p
