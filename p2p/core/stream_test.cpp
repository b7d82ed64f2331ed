/*
 * Checks that BufferedReader::read_to_end returns exactly the stream's bytes, counting any already
 * in its buffer, and fails with "message too long" once the total passes the limit. Each case runs
 * on a fresh in-memory pipe.
 */
#include "p2p/core/stream.hpp"

#include <gtest/gtest.h>

#include "p2p/testing/memory_stream.hpp"
#include "p2p/testing/run.hpp"

namespace p2p {
namespace {

using testing::make_pipe;
using testing::run_task;

// read_to_end across block boundaries and at the limit, with part of the
// body already buffered from an earlier read and the rest arriving in
// uneven writes.
TEST(BufferedReader, ReadToEndJoinsEveryPieceUpToTheLimit) {
    struct Case {
        std::size_t size;
        std::size_t limit;
        std::size_t buffered;  // bytes already in the reader's buffer
        bool ok;
    };
    // Sizes straddle the first 4096-byte block and the 1 MiB block cap. {10, 5, 10} fails on the
    // buffered bytes alone, before any read. {1, 0, 0} fails after reading the single byte allowed
    // past the limit.
    const Case cases[] = {
        {0, 0, 0, true},          {1, 1, 0, true},         {1, 0, 0, false},
        {4096, 4096, 0, true},    {4097, 4096, 0, false},  {4097, 10000, 100, true},
        {300000, 300000, 7, true}, {300001, 300000, 7, false}, {10, 5, 10, false},
        {2500000, 3000000, 0, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(run_task([&c](Executor ex) -> Task<void> {
            auto [a, b] = make_pipe(ex);
            Bytes body(c.size);
            // The bytes depend on their position, so a piece that is joined twice or out of order
            // makes the final comparison fail.
            for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + i / 997);
            BufferedReader reader(*b, BytesView(body).first(c.buffered));
            std::size_t pos = c.buffered;
            // Write sizes are step modulo 70000 plus one, with step running 1, 4, 13, 40, ...,
            // giving pieces of 2, 5, 14, 41, ... bytes.
            for (std::size_t step = 1; pos < body.size(); step = step * 3 + 1) {
                const std::size_t n = std::min(step % 70000 + 1, body.size() - pos);
                co_await a->write(BytesView(body).subspan(pos, n));
                pos += n;
            }
            // The half-close is what lets read_to_end see the end of the stream and return.
            co_await a->close_write();
            auto r = co_await reader.read_to_end(c.limit);
            EXPECT_EQ(static_cast<bool>(r), c.ok) << c.size << " of " << c.limit;
            if (r) {
                EXPECT_TRUE(*r == body) << c.size;
            } else if (!c.ok) {
                EXPECT_EQ(r.error().message(), "message too long");
            }
        }));
    }
}

}  // namespace
}  // namespace p2p
