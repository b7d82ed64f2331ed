// DNS messages (RFC 1035) as multicast DNS (RFC 6762) uses them for libp2p
// peer discovery: the header, questions, and resource records, of which the
// data of PTR, TXT, A and AAAA records is read; other record types are
// skipped over.
//
// Names are dotted text without the trailing dot ("_p2p._udp.local"); the
// root name is "". A '.' or '\' inside a label is written "\." or "\\", so
// every label read from the wire survives the trip through text. Names
// compare case-insensitively (ASCII), as DNS names do.
//
// The reader takes packets from anyone on the local network, so it is
// bounded everywhere: compression pointers must point before the name that
// uses them (no loops) and are limited in number, names are at most 255
// bytes on the wire, record and question counts and the number of TXT
// strings kept are capped, and a packet that ends early is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/bytes.hpp"

namespace p2p::mdns {

namespace rr_type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t any = 255;
}  // namespace rr_type

inline constexpr std::uint16_t class_in = 1;
inline constexpr std::uint16_t class_any = 255;

// Header flag bits.
inline constexpr std::uint16_t flag_response = 0x8000;       // QR
inline constexpr std::uint16_t flag_authoritative = 0x0400;  // AA
inline constexpr std::uint16_t flag_truncated = 0x0200;      // TC

// The longest name on the wire (RFC 1035 2.3.4) and the longest label.
inline constexpr std::size_t max_name_wire_length = 255;
inline constexpr std::size_t max_label_length = 63;

struct DnsQuestion {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = class_in;  // without the top bit
    bool unicast_response = false;   // the top bit of the class ("QU" question)

    bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = class_in;  // without the top bit
    bool cache_flush = false;        // the top bit of the class
    std::uint32_t ttl = 0;           // seconds; values with the top bit set read as 0

    // Record data, by type; other types carry none.
    std::string target;                // PTR: the name pointed to
    std::vector<std::string> strings;  // TXT: the character strings, each at most 255 bytes
    Bytes address;                     // A: 4 bytes, AAAA: 16 bytes

    bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authorities;
    std::vector<DnsRecord> additionals;

    bool is_response() const { return (flags & flag_response) != 0; }
    bool operator==(const DnsMessage&) const = default;
};

struct DecodeLimits {
    std::size_t max_questions = 64;
    // Answers, authority and additional records together.
    std::size_t max_records = 256;
    // TXT strings kept from one message; later ones are read over and dropped.
    std::size_t max_txt_strings = 128;
    // Compression pointers followed while reading one name.
    std::size_t max_pointer_jumps = 32;
};

// Reads one message. Bytes after the last record are ignored.
base::Result<DnsMessage> decode_message(BytesView packet, const DecodeLimits& limits = {});

// Writes a message, compressing repeated name suffixes. Fails on a name that
// cannot be written (empty label, label over 63 bytes, name over 255 bytes,
// a dangling '\'), a TXT string over 255 bytes, an A/AAAA address of the
// wrong size, or more than 65,535 entries in a section.
base::Result<Bytes> encode_message(const DnsMessage& message);

// Case-insensitive (ASCII) name comparison.
bool names_equal(std::string_view a, std::string_view b);

}  // namespace p2p::mdns
