/*
 * Exercises the mDNS wire codec through encode_message and decode_message. It checks round trips
 * of queries and responses, compression of repeated names on output, reading a packet built by
 * hand, and failure on every truncated prefix and on a set of malformed packets. It also checks a
 * cap on kept TXT strings, refusal to encode invalid names or data, and name comparison without
 * case. The helper builders give a typical response and a compression-pointer chain of chosen
 * length, and several cases reuse them.
 */
#include "p2p/discovery/mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include "p2p/discovery/mdns/mdns.hpp"

namespace p2p::mdns {
namespace {

// Unwraps with value(), so every fixture written with this helper must be valid hex text.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

// Builds a TXT record with the cache-flush bit set and a default TTL of 120. The round-trip and
// limit cases rely on a decoded record comparing equal to the one built here.
DnsRecord txt_record(std::string name, std::vector<std::string> strings, std::uint32_t ttl = 120) {
    DnsRecord r;
    r.name = std::move(name);
    r.type = rr_type::txt;
    r.cache_flush = true;
    r.ttl = ttl;
    r.strings = std::move(strings);
    return r;
}

// One PTR answer and three additionals (TXT, A, AAAA) whose names repeat, so encoding it uses
// compression. The TXT carries an empty string as its second entry. The AAAA copies the A record's
// name and TTL and gets a 16-byte address whose last byte is 1.
DnsMessage sample_response() {
    DnsMessage m;
    m.flags = flag_response | flag_authoritative;
    DnsRecord ptr;
    ptr.name = "_p2p._udp.local";
    ptr.type = rr_type::ptr;
    ptr.ttl = 360;
    ptr.target = "abc123._p2p._udp.local";
    m.answers.push_back(ptr);
    m.additionals.push_back(txt_record("abc123._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.1/tcp/4001", ""}));
    DnsRecord a;
    a.name = "host.local";
    a.type = rr_type::a;
    a.ttl = 120;
    a.address = {10, 0, 0, 1};
    m.additionals.push_back(a);
    DnsRecord aaaa = a;
    aaaa.type = rr_type::aaaa;
    aaaa.address = Bytes(16, 0);
    aaaa.address[15] = 1;
    m.additionals.push_back(aaaa);
    return m;
}

TEST(DnsMessage, RoundTripsQueriesAndResponses) {
    DnsMessage query;
    query.id = 0x1234;
    query.questions.push_back({"_p2p._udp.local", rr_type::ptr, class_in, false});
    query.questions.push_back({"Other._p2p._udp.local", rr_type::txt, class_in, true});
    query.authorities.push_back(txt_record("x.local", {"a=b"}));

    // A label holding '.' and '\' survives as escaped text.
    DnsMessage odd;
    odd.questions.push_back({"my\\.printer\\\\1._ipp._tcp.local", rr_type::any, class_any, false});

    // Each message is encoded, decoded and compared whole. Any field the codec drops or alters
    // fails EXPECT_EQ, including question order, the fourth question field and the escaped label.
    for (const DnsMessage& m : {query, sample_response(), odd}) {
        auto bytes = encode_message(m);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        auto back = decode_message(*bytes);
        ASSERT_TRUE(back) << back.error().chain();
        EXPECT_EQ(*back, m);
    }
}

TEST(DnsMessage, WriterCompressesRepeatedNames) {
    auto bytes = encode_message(sample_response());
    ASSERT_TRUE(bytes);
    // "_p2p._udp.local" is written once; later copies are pointers to it.
    const std::string text(as_chars(*bytes));
    // find and rfind agree only when the label sequence occurs at most once (both are npos if it
    // is absent), so a second literal copy would fail here.
    EXPECT_EQ(text.find("\x04_p2p"), text.rfind("\x04_p2p"));
    EXPECT_EQ(text.find("\x06" "abc123"), text.rfind("\x06" "abc123"));
}

TEST(DnsMessage, ReadsWhatOtherWritersSend) {
    // A hand-written response: PTR answer, then an SRV record (skipped) and a
    // TXT record, all named through compression pointers, with TTL values
    // that have the top bit set (read as 0, RFC 2181).
    const Bytes packet = hex(
        "0000 8400 0000 0001 0000 0002"
        "045f703270045f756470056c6f63616c00 000c 0001 00000078 0009 06616263313233 c00c"  // PTR
        "c027 0021 8001 80000000 0008 0000 0000 0fa1 c00c"                                // SRV
        "c027 0010 8001 00000078 000a 09646e73616464723d78");                             // TXT
    // The decoder must step over the SRV data by its length to reach the TXT record. Both records
    // stay in additionals, as the size check of 2 shows.
    auto m = decode_message(packet);
    ASSERT_TRUE(m) << m.error().chain();
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].target, "abc123._p2p._udp.local");
    ASSERT_EQ(m->additionals.size(), 2u);
    EXPECT_EQ(m->additionals[0].type, rr_type::srv);
    EXPECT_EQ(m->additionals[0].ttl, 0u);
    EXPECT_TRUE(m->additionals[0].cache_flush);
    EXPECT_EQ(m->additionals[1].name, "abc123._p2p._udp.local");
    EXPECT_EQ(m->additionals[1].strings, std::vector<std::string>{"dnsaddr=x"});
}

TEST(DnsMessage, EveryTruncationIsAnError) {
    auto bytes = encode_message(sample_response());
    ASSERT_TRUE(bytes);
    // Every proper prefix, from 0 bytes up to one short of the full packet, must fail. A prefix
    // that decoded as a smaller message would mean the header counts are not enforced.
    for (std::size_t n = 0; n < bytes->size(); ++n) {
        EXPECT_FALSE(decode_message(BytesView(*bytes).first(n))) << "prefix of " << n << " bytes";
    }
}

// A chain of `n` compression pointers, each pointing at the one before, after
// a name "x" at offset 12; the answer named by the last pointer needs n jumps.
Bytes pointer_chain(std::size_t n) {
    Bytes p = hex("0000 8400 0000 0002 0000 0000");
    // Answer 1: name "x", an unknown type whose data holds the chain.
    Bytes first = hex("017800 0063 0001 00000000");
    p.insert(p.end(), first.begin(), first.end());
    // The data length is 2 * n because each compression pointer takes two bytes, written high byte
    // first; e.g. n = 40 gives 80.
    p.push_back(static_cast<std::uint8_t>((2 * n) >> 8));
    p.push_back(static_cast<std::uint8_t>(2 * n));
    // Each new pointer targets the previous pointer's offset, starting from the name at 12. The
    // chain therefore always runs backwards, and only its length can make it fail.
    std::size_t previous = 12;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t here = p.size();
        // 0xc0 marks a compression pointer; the offset's high bits share this byte and its low 8
        // bits fill the next.
        p.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
        p.push_back(static_cast<std::uint8_t>(previous));
        previous = here;
    }
    // Answer 2: named by the last pointer.
    p.push_back(static_cast<std::uint8_t>(0xc0 | (previous >> 8)));
    p.push_back(static_cast<std::uint8_t>(previous));
    Bytes rest = hex("0063 0001 00000000 0000");
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

// Hex for one label: a length byte followed by len filler bytes. Only lengths up to 255 fit the
// single length byte, and callers here use 63.
std::string label_hex(std::size_t len) {
    std::string out = to_hex(Bytes{static_cast<std::uint8_t>(len)});
    for (std::size_t i = 0; i < len; ++i) out += "61";
    return out;
}

TEST(DnsMessage, RefusesHostilePackets) {
    // Three 63-byte labels take 3 * 64 = 192 bytes, plus the root byte makes 193, under 255. The
    // direct case drops the root and adds a fourth label (4 * 64 + 1 = 257). The compression case
    // puts one 64-byte label before a pointer to the 193-byte name, also 257.
    const std::string three_63 = label_hex(63) + label_hex(63) + label_hex(63) + "00";
    struct Case {
        const char* what;
        Bytes packet;
        const char* error;
    };
    // Each case names a part of the expected error chain, so a packet refused for some other
    // reason still fails. The first pointer cases show that a pointer must aim strictly before its
    // own position.
    const std::vector<Case> cases = {
        {"empty", {}, "header"},
        {"short header", hex("0000 0000 0000"), "header"},
        {"pointer to itself", hex("0000 0000 0001 0000 0000 0000 c00c 000c 0001"), "backwards"},
        {"pointer forwards", hex("0000 0000 0001 0000 0000 0000 c00e 000c 0001 00"), "backwards"},
        {"loop through a label back to its own start",
         hex("0000 0000 0001 0000 0000 0000 0161 c00c 000c 0001"), "backwards"},
        {"pointer chain longer than the jump limit", pointer_chain(40), "compression pointers"},
        {"reserved label type", hex("0000 0000 0001 0000 0000 0000 4100 000c 0001"), "label type"},
        {"name over 255 bytes",
         hex("0000 0000 0001 0000 0000 0000" + three_63.substr(0, three_63.size() - 2) + label_hex(63) +
             "00 000c 0001"),
         "255"},
        {"name over 255 bytes through compression",
         hex("0000 0000 0002 0000 0000 0000" + three_63 + "000c 0001" + label_hex(63) + "c00c 000c 0001"),
         "255"},
        {"65535 questions", hex("0000 0000 ffff 0000 0000 0000"), "questions"},
        {"65535 answers", hex("0000 8400 0000 ffff 0000 0000"), "records"},
        {"counts the packet cannot hold", hex("0000 8400 0000 00c8 0000 0000 00 0001 0001 00000000 0000"),
         "truncated"},
        {"record data past the end", hex("0000 8400 0000 0001 0000 0000 00 0010 0001 00000078 0010 03616263"),
         "truncated"},
        {"TXT string past its record",
         hex("0000 8400 0000 0001 0000 0000 00 0010 0001 00000078 0003 05616263"), "TXT"},
        {"A record of 5 bytes", hex("0000 8400 0000 0001 0000 0000 00 0001 0001 00000078 0005 0102030405"),
         "A record"},
        {"PTR name shorter than its data",
         hex("0000 8400 0000 0001 0000 0000 00 000c 0001 00000078 0003 00 0000"), "PTR"},
    };
    for (const auto& c : cases) {
        auto m = decode_message(c.packet);
        ASSERT_FALSE(m) << c.what;
        EXPECT_NE(m.error().chain().find(c.error), std::string::npos) << c.what << ": " << m.error().chain();
    }
    // The same chain within the limit reads.
    EXPECT_TRUE(decode_message(pointer_chain(30)));
}

TEST(DnsMessage, KeepsABoundedNumberOfTxtStrings) {
    DnsMessage m;
    m.flags = flag_response;
    for (int r = 0; r < 10; ++r) {
        std::vector<std::string> strings(20, "dnsaddr=/ip4/1.2.3.4/tcp/1");
        m.answers.push_back(txt_record("p" + std::to_string(r) + "._p2p._udp.local", strings));
    }
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes);
    // 10 records of 20 strings make 200 strings in all. With the cap at 50, all 10 records still
    // come back but only 50 strings survive across them, so the cap applies to the whole message
    // and not to each record.
    DecodeLimits limits;
    limits.max_txt_strings = 50;
    auto back = decode_message(*bytes, limits);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->answers.size(), 10u);  // every record is still read
    std::size_t kept = 0;
    for (const auto& r : back->answers) kept += r.strings.size();
    EXPECT_EQ(kept, 50u);
}

TEST(DnsMessage, WriterRefusesWhatCannotBeWritten) {
    const std::string long_label(64, 'a');
    const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd');
    // A 64-byte label is one over the 63-byte maximum. long_name's four 63-byte labels need 4 * 64
    // + 1 = 257 bytes, over 255. The other names hold an empty label or end in a lone backslash.
    const std::vector<std::string> bad_names = {"a..b", ".a", "a.", long_label + ".local", long_name, "a\\"};
    for (const auto& name : bad_names) {
        DnsMessage m;
        m.questions.push_back({name, rr_type::ptr, class_in, false});
        EXPECT_FALSE(encode_message(m)) << name;
    }
    DnsMessage m;
    // A single TXT string holds at most 255 bytes, so 256 is refused. The A record below is
    // refused because its address has 3 bytes, not 4.
    m.answers.push_back(txt_record("a.local", {std::string(256, 'x')}));
    EXPECT_FALSE(encode_message(m));
    DnsMessage bad_address;
    DnsRecord a;
    a.name = "h.local";
    a.type = rr_type::a;
    a.address = {1, 2, 3};
    bad_address.answers.push_back(a);
    EXPECT_FALSE(encode_message(bad_address));
}

TEST(DnsMessage, NamesCompareWithoutCase) {
    // Comparison ignores case but not length, so a longer name sharing a prefix is different.
    EXPECT_TRUE(names_equal("_P2P._udp.LOCAL", "_p2p._udp.local"));
    EXPECT_FALSE(names_equal("_p2p._udp.local", "_p2p._udp.local2"));
    EXPECT_FALSE(names_equal("a", "b"));
}

}  // namespace
}  // namespace p2p::mdns
