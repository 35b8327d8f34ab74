/*
 * Runs one load scenario against a real daemon process and turns what happened into a Result.
 * Simulated boards write stamped frames to pseudo-terminals, the daemon reads them and forwards
 * records to a fake agent, and a Sink thread counts those records while the driver steps through
 * registration, claim, attach, subscribe and run start. After a warm-up, counters are read at both
 * ends of a window and their differences become rates. The Sink shares its counts and control
 * messages with the driver under one mutex. An exception on the driver thread ends the scenario
 * and becomes the Result's error text.
 */
#include "load.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/board_sim/frame_encoder.hpp"
#include "support/board_sim/ports_file.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/process/process.hpp"
#include "support/temp_dir.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---- The daemon's figures from /proc ------------------------------------------------------

struct ProcSample {
    // Apart from rss_kib, the figures are running totals, so one sample means little by itself;
    // run_scenario subtracts two and divides by the time between their `at` values.
    Clock::time_point at;
    std::uint64_t cpu_ticks = 0;  // user + system, all threads
    std::uint64_t switches = 0;   // voluntary + involuntary, all threads
    std::uint64_t waited_ns = 0;  // runnable but waiting for a processor, all threads
    std::uint64_t rss_kib = 0;
};

// Reads through the stream until it ends instead of asking for a size first, because files under
// /proc report a size of 0. A file that cannot be opened gives an empty string, which the parsers
// below turn into zeros.
std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the number behind the first occurrence of key, so "VmRSS:   12345 kB" gives 12345. Blanks
// are skipped by hand because std::from_chars does not skip them. A missing key or number gives 0.
std::uint64_t field_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return 0;
    auto rest = text.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t v = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), v);
    return v;
}

// CPU time comes from the process-wide stat file, while switches and run-queue waiting are added
// up from each thread's directory under task. Parts that cannot be read stay 0.
ProcSample sample(pid_t pid) {
    ProcSample s;
    s.at = Clock::now();
    const fs::path dir = "/proc/" + std::to_string(pid);
    const std::string stat = slurp(dir / "stat");
    // Fields after the command name: state is field 3, utime 14, stime 15.
    const auto close = stat.rfind(')');
    // The command name may itself contain spaces and parentheses, so counting starts from the last
    // closing one. Skipping that and the space after it lands on field 3, which is why the loop
    // starts at 3.
    if (close != std::string::npos) {
        std::istringstream in(stat.substr(close + 2));
        std::string f;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        s.cpu_ticks = utime + stime;
    }
    s.rss_kib = field_after(slurp(dir / "status"), "VmRSS:");
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
        const std::string status = slurp(task.path() / "status");
        // The first key is also the tail of the second, so the first lookup relies on the kernel
        // printing the voluntary line before the nonvoluntary one.
        s.switches += field_after(status, "voluntary_ctxt_switches:") +
                      field_after(status, "nonvoluntary_ctxt_switches:");
        // "<ns on a processor> <ns waiting in a run queue> <time slices>"
        std::istringstream sched(slurp(task.path() / "schedstat"));
        std::uint64_t ran = 0, waited = 0;
        if (sched >> ran >> waited) s.waited_ns += waited;
    }
    return s;
}

// ---- The agent ------------------------------------------------------------------------------

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key, std::size_t& pos) {
    // Searches from pos and, on success, moves pos just past the digits, so repeated calls walk
    // through the text. On failure pos stays where it was, and a key that is not directly followed
    // by digits counts as a failure.
    const auto at = text.find(key, pos);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = text.data() + at + key.size();
    std::uint64_t v = 0;
    const auto r = std::from_chars(first, text.data() + text.size(), v);
    if (r.ec != std::errc()) return std::nullopt;
    pos = static_cast<std::size_t>(r.ptr - text.data());
    return v;
}

// Counts what the agent receives on a thread of its own; every message that is not CSI is
// handed to the driver.
class Sink {
public:
    // The thread starts inside the constructor and uses the other members at once, which is safe
    // only because thread_ is declared last and so is initialized last.
    explicit Sink(testsupport::FakeAgent& agent) : agent_(agent), thread_([this] { loop(); }) {}
    ~Sink() {
        // The loop notices the flag after its current wait for a frame, which is at most 100 ms.
        // The agent must outlive this object, since the thread uses it until the join.
        stop_.store(true);
        thread_.join();
    }

    // The next message that is not CSI, waiting at most `limit`.
    std::optional<std::string> next_control(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before waiting, so a message queued earlier is
        // returned without delay.
        if (!changed_.wait_for(lock, limit, [&] { return !control_.empty(); })) return std::nullopt;
        auto text = std::move(control_.front());
        control_.pop_front();
        return text;
    }

    struct Counts {
        std::uint64_t records = 0, shed = 0, messages = 0;
        std::vector<std::uint32_t> latency_us;
    };
    // Starts counting afresh; returns what was counted since the last call.
    Counts take() {
        // Only the counts are reset. last_seq_ stays, so a gap that spans two calls is still found
        // and is counted in the later one.
        std::lock_guard lock(mutex_);
        return std::exchange(counts_, Counts{});
    }

private:
    void loop() {
        while (!stop_.load()) {
            auto frame = agent_.next_frame(100ms);
            if (!frame || frame->kind != testsupport::AgentFrame::Kind::Text) continue;
            const std::string_view text = frame->text;
            // CSI is recognized by how the message starts, which avoids parsing JSON at high rates
            // and depends on "event" being the first key.
            if (text.starts_with(R"({"event":"csi_batch")") || text.starts_with(R"({"event":"csi_frame")")) {
                count(text, boardsim::stamp_at(frame->at));
                continue;
            }
            std::lock_guard lock(mutex_);
            control_.push_back(std::move(frame->text));
            changed_.notify_all();
        }
    }

    // Every record of one CSI message: its device, seq and stamp (in fw_us).
    void count(std::string_view text, std::uint32_t arrived) {
        static constexpr std::string_view kDevice = R"({"device":")";
        // Held for the whole message, so take() sees either all of its records or none.
        std::lock_guard lock(mutex_);
        ++counts_.messages;
        std::size_t pos = 0;
        for (;;) {
            const auto at = text.find(kDevice, pos);
            if (at == std::string_view::npos) break;
            const auto name_at = at + kDevice.size();
            const auto name_end = text.find('"', name_at);
            if (name_end == std::string_view::npos) break;
            const std::string_view device = text.substr(name_at, name_end - name_at);
            pos = name_end;
            const auto seq = number_after(text, R"("seq":)", pos);
            const auto fw_us = number_after(text, R"("fw_us":)", pos);
            // Each lookup continues from where the last one stopped, so the keys must come in the
            // order device, seq, fw_us. A record with either number missing ends the message, and
            // the records before it stay counted.
            if (!seq || !fw_us) break;
            ++counts_.records;
            auto it = last_seq_.find(device);
            if (it == last_seq_.end()) {
                last_seq_.emplace(std::string(device), *seq);
            } else {
                // A jump in seq shows how many records were skipped: after 7, a 10 adds 10 - 7 - 1
                // = 2. The first record of a device only sets the starting point, and an equal or
                // lower seq adds nothing but becomes the new reference.
                if (*seq > it->second + 1) counts_.shed += *seq - it->second - 1;
                it->second = *seq;
            }
            // Every record in a message shares one arrival time, so time spent waiting for a batch
            // to fill is part of the latency.
            counts_.latency_us.push_back(boardsim::stamp_elapsed(boardsim::StampedFrame::stamp_of(*fw_us), arrived));
        }
    }

    testsupport::FakeAgent& agent_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> control_;
    Counts counts_;
    // The transparent comparator lets count() look up a device by string_view without building a
    // string for each record.
    std::map<std::string, std::uint64_t, std::less<>> last_seq_;
    std::thread thread_;
};

// ---- The daemon's own log ---------------------------------------------------------------------

// The sum of `serial_in` over the serial tasks' throughput lines in `log`, and how many there
// were. The figure is in the message ("<port>: serial_in=<n>/s ...") or, from daemons built
// before the log texts carried their values, a field ("serial_in":<n>).
std::pair<std::uint64_t, std::uint64_t> throughput_lines(std::string_view log) {
    // Each key is searched over the whole log from the start. The caller needs the line count as
    // well as the sum, because it works out an average per line.
    std::uint64_t sum = 0, lines = 0;
    for (const std::string_view key : {": serial_in=", "\"serial_in\":"}) {
        std::size_t pos = 0;
        while (auto v = number_after(log, key, pos)) {
            sum += *v;
            ++lines;
        }
    }
    return {sum, lines};
}

// Must name the same board as board_mac(i), with hyphens for colons: index 0 is F0-F5-BD-00-00-01
// here and F0:F5:BD:00:00:01 there. The driver finds its boards in the daemon's messages by this
// text.
std::string device_id(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F0-F5-BD-00-00-%02X", i + 1);
    return buf;
}

std::string board_mac(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "F0:F5:BD:00:00:%02X", i + 1);
    return buf;
}

// Rate and burst for `per_second` frames a second: at most about 1,250 writes a second per
// board, so that the generator stays cheap at high rates.
std::pair<double, int> ticks_for(double per_second) {
    // Raises the burst until the tick rate fits: 1,000 stays at burst 1, 6,250 becomes 1,250 ticks
    // of 5 frames, and 250,000 becomes 1,250 ticks of 200.
    int burst = 1;
    while (per_second / burst > 1250) ++burst;
    return {per_second / burst, burst};
}

class Failure : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Does no escaping, which is enough for the device ids passed to it, made of hex digits and
// hyphens.
std::string json_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Result run_scenario(const Scenario& scenario, const RunOptions& options) {
    Result result;
    result.name = scenario.name;
    // -1 marks a scenario without a fixed rate; print_row shows it as "max".
    result.offered = scenario.max_rate ? -1 : scenario.rate * scenario.boards;
    try {
        // Declaration order matters in this block, because destruction runs backwards: the daemon
        // goes before the sink, the sink joins its thread before the agent goes, and the directory
        // holding the daemon's files goes last.
        testsupport::TempDir tmp;
        auto ports = std::make_shared<boardsim::PortsFile>(tmp.path() / "ports.json");
        std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
        const double per_board = scenario.max_rate ? 250'000 : scenario.rate;
        for (int i = 0; i < scenario.boards; ++i) {
            boardsim::BoardConfig config;
            config.native = true;
            config.mac = board_mac(i);
            config.name = "bench-" + std::to_string(i + 1);
            config.stamped = true;
            config.text_every = 0;
            if (per_board > 0) {
                std::tie(config.frames_per_second, config.burst) = ticks_for(per_board);
            } else {
                config.frames_per_second = 0;  // one frame at the start, then silence
            }
            boardsim::PtyOptions o;
            o.ports_file = ports;
            o.key = "b" + std::to_string(i);
            o.drop_unread_after = std::chrono::seconds(1);  // what the daemon leaves unread is shed, as from real boards
            boards.push_back(std::make_unique<boardsim::PtyBoard>(config, o));
        }

        testsupport::FakeAgent::Options agent_options;
        agent_options.quick_ack = scenario.quick_ack;
        testsupport::FakeAgent agent(agent_options);
        Sink sink(agent);

        testsupport::ProcessOptions po;
        // taskset gives the daemon its own processors. Without it the daemon would inherit this
        // process's mask, from which main has removed exactly those.
        po.argv = {"/usr/bin/taskset", "-c", options.daemon_cpus, options.daemon.string(), "--agent-url", agent.url(),
                   "--insecure"};
        po.env = {{"HOME", (tmp.path() / "home").string()},
                  {"PATH", "/usr/bin:/bin"},
                  {"CSI_DATA_DIR", (tmp.path() / "data").string()},
                  {"OSTREL_TEST_PORTS", ports->path().string()},
                  {"OSTREL_LOG", "info,ostrel=debug,csi_metrics=debug"}};
        po.cwd = tmp.path();
        testsupport::Process daemon(po);

        // Waits for `done`, reading the daemon's output meanwhile.
        auto await = [&](std::chrono::milliseconds limit, const std::function<bool()>& done, const char* what) {
            // The condition is tested before the clock, so one that is already true succeeds even
            // with no time left. The daemon's exit is checked on each round, which reports a crash
            // at once with its error output instead of as a timeout.
            const auto until = Clock::now() + limit;
            while (!done()) {
                if (!daemon.running()) throw Failure(std::string("the daemon ended while ") + what + ":\n" + daemon.err());
                if (Clock::now() >= until) throw Failure(std::string("timed out while ") + what);
                daemon.collect(10ms);
            }
        };
        // Control messages as they come; an error event fails the run.
        std::vector<std::string> control;
        // Keeps reading until 10 ms pass without a message. Messages are only appended to control,
        // never removed, so an event that arrives early is still found by a later step.
        auto next_controls = [&] {
            while (auto text = sink.next_control(10ms)) {
                if (text->starts_with(R"({"event":"error")")) throw Failure("the daemon answered: " + *text);
                control.push_back(std::move(*text));
            }
        };
        auto seen = [&](std::string_view event, const std::string& device) {
            const std::string head = "{\"event\":\"" + std::string(event) + "\"";
            const std::string dev = "\"device\":" + json_quoted(device);
            const std::string id = "\"id\":" + json_quoted(device);
            // The event name must open the message, while the device may appear under either
            // "device" or "id".
            return std::any_of(control.begin(), control.end(), [&](const std::string& t) {
                return t.starts_with(head) && (t.find(dev) != std::string::npos || t.find(id) != std::string::npos);
            });
        };
        auto all_seen = [&](std::string_view event) {
            next_controls();
            for (int i = 0; i < scenario.boards; ++i)
                if (!seen(event, device_id(i))) return false;
            return true;
        };

        await(30s, [&] { return agent.wait_connected(0ms).has_value(); }, "waiting for the daemon to connect");
        await(30s, [&] {
            // Registration has to be the very first control message; if another comes first, this
            // wait runs into its timeout.
            next_controls();
            return !control.empty() && control.front().starts_with(R"({"event":"register")");
        }, "waiting for register");
        agent.send_text(R"({"cmd":"register_ok","data":{"session":"bench","pool_id":"bench","expected":[],"protocol":13}})");
        // Every board listed at registration or announced since.
        await(30s, [&] {
            next_controls();
            for (int i = 0; i < scenario.boards; ++i) {
                const std::string id = "\"id\":" + json_quoted(device_id(i));
                if (!std::any_of(control.begin(), control.end(),
                                 [&](const std::string& t) { return t.find(id) != std::string::npos; }))
                    return false;
            }
            return true;
        }, "waiting for the boards to be detected");

        auto command = [&](std::string_view cmd, const std::string& device) {
            agent.send_text("{\"cmd\":\"" + std::string(cmd) + "\",\"data\":{\"device\":" + json_quoted(device) + "}}");
        };
        // Each step goes to all boards before its answers are awaited, so the boards proceed in
        // parallel and one limit covers them all. No answer to subscribe is awaited; the next wait
        // is for run_started.
        for (int i = 0; i < scenario.boards; ++i) command("claim", device_id(i));
        await(30s, [&] { return all_seen("claimed"); }, "claiming");
        // Attaches run side by side; a subscription then finds its board verified.
        for (int i = 0; i < scenario.boards; ++i) command("attach", device_id(i));
        await(30s, [&] { return all_seen("device_verified"); }, "attaching");
        for (int i = 0; i < scenario.boards; ++i) command("subscribe", device_id(i));
        for (int i = 0; i < scenario.boards; ++i) command("start_run", device_id(i));
        await(60s, [&] { return all_seen("run_started"); }, "starting the runs");

        const auto warm_until = Clock::now() + options.warmup;
        // The limit is longer than the warm-up itself, so only a daemon that ends can fail this
        // step.
        await(options.warmup + 5s, [&] { return Clock::now() >= warm_until; }, "warming up");

        // The window.
        auto frames_sent = [&] {
            std::uint64_t n = 0;
            for (auto& b : boards) n += b->board().frames_sent();
            return n;
        };
        daemon.collect(0ms);
        // Remembers where the log stands now, so that throughput lines from the warm-up are left
        // out of the read figure.
        const std::size_t log_from = daemon.out().size();
        (void)sink.take();
        const std::uint64_t sent0 = frames_sent();
        const ProcSample s0 = sample(daemon.pid());
        std::optional<testsupport::Process> perf;
        if (options.perf_dir) {
            fs::create_directories(*options.perf_dir);
            testsupport::ProcessOptions pp;
            // perf stops by itself because it records for as long as its sleep command runs, which
            // is one window.
            pp.argv = {"/usr/bin/perf", "record", "-F", "1999", "-g", "-p", std::to_string(daemon.pid()), "-o",
                       (*options.perf_dir / (scenario.name + ".data")).string(), "--", "sleep",
                       std::to_string(options.window.count())};
            pp.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (tmp.path() / "home").string()}};
            perf.emplace(pp);
        }
        std::uint64_t shed_so_far = 0;
        auto last_report = Clock::now();
        Sink::Counts counts;
        const auto window_end = s0.at + options.window;
        await(options.window + 10s, [&] {
            next_controls();
            if (options.progress && Clock::now() - last_report >= 60s) {
                // take() empties the sink, so each part has to be added to counts below as well,
                // or the final totals would cover only the time since the last report.
                auto part = sink.take();
                shed_so_far += part.shed;
                const double secs = std::chrono::duration<double>(Clock::now() - last_report).count();
                last_report = Clock::now();
                Progress p;
                p.elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s0.at);
                // Takes a full sample but uses only its memory figure; the start sample s0 stays
                // untouched for the final differences.
                p.rss_kib = sample(daemon.pid()).rss_kib;
                p.delivered = static_cast<double>(part.records) / secs;
                p.shed = shed_so_far;
                options.progress(p);
                counts.records += part.records;
                counts.shed += part.shed;
                counts.messages += part.messages;
                counts.latency_us.insert(counts.latency_us.end(), part.latency_us.begin(), part.latency_us.end());
            }
            return Clock::now() >= window_end;
        }, "measuring");
        // The closing readings follow the opening order of sample, then frames sent, as closely as
        // possible; waiting for perf comes later so that it does not stretch the measured time.
        const ProcSample s1 = sample(daemon.pid());
        const std::uint64_t sent1 = frames_sent();
        auto last = sink.take();
        counts.records += last.records;
        counts.shed += last.shed;
        counts.messages += last.messages;
        counts.latency_us.insert(counts.latency_us.end(), last.latency_us.begin(), last.latency_us.end());
        daemon.collect(0ms);
        if (perf) (void)perf->wait(30s);

        const double secs = std::chrono::duration<double>(s1.at - s0.at).count();
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        result.sent = static_cast<double>(sent1 - sent0) / secs;
        result.delivered = static_cast<double>(counts.records) / secs;
        result.messages = static_cast<double>(counts.messages) / secs;
        result.shed = counts.shed;
        // Frames neither delivered nor explained by a seq gap: 1,000 sent, 950 delivered and 40
        // shed leave 10. Frames still under way at either end of the window shift the figure, so
        // it is signed and may fall below zero.
        result.lost = static_cast<std::int64_t>(sent1 - sent0) - static_cast<std::int64_t>(counts.records) -
                      static_cast<std::int64_t>(counts.shed);
        // Ticks are converted to seconds with the system's tick rate. At 100 ticks a second, 1,500
        // ticks over 10 s are 150 %, so 100 % means one full processor.
        result.cpu_percent = 100.0 * static_cast<double>(s1.cpu_ticks - s0.cpu_ticks) / ticks / secs;
        result.context_switches = static_cast<double>(s1.switches - s0.switches) / secs;
        // Summed over threads, so it can pass 100: 2.5e9 ns of waiting in 10 s is 25 %.
        result.wait_percent = 100.0 * static_cast<double>(s1.waited_ns - s0.waited_ns) / 1e9 / secs;
        result.rss_start_kib = s0.rss_kib;
        result.rss_end_kib = s1.rss_kib;
        const auto [serial_in, lines] = throughput_lines(std::string_view(daemon.out()).substr(log_from));
        // Each line reports one serial task, so the average per line times the number of boards
        // estimates the total: lines of 1,000, 1,000, 900 and 900 from 2 boards give 3800 * 2 / 4
        // = 1,900. Without any lines, read keeps its default.
        if (lines > 0) result.read = static_cast<double>(serial_in) * scenario.boards / static_cast<double>(lines);
        auto& lat = counts.latency_us;
        if (!lat.empty()) {
            auto pick = [&](double q) {
                // Rounds the rank down: with 1,000 latencies, 0.99 * 999 gives index 989.
                // nth_element puts the right value there without sorting everything, and the
                // reordering it leaves does not affect the next call. Dividing by 1000 turns
                // microseconds into milliseconds.
                const auto k = static_cast<std::size_t>(q * static_cast<double>(lat.size() - 1));
                std::nth_element(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(k), lat.end());
                return static_cast<double>(lat[k]) / 1000.0;
            };
            result.p50_ms = pick(0.50);
            result.p99_ms = pick(0.99);
        }
        daemon.kill();
    } catch (const std::exception& e) {
        // Figures are filled in only after the window, so a failure during setup leaves just the
        // name, the offered rate and this text.
        result.error = e.what();
    }
    return result;
}

}  // namespace e2e
