// The CSI self-test: its refusals, the flavour probe, the views it applies, the counters, the
// progress lines, and whole runs on a pool whose boards' serial tasks are simulated.
// g++ 12: see runtime/README.md (A).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "boardconfig/command_builder.hpp"
#include "daemon/selftest.hpp"
#include "unit/pool/pool_harness.hpp"

namespace {

using namespace pooltest;
using namespace ostrel::selftest;
using boardconfig::Band;
using boardconfig::Emitter;
using boardconfig::UniformRadio;

// The pool's operations, with the console probes and the identification scripted by port.
class ScriptedDevices : public Devices {
public:
    using Devices::Devices;

    // Replies by command; a command without one fails as an unopenable port does.
    std::map<std::string, util::Result<std::string>> replies;
    std::vector<std::pair<std::string, std::uint64_t>> probes;
    // Identification outcomes by port; a port without one goes to the pool.
    std::map<std::string, util::Result<ostrel::DeviceIdentity>> identities;

    boost::asio::awaitable<util::Result<std::string>> probe_cli(std::string port, std::string command,
                                                                std::uint64_t wait_ms) override {
        probes.emplace_back(command, wait_ms);
        auto it = replies.find(command);
        if (it == replies.end()) co_return util::Error("open " + port + ": no such port");
        co_return it->second;
    }

    boost::asio::awaitable<util::Result<ostrel::DeviceIdentity>> identify(std::string id) override {
        const auto port = pool_->port_of(id).value_or("");
        auto it = identities.find(port);
        if (it == identities.end()) co_return co_await Devices::identify(std::move(id));
        co_return it->second;
    }
};

ostrel::DeviceIdentity identity(std::optional<std::string> chip, std::string firmware = "0.5.0",
                                std::optional<std::string> mac = "F0:F5:BD:01:02:03") {
    ostrel::DeviceIdentity i;
    i.firmware = std::move(firmware);
    i.chip = std::move(chip);
    i.mac = std::move(mac);
    return i;
}

// A pool on simulated serial tasks, the scripted operations, and the printed lines.
// A flash that reports success at once, unless the test gives its own.
ostrel::PoolServices with_flash(ostrel::PoolServices services) {
    if (!services.flash) {
        services.flash = [](ostrel::FlashJob, std::function<void(float)>)
            -> boost::asio::awaitable<util::Result<ostrel::FlashOutcome>> { co_return ostrel::FlashOutcome{}; };
    }
    return services;
}

struct SelftestRig : PoolRig {
    explicit SelftestRig(ostrel::PoolServices services = {})
        : PoolRig(with_flash(std::move(services))), devices(pool) {
        devices.replies.emplace("version", util::Result<std::string>(std::string("morrowfin velk 1.4.0\r\n")));
    }

    // A board reporting `chip` on `port`; its device id is the port's last component.
    void board(const std::string& port, std::optional<std::string> chip, bool verified = true) {
        const std::string id = port.substr(port.rfind('/') + 1);
        BoardSetup s;
        s.verified = verified;
        s.cached = board_info(chip.value_or("esp32"));
        if (!chip) s.cached->chip.reset();
        tasks.setup(id, s);
        devices.identities.emplace(port, util::Result<ostrel::DeviceIdentity>(identity(chip)));
    }

    util::Result<void> run_test(Options options) {
        Printer print = [this](const std::string& line) {
            {
                std::lock_guard lock(mutex);
                printed.push_back(line);
            }
            if (line.starts_with("capturing for") && on_capture) on_capture();
        };
        Timing timing;
        timing.second = 200ms;
        return run([&]() { return ostrel::selftest::run(devices, options, print, timing); });
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return printed;
    }
    std::vector<std::string> commands(const std::string& id) {
        auto t = tasks.task(id);
        return t ? t->texts() : std::vector<std::string>{};
    }
    void send_frames(const std::string& id, int n) {
        auto t = tasks.task(id);
        ASSERT_NE(t, nullptr) << id;
        for (int i = 0; i < n; ++i) (void)t->handle->frame_tx.send(tessaline::state::Frame{1, 2, 3});
    }

    ScriptedDevices devices;
    std::function<void()> on_capture;
    std::mutex mutex;
    std::vector<std::string> printed;
};

// True when `lines` holds `part` as one contiguous run.
bool holds_run(const std::vector<std::string>& lines, const std::vector<std::string>& part) {
    return std::search(lines.begin(), lines.end(), part.begin(), part.end()) != lines.end();
}

TEST(SelfTest, RefusalsEndTheRunWithTheirSentence) {
    struct Case {
        Options options;
        bool rx_identifies;
        std::string error;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {Options{std::nullopt, {"/dev/rx"}, 5, false, {}}, true, "--csi-selftest requires --tx <port>", {}},
        {Options{"/dev/tx", {}, 5, false, {}},
         true,
         "--csi-selftest needs at least one --rx <port>",
         {"=== CSI self-test ===  TX=/dev/tx  RX=[]  capture=5s  flash=false  modes=None/None"}},
        {Options{"/dev/tx", {"/dev/rx"}, 5, false, {}},
         false,
         "no RX board identified \u2014 cannot measure frames",
         {"=== CSI self-test ===  TX=/dev/tx  RX=[\"/dev/rx\"]  capture=5s  flash=false  modes=None/None",
          "[TX /dev/tx] firmware flavor \u2192 velk (current)",
          "[/dev/tx] TX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
          "[/dev/rx] identify FAILED: no such device 'rx' in the pool: port gone"}},
    };
    for (const auto& c : cases) {
        SelftestRig rig;
        rig.board("/dev/tx", "esp32c6");
        rig.board("/dev/rx", "esp32c6");
        if (!c.rx_identifies) {
            rig.devices.identities.insert_or_assign(
                "/dev/rx", util::Result<ostrel::DeviceIdentity>(
                               util::Error("port gone").context("no such device 'rx' in the pool")));
        }
        auto r = rig.run_test(c.options);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(rig.lines(), c.lines) << c.error;
        EXPECT_TRUE(rig.commands("tx").empty());  // nothing was configured
    }
}

TEST(SelfTest, BannerForms) {
    struct Case {
        Options options;
        std::string banner;
    };
    const std::vector<Case> cases{
        {Options{"COM7", {"COM8"}, 5, false, {}},
         "=== CSI self-test ===  TX=COM7  RX=[\"COM8\"]  capture=5s  flash=false  modes=None/None"},
        {Options{"COM7", {"a\"b", "c\td"}, 0, true, {std::string("ze20-emitter"), std::nullopt}},
         "=== CSI self-test ===  TX=COM7  RX=[\"a\\\"b\", \"c\\td\"]  capture=0s  flash=true  "
         "modes=Some(\"ze20-emitter\")/None"},
    };
    for (const auto& c : cases) {
        SelftestRig rig;
        for (const auto& port : {"COM7", "COM8", "a\"b", "c\td"})
            rig.devices.identities.emplace(port, util::Result<ostrel::DeviceIdentity>(util::Error("x")));
        (void)rig.run_test(c.options);
        ASSERT_FALSE(rig.lines().empty());
        EXPECT_EQ(rig.lines().front(), c.banner);
    }
}

TEST(SelfTest, WholeRunConfiguresCountsAndGivesTheVerdict) {
    SelftestRig rig;
    rig.board("/dev/tx", "esp32c6");
    rig.board("/dev/rx1", "esp32c6");
    rig.board("/dev/rx2", "esp32c6");
    rig.on_capture = [&] {
        rig.send_frames("rx1", 30);
        rig.send_frames("tx", 5);  // the emitter's own frames are not counted
    };
    auto r = rig.run_test(Options{"/dev/tx", {"/dev/rx1", "/dev/rx2"}, 1, false, {}});
    ASSERT_TRUE(r.ok()) << r.error().chain();

    const std::vector<std::string> want{
        "=== CSI self-test ===  TX=/dev/tx  RX=[\"/dev/rx1\", \"/dev/rx2\"]  capture=1s  flash=false  "
        "modes=None/None",
        "[TX /dev/tx] firmware flavor \u2192 velk (current)",
        "[/dev/tx] TX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
        "[/dev/rx1] RX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
        "[/dev/rx2] RX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
        "radio plan: Some(UniformRadio { band: Ghz24, channel: 6, emitter: Ze20 })",
        "[/dev/tx] applying mode=ze20-emitter channel=Some(6) preset=Some(\"ze20\")",
        "[/dev/rx1] applying mode=ze20-receiver channel=Some(6) preset=Some(\"ze20\")",
        "[/dev/rx2] applying mode=ze20-receiver channel=Some(6) preset=Some(\"ze20\")",
        "capturing for 1s\u2026",
        "--- results ---",
        "[RX /dev/rx1] 30 frames in 1s (30.0 fps)",
        "[RX /dev/rx2] 0 frames in 1s (0.0 fps)",
        "VERDICT: frames received \u2192 emitter + collector working.",
    };
    EXPECT_EQ(rig.lines(), want);
    // Only the version probe ran: its reply named the firmware.
    EXPECT_EQ(rig.devices.probes, (std::vector<std::pair<std::string, std::uint64_t>>{{"version", 800}}));

    const auto plan = UniformRadio{Band::Ghz24, 6, Emitter::Ze20};
    const std::pair<std::string, boardconfig::DeviceConfigView> boards[] = {
        {"tx", tx_config(plan, "esp32c6", std::nullopt)},
        {"rx1", rx_config(plan, "esp32c6", std::nullopt)},
        {"rx2", rx_config(plan, "esp32c6", std::nullopt)},
    };
    for (const auto& [id, view] : boards) {
        auto composed = cantrel::commands_for(view, "esp32c6").value();
        composed.push_back("set-log-mode --mode=serialized");
        composed.push_back("start");
        const auto got = rig.commands(id);
        EXPECT_TRUE(holds_run(got, composed)) << id << ::testing::PrintToString(got);
        const auto start = std::find(got.begin(), got.end(), "start");
        EXPECT_NE(std::find(start, got.end(), "q"), got.end()) << id;  // stopped
        EXPECT_FALSE(rig.pool->registry()->get(id)->collecting.load()) << id;
        const std::string wifi = id == "tx" ? "set-wifi --mode=ze20-emitter" : "set-wifi --mode=ze20-receiver";
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](auto& l) { return l.starts_with(wifi); }), 1) << id;
    }
}

// Pool services whose run starts and stops call `hook` with the step and the device id first.
using StepHook = std::function<void(std::string_view step, std::string_view id)>;
ostrel::PoolServices calling_at_steps(const StepHook& hook) {
    ostrel::PoolServices services;
    services.run_step = [&hook](std::string_view step, std::string_view id) -> boost::asio::awaitable<void> {
        if (hook) hook(step, id);
        co_return;
    };
    return services;
}

TEST(SelfTest, OnlyTheFramesOfTheCaptureWindowCount) {
    StepHook hook;
    SelftestRig rig(calling_at_steps(hook));
    rig.board("/dev/tx", "esp32c6");
    rig.board("/dev/rx1", "esp32c6");
    rig.board("/dev/rx2", "esp32c6");
    hook = [&](std::string_view step, std::string_view id) {
        // Before the window: rx1 is subscribed while rx2 starts. After it: the boards stop.
        if (step == "start" && id == "rx2") rig.send_frames("rx1", 7);
        if (step == "stop" && id == "tx") {
            rig.send_frames("rx1", 11);
            rig.send_frames("rx2", 13);
        }
    };
    rig.on_capture = [&] {
        rig.send_frames("rx1", 30);
        rig.send_frames("rx2", 20);
    };
    auto r = rig.run_test(Options{"/dev/tx", {"/dev/rx1", "/dev/rx2"}, 2, false, {}});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_TRUE(holds_run(rig.lines(), {"--- results ---", "[RX /dev/rx1] 30 frames in 2s (15.0 fps)",
                                        "[RX /dev/rx2] 20 frames in 2s (10.0 fps)"}))
        << ::testing::PrintToString(rig.lines());
}

TEST(SelfTest, FramesWithoutARunningEmitterDoNotPass) {
    struct Case {
        std::string name;
        std::vector<std::string> rx;
        std::function<void(SelftestRig&)> setup;
        std::string failed_line;  // the start of the emitter's failure line
        std::string why;
    };
    const std::vector<Case> cases{
        {"identify",
         {"/dev/rx"},
         [](SelftestRig& rig) {
             rig.devices.identities.insert_or_assign("/dev/tx",
                                                     util::Result<ostrel::DeviceIdentity>(util::Error("silent")));
         },
         "[/dev/tx] identify FAILED: silent", "identify FAILED"},
        {"unverified",
         {"/dev/rx"},
         [](SelftestRig& rig) { rig.board("/dev/tx", "esp32c6", /*verified=*/false); },
         "[/dev/tx] apply_config FAILED: ", "apply_config FAILED"},
        {"start", {"/dev/rx"}, [](SelftestRig&) {}, "[/dev/tx] start_run FAILED: collection already running on tx",
         "start_run FAILED"},
        {"shared port", {"/dev/tx", "/dev/rx"}, [](SelftestRig&) {},
         "[/dev/tx] start_run FAILED: collection already running on tx", "its port is also given as an RX"},
    };
    // With frames or without, the verdict names what the emitter did not do.
    for (const int frames : {12, 0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + ", " + std::to_string(frames) + " frames");
            StepHook hook;
            SelftestRig rig(calling_at_steps(hook));
            rig.board("/dev/tx", "esp32c6");
            rig.board("/dev/rx", "esp32c6");
            c.setup(rig);
            if (c.name == "start") {
                // The emitter's start finds a run already going.
                hook = [&](std::string_view step, std::string_view id) {
                    if (step == "start" && id == "tx") rig.pool->registry()->get("tx")->collecting.store(true);
                };
            }
            rig.on_capture = [&] { rig.send_frames("rx", frames); };
            auto r = rig.run_test(Options{"/dev/tx", c.rx, 1, false, {}});
            ASSERT_TRUE(r.ok()) << r.error().chain();
            const auto lines = rig.lines();
            EXPECT_EQ(
                std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(c.failed_line); }), 1)
                << ::testing::PrintToString(lines);
            const std::string advice = c.name == "shared port" ? "Give the TX board a port of its own and re-run."
                                                               : "Fix the TX board and re-run.";
            const std::string verdict =
                frames > 0 ? "VERDICT: frames received, but the TX board did not run (" + c.why +
                                 ") \u2192 the frames seen do not show an emitter. " + advice
                           : "VERDICT: ZERO frames on all RX \u2192 the TX board did not run (" + c.why +
                                 "), so nothing was emitted. " + advice;
            EXPECT_TRUE(holds_run(lines, {"[RX /dev/rx] " + std::to_string(frames) + " frames in 1s (" +
                                              std::to_string(frames) + ".0 fps)",
                                          verdict}))
                << ::testing::PrintToString(lines);
        }
    }
}

TEST(SelfTest, BoardFailuresArePrintedAndTheRunGoesOn) {
    ostrel::PoolServices services;
    services.flash = [](ostrel::FlashJob job,
                        std::function<void(float)> progress) -> boost::asio::awaitable<util::Result<ostrel::FlashOutcome>> {
        if (job.port == "/dev/rx1") co_return util::Error("no image for chip");
        for (float f : {0.05f, 0.5f, 1.0f}) progress(f);
        co_return ostrel::FlashOutcome{};
    };
    SelftestRig rig(std::move(services));
    rig.devices.replies.clear();  // the port cannot be opened: indeterminate
    rig.board("/dev/tx", "esp32c6");
    rig.board("/dev/rx1", "esp32c6", /*verified=*/false);  // apply and start fail
    rig.board("/dev/rx2", "esp32c6");
    rig.tasks.setup("rx2", {true, board_info("esp32h9"), std::nullopt});  // no decoder: subscription fails
    auto r = rig.run_test(Options{"/dev/tx", {"/dev/rx1", "/dev/rx2"}, 0, true, {}});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto lines = rig.lines();

    EXPECT_EQ(lines[1], "[TX /dev/tx] firmware flavor \u2192 indeterminate \u2014 no `version` command, and ZE20 "
                        "probing cannot discriminate on a non-AX chip");
    EXPECT_TRUE(holds_run(lines, {"[/dev/tx] flashing velk firmware\u2026", "    flashing\u2026 50%",
                                  "    flashing\u2026 100%", "[/dev/tx] TX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
                                  "[/dev/rx1] flashing velk firmware\u2026", "[/dev/rx1] flash FAILED: no image for chip",
                                  "[/dev/rx1] RX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03"}))
        << ::testing::PrintToString(lines);
    auto failed = [&](std::string_view prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(failed("[/dev/rx1] apply_config FAILED: "), 1);
    EXPECT_EQ(failed("[/dev/rx1] start_run FAILED: "), 1);
    EXPECT_TRUE(holds_run(lines, {"[/dev/rx2] subscribe_csi FAILED: unknown/unsupported chip Some(\"esp32h9\") for "
                                  "CSI decode",
                                  "capturing for 0s\u2026", "--- results ---",
                                  "VERDICT: ZERO frames on all RX \u2192 TX firmware accepts the emitter mode, so "
                                  "check antenna/channel and that TX and RX share the same channel."}))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back().rfind("VERDICT: ", 0), 0u);
}

TEST(SelfTest, WithoutChipsThereIsNoPlanAndDefaultsStand) {
    SelftestRig rig;
    rig.board("/dev/tx", std::nullopt);
    rig.board("/dev/rx", std::nullopt);
    auto r = rig.run_test(Options{"/dev/tx", {"/dev/rx"}, 0, false, {std::string("sniffer"), std::string("sniffer")}});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto tx_default = cantrel::default_view_for_chip(std::nullopt);
    EXPECT_TRUE(holds_run(rig.lines(), {"[/dev/tx] TX chip=? fw=0.5.0 mac=F0:F5:BD:01:02:03",
                                        "[/dev/rx] RX chip=? fw=0.5.0 mac=F0:F5:BD:01:02:03", "radio plan: None",
                                        "[/dev/tx] applying mode=" + tx_default.wifi.mode + " channel=" +
                                            (tx_default.wifi.channel ? "Some(" + std::to_string(*tx_default.wifi.channel) + ")" : "None") +
                                            " preset=" + optional_text(tx_default.csi.preset)}))
        << ::testing::PrintToString(rig.lines());
    const auto lines = rig.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[/dev/rx] applying mode=sniffer channel=" +
                             (tx_default.wifi.channel ? "Some(" + std::to_string(*tx_default.wifi.channel) + ")" : "None") +
                             " preset=" + optional_text(tx_default.csi.preset)),
              1)
        << ::testing::PrintToString(rig.lines());
}

TEST(SelfTest, APortNamedTwiceIsProcessedPerMention) {
    SelftestRig rig;
    rig.board("/dev/tx", "esp32c6");
    auto r = rig.run_test(Options{"/dev/tx", {"/dev/tx"}, 0, false, {}});
    ASSERT_TRUE(r.ok()) << r.error().chain();
    const auto lines = rig.lines();
    EXPECT_TRUE(holds_run(lines, {"[/dev/tx] TX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03",
                                  "[/dev/tx] RX chip=esp32c6 fw=0.5.0 mac=F0:F5:BD:01:02:03"}));
    // One board, started once: the second start finds its run going.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[/dev/tx] start_run FAILED: collection already running on tx"), 1);
}

TEST(SelfTest, BoardsAreRecordedUnderTheirDeviceIds) {
    struct Case {
        std::optional<tessaline::serial::PortEntry> entry;  // none: the port is not listed
        std::string port;
        std::string id;
        std::optional<std::string> mac;
        bool native;
    };
    const std::vector<Case> cases{
        {FakePorts::native("/dev/ttyACM0", "aa:BB:cc:DD:ee:FF"), "/dev/ttyACM0", "aa-BB-cc-DD-ee-FF",
         "aa:BB:cc:DD:ee:FF", true},
        {FakePorts::bridge("/dev/ttyUSB0", "0001"), "/dev/ttyUSB0", "ttyUSB0", std::nullopt, false},
        {std::nullopt, "/dev/tty.usbserial-0001", "tty-usbserial-0001", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SelftestRig rig;
        if (c.entry) rig.ports->add(*c.entry);
        rig.devices.identities.emplace(c.port, util::Result<ostrel::DeviceIdentity>(util::Error("silent")));
        auto r = rig.run_test(Options{c.port, {c.port}, 0, false, {}});
        ASSERT_FALSE(r.ok());
        auto detected = rig.pool->detected(c.id);
        ASSERT_TRUE(detected.has_value()) << c.id;
        EXPECT_EQ(detected->port, c.port);
        EXPECT_EQ(detected->usb_mac, c.mac) << c.id;
        EXPECT_EQ(detected->native_usb_jtag, c.native) << c.id;
    }
}

TEST(ProbeFlavor, RepliesDecideTheFlavour) {
    using R = util::Result<std::string>;
    const R invalid = std::string("error: Invalid WiFi mode 'x'\r\n");
    const R ok = std::string("OK\r\n");
    const R c6 = std::string("MORROWFIN/0.5.0\r\n  chip=ESP32C6\r\nEND-INFO\r\n");
    const R s3 = std::string("chip=esp32s3\n");
    struct Case {
        std::map<std::string, R> replies;
        FirmwareFlavor flavor;
        std::size_t probes;
    };
    const std::vector<Case> cases{
        {{{"version", std::string("VeLk 2.0")}}, FirmwareFlavor::VelkCurrent, 1},
        {{{"info", c6}, {"set-wifi --mode=ze20-emitter", ok}}, FirmwareFlavor::VelkCurrent, 3},
        {{{"info", c6}, {"set-wifi --mode=ze20-emitter", invalid}, {"set-wifi --mode=ze20-injector", ok}},
         FirmwareFlavor::VelkPreRename, 4},
        {{{"info", c6}, {"set-wifi --mode=ze20-emitter", invalid}, {"set-wifi --mode=ze20-injector", invalid}},
         FirmwareFlavor::Public, 4},
        {{{"info", s3}, {"set-wifi --mode=ze20-emitter", invalid}, {"set-wifi --mode=ze20-injector", invalid}},
         FirmwareFlavor::Indeterminate, 4},
        {{}, FirmwareFlavor::Indeterminate, 2},  // unopenable port
        {{{"info", c6}}, FirmwareFlavor::Indeterminate, 3},
        {{{"info", c6}, {"set-wifi --mode=ze20-emitter", invalid}}, FirmwareFlavor::Indeterminate, 4},
    };
    const std::vector<std::pair<std::string, std::uint64_t>> all{
        {"version", 800}, {"info", 1200}, {"set-wifi --mode=ze20-emitter", 800}, {"set-wifi --mode=ze20-injector", 800}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SelftestRig rig;
        rig.devices.replies = cases[i].replies;
        auto flavor = rig.run([&]() { return probe_flavor(rig.devices, "/dev/tx"); });
        EXPECT_EQ(flavor, cases[i].flavor) << "case " << i;
        EXPECT_EQ(rig.devices.probes, std::vector(all.begin(), all.begin() + cases[i].probes)) << "case " << i;
    }
}

TEST(ProbeFlavor, ChipLineOfAnInfoReply) {
    const std::pair<std::string, std::string> cases[] = {
        {"banner\r\nchip=ESP32C6\r\nEND-INFO\r\n", "esp32c6"},
        {"  chip= esp32s3  \n", "esp32s3"},
        {"chip = esp32c6\nchip=esp32\n", "esp32"},  // blanks around "=" do not count
        {"name=x\n", ""},
        {"chip=", ""},
    };
    for (const auto& [reply, chip] : cases) EXPECT_EQ(chip_from_info_reply(reply), chip) << reply;
}

TEST(Views, PlanOverridesAndDefaults) {
    const UniformRadio ze20{Band::Ghz24, 6, Emitter::Ze20};
    const UniformRadio ht40{Band::Ghz5, 36, Emitter::Ht40};
    const UniformRadio ht20{Band::Ghz24, 1, Emitter::Ht20};
    struct Case {
        bool tx;
        std::optional<UniformRadio> plan;
        std::optional<std::string> over;
        std::string mode;
        std::optional<std::string> preset;
        std::optional<std::string> protocol;
    };
    const auto base = cantrel::default_view_for_chip("esp32c6");
    const std::vector<Case> cases{
        {true, ze20, std::nullopt, "ze20-emitter", "ze20", "ax"},
        {true, ht40, std::nullopt, "ht40-emitter", std::nullopt, "n"},
        {true, ht20, std::string("custom-tx"), "custom-tx", std::nullopt, "n"},
        {false, ze20, std::nullopt, "ze20-receiver", "ze20", "ax"},
        {false, ht20, std::nullopt, "sniffer", std::nullopt, "n"},
        {false, ht40, std::string("custom-rx"), "custom-rx", std::nullopt, "n"},
    };
    for (const auto& c : cases) {
        auto v = c.tx ? tx_config(c.plan, "esp32c6", c.over) : rx_config(c.plan, "esp32c6", c.over);
        EXPECT_EQ(v.wifi.mode, c.mode);
        EXPECT_EQ(v.wifi.channel, c.plan->channel) << c.mode;
        EXPECT_EQ(v.csi.preset, c.preset) << c.mode;
        EXPECT_EQ(v.collection.protocol, c.protocol) << c.mode;
        EXPECT_EQ(v.wifi.inject_period_ms, c.tx ? std::optional<std::uint32_t>(10) : base.wifi.inject_period_ms);
        EXPECT_EQ(v.collection.periodicity_hz, c.tx ? std::optional<std::uint64_t>(100) : base.collection.periodicity_hz);
    }
    // Without a plan the sniffer takes only its override, the emitter only the 100 Hz.
    auto rx = rx_config(std::nullopt, "esp32c6", std::string("sniffer"));
    auto want_rx = base;
    want_rx.wifi.mode = "sniffer";
    EXPECT_EQ(rx, want_rx);
    EXPECT_EQ(rx_config(std::nullopt, "esp32c6", std::nullopt), base);
    auto tx = tx_config(std::nullopt, "esp32c6", std::string("ignored"));
    auto want_tx = base;
    want_tx.collection.periodicity_hz = 100;
    EXPECT_EQ(tx, want_tx);
}

TEST(Report, ResultLinesAndVerdicts) {
    EXPECT_EQ(result_line("COM8", 250, 5), "[RX COM8] 250 frames in 5s (50.0 fps)");
    EXPECT_EQ(result_line("COM8", 7, 3), "[RX COM8] 7 frames in 3s (2.3 fps)");
    EXPECT_EQ(result_line("COM8", 9, 0), "[RX COM8] 9 frames in 0s (9.0 fps)");
    EXPECT_EQ(result_line("COM8", 0, 18446744073709551615ull), "[RX COM8] 0 frames in 18446744073709551615s (0.0 fps)");

    const std::string check = "ZERO frames on all RX \u2192 TX firmware accepts the emitter mode, so check "
                              "antenna/channel and that TX and RX share the same channel.";
    const std::string public_zero =
        "ZERO frames on all RX \u2192 TX is running PUBLIC firmware. Current public builds do carry the HT emitters "
        "(ESP-NOW on classic chips), but not ZE20 \u2014 if the derived plan was ZE20, or the build predates the "
        "ESP-NOW emitter, nothing radiates. Re-flash velk (--flash) and re-run.";
    auto not_run = [](std::string_view why, std::string_view advice) {
        return "frames received, but the TX board did not run (" + std::string(why) +
               ") \u2192 the frames seen do not show an emitter. " + std::string(advice);
    };
    auto none_emitted = [](std::string_view why, std::string_view advice) {
        return "ZERO frames on all RX \u2192 the TX board did not run (" + std::string(why) +
               "), so nothing was emitted. " + std::string(advice);
    };
    const std::string fix = "Fix the TX board and re-run.";
    const std::tuple<std::uint64_t, FirmwareFlavor, std::optional<TxNotRun>, std::string> cases[] = {
        {1, FirmwareFlavor::Public, std::nullopt, "frames received \u2192 emitter + collector working."},
        {0, FirmwareFlavor::VelkPreRename, std::nullopt,
         "ZERO frames on all RX \u2192 TX is running VELK firmware from before the emitter/collector rename, so it "
         "rejects the current mode names. Re-flash velk (--flash) and re-run."},
        {0, FirmwareFlavor::Public, std::nullopt, public_zero},
        {0, FirmwareFlavor::VelkCurrent, std::nullopt, check},
        {0, FirmwareFlavor::Indeterminate, std::nullopt, check},
        // Frames without a running emitter pass nothing.
        {5, FirmwareFlavor::VelkCurrent, TxNotRun::Identify, not_run("identify FAILED", fix)},
        {5, FirmwareFlavor::Indeterminate, TxNotRun::ApplyConfig, not_run("apply_config FAILED", fix)},
        {1, FirmwareFlavor::VelkCurrent, TxNotRun::StartRun, not_run("start_run FAILED", fix)},
        {9, FirmwareFlavor::VelkCurrent, TxNotRun::AlsoAnRx,
         not_run("its port is also given as an RX", "Give the TX board a port of its own and re-run.")},
        // Without frames they name the emitter's failure too, whatever the firmware flavour.
        {0, FirmwareFlavor::VelkCurrent, TxNotRun::Identify, none_emitted("identify FAILED", fix)},
        {0, FirmwareFlavor::Indeterminate, TxNotRun::ApplyConfig, none_emitted("apply_config FAILED", fix)},
        {0, FirmwareFlavor::Public, TxNotRun::StartRun, none_emitted("start_run FAILED", fix)},
        {0, FirmwareFlavor::VelkPreRename, TxNotRun::AlsoAnRx,
         none_emitted("its port is also given as an RX", "Give the TX board a port of its own and re-run.")},
    };
    for (const auto& [total, flavor, tx_not_run, text] : cases)
        EXPECT_EQ(verdict(total, flavor, tx_not_run), text) << total;

    EXPECT_EQ(flavor_text(FirmwareFlavor::VelkPreRename),
              "velk, PRE-RENAME \u2192 rejects current mode names; re-flash velk (--flash)");
    EXPECT_EQ(flavor_text(FirmwareFlavor::Public),
              "PUBLIC \u2192 HT emitters only, no ZE20; re-flash velk (--flash) for ZE20");
}

TEST(Progress, PrintsEveryTenPoints) {
    struct Case {
        std::vector<float> fractions;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {{0.05f, 0.12f, 0.19f, 0.25f, 1.0f}, {"    flashing\u2026 12%", "    flashing\u2026 25%", "    flashing\u2026 100%"}},
        {{0.0f, -1.0f, std::nanf(""), 0.099f}, {}},
        {{3.0f, std::numeric_limits<float>::infinity()}, {"    flashing\u2026 255%", "    flashing\u2026 255%"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        StdoutProgress progress([&](const std::string& line) { got.push_back(line); });
        for (float f : c.fractions) progress.set(f);
        EXPECT_EQ(got, c.lines);
    }
}

TEST(Counting, TakesWhatIsThereLagsIncluded) {
    auto tx = runtime::Broadcast<tessaline::state::Frame>::create(8);
    auto rx = tx.subscribe();
    EXPECT_EQ(take_frames(rx), 0u);
    // 48 frames into a ring of 8: the receiver lags by 40 and then reads 8.
    for (int i = 0; i < 48; ++i) (void)tx.send(tessaline::state::Frame{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(take_frames(rx), 48u);
    EXPECT_EQ(take_frames(rx), 0u);
    (void)tx.send(tessaline::state::Frame{});
    (void)tx.send(tessaline::state::Frame{});
    // A closed broadcast still gives what it kept.
    { auto gone = std::move(tx); }
    EXPECT_EQ(take_frames(rx), 2u);
    EXPECT_EQ(take_frames(rx), 0u);
}

}  // namespace
