#include "p2p/transport/upgrader.hpp"

#include <sys/socket.h>

#include "p2p/multistream/multistream.hpp"
#include "p2p/security/noise/secure_channel.hpp"

namespace p2p {

namespace {

Task<base::Result<UpgradedConnection>> run_upgrade(TcpStream& raw, const Ed25519Keypair& identity,
                                                   bool outbound, std::optional<PeerId> expected,
                                                   const yamux::Config& mux_config,
                                                   Multiaddr local, Multiaddr remote) {
    BufferedReader reader(raw);
    auto hs = outbound ? noise::Handshake::initiator(identity) : noise::Handshake::responder(identity);
    const std::vector<std::string> noise{std::string(noise::kProtocolId)};
    // (No co_await inside ?: here: GCC 12 destroys its temporaries twice.)
    base::Result<std::string> sec;
    if (outbound) {
        // The first handshake message rides behind the "/noise" proposal.
        auto msg1 = hs.write_message();
        if (!msg1) co_return std::move(msg1).error();
        sec = co_await multistream::select_outbound(raw, reader, noise,
                                                    noise::frame_handshake_message(*msg1));
    } else {
        sec = co_await multistream::select_inbound(
            raw, reader, [](std::string_view p) { return p == noise::kProtocolId; });
    }
    if (!sec) co_return std::move(sec).error().context("security negotiation failed");

    auto secured = co_await noise::secure(raw, reader, hs);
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

    const Executor ex = channel.socket().get_executor();
    auto session = std::make_shared<yamux::Session>(ex, std::move(secured->channel),
                                                    creader.take_buffered(), outbound, mux_config);
    co_return UpgradedConnection{std::move(secured->remote), std::move(session), std::move(local),
                                 std::move(remote), outbound};
}

}  // namespace

Task<base::Result<UpgradedConnection>> upgrade_connection(
    Tcp::socket socket, const Ed25519Keypair& identity, bool outbound,
    std::optional<PeerId> expected, const yamux::Config& mux_config,
    std::chrono::steady_clock::duration limit) {
    boost::system::error_code ec;
    const auto local_ep = socket.local_endpoint(ec);
    const auto remote_ep = socket.remote_endpoint(ec);
    if (ec) co_return io_error(ec);
    socket.set_option(Tcp::no_delay(true), ec);
    const int fd = socket.native_handle();

    // Past the limit, shut the socket down: every pending read or write of
    // the upgrade then fails and the upgrade ends with an error.
    auto timed_out = std::make_shared<bool>(false);
    auto done = std::make_shared<bool>(false);
    auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), limit);
    timer->async_wait([timed_out, done, fd](boost::system::error_code e) {
        if (e || *done) return;
        *timed_out = true;
        ::shutdown(fd, SHUT_RDWR);
    });

    TcpStream raw(std::move(socket));
    auto result = co_await run_upgrade(raw, identity, outbound, std::move(expected), mux_config,
                                       tcp_multiaddr(local_ep), tcp_multiaddr(remote_ep));
    *done = true;
    timer->cancel();
    if (*timed_out) co_return base::Error("connection upgrade timed out");
    co_return result;
}

}  // namespace p2p
