/*
 * Keeps a router port mapping for one TCP port, talking to the router on a single worker thread
 * and reporting back on the loop executor. start() posts a job that runs Worker::obtain on pool_;
 * its result is posted to the loop, where on_result rearms the deadline for the next attempt and
 * reports any change of external address. Worker state is touched only by pool jobs, which run one
 * after another, so the release job that stop() posts always follows any obtain already queued.
 * Completions check a weak reference to alive_, so none of them touches the mapper once it is
 * destroyed.
 */
#include "p2p/nat/port_mapper.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/src/log.hpp"

namespace p2p::nat {

// Worker-thread state: only jobs on pool_ touch `held`.
struct PortMapper::Worker {
    Config config;
    std::uint16_t port = 0;
    // The granted mapping, read and written only by jobs on pool_; on_result receives its own
    // optional and never reads this one.
    std::optional<Mapping> held;
    std::shared_ptr<spdlog::logger> log = base::log::get("p2p::nat");

    // Tries in a fixed order: renew the held mapping; if renewal fails, remove and forget it; then
    // UPnP if enabled; then NAT-PMP if enabled. Returns the first success, or nullopt when every
    // enabled method fails or both are turned off.
    std::optional<Mapping> obtain() {
        if (held) {
            auto renewed = renew(*held, config.gateway);
            if (renewed) {
                held = *renewed;
                return held;
            }
            log->debug("renewing the {} mapping failed: {}", method_name(held->method), renewed.error().message());
            // The router may still hold it: remove it before looking anew.
            (void)unmap(*held, config.gateway);
            held.reset();
        }
        if (config.use_upnp) {
            auto m = map_upnp(port, config.gateway);
            if (m) {
                held = *m;
                return held;
            }
            log->debug("no UPnP mapping for port {}: {}", port, m.error().message());
        }
        if (config.use_natpmp) {
            auto m = map_natpmp(port, config.gateway);
            if (m) {
                held = *m;
                return held;
            }
            log->debug("no NAT-PMP mapping for port {}: {}", port, m.error().message());
        }
        return std::nullopt;
    }

    // A removal failure is only logged; held is cleared either way, so a second release() does
    // nothing.
    void release() {
        if (!held) return;
        auto r = unmap(*held, config.gateway);
        if (!r) log->debug("removing the {} mapping failed: {}", method_name(held->method), r.error().message());
        held.reset();
    }
};

// Copies config and port into the worker before any job exists, so the worker thread never reads
// config_ or port_, which belong to the loop.
PortMapper::PortMapper(Executor loop, std::uint16_t port, Config config)
    : loop_(std::move(loop)), port_(port), config_(std::move(config)), next_(loop_),
      worker_(std::make_shared<Worker>()) {
    worker_->config = config_;
    worker_->port = port_;
}

PortMapper::~PortMapper() {
    stop();
    // Blocks until the release job and any in-flight router call have finished.
    pool_.join();
}

void PortMapper::start(OnChange on_change) {
    // Only the first start() does anything, and never after stop().
    if (started_ || stopped_) return;
    started_ = true;
    on_change_ = std::move(on_change);
    attempt();
}

void PortMapper::attempt() {
    auto job = [worker = worker_, loop = loop_, weak = std::weak_ptr<Alive>(alive_), self = this]() {
        auto mapping = worker->obtain();
        auto done = [weak, self, mapping = std::move(mapping)]() mutable {
            // Checked on the loop thread, where the mapper is destroyed, so self is still valid
            // whenever weak has not expired.
            if (weak.expired()) return;
            self->on_result(std::move(mapping));
        };
        boost::asio::post(loop, std::move(done));
    };
    boost::asio::post(pool_, std::move(job));
}

void PortMapper::on_result(std::optional<Mapping> mapping) {
    // Drops results that arrive after stop(), including one from a request already in flight when
    // it was called.
    if (stopped_) return;
    auto log = worker_->log;
    std::optional<Multiaddr> now;
    std::chrono::seconds wait = config_.retry_interval;
    if (mapping) {
        now = Multiaddr::from_tcp(boost::asio::ip::address(mapping->external_ip), mapping->external_port);
        // Half the lease leaves a second attempt before it runs out.
        wait = std::max(std::chrono::seconds(1), mapping->lease / 2);
        log->debug("{} maps {} to local port {} for {} s", method_name(mapping->method), now->to_string(), port_,
                   mapping->lease.count());
    }
    // Armed before the callback runs, so a stop() called from inside the callback cancels this
    // deadline as well.
    next_.arm(wait, [this] { attempt(); });
    // Repeated failures leave both values nullopt and call nothing; losing a mapping reports
    // nullopt once.
    if (now != external_) {
        external_ = now;
        // A copy: the callback may call stop(), which drops on_change_.
        auto on_change = on_change_;
        if (on_change) on_change(external_);
    }
}

void PortMapper::stop(std::function<void()> done) {
    if (!stopped_) {
        stopped_ = true;
        next_.cancel();
        external_.reset();
        on_change_ = nullptr;
        // Runs after any request in flight, so it removes what that got.
        auto job = [worker = worker_] { worker->release(); };
        boost::asio::post(pool_, std::move(job));
    }
    // Posted even when stop() was already called before, so every caller that passes done gets its
    // callback.
    if (done) {
        // Behind the release job: the caller learns when removal is over.
        auto job = [loop = loop_, done = std::move(done)]() mutable { boost::asio::post(loop, std::move(done)); };
        boost::asio::post(pool_, std::move(job));
    }
}

}  // namespace p2p::nat
