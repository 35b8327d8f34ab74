// The CSI self-test as a user runs it: the real binary against simulated boards on
// pseudo-terminals, listed in the port list file that builds with testing aids read.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "e2e/binary.hpp"
#include "support/board_sim/ports_file.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/process/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::kBinary;

// What the run printed, without its log events.
std::vector<std::string> printed_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // A log event is recognised only by a "{" in its first column. Blank lines are kept, so they
    // count in the line totals the tests check.
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("{")) lines.push_back(line);
    return lines;
}

// Simulated boards (three unless told) on one port list, and the self-test run against them.
struct Bench {
    // Every board gets the same frame rate. The count must stay at 9 or below, because the last
    // MAC byte is a literal "0" followed by the number: 3 gives "03", but 10 would give "010".
    explicit Bench(double frames_per_second = 100, int count = 3) {
        // The list has to exist before the loop, since each board's options take a share of it.
        ports = std::make_shared<boardsim::PortsFile>(tmp.path() / "ports.json");
        for (int i = 1; i <= count; ++i) {
            boardsim::BoardConfig config;
            config.mac = "F0:F5:BD:01:02:0" + std::to_string(i);
            config.frames_per_second = frames_per_second;
            boardsim::PtyOptions options;
            options.ports_file = ports;
            options.key = "board" + std::to_string(i);
            boards.push_back(std::make_unique<boardsim::PtyBoard>(config, options));
        }
    }

    // Indexes start at 0 while keys and MACs start at 1, so port(0) belongs to "board1" with the
    // MAC ending in 01.
    std::string port(std::size_t i) const { return boards[i]->port_name(); }

    testsupport::Completed run(std::vector<std::string> args) const {
        testsupport::ProcessOptions o;
        o.argv = {kBinary.string(), "--csi-selftest"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        // Home and data paths lie under this bench's own temporary directory, so benches do not
        // share them. OSTREL_TEST_PORTS is how the binary learns which port list to read.
        o.env = {{"HOME", (tmp.path() / "home").string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"CSI_DATA_DIR", (tmp.path() / "data").string()},
                 {"OSTREL_TEST_PORTS", ports->path().string()}};
        o.cwd = tmp.path();
        return testsupport::run_process(o, 120s);
    }

    // Members are destroyed in reverse order, so the boards go before the port list and the
    // directory that holds it. Keep this order when adding members.
    testsupport::TempDir tmp;
    std::shared_ptr<boardsim::PortsFile> ports;
    std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
};

std::vector<std::string> config_texts(const boardsim::PtyBoard& board) {
    std::vector<std::string> out;
    for (const auto& l : board.board().config_lines()) out.push_back(l.text);
    return out;
}

TEST(SelfTestRun, OneEmitterTwoSniffersCountFramesAndPassTheVerdict) {
    Bench bench;
    const auto& boards = bench.boards;
    const std::string tx = bench.port(0);
    const std::string rx1 = bench.port(1);
    const std::string rx2 = bench.port(2);
    const auto r = bench.run({"--tx", tx, "--rx", rx1 + "," + rx2, "--selftest-secs", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const auto lines = printed_lines(r.out);
    // These lines are compared whole and in order: the banner, the emitter's probe,
    // identification, the radio plan, the modes applied, then the capture. The emitter comes
    // before the sniffers in each group.
    const std::vector<std::string> head{
        "=== CSI self-test ===  TX=" + tx + "  RX=[\"" + rx1 + "\", \"" + rx2 +
            "\"]  capture=1s  flash=false  modes=None/None",
        // The simulated firmware has no "version" command and takes the current emitter mode.
        "[TX " + tx + "] firmware flavor \u2192 velk (current)",
        "[" + tx + "] TX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:01",
        "[" + rx1 + "] RX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:02",
        "[" + rx2 + "] RX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
        "radio plan: Some(UniformRadio { band: Ghz24, channel: 6, emitter: Ze20 })",
        "[" + tx + "] applying mode=ze20-emitter channel=Some(6) preset=Some(\"ze20\")",
        "[" + rx1 + "] applying mode=ze20-receiver channel=Some(6) preset=Some(\"ze20\")",
        "[" + rx2 + "] applying mode=ze20-receiver channel=Some(6) preset=Some(\"ze20\")",
        "capturing for 1s\u2026",
        "--- results ---",
    };
    // The three extra lines are one result per sniffer and the verdict: 11 + 3 = 14. It is an
    // ASSERT because the iterator range and the indexing below rely on this size.
    ASSERT_EQ(lines.size(), head.size() + 3) << r.out;
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + head.size()), head);
    // Frame counts vary from run to run, so only the fixed start and end of each result are
    // checked, plus that the count is not zero.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string port = i == 0 ? rx1 : rx2;
        const auto& line = lines[head.size() + i];
        EXPECT_TRUE(line.starts_with("[RX " + port + "] ")) << line;
        // The port prefix is part of the search text, so a count such as "100 frames" does not
        // match "0 frames".
        EXPECT_EQ(line.find("[RX " + port + "] 0 frames"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" fps)")) << line;
    }
    EXPECT_EQ(lines.back(), "VERDICT: frames received \u2192 emitter + collector working.");

    // The probe's lines reached the emitter first; each board got its role's mode and ran.
    const auto tx_lines = config_texts(*boards[0]);
    ASSERT_GE(tx_lines.size(), 2u);
    EXPECT_EQ(tx_lines[0], "version");
    EXPECT_EQ(tx_lines[1], "set-wifi --mode=ze20-emitter");
    auto has_prefix = [](const std::vector<std::string>& got, std::string_view prefix) {
        return std::any_of(got.begin(), got.end(), [&](auto& l) { return l.starts_with(prefix); });
    };
    // The trailing " --" demands a further option after the mode. The bare probe line checked
    // above cannot satisfy it, so this proves that the real configuration arrived too.
    EXPECT_TRUE(has_prefix(tx_lines, "set-wifi --mode=ze20-emitter --")) << ::testing::PrintToString(tx_lines);
    for (int i = 1; i <= 2; ++i) {
        const auto got = config_texts(*boards[i]);
        EXPECT_TRUE(has_prefix(got, "set-wifi --mode=ze20-receiver")) << ::testing::PrintToString(got);
    }
    for (const auto& board : boards) {
        // The binary has already exited by now, so there is nothing to wait for.
        EXPECT_TRUE(board->board().wait_for_line("start", 0ms));
        EXPECT_FALSE(board->board().running());  // stopped before the report
    }
}

// The frames per second a board sent over its run, by its own count and clock: from the
// "start" it received to the "q" that stopped it. A loaded machine may slow the board down; the
// self-test must report what the board delivered, not what it was asked to send.
std::optional<double> sent_rate(const boardsim::SimBoard& board) {
    const auto lines = board.received();
    // Searching backwards finds the last "start", so an earlier run on the same board is passed
    // over.
    auto start = std::find_if(lines.rbegin(), lines.rend(), [](auto& l) { return l.text == "start"; });
    if (start == lines.rend()) return std::nullopt;
    // base() of a reverse iterator points one past its element, so the search for "q" begins right
    // after that "start". With start, q, start, q, the pair used is the third and fourth lines.
    auto stop = std::find_if(start.base(), lines.end(), [](auto& l) { return l.text == "q"; });
    if (stop == lines.end()) return std::nullopt;
    const double secs = std::chrono::duration<double>(stop->at - start->at).count();
    return static_cast<double>(board.frames_sent()) / secs;
}

TEST(SelfTestRun, EachRateIsWhatTheSnifferDeliveredInTheCaptureWindow) {
    Bench bench(200);
    const auto r = bench.run({"--tx", bench.port(0), "--rx", bench.port(1) + "," + bench.port(2), "--selftest-secs",
                              "3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = printed_lines(r.out);
    for (std::size_t i = 1; i <= 2; ++i) {
        const std::string prefix = "[RX " + bench.port(i) + "] ";
        // Identification lines read "[port] RX", not "[RX port]", so the first match is the result
        // line.
        auto line = std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); });
        ASSERT_NE(line, lines.end()) << r.out;
        unsigned long long frames = 0;
        double fps = 0;
        // The literal "3s" lies between the two conversions, so a return of 2 also confirms the
        // capture length.
        ASSERT_EQ(std::sscanf(line->c_str() + prefix.size(), "%llu frames in 3s (%lf fps)", &frames, &fps), 2) << *line;
        // Rounding to one decimal is off by at most 0.05: 601 frames in 3 s is 200.33, and 200.3
        // passes.
        EXPECT_NEAR(fps, static_cast<double>(frames) / 3.0, 0.05) << *line;
        const auto sent = sent_rate(bench.boards[i]->board());
        ASSERT_TRUE(sent.has_value()) << i;
        // The margin follows the measured rate, not the requested 200: a board slowed to 150
        // frames/s accepts 135 to 165.
        EXPECT_NEAR(fps, *sent, *sent * 0.10) << *line << " while the board sent " << *sent << " frames/s";
    }
}

TEST(SelfTestRun, AnEmitterThatDidNotRunIsNotReportedAsWorking) {
    Bench bench(100, 2);
    const std::string missing = "/dev/ttyNOPE-selftest";
    struct Case {
        std::string tx;
        std::vector<std::string> rx;
        std::string verdict;
    };
    const std::string head = "VERDICT: frames received, but the TX board did not run (";
    const std::string tail = ") \u2192 the frames seen do not show an emitter. ";
    // The missing port identifies as a board that gave no answer; its configuration fails first.
    const Case cases[] = {
        {missing, {bench.port(1)}, head + "apply_config FAILED" + tail + "Fix the TX board and re-run."},
        {bench.port(0),
         {bench.port(0), bench.port(1)},
         head + "its port is also given as an RX" + tail + "Give the TX board a port of its own and re-run."},
    };
    // Both cases run in turn on the same two boards, and in each the second board is a sniffer, so
    // frames arrive even though the emitter is unusable.
    for (const auto& c : cases) {
        std::string rx;
        for (const auto& p : c.rx) rx += (rx.empty() ? "" : ",") + p;
        const auto r = bench.run({"--tx", c.tx, "--rx", rx, "--selftest-secs", "1"});
        // The exit status is 0 here as well, so only the verdict line tells this outcome from a
        // working pair.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto lines = printed_lines(r.out);
        ASSERT_FALSE(lines.empty()) << r.err;
        EXPECT_EQ(lines.back(), c.verdict) << r.out;
    }
}

}  // namespace
