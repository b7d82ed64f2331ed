#include "orvi-node/src/responder/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "p2p/testing/run.hpp"

namespace orvi {
namespace {

using namespace std::chrono_literals;

base::Result<ChildOutput> run(std::string program, std::vector<std::string> args,
                              std::string input = {}, ChildLimits limits = {}) {
    base::Result<ChildOutput> out;
    EXPECT_TRUE(p2p::testing::run_task([&](p2p::Executor) -> p2p::Task<void> {
        out = co_await run_child(program, args, input, limits);
    }));
    return out;
}

TEST(ChildProcess, InputInOutputOut) {
    auto r = run("cat", {}, "hello\nworld");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "hello\nworld");
    EXPECT_FALSE(r->overflow);
    EXPECT_FALSE(r->timed_out);
    // Without input the child reads an empty standard input; standard error
    // is not collected.
    r = run("sh", {"-c", "cat; echo done; echo oops >&2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "done\n");
}

TEST(ChildProcess, ProgramNotFoundStartsNothing) {
    EXPECT_FALSE(run("orvi-no-such-program-here", {}));
}

TEST(ChildProcess, InheritsOnlyItsThreeStandardDescriptors) {
    // A descriptor of ours that would survive exec on its own.
    const int open_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open_fd, 0);
    auto r = run("sh", {"-c", "ls /proc/$$/fd"});
    ::close(open_fd);
    ASSERT_TRUE(r);
    // The shell's own: 0, 1, 2 and possibly one it opened for itself.
    for (const std::string_view line : {"0\n", "1\n", "2\n"})
        EXPECT_NE(r->output.find(line), std::string::npos);
    EXPECT_LE(std::count(r->output.begin(), r->output.end(), '\n'), 4) << r->output;
}

TEST(ChildProcess, OutputBeyondTheLimitStopsTheChild) {
    ChildLimits limits;
    limits.max_output = 100000;
    const auto start = std::chrono::steady_clock::now();
    auto r = run("sh", {"-c", "yes"}, {}, limits);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->overflow);
    EXPECT_LE(r->output.size(), limits.max_output);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, TimeLimitKillsTheChild) {
    ChildLimits limits;
    limits.time_limit = 300ms;
    const auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the output open after the shell is killed; the
    // read ends all the same.
    auto r = run("sh", {"-c", "echo partial; sleep 30 & sleep 30"}, {}, limits);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->output, "partial\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orvi
