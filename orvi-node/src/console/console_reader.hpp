// The console reader: standard input, line by line, into the console line
// queue of the main event loop.
//
// Standard input may be a terminal, a pipe, a regular file or /dev/null, so
// it is read with plain blocking reads on a thread of its own, never on the
// runtime's threads. Each line is handed over by sending it on the queue from
// a strand of the runtime while the reading thread waits for that send, so a
// full queue holds the reader back. Bytes that are not UTF-8 are replaced by
// U+FFFD; such a line is delivered like any other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvi-node/src/async/queue.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

// Capacity of the console line queue.
inline constexpr std::size_t kConsoleQueueCapacity = 32;

// Longest console line taken; a longer line is dropped with a notice.
inline constexpr std::size_t kMaxConsoleLine = 1 << 20;

// Cuts a byte stream into lines without their terminators (a line feed, or
// a carriage return and line feed). Pure; used by the reader thread.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kMaxConsoleLine) : max_line_(max_line) {}

    // A complete line or a dropped over-long one.
    struct Line {
        std::string text;  // UTF-8, invalid bytes replaced
        bool too_long = false;
    };

    // The lines completed by `bytes`.
    std::vector<Line> feed(std::string_view bytes);
    // The last line when the input ended without a line feed.
    std::optional<Line> finish();

private:
    Line take();
    std::size_t max_line_;
    std::string partial_;
    bool overflow_ = false;
};

class ConsoleReader {
public:
    // Starts reading `fd` on a new thread, sending lines on `lines` from
    // `strand`. At end of input or on a read error the thread ends and drops
    // its sender, which closes the queue.
    static std::shared_ptr<ConsoleReader> start(p2p::Executor strand,
                                                 Sender<std::string> lines, int fd = 0);

    // Stops handing lines over (the node is quitting). The thread may stay
    // blocked in a read until the process ends, so the runtime it sends on
    // must live until then.
    void stop();

    struct Control;

private:
    explicit ConsoleReader(std::shared_ptr<Control> c) : control_(std::move(c)) {}
    std::shared_ptr<Control> control_;
};

}  // namespace orvi
