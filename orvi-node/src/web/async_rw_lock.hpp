// An asynchronous reader-writer lock for coroutines: many readers or one
// writer. Waiting suspends the coroutine; no thread ever blocks on it beyond
// a short internal mutex.
//
// Waiters are served first come, first served: a reader that arrives while a
// writer waits queues behind it, so a steady stream of readers cannot starve
// writers. When the lock is released, the head of the queue is granted (a
// writer alone, or every reader up to the next writer).
//
// Thread-safe: any coroutine on any executor may lock it. A granted waiter is
// resumed on its own executor, never on the releasing thread. A wait cannot
// be cancelled; the lock must outlive its waiters and its guards.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "p2p/core/asio.hpp"

namespace orvi::web {

class AsyncRwLock {
public:
    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Holds the lock for reading (or writing) until destroyed or released.
    template <bool Writer>
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        void release() {
            if (!lock_) return;
            if constexpr (Writer) {
                lock_->release_write();
            } else {
                lock_->release_read();
            }
            lock_ = nullptr;
        }
        bool owns_lock() const { return lock_ != nullptr; }

    private:
        friend class AsyncRwLock;
        explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
        AsyncRwLock* lock_ = nullptr;
    };
    using ReadGuard = Guard<false>;
    using WriteGuard = Guard<true>;

    p2p::Task<ReadGuard> read() {
        if (try_acquire(false)) co_return ReadGuard(this);
        co_await wait_turn(false);
        co_return ReadGuard(this);
    }

    p2p::Task<WriteGuard> write() {
        if (try_acquire(true)) co_return WriteGuard(this);
        co_await wait_turn(true);
        co_return WriteGuard(this);
    }

    // Without waiting; an empty guard when the lock is not free for this use.
    ReadGuard try_read() { return try_acquire(false) ? ReadGuard(this) : ReadGuard(); }
    WriteGuard try_write() { return try_acquire(true) ? WriteGuard(this) : WriteGuard(); }

private:
    using Handler = boost::asio::any_completion_handler<void()>;
    // A suspended waiter and the executor it resumes on.
    struct Ready {
        p2p::Executor executor;
        Handler handler;
    };
    struct Waiter {
        bool writer;
        Ready ready;
    };

    // Takes the lock at once when nobody holds it against this use and
    // nobody waits before us.
    bool can_take(bool writer) const {
        if (!queue_.empty() || writer_) return false;
        return !writer || readers_ == 0;
    }
    void take(bool writer) {
        if (writer) {
            writer_ = true;
        } else {
            ++readers_;
        }
    }
    bool try_acquire(bool writer) {
        std::lock_guard lock(mutex_);
        if (!can_take(writer)) return false;
        take(writer);
        return true;
    }

    // Suspends until the lock has been granted to us (the grant already
    // counts us as a holder).
    p2p::Task<void> wait_turn(bool writer) {
        const p2p::Executor self = co_await boost::asio::this_coro::executor;
        auto initiate = [this, writer, &self](auto handler) {
            Ready r{boost::asio::get_associated_executor(handler, self), Handler(std::move(handler))};
            {
                std::lock_guard lock(mutex_);
                if (!can_take(writer)) {
                    queue_.push_back(Waiter{writer, std::move(r)});
                    return;
                }
                take(writer);
            }
            resume_one(std::move(r));
        };
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            initiate, boost::asio::use_awaitable);
    }

    // Grants the head of the queue if the lock is free; the caller posts
    // the returned handlers after unlocking.
    std::vector<Ready> grant_locked() {
        std::vector<Ready> ready;
        if (writer_ || readers_ > 0 || queue_.empty()) return ready;
        if (queue_.front().writer) {
            writer_ = true;
            ready.push_back(std::move(queue_.front().ready));
            queue_.pop_front();
            return ready;
        }
        while (!queue_.empty() && !queue_.front().writer) {
            ++readers_;
            ready.push_back(std::move(queue_.front().ready));
            queue_.pop_front();
        }
        return ready;
    }

    static void resume_one(Ready r) {
        boost::asio::post(r.executor, [h = std::move(r.handler)]() mutable { std::move(h)(); });
    }
    static void resume(std::vector<Ready> ready) {
        for (auto& r : ready) resume_one(std::move(r));
    }

    void release_read() {
        std::vector<Ready> ready;
        {
            std::lock_guard lock(mutex_);
            --readers_;
            ready = grant_locked();
        }
        resume(std::move(ready));
    }
    void release_write() {
        std::vector<Ready> ready;
        {
            std::lock_guard lock(mutex_);
            writer_ = false;
            ready = grant_locked();
        }
        resume(std::move(ready));
    }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

// A value guarded by an AsyncRwLock: read() gives const access, write()
// mutable access, each for as long as the returned handle lives.
template <class T>
class RwLocked {
public:
    template <class... Args>
    explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Reader {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }
        void release() { guard_.release(); }

    private:
        friend class RwLocked;
        Reader(AsyncRwLock::ReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
        AsyncRwLock::ReadGuard guard_;
        const T* value_;
    };

    class Writer {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void release() { guard_.release(); }

    private:
        friend class RwLocked;
        Writer(AsyncRwLock::WriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncRwLock::WriteGuard guard_;
        T* value_;
    };

    p2p::Task<Reader> read() {
        auto g = co_await lock_.read();
        co_return Reader(std::move(g), &value_);
    }
    p2p::Task<Writer> write() {
        auto g = co_await lock_.write();
        co_return Writer(std::move(g), &value_);
    }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace orvi::web
