// p2p_nat_probe: PortMapper on its own, for the namespace tests.
//
//   p2p_nat_probe <port> [upnp|natpmp|both] [--allow-private] [--lease <seconds>]
//
// Listens on TCP <port> (every address) and answers each connection with
// "orvi-nat-probe\n"; asks the router to map <port>. Prints, one per line:
//   listening
//   external <multiaddr>     when a mapping appears or changes
//   lost                     when a mapping is lost
//   none                     when the first attempt found nothing
//   stopped                  after SIGTERM/SIGINT, once the mapping is removed
// and then exits 0.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/src/log.hpp"
#include "p2p/core/asio.hpp"
#include "p2p/nat/port_mapper.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

p2p::Task<void> answer(tcp::socket socket) {
    static constexpr std::string_view kGreeting = "orvi-nat-probe\n";
    co_await asio::async_write(socket, asio::buffer(kGreeting), p2p::use_tuple);
}

p2p::Task<void> serve(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(p2p::use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        auto reply = answer(std::move(socket));
        asio::co_spawn(acceptor.get_executor(), std::move(reply), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    base::log::init("ORVI_LOG");
    if (argc < 2) {
        std::fprintf(stderr, "usage: p2p_nat_probe <port> [upnp|natpmp|both] [--allow-private] [--lease <seconds>]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "bad port\n");
        return 2;
    }
    p2p::nat::Config config;
    // Short waits: the router is one hop away on the test network.
    config.gateway.discover_timeout = std::chrono::milliseconds(1000);
    config.gateway.natpmp_timeout = std::chrono::milliseconds(1000);
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "upnp") config.use_natpmp = false;
        else if (arg == "natpmp") config.use_upnp = false;
        else if (arg == "both") {
        } else if (arg == "--allow-private") config.gateway.allow_private_external = true;
        else if (arg == "--lease" && i + 1 < argc) config.gateway.lease = std::chrono::seconds(std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port)));
    asio::co_spawn(io, serve(acceptor), asio::detached);
    // Before "listening", so that a test may signal as soon as it reads it.
    asio::signal_set signals(io, SIGTERM, SIGINT);

    p2p::nat::PortMapper mapper(io.get_executor(), static_cast<std::uint16_t>(port), config);
    bool first = true;
    mapper.start([&first](std::optional<p2p::Multiaddr> external) {
        first = false;
        say(external ? "external " + external->to_string() : std::string("lost"));
    });
    // The first attempt's outcome, when it is "nothing", is not a change;
    // the probe still tells the test, once discovery has had its time.
    p2p::Deadline nothing_yet(io.get_executor());
    nothing_yet.arm(std::chrono::seconds(5), [&first] {
        if (first) say("none");
    });

    signals.async_wait([&](boost::system::error_code, int) {
        nothing_yet.cancel();
        mapper.stop([&] {
            say("stopped");
            acceptor.close();
            io.stop();
        });
    });
    say("listening");
    io.run();
    return 0;
}
