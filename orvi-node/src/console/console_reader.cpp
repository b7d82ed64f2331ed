/*
 * Turns a blocking file descriptor into console lines. A detached thread reads chunks into a
 * LineSplitter, then sends each finished line on the queue. It does this by spawning the send on
 * the runtime's strand and blocking on its future, so a full queue stalls the thread. The Control
 * block is shared by that thread and the ConsoleReader handle, and its mutex guards the stopped
 * flag that stop() sets.
 */
#include "orvi-node/src/console/console_reader.hpp"

#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include "base/src/utf8.hpp"
#include "orvi-node/src/output.hpp"

namespace orvi {

LineSplitter::Line LineSplitter::take() {
    Line line;
    line.too_long = overflow_;
    if (!overflow_) {
        // Only one trailing carriage return is removed, and only at the line's end. Decoding waits
        // until here, so a UTF-8 sequence split across reads is still whole.
        if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
        line.text = base::utf8_lossy(partial_);
    }
    partial_.clear();
    overflow_ = false;
    return line;
}

std::vector<LineSplitter::Line> LineSplitter::feed(std::string_view bytes) {
    std::vector<Line> lines;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (!overflow_) {
            // One byte more than the limit is allowed for a carriage return.
            if (partial_.size() + piece.size() > max_line_ + 1) {
                overflow_ = true;
                partial_.clear();
            } else {
                partial_.append(piece);
            }
        }
        // Without a line feed the piece stays in partial_, to be continued by the next feed or
        // returned by finish().
        if (nl == std::string_view::npos) break;
        lines.push_back(take());
        bytes.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
    // A dropped line with no final line feed still comes back, marked too_long.
    if (partial_.empty() && !overflow_) return std::nullopt;
    return take();
}

struct ConsoleReader::Control {
    std::mutex mutex;
    bool stopped = false;
    p2p::Executor strand;
};

namespace {

// Sends one line from the strand and waits for the send to finish. False
// when the node is quitting or the receiver is gone.
bool hand_over(ConsoleReader::Control& control, Sender<std::string>& tx, std::string line) {
    std::future<bool> sent;
    {
        std::lock_guard lock(control.mutex);
        // The flag is checked and the send spawned under the lock that stop() takes. Once stop()
        // returns, no new send can start.
        if (control.stopped) return false;
        sent = p2p::asio::co_spawn(control.strand, tx.send(std::move(line)), p2p::asio::use_future);
    }
    try {
        return sent.get();
    } catch (...) {
        // The runtime went away with the send.
        return false;
    }
}

bool deliver(ConsoleReader::Control& control, Sender<std::string>& tx,
             LineSplitter::Line line) {
    if (line.too_long) {
        print("  Line too long; ignored.\n");
        return true;
    }
    return hand_over(control, tx, std::move(line.text));
}

void read_loop(std::shared_ptr<ConsoleReader::Control> control, Sender<std::string> tx,
               int fd) {
    LineSplitter splitter;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of input. A negative value other than EINTR is treated the same way.
        if (n <= 0) break;
        for (auto& line : splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
            if (!deliver(*control, tx, std::move(line))) return;
        }
    }
    // The result is ignored because the thread ends either way. Returning destroys tx, which
    // closes the queue.
    if (auto last = splitter.finish()) (void)deliver(*control, tx, std::move(*last));
}

}  // namespace

std::shared_ptr<ConsoleReader> ConsoleReader::start(p2p::Executor strand,
                                                    Sender<std::string> lines, int fd) {
    auto control = std::make_shared<Control>();
    control->strand = std::move(strand);
    // The thread holds its own reference to control, so the block lives as long as the read loop,
    // even after the handle is dropped.
    std::thread(read_loop, control, std::move(lines), fd).detach();
    return std::shared_ptr<ConsoleReader>(new ConsoleReader(std::move(control)));
}

void ConsoleReader::stop() {
    std::lock_guard lock(control_->mutex);
    control_->stopped = true;
}

}  // namespace orvi
