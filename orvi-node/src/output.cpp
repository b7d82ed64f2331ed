/*
 * Writes each console block to standard output in one call, then flushes it.
 */
#include "orvi-node/src/output.hpp"

#include <cstdio>

namespace orvi {

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushing here means a written block never waits in stdout's buffer.
    std::fflush(stdout);
}

}  // namespace orvi
