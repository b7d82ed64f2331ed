// A one-shot channel: one value from one sender to one receiver, with a
// time limit on the receiving side: an answer handed from one task to the
// one waiting for it.
//
// Thread-safe. Like the task queues, the receiving coroutine must run on a
// strand (or a single-threaded executor): its wake-up is posted to its
// executor and must not run before it has suspended.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvi-node/src/async/queue.hpp"
#include "p2p/core/asio.hpp"

namespace orvi {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<detail::WakeTimer> waiter;

    // Called with the mutex held.
    void wake() {
        if (!waiter) return;
        auto t = std::move(waiter);
        waiter.reset();
        p2p::asio::post(t->get_executor(), [t] { t->cancel(); });
    }
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Hands over the value; false (the value is dropped) when the receiver
    // is gone or a value was already sent.
    bool send(T value) {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->value) return false;
        state_->value.emplace(std::move(value));
        state_->wake();
        return true;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    void drop() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
        state_->wake();
        // state_ is released by the shared_ptr after the lock is gone.
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // The value, waiting at most `limit`; nothing on time-out or when the
    // sender went away without sending.
    p2p::Task<std::optional<T>> receive(std::chrono::steady_clock::duration limit) {
        if (!state_) co_return std::nullopt;
        auto timer = detail::make_waiter(co_await p2p::asio::this_coro::executor);
        timer->expires_after(limit);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value || state_->sender_gone) co_return take_locked();
            state_->waiter = timer;
        }
        co_await timer->async_wait(p2p::use_tuple);
        std::lock_guard lock(state_->mutex);
        state_->waiter.reset();
        co_return take_locked();
    }

private:
    std::optional<T> take_locked() {
        std::optional<T> v = std::move(state_->value);
        state_->value.reset();
        return v;
    }
    void drop() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->waiter.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace orvi
