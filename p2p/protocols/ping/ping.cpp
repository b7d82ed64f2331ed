#include "p2p/protocols/ping/ping.hpp"

namespace p2p {

void install_ping_handler(Swarm& swarm) {
    swarm.set_handler(std::string(kPingProtocol), [](InboundStream in) {
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(
            ex,
            [in = std::move(in)]() -> Task<void> {
                BufferedReader reader(*in.stream, std::move(in.buffered));
                for (;;) {
                    auto payload = co_await reader.read_exact(32);
                    if (!payload) break;
                    if (!co_await in.stream->write(*payload)) break;
                }
                (void)co_await in.stream->close_write();
            },
            asio::detached);
    });
}

}  // namespace p2p
