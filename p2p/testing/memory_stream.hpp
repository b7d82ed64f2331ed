// The in-memory pipe under the names the tests and fuzz targets know; it
// lives with the in-memory transport in p2p/transport/memory_stream.hpp.
#pragma once

#include "p2p/transport/memory_stream.hpp"

namespace p2p::testing {

using p2p::make_pipe;
using p2p::MemoryStream;

}  // namespace p2p::testing
