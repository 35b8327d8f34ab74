// The CSI self-test as a user runs it: the real binary against simulated boards on
// pseudo-terminals, listed in the port list file that builds with testing aids read.

#include <gtest/gtest.h>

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
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("{")) lines.push_back(line);
    return lines;
}

std::vector<std::string> config_texts(const boardsim::PtyBoard& board) {
    std::vector<std::string> out;
    for (const auto& l : board.board().config_lines()) out.push_back(l.text);
    return out;
}

TEST(SelfTestRun, OneEmitterTwoSniffersCountFramesAndPassTheVerdict) {
    testsupport::TempDir tmp;
    auto ports = std::make_shared<boardsim::PortsFile>(tmp.path() / "ports.json");
    std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
    for (int i = 1; i <= 3; ++i) {
        boardsim::BoardConfig config;
        config.mac = "F0:F5:BD:01:02:0" + std::to_string(i);
        config.frames_per_second = 100;
        boardsim::PtyOptions options;
        options.ports_file = ports;
        options.key = "board" + std::to_string(i);
        boards.push_back(std::make_unique<boardsim::PtyBoard>(config, options));
    }
    const std::string tx = boards[0]->port_name();
    const std::string rx1 = boards[1]->port_name();
    const std::string rx2 = boards[2]->port_name();

    testsupport::ProcessOptions o;
    o.argv = {kBinary.string(), "--csi-selftest", "--tx", tx, "--rx", rx1 + "," + rx2, "--selftest-secs", "1"};
    o.env = {{"HOME", (tmp.path() / "home").string()},
             {"PATH", "/usr/bin:/bin"},
             {"CSI_DATA_DIR", (tmp.path() / "data").string()},
             {"OSTREL_TEST_PORTS", ports->path().string()}};
    o.cwd = tmp.path();
    const auto r = testsupport::run_process(o, 120s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    const auto lines = printed_lines(r.out);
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
    ASSERT_EQ(lines.size(), head.size() + 3) << r.out;
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + head.size()), head);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string port = i == 0 ? rx1 : rx2;
        const auto& line = lines[head.size() + i];
        EXPECT_TRUE(line.starts_with("[RX " + port + "] ")) << line;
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
    EXPECT_TRUE(has_prefix(tx_lines, "set-wifi --mode=ze20-emitter --")) << ::testing::PrintToString(tx_lines);
    for (int i = 1; i <= 2; ++i) {
        const auto got = config_texts(*boards[i]);
        EXPECT_TRUE(has_prefix(got, "set-wifi --mode=ze20-receiver")) << ::testing::PrintToString(got);
    }
    for (const auto& board : boards) {
        EXPECT_TRUE(board->board().wait_for_line("start", 0ms));
        EXPECT_FALSE(board->board().running());  // stopped before the report
    }
}

}  // namespace
