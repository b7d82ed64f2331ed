// Feeds arbitrary bytes to the Noise handshake. The first byte picks the path:
//   0: a responder's read of msg1, then its write of msg2
//   1: an initiator's read of msg2, after it sent msg1
//   2: decode_payload, which must survive an encode/decode round trip
//   3: the rest is the responder's payload inside a genuine msg2, so the
//      initiator's payload checks see arbitrary decrypted bytes
// Key material is fixed so every input replays the same way. Besides not
// crashing, checks that a handshake only ever accepts the responder's real
// identity.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2p/security/noise/noise.hpp"

namespace p2p::noise {

struct HandshakeTestAccess {
    static Handshake make(bool initiator, const Ed25519Keypair& identity, std::uint8_t fill) {
        Handshake::Key s, e;
        std::memset(s.data(), fill, s.size());
        std::memset(e.data(), fill + 1, e.size());
        return Handshake(initiator, identity, {"/yamux/1.0.0"}, std::move(s), std::move(e));
    }
    static void set_local_payload(Handshake& hs, Bytes payload) {
        hs.local_payload_ = std::move(payload);
    }
};

}  // namespace p2p::noise

namespace {

using namespace p2p;
using namespace p2p::noise;

void check(bool ok) {
    if (!ok) std::abort();
}

const Ed25519Keypair& identity(std::uint8_t fill) {
    static const auto ini = [] {
        std::array<std::uint8_t, 32> seed;
        seed.fill(0x11);
        return Ed25519Keypair::from_seed(seed);
    }();
    static const auto resp = [] {
        std::array<std::uint8_t, 32> seed;
        seed.fill(0x22);
        return Ed25519Keypair::from_seed(seed);
    }();
    return fill == 0x11 ? ini : resp;
}

Handshake initiator() {
    return HandshakeTestAccess::make(true, identity(0x11), 0x31);
}
Handshake responder() {
    return HandshakeTestAccess::make(false, identity(0x22), 0x41);
}

// After the initiator accepted msg2, the rest must work and agree.
void finish(Handshake& ini, Handshake& resp) {
    check(*ini.remote_peer() == PeerId::from_public_key(identity(0x22).public_key()));
    auto msg3 = ini.write_message();
    check(msg3.has_value());
    check(resp.read_message(*msg3).has_value());
    auto ti = ini.split();
    auto tr = resp.split();
    check(ti.has_value() && tr.has_value());
    Bytes wire;
    check(ti->send.encrypt(as_bytes("ping"), wire).has_value());
    auto len = tr->recv.decrypt_in_place(wire);
    check(len.has_value() && *len == 4 && std::memcmp(wire.data(), "ping", 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const BytesView input(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            auto resp = responder();
            if (resp.read_message(input)) {
                auto msg2 = resp.write_message();
                check(msg2.has_value() == !resp.failed());
            } else {
                check(resp.failed());
            }
            break;
        }
        case 1: {
            auto ini = initiator();
            check(ini.write_message().has_value());
            if (ini.read_message(input)) {
                // Only a responder holding the identity-0x22 key can get here.
                check(*ini.remote_peer() == PeerId::from_public_key(identity(0x22).public_key()));
            } else {
                check(ini.failed() && !ini.remote_peer());
            }
            break;
        }
        case 2: {
            auto payload = decode_payload(input);
            if (payload) {
                auto again = decode_payload(encode_payload(*payload));
                check(again.has_value() && *again == *payload);
            }
            break;
        }
        case 3: {
            auto ini = initiator();
            auto resp = responder();
            HandshakeTestAccess::set_local_payload(resp, Bytes(input.begin(), input.end()));
            auto msg1 = ini.write_message();
            check(msg1.has_value());
            check(resp.read_message(*msg1).has_value());
            auto msg2 = resp.write_message();
            if (!msg2) break;  // payload too large for one message
            if (ini.read_message(*msg2)) {
                auto payload = decode_payload(input);
                check(payload.has_value() && ini.remote_payload() == *payload);
                finish(ini, resp);
            } else {
                check(ini.failed() && !ini.remote_peer());
            }
            break;
        }
    }
    return 0;
}
