// The daemon's start-up as a user meets it: the real binary, its statuses, its standard
// error texts, the identity files it leaves, and what it logs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/binary.hpp"
#include "support/log_events.hpp"
#include "support/board_sim/ports_file.hpp"
#include "support/file_io.hpp"
#include "support/process/process.hpp"
#include "support/rom_sim/pty_rom.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessOptions;

namespace {

using e2e::kBinary;

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::write_file;

using e2e::events;

// A miss is a non-fatal failure that prints the whole searched text, and npos is still returned.
// Callers that want just the check may ignore the result; the ordering check in the retry test
// uses it as an offset.
std::size_t position(const std::string& text, std::string_view needle) {
    const auto p = text.find(needle);
    EXPECT_NE(p, std::string::npos) << "missing: " << needle << "\nin:\n" << text;
    return p;
}

// The fixed part after the list of places. It is kept apart from the head because the places
// differ from run to run. It ends in a blank line, as the other error texts here do.
const std::string kMissingUrlTail =
    "      CSI_AGENT_URL=wss://APP_HOST/ws/pool\n"
    "  * Or pass it on the command line:  --agent-url wss://APP_HOST/ws/pool\n"
    "\n"
    "APP_HOST is the address you open the web app at. The exact URL is shown in the app\n"
    "under Devices -> Device pools.\n\n";

// Builds the exact standard error text for a missing URL. The comparison is by equality, so the
// candidates must be given in the order the daemon lists them: beside the executable first, then
// the data directory.
std::string missing_url_text(const std::vector<fs::path>& candidates) {
    std::string text =
        "\nNo agent URL is configured, so the pool has nowhere to connect.\n"
        "\n"
        "Set it in any one of these ways:\n"
        "  * Run the installer for your system \u2014 it writes the setting for you:\n"
        "      Windows (PowerShell):  irm https://APP_HOST/downloads/install.ps1 | iex\n"
        "      Linux:                 curl -fsSL https://APP_HOST/downloads/install.sh | sh\n"
        "  * Put this line in a file named ostrel.env in one of:\n";
    for (const auto& c : candidates) text += "    " + c.string() + "\n";
    return text + kMissingUrlTail;
}

// GoogleTest makes a new fixture object for each test, so every test has its own temporary tree
// and starts with no identity files. Runs within one test share that tree, which is how the reuse
// of an identity is tested.
class Startup : public ::testing::Test {
protected:
    // Home alone is created. data() and default_data() stay absent, so a test can see whether the
    // daemon made them and whether it reports the directory as new.
    Startup() { fs::create_directories(home()); }

    fs::path home() const { return tmp_.path() / "home"; }
    fs::path data() const { return tmp_.path() / "data"; }
    // Where the data directory falls when just HOME is set. With XDG_DATA_HOME set, the same
    // quorvane/ostrel/data tail hangs below that directory instead, as the env file test shows.
    fs::path default_data() const { return home() / ".local/share/quorvane/ostrel/data"; }
    fs::path path(std::string_view name) const { return tmp_.path() / name; }

    // Collects all that a start needs but starts nothing. Tests that must watch or kill a live
    // process pass the result to Process; the others go through run().
    ProcessOptions options(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                           bool terminal = false, const fs::path& binary = kBinary) const {
        ProcessOptions o;
        o.argv = std::move(args);
        // Callers list just the arguments; the program path goes in front as argv[0].
        o.argv.insert(o.argv.begin(), binary.string());
        o.env = {{"HOME", home().string()}, {"PATH", "/usr/bin:/bin"}};
        // Applied after the defaults, so a test can replace HOME or PATH as well as add to them.
        for (auto& [k, v] : env) o.env[k] = v;
        o.cwd = tmp_.path();
        o.stdin_terminal = terminal;
        return o;
    }

    // Runs the daemon to its end and returns status and both outputs. It does not suit a start
    // that is expected to keep running.
    testsupport::Completed run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                               bool terminal = false) const {
        return testsupport::run_process(options(std::move(args), std::move(env), terminal));
    }

private:
    testsupport::TempDir tmp_;
};

TEST_F(Startup, WithoutAnAgentUrlPrintsInstructionsAndExitsTwo) {
    // The expected text is compared exactly and names the executable's directory, so links in the
    // build path have to be resolved first.
    const fs::path exe_env = fs::canonical(kBinary).parent_path() / "ostrel.env";
    for (const auto& env : std::vector<std::map<std::string, std::string>>{
             {{"CSI_DATA_DIR", data().string()}},
             {{"CSI_DATA_DIR", data().string()}, {"CSI_AGENT_URL", "   "}},  // blank is missing
         }) {
        const auto r = run({}, env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, missing_url_text({exe_env, data() / "ostrel.env"}));
        // The missing URL is found before any identity is made, so a start that fails this way
        // leaves neither file behind.
        EXPECT_FALSE(fs::exists(data() / "pool-id"));
        EXPECT_FALSE(fs::exists(data() / "access-token"));
        EXPECT_TRUE(fs::is_directory(data() / "firmware"));  // the cache directory is made first
    }
    // Without CSI_DATA_DIR the second place is the default data directory.
    const auto r = run({});
    EXPECT_EQ(r.status, 2);
    // The default is derived from HOME, which options() points into the temporary tree, so the
    // real home directory is not used.
    EXPECT_EQ(r.err, missing_url_text({exe_env, default_data() / "ostrel.env"}));
    EXPECT_TRUE(fs::is_directory(default_data() / "firmware"));
}

TEST_F(Startup, HelpAndVersion) {
    // Help names the variables it reads. A value is set here so that the test would notice if help
    // printed it next to the name.
    const std::map<std::string, std::string> env{{"POOL_ACCESS_TOKEN", "do-not-show-me"}};
    // These are substrings, not whole outputs. The line end right after the number in the -V case
    // matters: the long form continues with " (static" there and would not match. The two help
    // forms are told apart by the hint each gives about the other.
    const std::pair<const char*, const char*> cases[] = {
        {"-V", "ostrel 0.3.3\n"},
        {"--version", "ostrel 0.3.3 (static, features: none, x86_64-pc-windows-gnu, unknown)\n"},
        {"-h", "Print help (see more with '--help')"},
        {"--help", "Print help (see a summary with '-h')"},
    };
    for (const auto& [flag, text] : cases) {
        const auto r = run({flag}, env, true);  // no pause even on a terminal
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        EXPECT_NE(r.out.find(text), std::string::npos) << flag << "\n" << r.out;
        EXPECT_EQ(r.out.find("do-not-show-me"), std::string::npos) << flag;
        EXPECT_EQ(r.out.find("{\"timestamp\""), std::string::npos) << flag;  // nothing logged
    }
    const auto help = run({"--help"}, env);
    EXPECT_NE(help.out.find("Usage: ostrel [OPTIONS]"), std::string::npos);
    EXPECT_NE(help.out.find("[env: POOL_ACCESS_TOKEN]"), std::string::npos);
}

// All of these fail while arguments and environment are being parsed, so the whole of standard
// error can be compared and standard output must be empty.
TEST_F(Startup, UsageErrorsExitTwoWithoutPause) {
    const std::string more = "For more information, try '--help'.\n";
    // 4294967296 is 2^32, one above the largest accepted baud. A bad CSI_POOL_BAUD is reported
    // under the name of its flag. An empty CSI_DATA_DIR is an error, unlike a blank CSI_AGENT_URL,
    // which counts as missing. The usage line appears for the unknown and the repeated argument
    // but not for bad values.
    const std::tuple<std::vector<std::string>, std::map<std::string, std::string>, std::string> cases[] = {
        {{"--bogus"}, {}, "error: unexpected argument '--bogus' found\n\nUsage: ostrel [OPTIONS]\n\n" + more},
        {{"--baud", "4294967296"}, {},
         "error: invalid value '4294967296' for '--baud <BAUD>': 4294967296 is not in 0..=4294967295\n\n" + more},
        {{}, {{"CSI_POOL_BAUD", "abc"}},
         "error: invalid value 'abc' for '--baud <BAUD>': invalid digit found in string\n\n" + more},
        {{}, {{"CSI_DATA_DIR", ""}},
         "error: a value is required for '--data-dir <DATA_DIR>' but none was supplied\n\n" + more},
        {{"--insecure", "--insecure"}, {},
         "error: the argument '--insecure' cannot be used multiple times\n\nUsage: ostrel [OPTIONS]\n\n" + more},
    };
    for (const auto& [args, env, err] : cases) {
        const auto r = run(args, env, true);
        EXPECT_EQ(r.status, 2) << err;
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Startup, PlaintextAgentUrlIsRefusedAfterTheIdentityIsSettled) {
    // USER is set because both the banner and the identity event repeat it.
    const std::map<std::string, std::string> env{{"CSI_DATA_DIR", data().string()}, {"USER", "pooluser"}};
    const std::string url = "ws://operator:hunter2@127.0.0.1:9/ws/pool";
    // The user and password part of the URL is replaced by ***, while host, port and path stay
    // readable.
    const std::string refusal =
        "\nerror: refusing to connect over plaintext (ws://***@127.0.0.1:9/ws/pool); use wss:// or pass "
        "--insecure for dev\n\n";

    // data() does not exist yet, so this start has to create the directory and both identity files
    // before it refuses the URL.
    const auto first = run({"--agent-url", url}, env);
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.err, refusal);
    // Kept for the comparison after the later starts. The raw text is also searched for in the log
    // below, so a line end in the file would make that search fail.
    const auto pool_id = read_file(data() / "pool-id");
    const auto token = read_file(data() / "access-token");
    EXPECT_EQ(pool_id.size(), 36u);
    EXPECT_EQ(token.size(), 36u);
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(mode_of(data() / "pool-id"), 0600u);
    EXPECT_EQ(mode_of(data() / "access-token"), 0600u);
    // Called for its expectation alone; the offset is not needed. The banner goes to standard
    // output, the refusal to standard error.
    position(first.out, "\n=== NEW POOL IDENTITY generated at " + data().string() +
                            " (nothing identified this pool before) ===\nIf this pool was already claimed, its old "
                            "identity is gone or lives elsewhere; it must\nbe claimed again. Running as user "
                            "'pooluser'.\n\n");
    const auto identity = events(first.out, "pool identity");
    // Fatal on failure, because the next checks index the first element.
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_NE(identity[0].find("\"level\":\"WARN\""), std::string::npos);
    // Matched as one run of text, so the order of the fields counts as well as their values.
    // data_dir_existed is false because the fixture leaves data() uncreated.
    EXPECT_NE(identity[0].find("\"pool_id\":\"" + pool_id + "\",\"data_dir\":\"" + data().string() +
                               "\",\"fresh_identity\":true,\"data_dir_existed\":false,\"user\":\"pooluser\""),
              std::string::npos)
        << identity[0];
    // The pool id may be logged, but neither the access token nor the URL's password may show up
    // in either stream.
    for (const auto& text : {first.out, first.err}) {
        EXPECT_EQ(text.find(token), std::string::npos);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
    }

    // The second start reuses both files: no banner, an INFO identity event.
    for (const auto& agent : {url, std::string("WSS://127.0.0.1/ws/pool"), std::string(" wss://127.0.0.1/ws/pool")}) {
        // An upper-case scheme and a leading space are both refused although the rest reads as
        // wss, so the scheme has to match exactly from the first character.
        const auto again = run({"--agent-url", agent}, env);
        EXPECT_EQ(again.status, 1) << agent;
        // The first URL carries credentials and is shown masked. The other two have none and are
        // quoted unchanged, leading space included.
        EXPECT_NE(again.err.find("refusing to connect over plaintext (" + (agent == url ? std::string(
                                     "ws://***@127.0.0.1:9/ws/pool") : agent) + ")"),
                  std::string::npos)
            << again.err;
        EXPECT_EQ(again.out.find("NEW POOL IDENTITY"), std::string::npos);
        const auto reused = events(again.out, "pool identity");
        ASSERT_EQ(reused.size(), 1u);
        EXPECT_NE(reused[0].find("\"level\":\"INFO\""), std::string::npos);
        EXPECT_NE(reused[0].find("\"fresh_identity\":false,\"data_dir_existed\":true"), std::string::npos);
        EXPECT_EQ(events(again.out, "reusing persisted access token").size(), 1u);
    }
    // After four starts on the same directory both files still hold what the first one wrote.
    EXPECT_EQ(read_file(data() / "pool-id"), pool_id);
    EXPECT_EQ(read_file(data() / "access-token"), token);
}

TEST_F(Startup, UnreadableIdentityStopsStartUp) {
    // The daemon has not run yet, so the test must make the directory itself.
    fs::create_directories(data());
    // The bytes FF and FE cannot occur in valid UTF-8, so the file opens but its text cannot be
    // decoded.
    write_file(data() / "pool-id", "\xff\xfe");
    // A wss URL rules out the plaintext refusal, which would also exit with 1.
    const auto r = run({"--agent-url", "wss://127.0.0.1:9/ws/pool"}, {{"CSI_DATA_DIR", data().string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nerror: reading " + (data() / "pool-id").string() +
                         " \u2014 it exists but cannot be read, so this pool will not invent a new identity over it; "
                         "fix its ownership or permissions for the user the pool runs as: stream did not contain "
                         "valid UTF-8\n\n");
    // The damaged file is left as it was rather than replaced by a new identity.
    EXPECT_EQ(read_file(data() / "pool-id"), "\xff\xfe");
}

TEST_F(Startup, InsecureDaemonDialsOutAndKeepsRetrying) {
    // Process is used directly because this start does not end by itself, and run() would wait for
    // it.
    testsupport::Process p(options({"--agent-url", "ws://127.0.0.1:9/ws/pool", "--insecure"},
                                   {{"CSI_DATA_DIR", data().string()}}));
    // The first two waits are at most 1 s and 2 s.
    ASSERT_TRUE(p.wait_for_stdout("\"message\":\"reconnecting to agent\"", 2, 30s)) << p.out() << p.err();
    EXPECT_TRUE(p.running());
    p.kill();

    const auto& out = p.out();
    const std::size_t order[] = {
        position(out, "\"message\":\"pool identity\""),
        position(out, "\"message\":\"vendored firmware dir: " + fs::canonical(kBinary).parent_path().string() + "\""),
        position(out, "\"message\":\"firmware server: http://127.0.0.1:9/firmware (the agent's origin; set "
                      "DIZ_OVOZUZED_BASE_URL to override)\""),
        position(out, "\"message\":\"device pool dialing out to agent\",\"agent\":\"ws://127.0.0.1:9/ws/pool\""),
        position(out, "\"level\":\"WARN\",\"message\":\"agent connection ended; retrying\",\"error\":\""),
        position(out, "\"message\":\"reconnecting to agent\",\"delay_ms\":"),
    };
    for (std::size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i;
    // The comma after the digits makes sure a complete number is captured.
    const std::regex delay(R"("message":"reconnecting to agent","delay_ms":(\d+),)");
    std::vector<long> delays;
    for (std::sregex_iterator it(out.begin(), out.end(), delay), end; it != end; ++it)
        delays.push_back(std::stol((*it)[1]));
    ASSERT_GE(delays.size(), 2u);
    // The checks are upper bounds, so a shorter wait also passes.
    EXPECT_LE(delays[0], 1000);
    EXPECT_LE(delays[1], 2000);
    // Failed connections are reported as log events on standard output, so standard error stays
    // empty.
    EXPECT_EQ(p.err(), "");
}

TEST_F(Startup, RecoverRunsAloneAndExitsZeroEvenWhenTheResetFails) {
    // The extra flags show that recovery comes first. On its own, --csi-selftest without --tx
    // would exit with 1, and so would this plaintext URL; status 0 means neither was acted on.
    const auto r = run({"--recover", "/dev/ttyNOPE9", "--csi-selftest", "--agent-url", "ws://127.0.0.1:9/ws"},
                       {{"CSI_DATA_DIR", data().string()}}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // no pause either
    const auto failed = events(r.out, "watchdog recovery failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("\"level\":\"ERROR\""), std::string::npos);
    // The port is not in the system's list, so no bootloader is ever reached.
    EXPECT_NE(failed[0].find("\"port\":\"/dev/ttyNOPE9\",\"error\":\"serial port not found: /dev/ttyNOPE9\""),
              std::string::npos)
        << failed[0];
    EXPECT_FALSE(fs::exists(data() / "pool-id"));
}

TEST_F(Startup, RecoverResetsABoardThroughItsWatchdog) {
    romsim::RomConfig config;
    config.chip = fernwick::flash::TargetChip::Esp32c6;
    // Made before the ports file, since the entry below needs the name of its port.
    romsim::PtyRom rom(config);
    boardsim::PortsFile ports(path("ports.json"));
    tessaline::serial::PortEntry entry;
    entry.name = rom.port_name();
    entry.kind = tessaline::serial::PortKind::Usb;
    entry.vid = 0x303A;
    entry.pid = 0x1001;
    ports.set("board", entry);

    // The variable hands the daemon the ports file, so the simulated port counts as listed.
    // Without a listing the run would end as in the test above, with "serial port not found".
    const auto r = run({"--recover", rom.port_name()},
                       {{"CSI_DATA_DIR", data().string()}, {"OSTREL_TEST_PORTS", ports.path().string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(events(r.out, "watchdog recovery issued \u2014 board should reboot into its app").size(), 1u) << r.out;
    const std::string issued = "watchdog reset issued on " + rom.port_name() + " \u2014 full-system reset (boot straps re-sampled)";
    EXPECT_EQ(events(r.out, issued).size(), 1u) << r.out;
    // The order is part of the check: the register ending in 18 gets its nonzero value first and 0
    // last, enclosing the other two writes. The whole list is compared, so an extra, missing or
    // swapped write fails.
    const std::vector<romsim::RegisterWrite> expected{{0x600B1C18, 0x50D83AA1, 0xFFFFFFFF, 0},
                                                      {0x600B1C04, 2000, 0xFFFFFFFF, 0},
                                                      {0x600B1C00, 0xD0000104, 0xFFFFFFFF, 0},
                                                      {0x600B1C18, 0, 0xFFFFFFFF, 0}};
    EXPECT_EQ(rom.rom().register_writes(), expected);
}

TEST_F(Startup, ClosedStandardOutputDoesNotEndTheProcess) {
    // The port is not listed, so the recovery fails and has an event to log, yet still exits with
    // 0.
    auto o = options({"--recover", "/dev/ttyNOPE9"});
    o.stdout_closed = true;
    const auto r = testsupport::run_process(o);
    EXPECT_EQ(r.status, 0);  // not killed by the broken pipe
    // With standard output gone, the failed write is reported on standard error instead.
    EXPECT_NE(r.err.find("ostrel: a log event could not be written: "), std::string::npos) << r.err;
}

TEST_F(Startup, SelfTestRefusesToStartWithoutItsBoards) {
    // The two refusals come at different points. A missing --tx is found before the heading is
    // printed, so the output is empty; a missing --rx is found after it. The heading echoes the
    // settings: 7 becomes capture=7s, and the one mode given appears as Some(...) beside None.
    const std::tuple<std::vector<std::string>, std::string, std::string> cases[] = {
        {{"--csi-selftest"}, "", "\nerror: --csi-selftest requires --tx <port>\n\n"},
        {{"--csi-selftest", "--tx", "/dev/ttyNOPE9", "--selftest-secs", "7", "--tx-mode", "ze20-emitter"},
         "=== CSI self-test ===  TX=/dev/ttyNOPE9  RX=[]  capture=7s  flash=false  modes=Some(\"ze20-emitter\")/None\n",
         "\nerror: --csi-selftest needs at least one --rx <port>\n\n"},
    };
    for (const auto& [args, out, err] : cases) {
        const auto r = run(args, {{"CSI_DATA_DIR", data().string()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        std::string printed;  // the lines that are not log events
        std::istringstream lines(r.out);
        // Log events are JSON objects on the same stream, so lines opening with a brace are
        // dropped. getline removes the line end, and it is put back for the comparison.
        for (std::string line; std::getline(lines, line);)
            if (!line.starts_with("{")) printed += line + "\n";
        EXPECT_EQ(printed, out);
        EXPECT_FALSE(fs::exists(data() / "pool-id"));  // no identity is needed
    }
}

TEST_F(Startup, ErrorExitsOnATerminalEndWithoutWaitingForInput) {
    // A console window closes with the program only on Windows; a terminal here stays open, and
    // a script run from one must not hang on an error.
    const std::tuple<std::vector<std::string>, std::map<std::string, std::string>, int> cases[] = {
        {{}, {}, 2},                   // no agent URL
        {{"--csi-selftest"}, {}, 1},  // a refusal of the mode
        {{"--agent-url", "ws://127.0.0.1:9/ws/pool"}, {{"CSI_DATA_DIR", data().string()}}, 1},  // plaintext
    };
    for (const auto& [args, env, status] : cases) {
        SCOPED_TRACE(status);
        // Waiting with a limit turns a start that hangs for input into a failed check.
        testsupport::Process p(options(args, env, true));
        EXPECT_EQ(p.wait(30s), status) << p.err();  // nothing is typed
        EXPECT_EQ(p.err().find("Press Enter"), std::string::npos) << p.err();
        // Each error text closes with an empty line.
        EXPECT_TRUE(p.err().ends_with("\n\n")) << p.err();
    }
}

TEST_F(Startup, EnvFilesBesideTheExecutableAndInTheDataDirectory) {
    // A copy of the binary, so that its own directory can hold an env file.
    const auto bin = path("bin");
    fs::create_directories(bin);
    // The original binary's directory is left alone; the daemon looks beside the file it was
    // started from, which is this copy.
    fs::copy_file(kBinary, bin / "ostrel");
    fs::permissions(bin / "ostrel", fs::perms::owner_all);
    const auto chosen = path("chosen");
    const auto xdg = path("xdg");
    // The place of the second env file, derived from the XDG_DATA_HOME that start() sets.
    const auto second_dir = xdg / "quorvane/ostrel/data";
    fs::create_directories(second_dir);

    write_file(bin / "ostrel.env", "\xEF\xBB\xBF# beside the executable\r\nCSI_DATA_DIR=" + chosen.string() +
                                  "\r\nexport CSI_AGENT_URL=\"ws://from-exe-file/ws\"\r\n");
    // Both settings are already given by the first file, so neither value here may take effect.
    write_file(second_dir / "ostrel.env", "CSI_AGENT_URL=ws://from-data-file/ws\nCSI_DATA_DIR=/elsewhere\n");

    // Takes the map by value so that it can add XDG_DATA_HOME, and starts the copy instead of
    // kBinary.
    auto start = [&](std::map<std::string, std::string> env) {
        env["XDG_DATA_HOME"] = xdg.string();
        return testsupport::run_process(options({}, env, false, bin / "ostrel"));
    };

    const auto r = start({});
    EXPECT_EQ(r.status, 1);
    // Plaintext URLs are used because the refusal quotes the URL, which reveals the source that
    // won without any connection being made.
    EXPECT_EQ(r.err, "\nerror: refusing to connect over plaintext (ws://from-exe-file/ws); use wss:// or pass "
                     "--insecure for dev\n\n");
    const auto read_events = events(r.out, "read settings from env file");
    // Both files are read, the one beside the executable first, even though the second changes
    // nothing.
    ASSERT_EQ(read_events.size(), 2u);
    EXPECT_NE(read_events[0].find("\"file\":\"" + (bin / "ostrel.env").string() + "\""), std::string::npos);
    EXPECT_NE(read_events[1].find("\"file\":\"" + (second_dir / "ostrel.env").string() + "\""), std::string::npos);
    // The first file moved the data directory, not the second file's place.
    EXPECT_TRUE(fs::exists(chosen / "pool-id"));
    EXPECT_TRUE(fs::exists(chosen / "access-token"));

    // The real environment wins over both files.
    const auto real = start({{"CSI_AGENT_URL", "ws://from-env/ws"}});
    EXPECT_NE(real.err.find("(ws://from-env/ws)"), std::string::npos) << real.err;

    // The instructions list the places as they stand now: the data directory named by the
    // first file, not the one whose file was read.
    write_file(bin / "ostrel.env", "CSI_DATA_DIR=" + chosen.string() + "\n");
    write_file(second_dir / "ostrel.env", "# nothing\n");
    const auto missing = start({});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, missing_url_text({bin / "ostrel.env", chosen / "ostrel.env"}));
    EXPECT_EQ(events(missing.out, "read settings from env file").size(), 2u);
}

}  // namespace
