// Asks the home router to forward a TCP port to us, so that peers on the
// internet can dial in: UPnP IGD first, then NAT-PMP. Finding no router
// that maps is a normal outcome (most networks), logged at debug level.
//
// Owns one worker thread and everything the router conversations touch:
// the libraries block (see gateway.hpp for the time limit of each call), so
// they run there, one at a time, and never on the event loop. Results come
// back to the loop executor given at construction; start(), stop() and the
// callbacks all run there, and the object must be used from that executor
// only.
//
// States (on the loop):
//
//   idle --start()--> trying --granted--> mapped --lease/2--> renewing
//                        |                   ^                   |
//                        +--nothing--> waiting (retry_interval)  |
//                        ^                   +------granted------+
//                        +-----------renewal refused-------------+
//   any --stop()--> stopped (the held mapping is removed on the worker)
//
// on_change is called with the external address when it first appears or
// changes, and with nullopt when a mapping is lost; never after stop().
//
// The worker alone holds the granted mapping, and its jobs run in order, so
// a stop() issued while a request is in flight removes what that request
// obtained. The destructor waits for the worker's current call (bounded);
// to keep the loop free, call stop() and wait for its callback first.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "p2p/core/asio.hpp"
#include "p2p/core/deadline.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/nat/gateway.hpp"

namespace p2p::nat {

struct Config {
    GatewayConfig gateway;
    bool use_upnp = true;
    bool use_natpmp = true;
    // After finding no router that maps, or losing the mapping.
    std::chrono::seconds retry_interval{300};
};

class PortMapper {
public:
    using OnChange = std::function<void(std::optional<Multiaddr> external)>;

    PortMapper(Executor loop, std::uint16_t port, Config config);
    ~PortMapper();
    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    void start(OnChange on_change);
    // Removes the mapping (within the gateway calls' time limits) and then
    // runs `done` on the loop. Idempotent; on_change is not called again.
    void stop(std::function<void()> done = {});

    // The address currently mapped, if any.
    const std::optional<Multiaddr>& external() const { return external_; }

private:
    struct Worker;
    struct Alive {};

    void attempt();
    void on_result(std::optional<Mapping> mapping);

    Executor loop_;
    std::uint16_t port_;
    Config config_;
    OnChange on_change_;
    std::optional<Multiaddr> external_;
    bool started_ = false;
    bool stopped_ = false;
    Deadline next_;
    std::shared_ptr<Worker> worker_;
    // Completions posted to the loop hold a weak reference to this, so none
    // runs after the mapper is gone.
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
    boost::asio::thread_pool pool_{1};
};

}  // namespace p2p::nat
