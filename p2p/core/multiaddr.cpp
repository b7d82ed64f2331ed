/*
 * Converts multiaddresses between the text form "/name/value/..." and the binary form, in which
 * each component is a varint protocol code, a varint length for variable-size values, and then the
 * value. The kProtocols table maps each code to its name and value Kind, and the Kind decides both
 * the binary size and the text syntax. parse() and from_bytes() check every component and store
 * the bytes only if all pass. The accessors then re-split the stored bytes with split(), which
 * relies on that earlier check, to read off the peer ID, TCP host and port, or memory port.
 */
#include "p2p/core/multiaddr.hpp"

#include <arpa/inet.h>

#include <array>
#include <limits>
#include <boost/asio/ip/address.hpp>

#include "base/src/utf8.hpp"
#include "p2p/core/base58.hpp"
#include "p2p/core/varint.hpp"

namespace p2p {
namespace {

namespace code = multiaddr_code;

// How a protocol's value is stored and written. The size of a value follows
// from its kind: fixed for addresses and ports, length-prefixed otherwise.
enum class Kind {
    none,       // no value
    ip4,        // 4 bytes
    ip6,        // 16 bytes
    port,       // 2 bytes, big-endian
    byte,       // 1 byte, decimal in text (ipcidr)
    u64,        // 8 bytes, big-endian, length-prefixed; decimal in text (memory)
    name,       // domain-like text: DNS names, SNI, IPv6 zones
    peer_id,    // binary peer ID, base58btc in text
    path,       // absolute file-system path
    multihash,  // binary multihash, multibase in text
};

// One row of the table: binary code, text name and how the value is stored.
struct Protocol {
    std::uint64_t code;
    std::string_view name;
    Kind kind;
};

// Lookups scan in order and take the first match, so every code and every name must appear only
// once.
constexpr Protocol kProtocols[] = {
    {code::ip4, "ip4", Kind::ip4},
    {code::tcp, "tcp", Kind::port},
    {code::udp, "udp", Kind::port},
    {33, "dccp", Kind::port},
    {code::ip6, "ip6", Kind::ip6},
    {code::ip6zone, "ip6zone", Kind::name},
    {43, "ipcidr", Kind::byte},
    {code::dns, "dns", Kind::name},
    {code::dns4, "dns4", Kind::name},
    {code::dns6, "dns6", Kind::name},
    {code::dnsaddr, "dnsaddr", Kind::name},
    {132, "sctp", Kind::port},
    {301, "udt", Kind::none},
    {302, "utp", Kind::none},
    {code::unix_path, "unix", Kind::path},
    {code::p2p, "p2p", Kind::peer_id},
    {code::tls, "tls", Kind::none},
    {code::sni, "sni", Kind::name},
    {code::noise, "noise", Kind::none},
    {code::quic, "quic", Kind::none},
    {code::quic_v1, "quic-v1", Kind::none},
    {code::webtransport, "webtransport", Kind::none},
    {code::certhash, "certhash", Kind::multihash},
    {code::http, "http", Kind::none},
    {443, "https", Kind::none},
    {code::ws, "ws", Kind::none},
    {code::wss, "wss", Kind::none},
    {479, "p2p-websocket-star", Kind::none},
    {277, "p2p-stardust", Kind::none},
    {275, "p2p-webrtc-star", Kind::none},
    {276, "p2p-webrtc-direct", Kind::none},
    {code::webrtc_direct, "webrtc-direct", Kind::none},
    {code::webrtc, "webrtc", Kind::none},
    {code::p2p_circuit, "p2p-circuit", Kind::none},
    {code::memory, "memory", Kind::u64},
};

// DNS names are at most 255 bytes on the wire; zones and SNI names share
// the bound.
constexpr std::size_t kMaxNameLength = 255;

// A linear search, which suits a table of a few dozen rows. It returns null for codes this table
// does not know.
const Protocol* find_code(std::uint64_t c) {
    for (const auto& p : kProtocols) {
        if (p.code == c) return &p;
    }
    return nullptr;
}

const Protocol* find_name(std::string_view name) {
    // "ipfs" is the old name of p2p, still found in configuration files.
    if (name == "ipfs") name = "p2p";
    for (const auto& p : kProtocols) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// Size of a fixed-size value; -1 when the value is length-prefixed.
int fixed_size(Kind kind) {
    switch (kind) {
        case Kind::none:
            return 0;
        case Kind::ip4:
            return 4;
        case Kind::ip6:
            return 16;
        case Kind::port:
            return 2;
        case Kind::byte:
            return 1;
        default:
            return -1;
    }
}

std::string quoted(std::string_view s) {
    return base::debug_quoted(s);
}

// A decimal number without sign or leading zeros, at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This guards v*10+digit <= max without overflow. With max 255 and "256": v=25, digit 6,
        // (255-6)/10=24, and 25 > 24 rejects. With "255": (255-5)/10=25, so 25 is not greater and
        // it is accepted.
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

constexpr std::size_t kU64Size = 8;

Bytes u64_bytes(std::uint64_t v) {
    Bytes out(kU64Size);
    // Big-endian: i=0 shifts by 56, so the most significant byte comes first.
    for (std::size_t i = 0; i < kU64Size; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}

std::uint64_t u64_value(BytesView v) {
    std::uint64_t out = 0;
    // Folds bytes in big-endian order, so for 8 bytes it inverts u64_bytes.
    for (std::uint8_t b : v) out = (out << 8) | b;
    return out;
}

// Dotted-quad only: four decimal parts, no leading zeros (which some
// readers take as octal), no shortened forms.
std::optional<Bytes> parse_ip4(std::string_view s) {
    Bytes out;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = s.find('.');
        // The first three parts stop at a dot, and the fourth is the whole remainder. For example,
        // "1.2.3.4.5" leaves "4.5", which parse_decimal rejects. An empty part such as in "1..2.3"
        // is rejected the same way.
        const std::string_view part = i < 3 ? s.substr(0, dot) : s;
        if (i < 3 && dot == std::string_view::npos) return std::nullopt;
        const auto v = parse_decimal(part, 255);
        if (!v) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*v));
        if (i < 3) s.remove_prefix(dot + 1);
    }
    return out;
}

std::optional<Bytes> parse_ip6(std::string_view s) {
    // inet_pton reads a C string, so an embedded NUL must not cut the text short.
    if (s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(s);
    std::array<std::uint8_t, 16> raw{};
    // inet_pton returns 1 only when the whole string is one valid IPv6 address.
    if (inet_pton(AF_INET6, text.c_str(), raw.data()) != 1) return std::nullopt;
    return Bytes(raw.begin(), raw.end());
}

std::string ip6_text(BytesView v) {
    char buf[INET6_ADDRSTRLEN] = {};
    // The zeroed buffer means a failed conversion yields an empty string instead of garbage.
    inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
    return buf;
}

// Names are written into text as they are, so they may not hold '/' (which
// would split the component) or control characters, and must be UTF-8.
bool valid_name(std::string_view s) {
    // An empty name is rejected, and the length limit counts bytes, not characters.
    if (s.empty() || s.size() > kMaxNameLength || !base::is_valid_utf8(s)) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// Paths are absolute and hold no NUL (the kernel cannot take one).
bool valid_path(std::string_view s) {
    // A size of at least 2 rules out "/" on its own. Interior '/' characters are allowed here,
    // since only the text form has to escape them.
    return s.size() >= 2 && s[0] == '/' && s.find('\0') == std::string_view::npos &&
           base::is_valid_utf8(s);
}

// '/' and '%' escaped, so the path is one segment of the text form.
std::string percent_encode_path(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '/') {
            out += "%2F";
        } else if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two characters must follow the '%': "%2F" at index 0 of a 3-character string passes,
        // while a trailing "%2" fails. A decoded NUL is not refused here; valid_path rejects it
        // later.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_digit(s[i + 1]);
        const int lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(BytesView in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : in) {
        // acc may drop high bits as it shifts, but only the low bits still pending are ever read,
        // and those are at most 13 after each byte.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kBase64Url[(acc >> bits) & 0x3f];
        }
    }
    // Leftover bits are padded on the right with zeros, and no '=' is added. For example, one 0xff
    // byte gives two characters: the top 6 bits, then the last 2 shifted up by 4.
    if (bits > 0) out += kBase64Url[(acc << (6 - bits)) & 0x3f];
    return out;
}

// Unpadded base64url. Unused low bits of the last character must be zero, so
// every byte string has exactly one text form.
std::optional<Bytes> base64url_decode(std::string_view s) {
    // One trailing character holds only 6 bits, which can never finish a byte, so such lengths
    // cannot come from base64url_encode.
    if (s.size() % 4 == 1) return std::nullopt;
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const std::size_t v = kBase64Url.find(c);
        if (v == std::string_view::npos) return std::nullopt;
        // The mask keeps acc within 16 bits. No more than 13 of them are ever pending, so none
        // that are needed are lost.
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// <uvarint hash code><uvarint digest length><digest>, nothing after it.
bool valid_multihash(BytesView v) {
    varint::Decoded fn, len;
    if (varint::decode(v, fn) != varint::DecodeStatus::ok) return false;
    v = v.subspan(fn.length);
    if (varint::decode(v, len) != varint::DecodeStatus::ok) return false;
    // A successful decode consumed len.length bytes of v, so the subtraction cannot wrap. The
    // digest must fill exactly the rest of the value.
    return len.value == v.size() - len.length;
}

// Checks a binary value; on success it has a text form that reads back to
// the same bytes.
base::Result<void> check_value(const Protocol& p, BytesView v) {
    const std::string_view chars = as_chars(v);
    switch (p.kind) {
        case Kind::none:
        case Kind::ip4:
        case Kind::ip6:
        case Kind::port:
        case Kind::byte:
            // read_component reads exactly fixed_size bytes for these kinds, and value_from_text
            // builds them at their exact size, so there is nothing more to check.
            return {};  // the size was checked by the caller
        case Kind::u64:
            if (v.size() != kU64Size) {
                return base::Error(std::string(p.name) + " value of " + std::to_string(v.size()) +
                                   " bytes, not 8");
            }
            return {};
        case Kind::name:
            if (!valid_name(chars)) {
                return base::Error("invalid " + std::string(p.name) + " value " + quoted(chars));
            }
            return {};
        case Kind::path:
            if (!valid_path(chars)) return base::Error("invalid unix path " + quoted(chars));
            return {};
        case Kind::peer_id: {
            auto id = PeerId::from_bytes(v);
            if (!id) return id.error().context("invalid p2p value");
            return {};
        }
        case Kind::multihash:
            if (!valid_multihash(v)) return base::Error("certhash value is not a multihash");
            return {};
    }
    return base::Error("unhandled value kind");
}

// Assumes a value that has already passed check_value and has its exact size. For example, the ip4
// and port cases index bytes directly without bounds checks.
std::string value_text(const Protocol& p, BytesView v) {
    switch (p.kind) {
        case Kind::none:
            return {};
        case Kind::ip4:
            return std::to_string(v[0]) + '.' + std::to_string(v[1]) + '.' + std::to_string(v[2]) +
                   '.' + std::to_string(v[3]);
        case Kind::ip6:
            return ip6_text(v);
        case Kind::port:
            // For example, bytes 0x1f 0x90 give 31*256+144 = 8080.
            return std::to_string((v[0] << 8) | v[1]);
        case Kind::byte:
            return std::to_string(v[0]);
        case Kind::u64:
            return std::to_string(u64_value(v));
        case Kind::name:
            return std::string(as_chars(v));
        case Kind::path:
            return percent_encode_path(as_chars(v));
        case Kind::peer_id:
            return base58::encode(v);
        case Kind::multihash:
            // Output always uses the 'u' (base64url) multibase prefix, so a certhash parsed from
            // 'z' text is written back in the other encoding with the same bytes.
            return "u" + base64url_encode(v);
    }
    return {};
}

base::Result<Bytes> value_from_text(const Protocol& p, std::string_view s) {
    const auto bad = [&] {
        return base::Error("invalid " + std::string(p.name) + " value " + quoted(s));
    };
    Bytes out;
    switch (p.kind) {
        case Kind::none:
            // The fixed-size kinds and peer_id return from inside the switch. name, path and
            // multihash break out to the shared check_value at the end.
            return out;
        case Kind::ip4: {
            auto b = parse_ip4(s);
            if (!b) return bad();
            return std::move(*b);
        }
        case Kind::ip6: {
            auto b = parse_ip6(s);
            if (!b) return bad();
            return std::move(*b);
        }
        case Kind::port: {
            const auto v = parse_decimal(s, 65535);
            if (!v) return bad();
            return Bytes{static_cast<std::uint8_t>(*v >> 8), static_cast<std::uint8_t>(*v)};
        }
        case Kind::byte: {
            const auto v = parse_decimal(s, 255);
            if (!v) return bad();
            return Bytes{static_cast<std::uint8_t>(*v)};
        }
        case Kind::u64: {
            const auto v = parse_decimal(s, std::numeric_limits<std::uint64_t>::max());
            if (!v) return bad();
            return u64_bytes(*v);
        }
        case Kind::name:
            out.assign(s.begin(), s.end());
            break;
        case Kind::path: {
            auto decoded = percent_decode(s);
            if (!decoded) return bad();
            out.assign(decoded->begin(), decoded->end());
            break;
        }
        case Kind::peer_id: {
            auto id = PeerId::from_base58(s);
            if (!id) return id.error().context("invalid p2p value " + quoted(s));
            // from_base58 has already validated the ID, so its bytes need no further check.
            return id->bytes();
        }
        case Kind::multihash: {
            std::optional<Bytes> b;
            if (s.starts_with('u')) {
                b = base64url_decode(s.substr(1));
            } else if (s.starts_with('z')) {
                b = base58::decode(s.substr(1));
            } else {
                return base::Error("certhash value " + quoted(s) +
                                   " is not base64url ('u') or base58btc ('z') multibase");
            }
            if (!b) return bad();
            out = std::move(*b);
            break;
        }
    }
    if (auto ok = check_value(p, out); !ok) return std::move(ok).error();
    return out;
}

// One component located in a binary address.
struct Raw {
    const Protocol* protocol;
    BytesView value;
    std::size_t begin;  // offset of the code
    std::size_t end;    // offset just past the value
};

// Reads and checks the component starting at `pos`.
base::Result<Raw> read_component(BytesView in, std::size_t pos) {
    varint::Decoded c;
    switch (varint::decode(in.subspan(pos), c)) {
        case varint::DecodeStatus::ok:
            break;
        case varint::DecodeStatus::incomplete:
            return base::Error("truncated protocol code");
        case varint::DecodeStatus::invalid:
            return base::Error("invalid protocol code varint");
    }
    const Protocol* p = find_code(c.value);
    if (!p) return base::Error("unknown protocol code " + std::to_string(c.value));
    // at now points just past the code. For variable-size kinds it then also moves past the length
    // varint.
    std::size_t at = pos + c.length;
    std::size_t size;
    if (const int fixed = fixed_size(p->kind); fixed >= 0) {
        size = static_cast<std::size_t>(fixed);
    } else {
        varint::Decoded len;
        switch (varint::decode(in.subspan(at), len)) {
            case varint::DecodeStatus::ok:
                break;
            case varint::DecodeStatus::incomplete:
                return base::Error("truncated " + std::string(p->name) + " value length");
            case varint::DecodeStatus::invalid:
                return base::Error("invalid " + std::string(p->name) + " value length");
        }
        at += len.length;
        // Written as a comparison against the remaining size so that a huge declared length cannot
        // overflow at + len.value. A successful decode keeps at <= in.size().
        if (len.value > in.size() - at) {
            return base::Error(std::string(p->name) + " value length " + std::to_string(len.value) +
                               " runs past the end");
        }
        size = static_cast<std::size_t>(len.value);
    }
    // Catches fixed-size values that are cut short, such as an ip4 code followed by only 3 bytes.
    if (size > in.size() - at) return base::Error("truncated " + std::string(p->name) + " value");
    const BytesView value = in.subspan(at, size);
    if (auto ok = check_value(*p, value); !ok) return std::move(ok).error();
    return Raw{p, value, pos, at + size};
}

// The components of bytes already checked by from_bytes() or parse().
std::vector<Raw> split(BytesView in) {
    std::vector<Raw> out;
    for (std::size_t pos = 0; pos < in.size();) {
        auto r = read_component(in, pos);
        if (!r) break;  // not reachable for checked bytes
        out.push_back(*r);
        pos = r->end;
    }
    return out;
}

void append_component(Bytes& out, const Protocol& p, BytesView value) {
    varint::append(out, p.code);
    // Only variable-size kinds get a length varint. For example, a memory value is written as
    // code, then 8, then 8 bytes.
    if (fixed_size(p.kind) < 0) varint::append(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

base::Result<Multiaddr> Multiaddr::parse(std::string_view text) {
    const auto fail = [&](const base::Error& why) {
        return why.context("invalid multiaddr " + quoted(text));
    };
    if (text.empty()) return base::Error("empty multiaddr");
    if (text[0] != '/') return fail(base::Error("must start with '/'"));
    Bytes out;
    // pos always starts at a protocol name, just after the '/' that precedes it. A "//" gives an
    // empty name and fails below.
    std::size_t pos = 1;  // just past a '/'
    for (;;) {
        if (pos == text.size()) {
            // A single trailing '/' is tolerated; "/" alone is not an address.
            if (out.empty()) return fail(base::Error("no components"));
            break;
        }
        std::size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(pos, end - pos);
        if (name.empty()) return fail(base::Error("empty protocol name"));
        const Protocol* p = find_name(name);
        if (!p) return fail(base::Error("unknown protocol " + quoted(name)));

        if (p->kind == Kind::none) {
            append_component(out, *p, {});
            pos = end;
        } else {
            // There is no value when the name ends the text or only a '/' follows it, as in "/tcp"
            // or "/tcp/".
            if (end + 1 >= text.size()) {
                return fail(base::Error("missing value for " + std::string(p->name)));
            }
            std::size_t value_end = text.find('/', end + 1);
            if (value_end == std::string_view::npos) value_end = text.size();
            std::string_view value = text.substr(end + 1, value_end - end - 1);
            Bytes encoded;
            // A unix path not starting with an escaped slash is taken in plain form. The value is
            // the rest of the text from the '/' before it, so "/unix/tmp/sock" stores "/tmp/sock",
            // and nothing can follow it.
            if (p->kind == Kind::path && !(value.starts_with("%2F") || value.starts_with("%2f"))) {
                // The plain form: the path is the rest of the text, taken as it is.
                value = text.substr(end);
                if (!valid_path(value)) {
                    return fail(base::Error("invalid unix path " + quoted(value)));
                }
                encoded.assign(value.begin(), value.end());
                value_end = text.size();
            } else {
                // Other values are a single segment. This includes an escaped path, which
                // percent_decode restores before the path check.
                auto v = value_from_text(*p, value);
                if (!v) return fail(v.error());
                encoded = std::move(*v);
            }
            append_component(out, *p, encoded);
            pos = value_end;
        }
        if (pos == text.size()) break;
        // If the step past this '/' reaches the end, the check at the top of the loop treats it as
        // a tolerated trailing slash.
        ++pos;  // past the '/'
    }
    return Multiaddr(std::move(out));
}

base::Result<Multiaddr> Multiaddr::from_bytes(BytesView bytes) {
    if (bytes.empty()) return base::Error("empty multiaddr");
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto r = read_component(bytes, pos);
        // The error gives the byte offset of the component that failed. The whole input is checked
        // before any of it is kept.
        if (!r) {
            return r.error().context("invalid binary multiaddr at byte " + std::to_string(pos));
        }
        pos = r->end;
    }
    return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

Multiaddr Multiaddr::from_tcp(const boost::asio::ip::address& ip, std::uint16_t port) {
    Bytes out;
    if (ip.is_v4()) {
        const auto b = ip.to_v4().to_bytes();
        append_component(out, *find_code(code::ip4), b);
    } else {
        const auto v6 = ip.to_v6();
        // A nonzero scope id becomes a decimal ip6zone component placed before ip6, the order that
        // tcp_target() expects.
        if (v6.scope_id() != 0) {
            const std::string zone = std::to_string(v6.scope_id());
            append_component(out, *find_code(code::ip6zone), as_bytes(zone));
        }
        const auto b = v6.to_bytes();
        append_component(out, *find_code(code::ip6), b);
    }
    const std::uint8_t p[2] = {static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port)};
    append_component(out, *find_code(code::tcp), p);
    return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::from_memory(std::uint64_t port) {
    Bytes out;
    append_component(out, *find_code(code::memory), u64_bytes(port));
    return Multiaddr(std::move(out));
}

std::string Multiaddr::to_string() const {
    std::string out;
    // Kind::none components are written as their name alone, with no value segment.
    for (const auto& r : split(bytes_)) {
        out += '/';
        out += r.protocol->name;
        if (r.protocol->kind != Kind::none) {
            out += '/';
            out += value_text(*r.protocol, r.value);
        }
    }
    return out;
}

std::vector<Multiaddr::Component> Multiaddr::components() const {
    std::vector<Component> out;
    for (const auto& r : split(bytes_)) {
        out.push_back(Component{r.protocol->code, r.protocol->name,
                                Bytes(r.value.begin(), r.value.end()),
                                value_text(*r.protocol, r.value)});
    }
    return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
    const auto parts = split(bytes_);
    // A peer ID is reported only when p2p is the last component; one earlier in the address is
    // ignored.
    if (parts.empty() || parts.back().protocol->code != code::p2p) return std::nullopt;
    auto id = PeerId::from_bytes(parts.back().value);
    if (!id) return std::nullopt;
    return *id;
}

Multiaddr Multiaddr::without_peer_id() const {
    const auto parts = split(bytes_);
    // Without a trailing p2p the address is returned unchanged. Otherwise the bytes are cut at the
    // offset where that component begins.
    if (parts.empty() || parts.back().protocol->code != code::p2p) return *this;
    return Multiaddr(
        Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(parts.back().begin)));
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
    // Any trailing p2p is dropped first, so the result ends in exactly one p2p, carrying the given
    // ID.
    Bytes out = without_peer_id().bytes_;
    append_component(out, *find_code(code::p2p), id.bytes());
    return Multiaddr(std::move(out));
}

bool Multiaddr::is_relayed() const {
    // A p2p-circuit anywhere in the address counts, not only at the end.
    for (const auto& c : components()) {
        if (c.code == code::p2p_circuit) return true;
    }
    return false;
}

std::optional<TcpTarget> Multiaddr::tcp_target() const {
    auto parts = split(bytes_);
    if (!parts.empty() && parts.back().protocol->code == code::p2p) parts.pop_back();
    std::string zone;
    // A zone is accepted only as the first of exactly three parts, directly before ip6. For
    // example, "/ip6zone/3/ip6/fe80::1/tcp/4001" gives host "fe80::1%3" and port 4001.
    if (parts.size() == 3 && parts[0].protocol->code == code::ip6zone &&
        parts[1].protocol->code == code::ip6) {
        zone = std::string(as_chars(parts[0].value));
        parts.erase(parts.begin());
    }
    // Only a host followed by tcp qualifies, with an optional trailing p2p removed above. Anything
    // else, such as an extra component or a udp transport, yields nothing.
    if (parts.size() != 2 || parts[1].protocol->code != code::tcp) return std::nullopt;
    TcpTarget t{};
    switch (parts[0].protocol->code) {
        case code::ip4:
            t.kind = TcpTarget::Kind::ip4;
            break;
        case code::ip6:
            t.kind = TcpTarget::Kind::ip6;
            break;
        case code::dns:
            t.kind = TcpTarget::Kind::dns;
            break;
        case code::dns4:
            t.kind = TcpTarget::Kind::dns4;
            break;
        case code::dns6:
            t.kind = TcpTarget::Kind::dns6;
            break;
        default:
            return std::nullopt;
    }
    t.host = value_text(*parts[0].protocol, parts[0].value);
    if (!zone.empty()) t.host += '%' + zone;
    t.port = static_cast<std::uint16_t>((parts[1].value[0] << 8) | parts[1].value[1]);
    return t;
}

std::optional<std::uint64_t> Multiaddr::memory_port() const {
    auto parts = split(bytes_);
    if (!parts.empty() && parts.back().protocol->code == code::p2p) parts.pop_back();
    // Matches only "/memory/N", optionally followed by a p2p component.
    if (parts.size() != 1 || parts[0].protocol->code != code::memory) return std::nullopt;
    return u64_value(parts[0].value);
}

}  // namespace p2p
