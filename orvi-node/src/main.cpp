// orvi-node: process entry. Builds the runtime (one io_context run by one
// event-loop thread), installs logging and runs the node on a strand of it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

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
    // One event-loop thread: handing work between threads costs more than it
    // gains here (each hand-off wakes the other thread with system calls),
    // and one core moves more than this node's links carry. Site files are
    // read on a thread of their own, the console has its own reader thread,
    // and child processes are waited for asynchronously.
    try {
        runtime = new boost::asio::io_context(1);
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

    io.run();
    io.stop();

    if (outcome && !outcome->has_value()) {
        std::fprintf(stderr, "Error: %s\n", outcome->error().chain().c_str());
        return 1;
    }
    return 0;
}
