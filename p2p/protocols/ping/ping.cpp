/*
 * Serves ping by giving each inbound stream a detached coroutine on its session's executor, which
 * echoes 32-byte payloads until a read or write fails. A StreamDeadline, re-armed after each echo,
 * limits idle time.
 */
#include "p2p/protocols/ping/ping.hpp"

#include "p2p/muxer/yamux/stream_deadline.hpp"

namespace p2p {

void install_ping_handler(Swarm& swarm, std::chrono::steady_clock::duration idle_limit) {
    swarm.set_handler(std::string(kPingProtocol), [idle_limit](InboundStream in) {
        const Executor ex = in.stream->session().executor();
        asio::co_spawn(
            ex,
            [in = std::move(in), idle_limit]() -> Task<void> {
                yamux::StreamDeadline idle(*in.stream, std::chrono::steady_clock::now() + idle_limit);
                BufferedReader reader(*in.stream, std::move(in.buffered));
                for (;;) {
                    auto payload = co_await reader.read_exact(32);
                    if (!payload) break;
                    if (!co_await in.stream->write(*payload)) break;
                    idle.reset(std::chrono::steady_clock::now() + idle_limit);
                }
                // A fired deadline has already reset the stream, so only a still-live stream gets
                // a graceful close of its write side.
                if (!idle.expired()) (void)co_await in.stream->close_write();
            },
            asio::detached);
    });
}

}  // namespace p2p
