/*
 * Decides which log events pass a comma-separated filter of targets and levels, and turns each
 * event into one line of text or JSON. init builds the options from the environment and installs
 * one process-wide Logger, which emitting code fetches through global. Logger::write does not
 * check the filter again: it stamps the time, has format_line build the line without a lock, and
 * holds the mutex only while the writer runs.
 */
#include "telemetry/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/platform.hpp"
#include "util/text.hpp"

namespace bravolt {

namespace {

constexpr std::string_view kEnvVar = "OSTREL_LOG";

std::atomic<Logger*> g_logger{nullptr};

// A null result has two meanings, told apart by `off`: with `off` true the text was a valid "off",
// with `off` false it was no level at all. Case is ignored for ASCII letters, so "Warning" gives
// Warn.
std::optional<Level> parse_level(std::string_view text, bool& off) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    off = false;
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") {
        off = true;
        return std::nullopt;
    }
    return std::nullopt;
}

// A colon may not stand at either end, and three in a row are refused. Empty text is turned away
// first, so front and back have a character to read.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-';
        if (!ok) return false;
    }
    return t.find(":::") == std::string_view::npos && t.front() != ':' && t.back() != ':';
}

// True when `target` is `prefix` or lies below it ("ostrel" covers "ostrel::client", not "ostrelx").
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view ascii_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls `f` with each trimmed, non-empty part, so "info,,a=warn," yields just "info" and "a=warn".
// The parts are views into `text` and must not outlive it.
template <class F>
void for_each_directive(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        auto part = ascii_trim(text.substr(start, comma - start));
        if (!part.empty()) f(part);
        // With no comma left this becomes size + 1, which ends the loop; a start equal to the size
        // still runs once, for the empty part after a trailing comma.
        start = comma + 1;
    }
}

// Control characters in text values are escaped so that a line stays one line and carries
// no escape sequences other than our own colours.
void append_text_safe(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        auto cp = util::decode_utf8(text, pos);
        if (!cp) {
            // Steps over one bad byte, so the loop moves on and decoding resumes at the next byte.
            ++pos;
            out += "\\u{fffd}";
            continue;
        }
        switch (*cp) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) {
                    out += "\\u{";
                    if (*cp >= 0x10) out += hex[*cp >> 4];
                    out += hex[*cp & 0xF];
                    out += '}';
                } else {
                    out.append(text.data() + before, pos - before);
                }
        }
    }
}

// A JSON string for a log line: escaped as the JSON writer escapes strings, and DEL and the C1
// controls (which JSON lets stand raw) written as \u00xx as well, so that no raw control
// character reaches a line in this format either.
void append_json_log_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Marks the first byte not yet written; plain stretches are collected and escaped in one call
    // when a DEL or C1 control, or the end, is reached.
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        const auto cp = util::decode_utf8(text, pos);
        if (!cp) {
            ++pos;  // left to append_json_escaped, which replaces it
            continue;
        }
        if (*cp == 0x7F || (*cp >= 0x80 && *cp <= 0x9F)) {
            util::append_json_escaped(out, text.substr(start, before - start));
            out += "\\u00";
            out += hex[*cp >> 4];
            out += hex[*cp & 0xF];
            start = pos;
        }
    }
    util::append_json_escaped(out, text.substr(start));
    out += '"';
}

void append_number(std::string& out, double v) {
    // JSON has no notation for NaN or the infinities.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

template <class I>
void append_integer(std::string& out, I v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_value_text(std::string& out, const FieldValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                append_text_safe(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                char buf[64];
                auto r = std::to_chars(buf, buf + sizeof buf, x);
                out.append(buf, r.ptr);
            } else {
                append_integer(out, x);
            }
        },
        v);
}

void append_value_json(std::string& out, const FieldValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                append_json_log_string(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                append_number(out, x);
            } else {
                append_integer(out, x);
            }
        },
        v);
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

// A bare word is taken as a level for every target, and "a=off" as a target with no minimum.
// "=info" is rejected, since valid_target refuses the empty name.
std::optional<Filter::Directive> Filter::parse_directive(std::string_view text) {
    bool off = false;
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        auto level = parse_level(text, off);
        if (!level && !off) return std::nullopt;
        return Directive{"", level};
    }
    auto target = ascii_trim(text.substr(0, eq));
    auto level_text = ascii_trim(text.substr(eq + 1));
    if (!valid_target(target)) return std::nullopt;
    auto level = parse_level(level_text, off);
    if (!level && !off) return std::nullopt;
    return Directive{std::string(target), level};
}

std::optional<Filter> Filter::parse_strict(std::string_view text) {
    Filter f;
    bool bad = false;
    for_each_directive(text, [&](std::string_view part) {
        auto d = parse_directive(part);
        if (d) {
            f.directives_.push_back(std::move(*d));
        } else {
            // The walk cannot be stopped from inside the callback, so the failure is noted here
            // and acted on afterwards.
            bad = true;
        }
    });
    // Text without directives gets here with `bad` false and yields an empty filter, under which
    // only errors pass.
    if (bad) return std::nullopt;
    return f;
}

Filter Filter::parse_lenient(std::string_view text) {
    Filter f;
    for_each_directive(text, [&](std::string_view part) {
        if (auto d = parse_directive(part)) f.directives_.push_back(std::move(*d));
    });
    return f;
}

Filter Filter::choose(const char* env_value, std::string_view default_text) {
    if (env_value != nullptr && util::is_valid_utf8(env_value)) {
        // One malformed directive discards the whole environment value; its well-formed parts are
        // not mixed with the default.
        if (auto f = parse_strict(env_value)) return std::move(*f);
    }
    return parse_lenient(default_text);
}

// The longest covering target wins. With "info,ostrel=debug,ostrel::client=off", Debug passes for
// ostrel::serial, nothing passes for ostrel::client, and other targets need at least Info.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!covers(d.target, target)) continue;
        // Later directives for the same target override earlier ones.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    if (best == nullptr) return level >= Level::Error;
    // A directive without a minimum means "off" and blocks even Error.
    return best->minimum.has_value() && level >= *best->minimum;
}

Options options_from_environment(std::string_view default_filter, bool stdout_is_terminal) {
    Options o;
    // The string copy supplies the terminating null that a string_view does not promise, and it
    // lives until the whole statement is done.
    o.filter = Filter::choose(std::getenv(std::string(kEnvVar).c_str()), default_filter);
    o.format = stdout_is_terminal ? Format::Text : Format::Json;
    const char* no_color = std::getenv("NO_COLOR");
    o.color = stdout_is_terminal && (no_color == nullptr || no_color[0] == '\0');
    return o;
}

Logger::Logger(Options options, Writer writer) : options_(std::move(options)), writer_(std::move(writer)) {}

std::string Logger::format_line(std::string_view timestamp, Level level, std::string_view target,
                                std::string_view message, std::span<const Field> fields) const {
    std::string line;
    line.reserve(128 + message.size() + 32 * fields.size());
    if (options_.format == Format::Json) {
        line += "{\"timestamp\":";
        append_json_log_string(line, timestamp);
        line += ",\"level\":\"";
        line += level_name(level);
        line += "\",\"message\":";
        append_json_log_string(line, message);
        for (const auto& f : fields) {
            line += ',';
            append_json_log_string(line, f.name);
            line += ':';
            append_value_json(line, f.value);
        }
        line += ",\"target\":";
        append_json_log_string(line, target);
        line += '}';
        return line;
    }
    const bool colour = options_.color;
    if (colour) line += "\x1b[2m";
    line += timestamp;
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += level_colour(level);
    const auto name = level_name(level);
    // Right-aligns the level in five columns, giving " INFO" beside "ERROR". The subtraction is
    // unsigned, so a level name longer than five characters would wrap it to a huge count.
    line.append(5 - name.size(), ' ');
    line += name;
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += "\x1b[2m";
    append_text_safe(line, target);
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_text_safe(line, message);
    for (const auto& f : fields) {
        line += ' ';
        append_text_safe(line, f.name);
        line += '=';
        append_value_text(line, f.value);
    }
    return line;
}

void Logger::write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    // The line is finished before the lock is taken, so rendering does not hold up other threads,
    // and the writer gets text and line end in one piece.
    std::string line = format_line(timestamp_now(), level, target, message, fields);
    line += '\n';
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        failure = writer_(line);
    }
    if (!failure.empty()) {
        // Goes straight to standard error, outside the lock, since logging the failure would use
        // the same writer again. A failure of this write is ignored.
        std::string notice = "ostrel: a log event could not be written: " + failure + "\n";
        [[maybe_unused]] auto r = ::write(STDERR_FILENO, notice.data(), notice.size());
    }
}

std::string timestamp_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
    // Rounds down rather than toward zero, so that the fraction stays non-negative before 1970:
    // for -1 microsecond, secs is -1 and frac is 999999.
    const std::time_t secs = static_cast<std::time_t>(micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000);
    const long frac = static_cast<long>(micros - static_cast<long long>(secs) * 1'000'000);
    const auto tm = util::platform::utc_calendar(secs);
    if (!tm) return "<unknown time>";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       tm->tm_hour, tm->tm_min, tm->tm_sec, frac);
}

// The returned function holds only the descriptor number and does not close it, so the descriptor
// must stay open for as long as the writer is used.
Writer fd_writer(int fd) {
    return [fd](std::string_view line) -> std::string {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0) {
                // A signal interrupted the call before anything was written, so the same remainder
                // is tried again.
                if (errno == EINTR) continue;
                return std::strerror(errno);
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    };
}

void init(std::string_view default_filter) {
    const bool terminal = util::platform::stdout_is_terminal();
    // Once installed, the logger is not freed here, because other threads may keep using the
    // pointer they got from global.
    auto* logger = new Logger(options_from_environment(default_filter, terminal), fd_writer(STDOUT_FILENO));
    Logger* expected = nullptr;
    // Succeeds only while the slot is still null, so of two concurrent calls one installs its
    // logger and the other deletes its own and aborts.
    if (!g_logger.compare_exchange_strong(expected, logger)) {
        delete logger;
        std::fputs("Unable to install global subscriber: a logger is already installed\n", stderr);
        std::abort();
    }
}

// The acquire load pairs with the exchange in init, so a thread that sees the pointer also sees
// the fully built Logger.
Logger* global() { return g_logger.load(std::memory_order_acquire); }

#ifdef OSTREL_TESTING
Logger* exchange_global_for_testing(Logger* logger) { return g_logger.exchange(logger); }
#endif

}  // namespace bravolt
