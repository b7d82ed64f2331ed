/*
 * Encodes and decodes IdentifyMessage as protobuf. encode writes each present field in
 * field-number order, so absent optionals produce no bytes and present empty ones produce a
 * zero-length field. decode_identify rejects oversized input up front and walks the fields with
 * pb::Reader, skipping numbers outside 1 to 6. The remaining fields must be length-delimited, and
 * the three string fields must pass the UTF-8 check before they are kept.
 */
#include "p2p/protocols/identify/identify_message.hpp"

#include <cstdint>

#include "base/src/utf8.hpp"
#include "p2p/core/protobuf.hpp"

namespace p2p {
namespace {

// Field numbers of the Identify protobuf message.
constexpr std::uint32_t kPublicKey = 1;
constexpr std::uint32_t kListenAddrs = 2;
constexpr std::uint32_t kProtocols = 3;
constexpr std::uint32_t kObservedAddr = 4;
constexpr std::uint32_t kProtocolVersion = 5;
constexpr std::uint32_t kAgentVersion = 6;

// Names fields for error text; decode_identify calls it only with known numbers, so "unknown" is
// not reached from there.
const char* field_name(std::uint32_t number) {
    switch (number) {
        case kPublicKey:
            return "publicKey";
        case kListenAddrs:
            return "listenAddrs";
        case kProtocols:
            return "protocols";
        case kObservedAddr:
            return "observedAddr";
        case kProtocolVersion:
            return "protocolVersion";
        case kAgentVersion:
            return "agentVersion";
        default:
            return "unknown";
    }
}

base::Result<std::string> read_string(const pb::Field& f) {
    if (!base::is_valid_utf8(f.as_string())) {
        return base::Error(std::string("identify ") + field_name(f.number) + " is not UTF-8");
    }
    return std::string(f.as_string());
}

}  // namespace

Bytes encode(const IdentifyMessage& m) {
    pb::Writer w;
    if (m.public_key) w.bytes_field(kPublicKey, *m.public_key);
    for (const auto& a : m.listen_addrs) w.bytes_field(kListenAddrs, a);
    for (const auto& p : m.protocols) w.string_field(kProtocols, p);
    if (m.observed_addr) w.bytes_field(kObservedAddr, *m.observed_addr);
    if (m.protocol_version) w.string_field(kProtocolVersion, *m.protocol_version);
    if (m.agent_version) w.string_field(kAgentVersion, *m.agent_version);
    return w.take();
}

base::Result<IdentifyMessage> decode_identify(BytesView bytes) {
    // The size check comes before any parsing, so 8193 bytes fail even if well formed.
    if (bytes.size() > kMaxIdentifyMessage) {
        return base::Error("identify message of " + std::to_string(bytes.size()) +
                           " bytes is over the limit of " + std::to_string(kMaxIdentifyMessage));
    }
    IdentifyMessage m;
    pb::Reader reader(bytes);
    for (;;) {
        auto next = reader.next();
        // A reader failure discards every field already decoded.
        if (!next) return next.error().context("malformed identify message");
        // An empty optional from next() marks the end of input.
        if (!*next) break;
        const pb::Field& f = **next;
        // This range test works because the known numbers are contiguous from 1 to 6. Field 8, the
        // signed peer record, and every other number are skipped whatever their wire type.
        if (f.number < kPublicKey || f.number > kAgentVersion) continue;
        if (f.type != pb::WireType::length_delimited) {
            return base::Error(std::string("identify ") + field_name(f.number) + " has wire type " +
                               std::to_string(static_cast<int>(f.type)) +
                               ", expected length-delimited");
        }
        switch (f.number) {
            case kPublicKey:
                // Assignment means a repeated optional field keeps its last value, while listen
                // addresses and protocols accumulate.
                m.public_key = Bytes(f.data.begin(), f.data.end());
                break;
            case kListenAddrs:
                m.listen_addrs.emplace_back(f.data.begin(), f.data.end());
                break;
            case kObservedAddr:
                m.observed_addr = Bytes(f.data.begin(), f.data.end());
                break;
            case kProtocols:
            case kProtocolVersion:
            case kAgentVersion: {
                // One bad string fails the whole message.
                auto s = read_string(f);
                if (!s) return std::move(s).error();
                if (f.number == kProtocols) {
                    m.protocols.push_back(std::move(*s));
                } else if (f.number == kProtocolVersion) {
                    m.protocol_version = std::move(*s);
                } else {
                    m.agent_version = std::move(*s);
                }
                break;
            }
        }
    }
    return m;
}

}  // namespace p2p
