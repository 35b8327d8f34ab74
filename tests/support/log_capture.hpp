#pragma once
// Captures the process-wide log for the life of a scope (tests only).

#include <mutex>
#include <string>
#include <vector>

#include "telemetry/log.hpp"

namespace testsupport {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace", bravolt::Format format = bravolt::Format::Json)
        : logger_(bravolt::Options{bravolt::Filter::parse_lenient(filter), format, false},
                  [this](std::string_view line) {
                      std::lock_guard lock(mutex_);
                      lines_.emplace_back(line.substr(0, line.size() - 1));  // drop the line end
                      return std::string();
                  }) {
        previous_ = bravolt::exchange_global_for_testing(&logger_);
    }
    ~LogCapture() { bravolt::exchange_global_for_testing(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Lines whose text contains `needle`.
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

    // How many captured lines are exactly this event: its level, target and whole message, and
    // no field (the timestamp aside). Needs the JSON format.
    std::size_t count_event(bravolt::Level level, std::string_view target, std::string_view message) const {
        const std::string want = without_timestamp(logger_.format_line("", level, target, message, {}));
        std::size_t n = 0;
        for (const auto& l : lines())
            if (without_timestamp(l) == want) ++n;
        return n;
    }

private:
    // A JSON line from its level on: {"timestamp":"...","level":... -> "level":...
    static std::string without_timestamp(std::string_view line) {
        const auto at = line.find(",\"level\":");
        return at == std::string_view::npos ? std::string(line) : std::string(line.substr(at + 1));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bravolt::Logger logger_;
    bravolt::Logger* previous_ = nullptr;
};

}  // namespace testsupport
