#include "p2p/transport/upgrader.hpp"

#include "p2p/core/deadline.hpp"
#include "p2p/multistream/multistream.hpp"
#include "p2p/security/noise/secure_channel.hpp"

namespace p2p {

namespace {

Task<base::Result<UpgradedConnection>> run_upgrade(std::unique_ptr<ByteStream> raw,
                                                   const Ed25519Keypair& identity, bool outbound,
                                                   std::optional<PeerId> expected,
                                                   const yamux::Config& mux_config,
                                                   Multiaddr local, Multiaddr remote) {
    BufferedReader reader(*raw);
    auto hs = outbound ? noise::Handshake::initiator(identity) : noise::Handshake::responder(identity);
    const std::vector<std::string> noise{std::string(noise::kProtocolId)};
    // (No co_await inside ?: here: GCC 12 destroys its temporaries twice.)
    base::Result<std::string> sec;
    if (outbound) {
        // The first handshake message rides behind the "/noise" proposal.
        auto msg1 = hs.write_message();
        if (!msg1) co_return std::move(msg1).error();
        sec = co_await multistream::select_outbound(*raw, reader, noise,
                                                    noise::frame_handshake_message(*msg1));
    } else {
        sec = co_await multistream::select_inbound(
            *raw, reader, [](std::string_view p) { return p == noise::kProtocolId; });
    }
    if (!sec) co_return std::move(sec).error().context("security negotiation failed");

    auto secured = co_await noise::secure(std::move(raw), reader, hs);
    if (!secured) co_return std::move(secured).error().context("noise handshake failed");
    if (expected && secured->remote != *expected) {
        co_return base::Error("peer ID mismatch: dialled " + expected->to_base58() + ", reached " +
                              secured->remote.to_base58());
    }

    auto& channel = *secured->channel;
    BufferedReader creader(channel);
    const std::vector<std::string> yamux_id{std::string(yamux::kProtocolId)};
    base::Result<std::string> mux;
    if (outbound) {
        mux = co_await multistream::select_outbound(channel, creader, yamux_id);
    } else {
        mux = co_await multistream::select_inbound(
            channel, creader, [](std::string_view p) { return p == yamux::kProtocolId; });
    }
    if (!mux) co_return std::move(mux).error().context("muxer negotiation failed");

    const Executor ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<yamux::Session>(ex, std::move(secured->channel),
                                                    creader.take_buffered(), outbound, mux_config);
    co_return UpgradedConnection{std::move(secured->remote), std::move(session), std::move(local),
                                 std::move(remote), outbound};
}

}  // namespace

Task<base::Result<UpgradedConnection>> upgrade_connection(
    RawConnection raw, const Ed25519Keypair& identity, bool outbound,
    std::optional<PeerId> expected, const yamux::Config& mux_config,
    std::chrono::steady_clock::duration limit) {
    if (!raw.stream) co_return base::Error("no connection to upgrade");
    // Past the limit, abort the raw stream: every pending read or write of
    // the upgrade then fails and the upgrade ends with an error. The stream
    // changes owner on the way (reader, Noise channel, session) but stays
    // where it is until the upgrade has returned, and the deadline is
    // dropped in the same step as that return.
    ByteStream& stream = *raw.stream;
    Deadline deadline(co_await asio::this_coro::executor);
    deadline.arm(limit, [&stream] { stream.abort(); });
    auto result = co_await run_upgrade(std::move(raw.stream), identity, outbound, std::move(expected),
                                       mux_config, std::move(raw.local_addr),
                                       std::move(raw.remote_addr));
    const bool timed_out = deadline.expired();
    deadline.cancel();
    if (timed_out) co_return base::Error("connection upgrade timed out");
    co_return result;
}

}  // namespace p2p
