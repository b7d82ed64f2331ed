// Console output: whole blocks of lines written to standard output at once,
// so they never interleave with log lines from other threads.
#pragma once

#include <string_view>

namespace orvi {

// Writes `text` (which carries its own line feeds) and flushes.
void print(std::string_view text);

}  // namespace orvi
