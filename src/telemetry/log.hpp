#pragma once
// bravolt: the daemon's structured logging.
//
// An event has a level, a target (the emitting module's path, e.g. "ostrel::client"), a
// message and named, typed fields:
//
//     bravolt::log_info("ostrel", "pool identity", bravolt::field("pool_id", id),
//                       bravolt::field("fresh_identity", fresh));
//
// A message that carries values in its text is written with `formatted`; like the fields, it
// is rendered only when the event passes the filter:
//
//     bravolt::log_info("tessaline::serial", bravolt::formatted("Opened serial port {} @ {} baud", port, rate));
//
// The filter is consulted on the emitting thread before anything is formatted; each line is
// written whole, under one lock, so concurrent events never interleave.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace bravolt {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A parsed filter: comma-separated directives, each a bare level (every target) or
// "target=level" (that target and every target below it on "::" boundaries). The most
// specific matching directive decides; with none matching only ERROR passes.
class Filter {
public:
    // Every non-empty directive must parse, else nullopt. An empty text is an empty list.
    static std::optional<Filter> parse_strict(std::string_view text);
    // Malformed directives are skipped.
    static Filter parse_lenient(std::string_view text);

    // The filter for a process: the environment value when it is present, valid UTF-8 and
    // fully well-formed; otherwise the default text, read leniently.
    static Filter choose(const char* env_value, std::string_view default_text);

    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;            // empty: every target
        std::optional<Level> minimum;  // nullopt: "off"
    };
    static std::optional<Directive> parse_directive(std::string_view text);
    std::vector<Directive> directives_;
};

using FieldValue = std::variant<std::string, bool, std::int64_t, std::uint64_t, double>;

struct Field {
    std::string_view name;
    FieldValue value;
};

enum class Format { Text, Json };

struct Options {
    Filter filter;
    Format format = Format::Json;
    bool color = false;
};

// Reads the filter from OSTREL_LOG (else `default_filter`), the format from whether standard
// output is a terminal, and colour from NO_COLOR (set and non-empty turns it off).
Options options_from_environment(std::string_view default_filter, bool stdout_is_terminal);

// Where finished lines go. Returns an empty text on success, else the reason it failed.
using Writer = std::function<std::string(std::string_view line)>;

class Logger {
public:
    Logger(Options options, Writer writer);

    bool enabled(Level level, std::string_view target) const { return options_.filter.enabled(level, target); }

    // Formats and writes one event (the caller has checked `enabled`).
    void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

    // The line for one event, without its line end; `timestamp` is put in as given.
    std::string format_line(std::string_view timestamp, Level level, std::string_view target,
                            std::string_view message, std::span<const Field> fields) const;

private:
    Options options_;
    Writer writer_;
    std::mutex mutex_;
};

// The current UTC time as 2026-12-14T19:36:54.123456Z, or "<unknown time>".
std::string timestamp_now();

// A writer to a file descriptor: one write(2) sequence per line.
Writer fd_writer(int fd);

// Installs the process-wide logger on standard output. Called once, before any event;
// events emitted earlier are dropped. A second call stops the process with
// "Unable to install global subscriber".
void init(std::string_view default_filter);

// The installed logger, or null.
Logger* global();

inline bool enabled(Level level, std::string_view target) {
    Logger* l = global();
    return l != nullptr && l->enabled(level, target);
}

// A message with values in its text, rendered only when its event is written. Made by
// `formatted`; it keeps references to lvalue arguments, so it lives only inside the log call.
template <class... T>
class FormattedMessage {
public:
    FormattedMessage(fmt::format_string<T...> format, T&&... args)
        : format_(format), args_(std::forward<T>(args)...) {}

    std::string render() const {
        return std::apply([this](const auto&... a) { return fmt::vformat(format_, fmt::make_format_args(a...)); },
                          args_);
    }

private:
    fmt::string_view format_;  // checked against the arguments when it was made
    std::tuple<T...> args_;
};

template <class... T>
FormattedMessage<T...> formatted(fmt::format_string<T...> format, T&&... args) {
    return FormattedMessage<T...>(format, std::forward<T>(args)...);
}

namespace detail {

template <class M>
struct IsFormatted : std::false_type {};
template <class... T>
struct IsFormatted<FormattedMessage<T...>> : std::true_type {};

template <class T>
struct FieldArg {
    std::string_view name;
    T value;  // a reference for lvalues, a value for temporaries
};

template <class T>
FieldValue to_value(const T& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return v;
    } else if constexpr (std::is_same_v<D, char>) {
        return std::string(1, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
        return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        return std::string(std::string_view(v));
    } else {
        return fmt::format("{}", v);
    }
}

template <class M, class... A>
void emit(Level level, std::string_view target, const M& message, A&&... args) {
    Logger* l = global();
    if (l == nullptr || !l->enabled(level, target)) return;
    const Field fields[sizeof...(A) + 1] = {Field{args.name, to_value(args.value)}..., Field{}};
    if constexpr (IsFormatted<M>::value) {
        l->write(level, target, message.render(), std::span<const Field>(fields, sizeof...(A)));
    } else {
        l->write(level, target, std::string_view(message), std::span<const Field>(fields, sizeof...(A)));
    }
}

}  // namespace detail

// A named field; its value is converted to text, bool or number only when the event passes.
template <class T>
detail::FieldArg<T> field(std::string_view name, T&& value) {
    return {name, std::forward<T>(value)};
}

template <class M, class... A>
void log_trace(std::string_view target, const M& message, A&&... fields) {
    detail::emit(Level::Trace, target, message, std::forward<A>(fields)...);
}
template <class M, class... A>
void log_debug(std::string_view target, const M& message, A&&... fields) {
    detail::emit(Level::Debug, target, message, std::forward<A>(fields)...);
}
template <class M, class... A>
void log_info(std::string_view target, const M& message, A&&... fields) {
    detail::emit(Level::Info, target, message, std::forward<A>(fields)...);
}
template <class M, class... A>
void log_warn(std::string_view target, const M& message, A&&... fields) {
    detail::emit(Level::Warn, target, message, std::forward<A>(fields)...);
}
template <class M, class... A>
void log_error(std::string_view target, const M& message, A&&... fields) {
    detail::emit(Level::Error, target, message, std::forward<A>(fields)...);
}

}  // namespace bravolt

#ifdef OSTREL_TESTING
namespace bravolt {
// Swaps the process-wide logger (tests only); returns the previous one.
Logger* exchange_global_for_testing(Logger* logger);
}  // namespace bravolt
#endif
