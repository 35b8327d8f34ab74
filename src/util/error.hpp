#pragma once
// Error values: one user-facing sentence plus the chain of causes behind it.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace util {

class Error {
public:
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    // The outermost sentence, without its causes: what a client is told.
    const std::string& message() const { return messages_.front(); }

    // Every message, outermost first.
    const std::vector<std::string>& messages() const { return messages_; }

    // The innermost cause.
    const std::string& root() const { return messages_.back(); }

    // "outer: middle: root".
    std::string chain() const;

    // Wraps this error in an outer context message; the current message becomes its cause.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> messages_;
};

// A value or an error: an `Error` sentence by default, or a library's own error value (the
// decoders' enum-like errors, `FirmwareError`), which those libraries name through aliases.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, E> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Adds an outer context message to an `Error`; a value passes through unchanged.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;

    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

    Result context(std::string outer) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(outer));
    }

private:
    std::optional<E> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace util
