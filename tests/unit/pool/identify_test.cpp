// Identification: the information block read directly on a port the pool opens (a simulated
// board behind an in-memory port) or through the board's serial task.
#include <fstream>

#include <gtest/gtest.h>

#include "pool_harness.hpp"
#include "support/board_sim/fake_port_link.hpp"
#include "support/board_sim/sim_board.hpp"
#include "support/fake_port/fake_port.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace pooltest;
using ostrel::ProbeFailure;

// Joins a pool to a simulated board through an in-memory port. The pool opens the port as it would
// a real one, the board answers what is written, and tests change either side through the members.
struct ProbeRig {
    explicit ProbeRig(boardsim::BoardConfig config = {}, fernwick::release::FirmwareRelease release = {})
        : board(std::move(config)) {
        ostrel::PoolServices services;
        // Ports are opened through the hub, so a path never added to it, such as /dev/ttyNONE,
        // fails to open.
        services.opener = hub;
        // Boot requests are only recorded, so a test can check whether and for which port one was
        // made.
        services.usb_jtag_boot_app = [this](std::string port) { boots.push_back(port); };
        rig = std::make_unique<PoolRig>(std::move(services));
        // A release directory can only be given when the pool is created, so the rig's pool is
        // replaced here. The new one shares the hub and the rig's port list, so later changes to
        // that list still reach it.
        if (release.local_dir)
            rig->pool = ostrel::Pool::create(release, "/cache", std::nullopt, 115200, short_timing(), [&] {
                ostrel::PoolServices s;
                s.opener = hub;
                s.enumerator = rig->ports;
                return s;
            }());
        port = hub->add("/dev/ttyUSB0");
        // The board is joined to the port before its reset, so that its boot output has somewhere
        // to go. Waiting for it to settle keeps that output from mixing with a probe's answer.
        boardsim::attach_to_fake_port(board, port);
        board.reset();
        board.wait_settled(2s);
        // "0001" is not shaped like a MAC, so this serial number cannot stand in for one.
        rig->ports->add(FakePorts::bridge("/dev/ttyUSB0", "0001"));
        rig->pool->note_detected("ttyUSB0", "/dev/ttyUSB0", std::nullopt, false);
    }
    // Members are destroyed in reverse order, which would take boots and board away before the
    // pool. Ending the rig first means the boot hook, which captures this, cannot outlive what it
    // writes to.
    ~ProbeRig() { rig.reset(); }

    // Must stay declared above hub, whose initialiser takes this context's executor: members are
    // built in declaration order.
    boost::asio::io_context io;  // fake ports post completions of asynchronous reads here
    std::unique_ptr<PoolRig> rig;
    std::shared_ptr<testsupport::FakePortHub> hub = std::make_shared<testsupport::FakePortHub>(io.get_executor());
    boardsim::SimBoard board;
    std::shared_ptr<testsupport::FakePort> port;
    std::vector<std::string> boots;
};

// The board's textual settings come back typed: "defmt" as Deferred, "auto" as Auto and "921600"
// as a number.
TEST(DirectInfo, ReadsTheBlockOfASimulatedBoard) {
    boardsim::BoardConfig config;
    config.log = "defmt";
    config.transport = "auto";
    config.baud = "921600";
    config.echo = true;
    ProbeRig r(config);
    auto got = r.rig->run([&]() { return r.rig->pool->direct_info("/dev/ttyUSB0"); });
    ASSERT_TRUE(std::holds_alternative<ostrel::ProbedInfo>(got)) << r.port->written();
    const auto& info = std::get<ostrel::ProbedInfo>(got);
    EXPECT_EQ(info.firmware, "0.5.0");
    EXPECT_EQ(info.chip, "esp32c6");
    EXPECT_EQ(info.protocol, 4u);
    EXPECT_EQ(info.baud, 921600u);
    EXPECT_EQ(info.log_encoding, ostrel::LogEncoding::Deferred);
    EXPECT_EQ(info.transport, ostrel::LogTransport::Auto);
    // The probe sends "q" ahead of its request, since a board that is still collecting would not
    // answer it, then an empty line, then info.
    EXPECT_TRUE(r.port->written().starts_with("q\r\n\r\ninfo\r\n")) << r.port->written();
    // A direct read must give the port back, or a serial task attached later could not open it.
    EXPECT_FALSE(r.port->is_open());
}

TEST(DirectInfo, Failures) {
    struct Case {
        const char* name;
        std::function<void(ProbeRig&)> arrange;
        std::string port;
        ProbeFailure expected;
    };
    // The rows differ in how far the read gets. Silence runs into the time limit, and lines
    // without END-INFO count as an answer that is no block. In the last row the board is unhooked
    // and the port ends after the header line, which is reported as a closed port although a line
    // had arrived.
    const Case cases[] = {
        {"missing port", [](ProbeRig&) {}, "/dev/ttyNONE", ProbeFailure::OpenFailed},
        {"silent board", [](ProbeRig& r) { r.board.update_config([](auto& c) { c.personality = boardsim::Personality::Silent; }); },
         "/dev/ttyUSB0", ProbeFailure::TimedOut},
        {"no END-INFO", [](ProbeRig& r) { r.board.update_config([](auto& c) { c.personality = boardsim::Personality::NoEndInfo; }); },
         "/dev/ttyUSB0", ProbeFailure::NotInfoBlock},
        {"end of stream", [](ProbeRig& r) { r.port->set_peer({}); r.port->reply_to("info\r\n", "MORROWFIN/1\r\n"); r.port->push_eof(); },
         "/dev/ttyUSB0", ProbeFailure::PortClosed},
    };
    for (const auto& c : cases) {
        // A new rig for each row, because arrange changes the board or the port for good.
        ProbeRig r;
        c.arrange(r);
        auto got = r.rig->run([&]() { return r.rig->pool->direct_info(c.port); });
        ASSERT_TRUE(std::holds_alternative<ProbeFailure>(got)) << c.name;
        EXPECT_EQ(std::get<ProbeFailure>(got), c.expected) << c.name;
    }
}

TEST(DirectInfo, SuspendedPortIsNotOpened) {
    ProbeRig r;
    auto hold = r.rig->run([&]() { return r.rig->pool->suspend_and_detach("/dev/ttyUSB0"); });
    ASSERT_TRUE(hold.ok());
    // Counted after the take-over, which may open the port itself, so that only an open made by
    // direct_info would raise the number.
    const int opens = r.port->open_count();
    auto got = r.rig->run([&]() { return r.rig->pool->direct_info("/dev/ttyUSB0"); });
    EXPECT_EQ(std::get<ProbeFailure>(got), ProbeFailure::PortSuspended);
    EXPECT_EQ(r.port->open_count(), opens);
}

TEST(Identify, StoresWhatTheBoardSaidAndTheViewShowsIt) {
    boardsim::BoardConfig config;
    config.mac = std::nullopt;  // no mac= line: the USB serial number stands in when MAC-shaped
    config.transport = "auto";
    config.baud = "921600";
    config.log = "defmt";
    ProbeRig r(config);
    // Replaces the rig's "0001" entry with a serial number shaped like a MAC, which then becomes
    // the identity's MAC.
    r.rig->ports->set({FakePorts::bridge("/dev/ttyUSB0", "aa:bb:cc:dd:ee:ff")});
    auto identity = r.rig->run([&]() { return r.rig->pool->identify("ttyUSB0"); });
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity.value(), (ostrel::DeviceIdentity{"0.5.0", "aa:bb:cc:dd:ee:ff", "esp32c6", 921600u, false}));
    EXPECT_TRUE(r.boots.empty());

    auto view = r.rig->pool->detected_view_of("ttyUSB0");
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->verified);
    EXPECT_TRUE(view->protocol_supported());
    EXPECT_EQ(view->log_encoding, "defmt");
    EXPECT_EQ(view->log_transport, "auto");
    EXPECT_EQ(view->baud, 921600u);
    // The log mode follows the stored identification: array-list for this defmt board, and
    // serialized again at the end, when the record has been cleared.
    EXPECT_EQ(r.rig->pool->log_mode_for("ttyUSB0"), "array-list");
    EXPECT_EQ(r.rig->pool->chip_of("ttyUSB0"), "esp32c6");

    // A later failed identification keeps what the good one stored; a new detection clears it.
    r.board.update_config([](auto& c) { c.personality = boardsim::Personality::Silent; });
    // Capturing starts after the good identification, so the single warning below belongs to the
    // failed one.
    testsupport::LogCapture log;
    auto failed = r.rig->run([&]() { return r.rig->pool->identify("ttyUSB0"); });
    // A board that does not answer is still a successful result with a placeholder firmware text;
    // callers must read that text, not only ok().
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed.value().firmware, "unknown (no response)");
    EXPECT_EQ(failed.value().mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(log.matching("identify: no morrowfin info").size(), 1u);
    EXPECT_NE(log.matching("identify: no morrowfin info")[0].find("timed out waiting for END-INFO"), std::string::npos);
    EXPECT_TRUE(r.rig->pool->detected_view_of("ttyUSB0")->verified);
    r.rig->pool->note_detected("ttyUSB0", "/dev/ttyUSB0", std::nullopt, false);
    EXPECT_FALSE(r.rig->pool->detected_view_of("ttyUSB0")->verified);
    EXPECT_EQ(r.rig->pool->log_mode_for("ttyUSB0"), "serialized");
}

TEST(Identify, UnknownIdAndBoardsThatDoNotAnswer) {
    ProbeRig r;
    auto unknown = r.rig->run([&]() { return r.rig->pool->identify("nope"); });
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "no such device 'nope' in the pool");

    // Lines but no block: a flash is needed. The second attempt succeeds: no warning.
    r.board.update_config([](auto& c) { c.personality = boardsim::Personality::NoEndInfo; });
    auto no_block = r.rig->run([&]() { return r.rig->pool->identify("ttyUSB0"); });
    // Lines without a block give "flash required", whereas a board that sends nothing gives "no
    // response".
    EXPECT_EQ(no_block.value().firmware, "unknown (flash required)");
    EXPECT_EQ(no_block.value().chip, std::nullopt);
}

TEST(Identify, NativeBoardNotAttachedIsBootedFirst) {
    ProbeRig r;
    // The rig detected this board as not native, so the native flag in the identity comes from the
    // port list read during identification.
    r.rig->ports->set({FakePorts::native("/dev/ttyUSB0", "F0:F5:BD:01:02:03")});
    auto identity = r.rig->run([&]() { return r.rig->pool->identify("ttyUSB0"); });
    ASSERT_TRUE(identity.ok());
    EXPECT_TRUE(identity.value().native_usb_jtag);
    EXPECT_EQ(r.boots, (std::vector<std::string>{"/dev/ttyUSB0"}));
}

// Once a board is attached, its serial task owns the port, so identify asks that task instead of
// opening the port a second time.
TEST(Identify, ThroughTheSerialTask) {
    PoolRig rig;
    rig.pool->note_detected("a", "/dev/a", std::nullopt, false);
    // Verified with information cached: answered from the cache, the task is not asked.
    rig.tasks.setup("a", {true, board_info(), std::nullopt});
    ASSERT_TRUE(rig.pool->ensure_attached("a").ok());
    auto cached = rig.run([&]() { return rig.pool->identify("a"); });
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached.value().chip, "esp32c6");
    EXPECT_EQ(cached.value().baud, std::nullopt);
    EXPECT_EQ(rig.tasks.task("a")->info_requests(), 0);

    // Not verified: the task is asked; its refusal reads as no information block.
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    rig.tasks.setup("b", {false, std::nullopt, tessaline::state::InfoReply(std::string("collection is running; CLI is locked until stop"))});
    ASSERT_TRUE(rig.pool->ensure_attached("b").ok());
    auto refused = rig.run([&]() { return rig.pool->identify("b"); });
    EXPECT_EQ(refused.value().firmware, "unknown (flash required)");
    // Two requests for one call: a refusal is tried once more before the result is settled.
    EXPECT_EQ(rig.tasks.task("b")->info_requests(), 2);

    // A task that takes no requests: each attempt ends at the reply limit, also once the
    // request queue is full, and the identification ends.
    rig.pool->note_detected("c", "/dev/c", std::nullopt, false);
    rig.tasks.setup("c", {false, std::nullopt, std::nullopt});
    ASSERT_TRUE(rig.pool->ensure_attached("c").ok());
    rig.tasks.task("c")->hold_info_requests(true);
    // Repeated so that later rounds meet requests left unanswered by earlier ones. Each round must
    // still come back, whether its request waits in the queue or finds no room there.
    for (int i = 0; i < 3; ++i) {
        auto silent = rig.run([&]() { return rig.pool->identify("c"); });
        EXPECT_EQ(silent.value().firmware, "unknown (no response)");
    }
}

}  // namespace

namespace {

// Each step adds one condition: a stored identification, then an entry at the expected path, then
// a regular file there. The path is built from the chip the board reported, so esp32c6 leads to
// morrowfin-esp32c6-defmt.elf.
TEST(DefmtElfFor, OnlyForAnIdentifiedDeferredBoardWithItsImage) {
    testsupport::TempDir dir;
    fernwick::release::FirmwareRelease release;
    release.local_dir = dir.path();
    boardsim::BoardConfig config;
    config.log = "defmt";
    ProbeRig r(config, release);
    const auto image = dir.path() / "morrowfin-esp32c6-defmt.elf";

    EXPECT_EQ(r.rig->pool->defmt_elf_for("ttyUSB0"), std::nullopt);  // not identified yet
    ASSERT_TRUE(r.rig->run([&]() { return r.rig->pool->identify("ttyUSB0"); }).ok());
    EXPECT_EQ(r.rig->pool->defmt_elf_for("ttyUSB0"), std::nullopt);  // no image
    std::filesystem::create_directory(image);
    EXPECT_EQ(r.rig->pool->defmt_elf_for("ttyUSB0"), std::nullopt);  // a directory of that name
    std::filesystem::remove(image);
    std::ofstream(image) << "elf";
    // The image appeared after the identification and is found without another one, so the
    // directory is looked at on each call. The file holds just "elf", which shows that its
    // contents are not checked.
    EXPECT_EQ(r.rig->pool->defmt_elf_for("ttyUSB0"), image);
    // A new detection clears the identification.
    r.rig->pool->note_detected("ttyUSB0", "/dev/ttyUSB0", std::nullopt, false);
    EXPECT_EQ(r.rig->pool->defmt_elf_for("ttyUSB0"), std::nullopt);
}

TEST(DefmtElfFor, ChipNamesThatCouldLeaveTheDirectoryAreRefused) {
    testsupport::TempDir dir;
    fernwick::release::FirmwareRelease release;
    release.local_dir = dir.path() / "fw";
    // This directory has to exist for the path to resolve: from fw/morrowfin-.. one ".." leads to
    // fw and the next to the temporary directory, where x-defmt.elf lies.
    std::filesystem::create_directories(*release.local_dir / "morrowfin-..");
    // fw/morrowfin-../../../x-defmt.elf names a file outside the image directory.
    std::ofstream(dir.path() / "x-defmt.elf") << "elf";
    // Proves that the joined path really reaches a file, so the empty result at the end comes from
    // refusing the name and not from a missing image.
    ASSERT_TRUE(std::filesystem::is_regular_file(*release.local_dir / "morrowfin-../../../x-defmt.elf"));
    boardsim::BoardConfig config;
    config.log = "defmt";
    config.chip = "../../../x";
    ProbeRig r(config, release);
    ASSERT_TRUE(r.rig->run([&]() { return r.rig->pool->identify("ttyUSB0"); }).ok());
    // The chip name is stored just as the board sent it; the refusal happens where a path would be
    // built from it, so other users of chip_of must expect such text.
    EXPECT_EQ(r.rig->pool->chip_of("ttyUSB0"), "../../../x");
    EXPECT_EQ(r.rig->pool->defmt_elf_for("ttyUSB0"), std::nullopt);
}

}  // namespace
