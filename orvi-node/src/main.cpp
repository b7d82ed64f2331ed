// orvi-node: process entry. Builds the runtime (one io_context run by a
// thread per core), installs logging and runs the node on a strand of it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/memory.hpp"
#include "orvi-node/src/startup.hpp"

namespace {
// The runtime lives until the process ends: the console reader's thread may
// still hold work for it while the process exits.
boost::asio::io_context* runtime = nullptr;

// The connection caps of the p2p network, the web interface and the proxy
// add up to about 8,000 descriptors, while the usual soft limit is 1,024:
// take what the hard limit allows, up to 16,384.
void raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t want = std::min<rlim_t>(lim.rlim_max, 16384);
    if (lim.rlim_cur >= want) return;
    lim.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}
}  // namespace

int main() {
    base::retain_freed_memory();
    raise_descriptor_limit();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    try {
        runtime = new boost::asio::io_context(static_cast<int>(threads));
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    boost::asio::io_context& io = *runtime;
    base::log::init("ORVI_LOG");

    std::optional<base::Result<void>> outcome;
    boost::asio::co_spawn(boost::asio::make_strand(io), orvi::run_node(io.get_executor()),
                          [&](std::exception_ptr ex, base::Result<void> result) {
                              if (ex) {
                                  try {
                                      std::rethrow_exception(ex);
                                  } catch (const std::exception& e) {
                                      outcome.emplace(base::Error(e.what()));
                                  }
                              } else {
                                  outcome.emplace(std::move(result));
                              }
                              io.stop();
                          });

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    io.run();
    io.stop();
    for (auto& t : workers) t.join();

    if (outcome && !outcome->has_value()) {
        std::fprintf(stderr, "Error: %s\n", outcome->error().chain().c_str());
        return 1;
    }
    return 0;
}
