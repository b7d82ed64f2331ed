// Error values with a chain of causes, and a small result type.
//
// Expected failures travel as values: an operation returns Result<T>, and a
// caller that adds meaning wraps the error with context(), keeping the
// original as its cause. Printing an error with chain() shows the context
// first and every cause below it, which is what a fatal start-up error shows.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace base {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // An operating-system error with its text, for example
    // "No such file or directory (os error 2)".
    static Error from_errno(int err);

    // A new error carrying `message`, with this error as its cause.
    [[nodiscard]] Error context(std::string message) const& {
        Error outer(std::move(message));
        outer.cause_ = std::make_shared<const Error>(*this);
        return outer;
    }
    [[nodiscard]] Error context(std::string message) && {
        Error outer(std::move(message));
        outer.cause_ = std::make_shared<const Error>(std::move(*this));
        return outer;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The message, then "\n\nCaused by:" and one indented line per cause.
    std::string chain() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// Either a value or an Error. Kept deliberately small: has_value(), value(),
// error(), and the usual pointer-like access.
template <class T>
class [[nodiscard]] Result {
public:
    // An error "no result"; asynchronous plumbing needs a default state.
    Result() : v_(std::in_place_index<1>, Error("no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace base
