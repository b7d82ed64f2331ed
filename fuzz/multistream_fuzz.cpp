// Negotiates multistream-select against a remote that sends arbitrary bytes
// and then ends its half. The first byte picks the side:
//   0: listener, supporting "/a/1" and "/b/1"
//   1: dialer, proposing "/a/1" then "/b/1" with early data
//   2: dialer with a single proposal and early data
//   3: message reader alone, reading messages until one fails
// Besides not crashing, checks that a negotiation only ends on a protocol
// this side offered or supports, and that a message read is never longer
// than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/multistream/multistream.hpp"
#include "p2p/testing/memory_stream.hpp"

namespace {

using namespace p2p;
using namespace p2p::multistream;

void check(bool ok) {
    if (!ok) std::abort();
}

bool supported(std::string_view p) { return p == "/a/1" || p == "/b/1"; }

Task<void> negotiate(ByteStream& local, int mode, bool& done) {
    BufferedReader reader(local);
    switch (mode) {
        case 0: {
            auto r = co_await select_inbound(local, reader, supported);
            if (r) check(supported(*r));
            break;
        }
        case 1:
        case 2: {
            std::vector<std::string> protocols{"/a/1"};
            if (mode == 1) protocols.push_back("/b/1");
            auto r = co_await select_outbound(local, reader, protocols, as_bytes("EARLY"));
            if (r) check(*r == "/a/1" || (mode == 1 && *r == "/b/1"));
            break;
        }
        default:
            for (;;) {
                auto m = co_await read_message(reader);
                if (!m) break;
                check(m->size() < kMaxMessage);
            }
            break;
    }
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 4;
    const BytesView input(data + 1, size - 1);

    asio::io_context io;
    auto [local, remote] = testing::make_pipe(io.get_executor());
    bool done = false;
    asio::co_spawn(io, negotiate(*local, mode, done), asio::detached);
    asio::co_spawn(
        io,
        [&r = *remote, input]() -> Task<void> {
            if (!input.empty()) (void)co_await r.write(input);
            (void)co_await r.close_write();
        },
        asio::detached);
    io.run();
    // The remote's end of input ends every read, so negotiation always
    // finishes.
    check(done);
    return 0;
}
