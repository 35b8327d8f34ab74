// The Linux side of the Wine tests: the Windows build's programs run under Wine against
// pseudo-terminals the prefix maps to COM ports, and against the fake agent on loopback.
// Run through tests/windows/wine-run, which sets up the prefix; the Windows build must exist
// (make windows-test builds it first). Where it does not, the tests are skipped and say why,
// except under make test (the windows-e2e test preset), which requires them.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

#include "capture/serial_rate.hpp"
#include "support/board_sim/ports_file.hpp"
#include "support/board_sim/pty_board.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/scenario/pool_scenario.hpp"
#include "support/file_io.hpp"
#include "support/process/process.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentFrame;
using testsupport::FakeAgent;
using Clock = std::chrono::steady_clock;
using namespace scenario;

namespace {

const fs::path kBuild = OSTREL_WINDOWS_BUILD;
const fs::path kWine = "/usr/lib/wine/wine64";

fs::path prefix() {
    const char* p = std::getenv("WINEPREFIX");
    return p ? fs::path(p) : fs::path();
}

// The part of the environment Wine needs, for a child whose environment is otherwise chosen.
std::map<std::string, std::string> wine_env() {
    std::map<std::string, std::string> env;
    for (const char* name : {"WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "HOME", "USER"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
}

// A Unix path as the Windows program names it.
std::string windows_path(const fs::path& p) { return "Z:" + p.string(); }

// What this run lacks to happen here, if anything.
std::optional<std::string> missing_wine_setup(const fs::path& exe) {
    if (!fs::exists(exe)) return exe.string() + " is missing: build the Windows test preset first (make windows-test)";
    if (prefix().empty()) return std::string("run through tests/windows/wine-run (WINEPREFIX is unset)");
    if (!fs::is_directory(prefix() / "dosdevices")) return prefix().string() + " is not a Wine prefix";
    return std::nullopt;
}

// A test that needs the Windows build fails without it where it is required (make test sets
// OSTREL_REQUIRE_WINDOWS_BUILD through the windows-e2e test preset), and is skipped with the
// reason in a Linux build tested on its own.
#define REQUIRE_WINE_SETUP(exe)                                                                \
    do {                                                                                       \
        if (const auto missing = missing_wine_setup(exe)) {                                    \
            if (std::getenv("OSTREL_REQUIRE_WINDOWS_BUILD")) FAIL() << *missing;               \
            GTEST_SKIP() << *missing << " (the Windows build's tests are not required here)"; \
        }                                                                                      \
    } while (false)

// A COM port of the prefix: dosdevices/comN links to `target` for the life of the object.
class ComLink {
public:
    ComLink(int number, const std::string& target) : link_(prefix() / "dosdevices" / ("com" + std::to_string(number))) {
        std::error_code ec;
        fs::remove(link_, ec);
        if (!target.empty()) fs::create_symlink(target, link_);
    }
    ~ComLink() {
        std::error_code ec;
        fs::remove(link_, ec);
    }
    const fs::path& path() const { return link_; }

private:
    fs::path link_;
};

// ---- Serial: the Windows port on a pseudo-terminal -------------------------------------------

// The other end of the probe's port: answers "rate?" with the rate the line has, "echo:<t>"
// with <t>, and closes on "unplug".
class PtyPeer {
public:
    PtyPeer() {
        // Not inherited: the child must not hold the line open when this side hangs up.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
        slave_name_ = ::ptsname(master_);
        // Raw from the start, and held open so the line exists before and between opens.
        slave_ = ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios tio {};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
        thread_ = std::thread([this] { serve(); });
    }
    ~PtyPeer() {
        stop_ = true;
        thread_.join();
        if (master_ >= 0) ::close(master_);
        ::close(slave_);
    }
    const std::string& slave_name() const { return slave_name_; }

private:
    void send(const std::string& text) { [[maybe_unused]] auto n = ::write(master_, text.data(), text.size()); }
    void serve() {
        std::string pending;
        char buf[256];
        while (!stop_ && master_ >= 0) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "rate?") {
                    const auto rate = tessaline::serial::read_line_rate(master_);
                    send("rate=" + (rate ? std::to_string(*rate) : std::string("unknown")) + "\n");
                } else if (line.starts_with("echo:")) {
                    send(line.substr(5) + "\n");
                } else if (line == "unplug") {
                    std::this_thread::sleep_for(100ms);
                    ::close(master_);
                    ::close(slave_);
                    slave_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    master_ = -1;
                }
            }
        }
    }
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WineSerial, TheWindowsPortOnAPseudoTerminalMappedToCom12) {
    const auto probe = kBuild / "bin" / "serial_probe.exe";
    REQUIRE_WINE_SETUP(probe);
    PtyPeer peer;
    // COM10 and above exist only in the device namespace: the port must be opened as \\.\COM12.
    ComLink com(12, peer.slave_name());
    testsupport::ProcessOptions o;
    o.argv = {kWine.string(), probe.string(), "COM12"};
    o.env = wine_env();
    const auto run = testsupport::run_process(o, 60s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string expected_head =
        "open: COM12\n"
        "second open: port is busy: another program has it open\n"
        "open after close: opened\n"
        "rate: rate=921600\n"
        "set_rate: ok\n"
        "rate: rate=115200\n"
        "echo: hello\n"
        "silent read: timed_out 0\n";
    EXPECT_TRUE(run.out.starts_with(expected_head)) << run.out;
    // Control lines cannot change on a pseudo-terminal: an ordinary failure, as on Linux.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\ndtr: failed [^\n]+\n"))) << run.out;
    // A read aborted by a purge, not by its time limit, fails with the system's text: the line
    // has not ended.
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\ncancelled read: cancelled\n"
                                                      "async read: ok 6 async\n"
                                                      "purge: ok\n"
                                                      "aborted read: failed [^\n]*aborted[^\n]*\n"
                                                      "unplugged: ended\n$")))
        << run.out;
}

// ---- End to end: ostrel.exe, the fake agent and a simulated board ----------------------------

// The daemon is the exe under Wine, the board on COM5; a program under Wine starts and answers
// more slowly, so the steps wait longer.
class WineDaemon : public scenario::PoolScenario {
protected:
    WineDaemon() : PoolScenario({}, scenario::Limits{60s, 30s, 20s}) {}
    void SetUp() override { REQUIRE_WINE_SETUP(kBuild / "bin" / "ostrel.exe"); }
    void start() {
        boardsim::PtyOptions options;
        options.link = (prefix() / "dosdevices" / "com5").string();
        options.listed_name = "COM5";
        plug_in(native_board(100), options);
        fs::create_directories(tmp_.path() / "firmware");

        testsupport::ProcessOptions o;
        o.argv = {kWine.string(), (kBuild / "bin" / "ostrel.exe").string(), "--agent-url", agent_.url(), "--insecure",
                  "--firmware-dir", windows_path(tmp_.path() / "firmware")};
        o.env = wine_env();
        o.env["CSI_DATA_DIR"] = windows_path(data_dir());
        o.env["OSTREL_TEST_PORTS"] = windows_path(ports()->path());
        o.env["USERNAME"] = "pool-user";
        o.cwd = tmp_.path();
        launch(o);
    }
    fs::path data_dir() const { return tmp_.path() / "data"; }
};

TEST_F(WineDaemon, RegistersListsClaimsConfiguresStreamsCsiAndTearsDownWhenTheAgentDrops) {
    start();
    const auto hello = accept();
    ASSERT_TRUE(is_event(hello, "register")) << hello;
    // The identity files were written through the Windows paths, and the exe names its target.
    const auto pool_id = testsupport::read_file(data_dir() / "pool-id");
    EXPECT_NE(hello.find("\"pool_id\":\"" + pool_id + "\""), std::string::npos) << hello;
    EXPECT_NE(hello.find("\"pool_version\":\"0.3.3 (static, features: none, x86_64-pc-windows-gnu, unknown)\""),
              std::string::npos);
    // An agent below protocol 10 gets every CSI frame as an event of its own.
    agent_.send_text(register_ok(9));

    // Listing: the board on COM5, found through the test port list.
    board_seen(hello);
    agent_.send_text(R"({"cmd":"list_devices"})");
    const auto devices = next_event("devices");
    EXPECT_NE(devices.find("{\"id\":\"" + kDevice + "\",\"port\":\"COM5\""), std::string::npos) << devices;

    // Configured and streaming through the COM port; the run and the lease end when the agent
    // drops the connection, and the daemon dials again with an identity no longer fresh.
    const auto again = configure_stream_and_drop("csi_frame", 10);
    EXPECT_NE(again.find("\"fresh_identity\":false"), std::string::npos) << again;
}

// TLS on Windows verifies against the roots built into the exe: an agent whose certificate
// comes from a CA of its own is refused, and the daemon says why.
TEST(WineTls, AnAgentCertificateFromAnUnknownAuthorityIsRefused) {
    const auto exe = kBuild / "bin" / "ostrel.exe";
    REQUIRE_WINE_SETUP(exe);
    FakeAgent agent(FakeAgent::Options{.tls = true});
    testsupport::TempDir tmp;
    testsupport::ProcessOptions o;
    o.argv = {kWine.string(), exe.string(), "--agent-url", agent.url()};
    o.env = wine_env();
    o.env["CSI_DATA_DIR"] = windows_path(tmp.path() / "data");
    o.env["USERNAME"] = "pool-user";
    o.cwd = tmp.path();
    testsupport::Process daemon(o);
    EXPECT_TRUE(daemon.wait_for_stdout("certificate verify failed", 1, 60s)) << daemon.out() << daemon.err();
    EXPECT_FALSE(agent.wait_connected(0ms));  // no upgrade request ever got through
    daemon.kill();
}

// ---- Text outside ASCII --------------------------------------------------------------------

// A data directory named in the environment, on the command line or in an env file, and an
// access token, all outside ASCII, reach the exe as written: the command line is taken in
// UTF-16 (argv has it in the ANSI code page, where "Ω" is lost and "ö" is no UTF-8), and paths
// are built from UTF-8 (MinGW's path(std::string) reads bytes in the C locale).
TEST(WineText, ADataDirectoryAndATokenOutsideAsciiAreUsedAsGiven) {
    const auto built = kBuild / "bin" / "ostrel.exe";
    REQUIRE_WINE_SETUP(built);
    testsupport::TempDir tmp;
    // The exe in a folder of its own, so that an env file can sit beside it.
    const auto exe = tmp.path() / "Programme Ωμέγα" / "ostrel.exe";
    fs::create_directories(exe.parent_path());
    std::error_code linked;
    fs::create_hard_link(built, exe, linked);
    if (linked) fs::copy_file(built, exe);
    const auto pools = tmp.path() / "pools";
    const std::string token = "tøken-Ω-✓";

    struct Case {
        const char* name;
        fs::path data_dir;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string env_file;
        std::optional<std::string> token;  // given on the command line
    };
    const Case cases[] = {
        {"environment", pools / "Jörg-Ω-env", {}, {{"CSI_DATA_DIR", windows_path(pools / "Jörg-Ω-env")}}, "", {}},
        {"command line", pools / "Jörg-Ω-cli", {"--data-dir", windows_path(pools / "Jörg-Ω-cli")}, {}, "", token},
        {"env file", pools / "Jörg-Ω-file", {}, {}, "CSI_DATA_DIR=" + windows_path(pools / "Jörg-Ω-file") + "\n", {}},
    };
    for (const auto& c : cases) {
        fs::remove(exe.parent_path() / "ostrel.env");
        if (!c.env_file.empty()) testsupport::write_file(exe.parent_path() / "ostrel.env", c.env_file);
        FakeAgent agent(FakeAgent::Options{});
        testsupport::ProcessOptions o;
        o.argv = {kWine.string(), exe.string(), "--agent-url", agent.url(), "--insecure"};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        if (c.token) o.argv.insert(o.argv.end(), {"--access-token", *c.token});
        o.env = wine_env();
        o.env.insert(c.env.begin(), c.env.end());
        o.env["LANG"] = "C.UTF-8";  // the Unix side's text is UTF-8; Wine's ANSI code page stays 1252
        o.cwd = tmp.path();
        testsupport::Process daemon(o);
        std::optional<AgentFrame> hello;
        for (const auto end = Clock::now() + 60s; !hello && Clock::now() < end && daemon.running();) {
            daemon.collect();
            if (!agent.wait_connected(50ms)) continue;
            for (auto f = agent.next_frame(100ms); f && !hello; f = agent.next_frame(100ms))
                if (f->kind == AgentFrame::Kind::Text && is_event(f->text, "register")) hello = f;
        }
        daemon.kill();
        ASSERT_TRUE(hello) << c.name << "\n" << daemon.out() << daemon.err();
        // The directory of that name holds the identity, and the registration names it as given.
        ASSERT_TRUE(fs::exists(c.data_dir / "pool-id")) << c.name << "\n" << daemon.out();
        std::string dir_json, token_json, id_json;
        util::append_json_string(dir_json, windows_path(c.data_dir));
        util::append_json_string(id_json, testsupport::read_file(c.data_dir / "pool-id"));
        util::append_json_string(token_json, c.token ? *c.token : testsupport::read_file(c.data_dir / "access-token"));
        EXPECT_NE(hello->text.find("\"data_dir\":" + dir_json), std::string::npos) << c.name << ": " << hello->text;
        EXPECT_NE(hello->text.find("\"pool_id\":" + id_json), std::string::npos) << c.name << ": " << hello->text;
        EXPECT_NE(hello->text.find("\"token\":" + token_json), std::string::npos) << c.name << ": " << hello->text;
    }
}

}  // namespace
