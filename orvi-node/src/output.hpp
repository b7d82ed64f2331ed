// Console output: whole blocks of lines written to standard output at once,
// so they never interleave with log lines from other threads.
#pragma once

#include <functional>
#include <string_view>

namespace orvi {

// Writes `text` (which carries its own line feeds) and flushes.
void print(std::string_view text);

// Where console output goes: standard output in the node, a buffer in tests.
// Each call writes one block of whole lines.
using ConsoleOut = std::function<void(std::string_view)>;

}  // namespace orvi
