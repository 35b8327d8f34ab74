#pragma once
// Outcomes of the kit's send and receive operations.

#include <cassert>
#include <optional>
#include <utility>

namespace runtime {

// What a non-waiting send did with its value.
enum class SendStatus {
    Sent,    // queued
    Full,    // dropped: the queue is at capacity
    Closed,  // dropped: the receiving side is gone
};

enum class RecvStatus {
    Value,     // a value was taken
    Empty,     // nothing waiting (non-waiting receives only)
    Closed,    // nothing waiting and nothing more will come
    TimedOut,  // the deadline passed first (receives with a deadline only); nothing was taken
};

// The outcome of a receive: a value, or why there is none.
template <class T>
class [[nodiscard]] Received {
public:
    Received(T value) : status_(RecvStatus::Value), value_(std::move(value)) {}
    Received(RecvStatus status) : status_(status) { assert(status != RecvStatus::Value); }

    RecvStatus status() const { return status_; }
    bool has_value() const { return status_ == RecvStatus::Value; }
    explicit operator bool() const { return has_value(); }

    T& operator*() & { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    // The value, or nothing for every other outcome.
    std::optional<T> take() && { return std::move(value_); }

private:
    RecvStatus status_;
    std::optional<T> value_;
};

}  // namespace runtime
