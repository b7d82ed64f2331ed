// Runs an external program as a child process without blocking a runtime
// thread: the program is found on the search path, its standard input gets a
// given text, its standard output is collected up to a size limit, its
// standard error goes to /dev/null, and it is killed when it runs past a time
// limit. The child inherits no descriptor of the node beyond those three.
//
// Call from a strand (or a single-threaded executor): the time limit's
// handler and the coroutine share the calling executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

struct ChildLimits {
    std::size_t max_output = 1 << 20;  // bytes of standard output kept
    std::chrono::steady_clock::duration time_limit = std::chrono::seconds(30);
};

struct ChildOutput {
    std::string output;      // standard output, at most max_output bytes
    bool overflow = false;   // the program wrote more than max_output; it was killed
    bool timed_out = false;  // the program ran past the time limit; it was killed
};

// Runs `program` with `args` (not including the program name) and `input` on
// its standard input, and waits for it to end. The error (the program could
// not be started, for example because it is not on the search path) means no
// process ran. `input` must fit into a pipe's buffer (at most 1 MiB).
p2p::Task<base::Result<ChildOutput>> run_child(std::string program, std::vector<std::string> args,
                                               std::string input, ChildLimits limits);

}  // namespace orvi
