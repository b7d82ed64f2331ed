// orvi-node: process entry. Builds the runtime (one io_context run by a
// thread per core), installs logging and runs the start-up sequence on it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "base/src/log.hpp"
#include "orvi-node/src/startup.hpp"

int main() {
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        return 1;
    }
    base::log::init("ORVI_LOG");

    std::optional<base::Result<void>> outcome;
    boost::asio::co_spawn(*io, orvi::run_node(),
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
                              io->stop();
                          });

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io->run(); });
    io->run();
    io->stop();
    for (auto& t : workers) t.join();

    if (outcome && !outcome->has_value()) {
        std::fprintf(stderr, "Error: %s\n", outcome->error().chain().c_str());
        return 1;
    }
    return 0;
}
