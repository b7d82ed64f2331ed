/*
 * Checks the splitter on input fed in small chunks with an 8-byte limit. Then checks the whole
 * reader on a pipe, a regular file and /dev/null: each must deliver its lines in order and end the
 * queue at end of input.
 */
#include "orvi-node/src/console/console_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "p2p/testing/run.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<LineSplitter::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.too_long ? "<too long>" : l.text);
    return out;
}

TEST(LineSplitter, LinesTerminatorsAndBadBytes) {
    LineSplitter s(8);
    // "c" has no line feed yet, so it waits in the splitter. "d\r" joins it, and the carriage
    // return is stripped at the "\n" that follows.
    EXPECT_EQ(texts(s.feed("a\nb\r\n\nc")), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(texts(s.feed("d\r")), std::vector<std::string>{});
    EXPECT_EQ(texts(s.feed("\n")), std::vector<std::string>{"cd"});
    EXPECT_EQ(texts(s.feed("\xff/quit\n")), std::vector<std::string>{"\xEF\xBF\xBD/quit"});
    // The first two bytes of a three-byte sequence are held raw. They decode to one character once
    // the third arrives.
    EXPECT_EQ(texts(s.feed("\xe2\x82")), std::vector<std::string>{});
    EXPECT_EQ(texts(s.feed("\xac\n")), std::vector<std::string>{"€"});  // split across reads
    EXPECT_FALSE(s.finish());
    // An over-long line is dropped whole; the next one is fine.
    EXPECT_EQ(texts(s.feed("123456789")), std::vector<std::string>{});
    EXPECT_EQ(texts(s.feed("0\nok\n")), (std::vector<std::string>{"<too long>", "ok"}));
    EXPECT_EQ(texts(s.feed("12345678\r\n")), std::vector<std::string>{"12345678"});
    EXPECT_EQ(texts(s.feed("tail")), std::vector<std::string>{});
    auto last = s.finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "tail");
}

// Reads everything the reader delivers from `fd` until the queue ends.
std::vector<std::string> read_all(int fd) {
    std::vector<std::string> got;
    EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor ex) -> p2p::Task<void> {
        // Five lines against room for two means the reader thread must block on sends.
        auto q = make_queue<std::string>(2);  // small: the reader must wait for room
        auto reader = ConsoleReader::start(p2p::asio::make_strand(ex), std::move(q.first), fd);
        while (auto line = co_await q.second.receive()) got.push_back(std::move(*line));
    }));
    return got;
}

TEST(ConsoleReader, PipeFileAndDevNull) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // "five" has no line feed, so it arrives only through finish().
    const std::string input = "one\n\xff\xfe two\r\nthree\nfour\nfive";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    EXPECT_EQ(read_all(fds[0]), (std::vector<std::string>{"one", "\xEF\xBF\xBD\xEF\xBF\xBD two",
                                                         "three", "four", "five"}));
    ::close(fds[0]);

    char path[] = "/tmp/orvi_console_XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "/peers\n/quit\n", 13), 13);
    ::lseek(file, 0, SEEK_SET);
    EXPECT_EQ(read_all(file), (std::vector<std::string>{"/peers", "/quit"}));
    ::close(file);
    ::unlink(path);

    const int null = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    EXPECT_TRUE(read_all(null).empty());
    ::close(null);
}

}  // namespace
}  // namespace orvi
