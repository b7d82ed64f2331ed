#include "orvi-node/src/responder/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/src/unique_fd.hpp"

extern char** environ;

namespace orvi {
namespace {

namespace asio = p2p::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kMaxInput = 1 << 20;

struct Pipe {
    base::UniqueFd read;
    base::UniqueFd write;
};

base::Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return base::Error::from_errno(errno).context("Failed to create a pipe");
    return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Puts all of `input` into the pipe before the child exists, so no write can
// ever meet a closed reader (which would raise SIGPIPE in the node).
base::Result<void> fill_pipe(Pipe& pipe, std::string_view input) {
    if (input.size() > kMaxInput) return base::Error("Input for the child process is too large");
    const int capacity = ::fcntl(pipe.write.get(), F_GETPIPE_SZ);
    if (capacity < 0 || static_cast<std::size_t>(capacity) < input.size()) {
        if (::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(input.size())) < 0) {
            return base::Error::from_errno(errno).context("Failed to size the input pipe");
        }
    }
    while (!input.empty()) {
        const ssize_t n = ::write(pipe.write.get(), input.data(), input.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::from_errno(errno).context("Failed to write the child's input");
        }
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    pipe.write.reset();
    return {};
}

// Starts the program with standard input from `in_fd` (or /dev/null when
// negative), standard output into `out_fd`, standard error to /dev/null and
// every other descriptor closed; default signal mask, SIGPIPE at its default.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                          int in_fd, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return base::Error::from_errno(rc);
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return base::Error::from_errno(rc);
    }
    int rc = 0;
    if (in_fd >= 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    } else {
        rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return base::Error::from_errno(rc).context("Failed to start " + program);
    return pid;
}

// What the time limit's handler and the coroutine share (on one strand).
struct Running {
    Running(const p2p::Executor& ex, pid_t p, int out_fd) : pid(p), out(ex, out_fd) {}
    pid_t pid;
    bool reaped = false;
    bool timed_out = false;
    Descriptor out;

    // Until it is reaped the child's process ID cannot be reused, so the
    // signal reaches our child.
    void kill() {
        if (!reaped) ::kill(pid, SIGKILL);
    }
};

// Waits until the child has ended and reaps it: on its pidfd when the kernel
// offers one, else by polling.
p2p::Task<void> reap(Running& r) {
    const p2p::Executor ex = co_await asio::this_coro::executor;
    std::optional<Descriptor> pidfd;
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0)); fd >= 0) {
        boost::system::error_code ec;
        pidfd.emplace(ex);
        pidfd->assign(fd, ec);
        if (ec) {
            ::close(fd);
            pidfd.reset();
        }
    }
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(r.pid, &status, WNOHANG);
        if (w == r.pid) break;
        // ECHILD: somebody else reaped it (SIGCHLD ignored); nothing to wait for.
        if (w < 0 && errno != EINTR) break;
        if (w < 0) continue;
        if (pidfd) {
            auto [ec] = co_await pidfd->async_wait(Descriptor::wait_read, p2p::use_tuple);
            if (ec) pidfd.reset();
        } else {
            asio::steady_timer pause(ex, std::chrono::milliseconds(20));
            co_await pause.async_wait(p2p::use_tuple);
        }
    }
    r.reaped = true;
}

}  // namespace

p2p::Task<base::Result<ChildOutput>> run_child(std::string program, std::vector<std::string> args,
                                               std::string input, ChildLimits limits) {
    auto out_pipe = make_pipe();
    if (!out_pipe) co_return std::move(out_pipe).error();
    std::optional<Pipe> in_pipe;
    if (!input.empty()) {
        auto made = make_pipe();
        if (!made) co_return std::move(made).error();
        in_pipe.emplace(std::move(made).value());
        if (auto filled = fill_pipe(*in_pipe, input); !filled) co_return std::move(filled).error();
    }
    auto pid = spawn(program, args, in_pipe ? in_pipe->read.get() : -1, out_pipe->write.get());
    if (!pid) co_return std::move(pid).error();
    in_pipe.reset();
    out_pipe->write.reset();

    const p2p::Executor ex = co_await asio::this_coro::executor;
    auto running = std::make_shared<Running>(ex, *pid, out_pipe->read.release());
    asio::steady_timer limit(ex, limits.time_limit);
    limit.async_wait([running](const boost::system::error_code& ec) {
        if (ec || running->reaped) return;
        running->timed_out = true;
        running->kill();
        boost::system::error_code ignored;
        running->out.cancel(ignored);
    });

    ChildOutput result;
    std::array<char, 16384> chunk;
    for (;;) {
        auto [ec, n] = co_await running->out.async_read_some(asio::buffer(chunk), p2p::use_tuple);
        if (result.output.size() + n > limits.max_output) {
            result.overflow = true;
            running->kill();
            break;
        }
        result.output.append(chunk.data(), n);
        if (ec) break;  // end of output, cancelled by the time limit, or a read error
    }
    boost::system::error_code ignored;
    running->out.close(ignored);
    co_await reap(*running);
    limit.cancel();
    result.timed_out = running->timed_out;
    co_return result;
}

}  // namespace orvi
