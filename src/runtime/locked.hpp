#pragma once
// Locked<T>: a value behind a mutex that is reachable only through with(fn).
//
//     Locked<std::map<std::string, Entry>> table;
//     auto n = table.with([](auto& t) { return t.size(); });
//
// `fn` is a plain function: it runs to its end under the lock, so no task can wait while it
// holds the lock. A coroutine (a function returning an awaitable) is refused at compile time,
// as it would run after the lock is gone.

#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace runtime {

namespace detail {
template <class R>
struct is_awaitable : std::false_type {};
template <class R, class E>
struct is_awaitable<boost::asio::awaitable<R, E>> : std::true_type {};
}  // namespace detail

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    template <class... Args>
    explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    template <class F>
    decltype(auto) with(F&& fn) {
        using R = std::invoke_result_t<F, T&>;
        static_assert(!detail::is_awaitable<std::remove_cvref_t<R>>::value,
                      "Locked::with takes a plain function, not a coroutine");
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

    template <class F>
    decltype(auto) with(F&& fn) const {
        using R = std::invoke_result_t<F, const T&>;
        static_assert(!detail::is_awaitable<std::remove_cvref_t<R>>::value,
                      "Locked::with takes a plain function, not a coroutine");
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace runtime
