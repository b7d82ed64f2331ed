// A bounded first-in-first-out queue between tasks, with awaiting ends:
// a sender waits while the queue is full, the receiver waits while it is
// empty. Senders are copyable handles; when the last one is gone the queue
// is closed for sending and the receiver sees the end once it has taken
// what is left. When the receiver is gone, sends fail at once.
//
// Thread-safe. The coroutines that wait on a queue must run on a strand (or
// a single-threaded executor): a wake-up is posted to the waiter's executor
// and must not run before the waiter has suspended.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/core/asio.hpp"

namespace orvi {

namespace detail {

using WakeTimer = p2p::asio::steady_timer;

// Wakes each waiter by cancelling its timer on the timer's own executor.
inline void wake_all(std::vector<std::shared_ptr<WakeTimer>>& waiters) {
    for (auto& t : waiters) {
        p2p::asio::post(t->get_executor(), [t] { t->cancel(); });
    }
    waiters.clear();
}

template <class T>
class QueueState {
public:
    explicit QueueState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Outcome of one attempt to push.
    enum class Push { done, full, closed };

    Push try_push(T& value, const std::shared_ptr<WakeTimer>& waiter) {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return Push::closed;
        if (items_.size() >= capacity_) {
            if (waiter) writers_.push_back(waiter);
            return Push::full;
        }
        items_.push_back(std::move(value));
        detail::wake_all(readers_);
        return Push::done;
    }

    // An item, or nothing; `ended` is set when nothing more will come.
    std::optional<T> try_pop(bool& ended, const std::shared_ptr<WakeTimer>& waiter) {
        std::lock_guard lock(mutex_);
        ended = false;
        if (!items_.empty()) {
            std::optional<T> v(std::move(items_.front()));
            items_.pop_front();
            detail::wake_all(writers_);
            return v;
        }
        if (senders_ == 0) {
            ended = true;
        } else if (waiter) {
            readers_.push_back(waiter);
        }
        return std::nullopt;
    }

    // Registers `waiter` to be woken when an item arrives or the senders are
    // gone; false (and nothing registered) when that is already the case.
    bool wait_readable(const std::shared_ptr<WakeTimer>& waiter) {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || senders_ == 0) return false;
        readers_.push_back(waiter);
        return true;
    }

    // Drops a registration made by wait_readable that was not woken.
    void forget(const std::shared_ptr<WakeTimer>& waiter) {
        std::lock_guard lock(mutex_);
        std::erase(readers_, waiter);
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void remove_sender() {
        std::lock_guard lock(mutex_);
        if (--senders_ == 0) detail::wake_all(readers_);
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        items_.clear();
        detail::wake_all(writers_);
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool receiver_closed() const {
        std::lock_guard lock(mutex_);
        return !receiver_alive_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_alive_ = true;
    std::vector<std::shared_ptr<WakeTimer>> readers_;
    std::vector<std::shared_ptr<WakeTimer>> writers_;
};

// One registration of a sender; the queue closes for sending when the last
// handle sharing it is gone.
template <class T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<QueueState<T>> s) : state(std::move(s)) { state->add_sender(); }
    ~SenderToken() { state->remove_sender(); }
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<QueueState<T>> state;
};

inline std::shared_ptr<WakeTimer> make_waiter(const p2p::Executor& ex) {
    return std::make_shared<WakeTimer>(ex, std::chrono::steady_clock::time_point::max());
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;

    // Waits while the queue is full; false when the receiver is gone (the
    // value is then dropped).
    p2p::Task<bool> send(T value) {
        if (!token_) co_return false;
        auto waiter = detail::make_waiter(co_await p2p::asio::this_coro::executor);
        for (;;) {
            switch (token_->state->try_push(value, waiter)) {
                case detail::QueueState<T>::Push::done:
                    co_return true;
                case detail::QueueState<T>::Push::closed:
                    co_return false;
                case detail::QueueState<T>::Push::full:
                    break;
            }
            co_await waiter->async_wait(p2p::use_tuple);
            waiter->expires_at(std::chrono::steady_clock::time_point::max());
        }
    }

    // Without waiting: false when full or when the receiver is gone.
    bool try_send(T value) {
        if (!token_) return false;
        return token_->state->try_push(value, nullptr) == detail::QueueState<T>::Push::done;
    }

    explicit operator bool() const { return token_ != nullptr; }

    // True when the receiver is gone, so every send would fail (also for a
    // sender that was never connected).
    bool is_closed() const { return !token_ || token_->state->receiver_closed(); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::SenderToken<T>> t) : token_(std::move(t)) {}
    std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // The next item, waiting while the queue is empty; nothing once every
    // sender is gone and the queue is drained.
    p2p::Task<std::optional<T>> receive() {
        if (!state_) co_return std::nullopt;
        auto waiter = detail::make_waiter(co_await p2p::asio::this_coro::executor);
        for (;;) {
            bool ended = false;
            auto v = state_->try_pop(ended, waiter);
            if (v || ended) co_return v;
            co_await waiter->async_wait(p2p::use_tuple);
            waiter->expires_at(std::chrono::steady_clock::time_point::max());
        }
    }

    // An item if one is queued. `ended` tells whether the queue is drained
    // and has no sender left.
    std::optional<T> try_receive(bool& ended) {
        ended = !state_;
        if (!state_) return std::nullopt;
        return state_->try_pop(ended, nullptr);
    }

    // For waiting on several queues at once: registers `waiter`; false when
    // the queue already has an item or has ended.
    bool wait_readable(const std::shared_ptr<detail::WakeTimer>& waiter) {
        return state_ && state_->wait_readable(waiter);
    }

    void forget(const std::shared_ptr<detail::WakeTimer>& waiter) {
        if (state_) state_->forget(waiter);
    }

    std::size_t size() const { return state_ ? state_->size() : 0; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (state_) state_->close_receiver();
        state_.reset();
    }
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    auto token = std::make_shared<detail::SenderToken<T>>(state);
    return {Sender<T>(std::move(token)), Receiver<T>(std::move(state))};
}

// Waits until any of the receivers has an item or has ended. The caller
// then tries them (in the order it chooses) with try_receive().
template <class... Ts>
p2p::Task<void> wait_any(Receiver<Ts>&... receivers) {
    auto waiter = detail::make_waiter(co_await p2p::asio::this_coro::executor);
    const bool all_registered = (receivers.wait_readable(waiter) && ...);
    if (all_registered) co_await waiter->async_wait(p2p::use_tuple);
    (receivers.forget(waiter), ...);
}

}  // namespace orvi
