/*
 * Encodes and decodes AutoNAT messages as protobuf with pb::Reader and pb::Writer. decode_message
 * walks the top-level fields and passes nested dial bytes to decode_dial, which passes them on to
 * decode_peer, and response bytes to decode_response. Each loop ends when the reader has no more
 * fields, skips field numbers it does not know, and rejects a known field with the wrong wire type
 * through expect. A repeated singular field overwrites the earlier one. make_dial and
 * make_response build the two messages sent, which encode then writes field by field.
 */
#include "p2p/protocols/autonat/autonat_message.hpp"

#include "base/src/utf8.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p::autonat {
namespace {

// Field numbers. Message: type 1, dial 2, dialResponse 3. PeerInfo: id 1,
// addrs 2. Dial: peer 1. DialResponse: status 1, statusText 2, addr 3.
constexpr std::uint32_t kType = 1;
constexpr std::uint32_t kDial = 2;
constexpr std::uint32_t kDialResponse = 3;
constexpr std::uint32_t kPeerId = 1;
constexpr std::uint32_t kPeerAddrs = 2;
constexpr std::uint32_t kDialPeer = 1;
constexpr std::uint32_t kStatus = 1;
constexpr std::uint32_t kStatusText = 2;
constexpr std::uint32_t kAddr = 3;

// The error names the field and the wire type actually received, as a number.
base::Result<void> expect(const pb::Field& f, pb::WireType type, std::string_view what) {
    if (f.type == type) return {};
    return base::Error("autonat " + std::string(what) + " has wire type " +
                       std::to_string(static_cast<int>(f.type)));
}

base::Result<PeerInfo> decode_peer(BytesView bytes) {
    PeerInfo p;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed autonat peer info");
        // An error means malformed bytes; an empty optional means every field has been read.
        if (!*next) break;
        const pb::Field& f = **next;
        if (f.number == kPeerId) {
            if (auto ok = expect(f, pb::WireType::length_delimited, "peer id"); !ok)
                return ok.error();
            p.id = Bytes(f.data.begin(), f.data.end());
        } else if (f.number == kPeerAddrs) {
            if (auto ok = expect(f, pb::WireType::length_delimited, "address"); !ok)
                return ok.error();
            // Checked before adding, so exactly kMaxDialAddrs addresses are accepted and one more
            // is an error.
            if (p.addrs.size() >= kMaxDialAddrs) {
                return base::Error("autonat dial names more than " + std::to_string(kMaxDialAddrs) +
                                   " addresses");
            }
            p.addrs.emplace_back(f.data.begin(), f.data.end());
        }
    }
    return p;
}

base::Result<Dial> decode_dial(BytesView bytes) {
    Dial d;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed autonat dial");
        if (!*next) break;
        const pb::Field& f = **next;
        // Other fields inside a dial are skipped.
        if (f.number != kDialPeer) continue;
        if (auto ok = expect(f, pb::WireType::length_delimited, "dial peer"); !ok)
            return ok.error();
        auto peer = decode_peer(f.data);
        if (!peer) return std::move(peer).error();
        d.peer = std::move(*peer);
    }
    return d;
}

// Only the values declared in ResponseStatus pass, so the cast never yields a value outside the
// enum; for example, 102 is rejected.
base::Result<ResponseStatus> read_status(std::uint64_t v) {
    switch (v) {
        case 0:
        case 100:
        case 101:
        case 200:
        case 300:
            return static_cast<ResponseStatus>(v);
        default:
            return base::Error("autonat response status " + std::to_string(v) + " is unknown");
    }
}

base::Result<DialResponse> decode_response(BytesView bytes) {
    DialResponse r;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed autonat dial response");
        if (!*next) break;
        const pb::Field& f = **next;
        if (f.number == kStatus) {
            if (auto ok = expect(f, pb::WireType::varint, "status"); !ok) return ok.error();
            auto s = read_status(f.value);
            if (!s) return std::move(s).error();
            r.status = *s;
        } else if (f.number == kStatusText) {
            if (auto ok = expect(f, pb::WireType::length_delimited, "status text"); !ok)
                return ok.error();
            // The limit is checked in bytes, before the UTF-8 check.
            if (f.data.size() > kMaxStatusText)
                return base::Error("autonat status text is too long");
            if (!base::is_valid_utf8(f.as_string()))
                return base::Error("autonat status text is not UTF-8");
            r.status_text = std::string(f.as_string());
        } else if (f.number == kAddr) {
            if (auto ok = expect(f, pb::WireType::length_delimited, "address"); !ok)
                return ok.error();
            r.addr = Bytes(f.data.begin(), f.data.end());
        }
    }
    return r;
}

}  // namespace

std::string_view to_string(ResponseStatus status) {
    switch (status) {
        case ResponseStatus::ok:
            return "OK";
        case ResponseStatus::e_dial_error:
            return "E_DIAL_ERROR";
        case ResponseStatus::e_dial_refused:
            return "E_DIAL_REFUSED";
        case ResponseStatus::e_bad_request:
            return "E_BAD_REQUEST";
        case ResponseStatus::e_internal_error:
            return "E_INTERNAL_ERROR";
    }
    // Reached only when a value outside the listed enumerators has been cast in.
    return "unknown";
}

Bytes encode(const Message& m) {
    pb::Writer w;
    // Fields are written as type, dial, then response, in field-number order; any absent optional
    // is left out.
    if (m.type) w.varint_field(kType, static_cast<std::uint32_t>(*m.type));
    if (m.dial) {
        pb::Writer dial;
        if (m.dial->peer) {
            pb::Writer peer;
            if (m.dial->peer->id) peer.bytes_field(kPeerId, *m.dial->peer->id);
            for (const auto& a : m.dial->peer->addrs) peer.bytes_field(kPeerAddrs, a);
            dial.message_field(kDialPeer, peer);
        }
        // A present dial without a peer is still written, as an empty nested message.
        w.message_field(kDial, dial);
    }
    if (m.dial_response) {
        pb::Writer r;
        const auto& resp = *m.dial_response;
        if (resp.status) r.varint_field(kStatus, static_cast<std::uint32_t>(*resp.status));
        if (resp.status_text) r.string_field(kStatusText, *resp.status_text);
        if (resp.addr) r.bytes_field(kAddr, *resp.addr);
        w.message_field(kDialResponse, r);
    }
    return w.take();
}

base::Result<Message> decode_message(BytesView bytes) {
    // Oversized input is rejected before any parsing.
    if (bytes.size() > kMaxMessage) {
        return base::Error("autonat message of " + std::to_string(bytes.size()) +
                           " bytes is over the limit of " + std::to_string(kMaxMessage));
    }
    Message m;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return next.error().context("malformed autonat message");
        if (!*next) break;
        const pb::Field& f = **next;
        if (f.number == kType) {
            if (auto ok = expect(f, pb::WireType::varint, "type"); !ok) return ok.error();
            // Only 0 and 1, the two MessageType values, are accepted.
            if (f.value > 1)
                return base::Error("autonat message type " + std::to_string(f.value) +
                                   " is unknown");
            m.type = static_cast<MessageType>(f.value);
        } else if (f.number == kDial) {
            if (auto ok = expect(f, pb::WireType::length_delimited, "dial"); !ok) return ok.error();
            auto d = decode_dial(f.data);
            if (!d) return std::move(d).error();
            m.dial = std::move(*d);
        } else if (f.number == kDialResponse) {
            if (auto ok = expect(f, pb::WireType::length_delimited, "dial response"); !ok)
                return ok.error();
            auto r = decode_response(f.data);
            if (!r) return std::move(r).error();
            m.dial_response = std::move(*r);
        }
    }
    return m;
}

// Copies the peer id and addresses into a type-dial message.
Message make_dial(BytesView peer_id, const std::vector<Bytes>& addrs) {
    Message m;
    m.type = MessageType::dial;
    PeerInfo p;
    p.id = Bytes(peer_id.begin(), peer_id.end());
    p.addrs = addrs;
    m.dial = Dial{std::move(p)};
    return m;
}

Message make_response(ResponseStatus status, std::string text, std::optional<Bytes> addr) {
    Message m;
    m.type = MessageType::dial_response;
    DialResponse r;
    r.status = status;
    // Empty text is left out entirely rather than sent as an empty string.
    if (!text.empty()) {
        // Cut to kMaxStatusText bytes so the decoder's length check accepts it: a 300-byte text
        // keeps its first 256 bytes.
        if (text.size() > kMaxStatusText) text.resize(kMaxStatusText);
        r.status_text = std::move(text);
    }
    r.addr = std::move(addr);
    m.dial_response = std::move(r);
    return m;
}

}  // namespace p2p::autonat
