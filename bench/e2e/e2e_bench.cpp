// The end-to-end benchmark: simulated boards on pseudo-terminals -> the real daemon, pinned to
// two cores -> an agent that reads everything at once. Prints one table.
//
//     bench_e2e [--only TEXT] [--seconds N] [--warmup N] [--daemon-cpus LIST] [--daemon PATH]
//               [--perf DIR] [--soak MINUTES]
//
// --only runs the scenarios whose name contains TEXT; --perf records a call-graph profile of
// the daemon during each window into DIR; --soak (or OSTREL_BENCH_SOAK=MINUTES) runs only
// 16 x 1,000/s for that long and reports the daemon's memory every minute.
//
// The generator, the boards and the agent run on every processor the program may use except
// the daemon's.

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "load.hpp"

namespace {

using e2e::Result;
using e2e::Scenario;

// Turns a processor list into numbers: "0,2-4" gives 0, 2, 3, 4, since a part with a dash is a
// range that includes both ends. An empty list gives an empty vector, and a trailing comma ends
// the loop because pos then equals the size. std::stoi throws on a part that does not start with a
// number.
std::vector<int> parse_cpus(const std::string& list) {
    std::vector<int> cpus;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto comma = list.find(',', pos);
        const std::string part = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const auto dash = part.find('-');
        if (dash == std::string::npos) {
            cpus.push_back(std::stoi(part));
        } else {
            for (int c = std::stoi(part.substr(0, dash)); c <= std::stoi(part.substr(dash + 1)); ++c) cpus.push_back(c);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return cpus;
}

// Keeps this process (and the threads it starts) off the daemon's processors.
void leave_cpus(const std::vector<int>& taken) {
    // The mask belongs to the calling thread and is inherited by threads started later, so this
    // has to run before a scenario creates its boards and agent.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    cpu_set_t rest = set;
    for (int c : taken) CPU_CLR(c, &rest);
    // When the daemon's processors are the only ones available, the remainder is empty and the
    // mask is left alone; the kernel would refuse an empty one.
    if (CPU_COUNT(&rest) > 0) ::sched_setaffinity(0, sizeof rest, &rest);
}

// Rounds to a whole number and puts a comma wherever the count of digits still to come is a
// multiple of three: 1234567 has seven digits, so commas go before positions 1 and 4, giving
// 1,234,567. The sign is added last so that it never counts as a digit; the lost column can be
// negative.
std::string grouped(double v) {
    const auto n = static_cast<long long>(std::llround(v));
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string mib(std::uint64_t kib) { return fixed(static_cast<double>(kib) / 1024.0, 1); }

// The column widths here must stay equal to those in print_row, or the headings drift away from
// their figures.
void print_header() {
    std::printf("%-22s %9s %9s %9s %11s %7s %7s %6s %7s %7s %9s %8s %8s %9s %9s\n", "scenario", "offered/s",
                "sent/s", "read/s", "delivered/s", "shed", "lost", "batch", "cpu %", "wait %", "ctxsw/s", "p50 ms",
                "p99 ms", "RSS0 MiB", "RSS1 MiB");
}

// A failed scenario prints its error in place of figures. An offered rate below zero is the marker
// for "max", and a dash stands for a percentile or batch size that had no data. Flushing after
// each row shows it at once even when the output goes to a pipe.
void print_row(const Result& r) {
    if (!r.error.empty()) {
        std::printf("%-22s FAILED: %s\n", r.name.c_str(), r.error.c_str());
        std::fflush(stdout);
        return;
    }
    auto ms = [](const std::optional<double>& v) { return v ? fixed(*v, 1) : std::string("-"); };
    const std::string batch = r.messages > 0 ? fixed(r.delivered / r.messages, 1) : std::string("-");
    std::printf("%-22s %9s %9s %9s %11s %7s %7s %6s %7s %7s %9s %8s %8s %9s %9s\n", r.name.c_str(),
                r.offered >= 0 ? grouped(r.offered).c_str() : "max", grouped(r.sent).c_str(), grouped(r.read).c_str(),
                grouped(r.delivered).c_str(), grouped(static_cast<double>(r.shed)).c_str(),
                grouped(static_cast<double>(r.lost)).c_str(), batch.c_str(), fixed(r.cpu_percent, 1).c_str(),
                fixed(r.wait_percent, 1).c_str(),
                grouped(r.context_switches).c_str(), ms(r.p50_ms).c_str(), ms(r.p99_ms).c_str(),
                mib(r.rss_start_kib).c_str(), mib(r.rss_end_kib).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    e2e::RunOptions options;
    // The binary fixed at build time is the default; --daemon replaces it.
    options.daemon = OSTREL_BINARY;
    std::string only;
    long soak_minutes = 0;
    // Read before the arguments so that --soak overrides the environment. Text that is not a
    // number becomes 0, which means no soak.
    if (const char* s = std::getenv("OSTREL_BENCH_SOAK")) soak_minutes = std::atol(s);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read the value as an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--only") {
            only = value();
        } else if (arg == "--seconds") {
            options.window = std::chrono::seconds(std::stol(value()));
        } else if (arg == "--warmup") {
            options.warmup = std::chrono::seconds(std::stol(value()));
        } else if (arg == "--daemon-cpus") {
            options.daemon_cpus = value();
        } else if (arg == "--daemon") {
            options.daemon = std::filesystem::absolute(value());  // the daemon runs in a directory of its own
        } else if (arg == "--perf") {
            options.perf_dir = value();
        } else if (arg == "--soak") {
            soak_minutes = std::stol(value());
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    leave_cpus(parse_cpus(options.daemon_cpus));

    std::vector<Scenario> scenarios;
    if (soak_minutes > 0) {
        // Set after all arguments are parsed, so the soak length replaces --seconds whatever their
        // order.
        options.window = std::chrono::minutes(soak_minutes);
        options.progress = [](const e2e::Progress& p) {
            std::printf("  %4lld s  RSS %s MiB  delivered %s/s  shed so far %s\n",
                        static_cast<long long>(p.elapsed.count()), mib(p.rss_kib).c_str(), grouped(p.delivered).c_str(),
                        grouped(static_cast<double>(p.shed)).c_str());
            std::fflush(stdout);
        };
        scenarios.push_back({"16 x 1,000 (soak)", 16, 1000});
    } else {
        // The values after the name are boards, frames per second for each board, max_rate and
        // quick_ack. The idle case has rate 0 without max_rate, which makes run_scenario configure
        // silent boards.
        scenarios = {
            {"1 x 1,000", 1, 1000},
            {"4 x 1,000", 4, 1000},
            {"16 x 1,000", 16, 1000},
            {"16 x 1,000 quick-ack", 16, 1000, false, true},
            {"1 x 6,250", 1, 6250},
            {"4 x 6,250", 4, 6250},
            {"16 x 6,250", 16, 6250},
            {"16 x 6,250 quick-ack", 16, 6250, false, true},
            {"1 x max", 1, 0, true},
            {"16 idle", 16, 0},
        };
    }

    std::printf("end to end: daemon on cpus %s, %lld s per window after %lld s warm-up\n", options.daemon_cpus.c_str(),
                static_cast<long long>(options.window.count()), static_cast<long long>(options.warmup.count()));
    print_header();
    int failed = 0;
    for (const auto& s : scenarios) {
        // The filter applies to the soak scenario too, so --only must match its name there.
        if (!only.empty() && s.name.find(only) == std::string::npos) continue;
        const Result r = e2e::run_scenario(s, options);
        // One failure does not stop the scenarios after it; it only turns the exit status into 1.
        if (!r.error.empty()) ++failed;
        print_row(r);
    }
    return failed == 0 ? 0 : 1;
}
