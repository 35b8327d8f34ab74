#pragma once
// A pool as a user meets it: a daemon (started by the suite: the Linux binary, or the Windows
// exe under Wine), the fake agent it dials, and one simulated native board in the test port
// list. The steps a scenario takes (accept a connection, await events, claim, configure, run,
// drop) live here, once, for every suite that drives the daemon this way.

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/board_sim/ports_file.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/process/process.hpp"
#include "support/temp_dir.hpp"

namespace scenario {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

inline const std::string kMac = "F0:F5:BD:01:02:03";
inline const std::string kDevice = "F0-F5-BD-01-02-03";  // a native board is named by its MAC
inline const std::string kClaimGate = "claim the device before configuring or running it";

bool is_event(const std::string& text, std::string_view name);
// The numbers `"key":<n>` carries in `text`, in order.
std::vector<long long> numbers(const std::string& text, const std::string& key);
std::string command(std::string_view name, std::string_view data);
// A command whose data names only the board.
std::string on_device(std::string_view name);
std::string register_ok(std::optional<int> protocol, std::optional<std::string> claim_code = std::nullopt);
// A configuration on channel 6, and the part of its command line that says so.
std::string channel_six();
inline const std::string kOnChannelSix = "--set-channel=6";

// How long the steps wait by default: a program under Wine starts and answers more slowly.
struct Limits {
    Millis connect = 30s;
    Millis event = 20s;
    Millis board_stop = 15s;
};

class PoolScenario : public ::testing::Test {
protected:
    explicit PoolScenario(testsupport::FakeAgent::Options agent_options = {}, Limits limits = {});
    ~PoolScenario() override;

    // The board: native, named by its MAC, nothing but CSI while a run streams.
    static boardsim::BoardConfig native_board(double frames_per_second);
    // Plugs the board in, listed in the test port list (tmp/ports.json).
    void plug_in(boardsim::BoardConfig config, boardsim::PtyOptions options = {});
    void launch(const testsupport::ProcessOptions& options) { daemon_.emplace(options); }

    boardsim::SimBoard& board() { return board_->board(); }
    const std::shared_ptr<boardsim::PortsFile>& ports() const { return ports_; }

    // Waits for the daemon's next connection (taking in its output meanwhile) and returns its
    // `register` message.
    std::string accept(std::optional<Millis> limit = std::nullopt);
    // The next frame of any kind on the current connection.
    std::optional<testsupport::AgentFrame> next_frame(Millis limit);
    // The next event with one of these names; every other frame is skipped.
    std::string next_event_of(std::initializer_list<std::string_view> names, std::optional<Millis> limit = std::nullopt);
    std::string next_event(std::string_view name, std::optional<Millis> limit = std::nullopt) {
        return next_event_of({name}, limit);
    }
    // Waits, after `hello`, until the agent has seen the board: in the device list of
    // `register` when the port supervisor had found it by then, else in the announcement that
    // follows.
    void board_seen(const std::string& hello);
    // Registers the pool and waits until the agent has seen the board.
    void register_with_board(std::optional<int> protocol = 13);

    // The log events with this message, as JSON lines.
    std::vector<std::string> logged(std::string_view message);
    bool wait_logged(std::string_view message, std::size_t count, Millis limit);
    bool board_stops(std::optional<Millis> limit = std::nullopt);

    // Claims the board, subscribes to its CSI and starts a run; returns the first CSI event.
    std::string stream_csi(std::string_view csi_event);
    // The common path of a session: claim, a configuration that reaches the board as its
    // command lines, a run whose CSI arrives in order (`csi_event` per message), a stop; then
    // a run going when the agent drops the connection: the run and the lease end with it and
    // the daemon dials again. Returns the `register` of the new connection.
    std::string configure_stream_and_drop(std::string_view csi_event, int messages = 20);

    testsupport::TempDir tmp_;
    testsupport::FakeAgent agent_;
    Limits limits_;
    std::shared_ptr<boardsim::PortsFile> ports_;
    std::unique_ptr<boardsim::PtyBoard> board_;
    std::optional<testsupport::Process> daemon_;
};

}  // namespace scenario
