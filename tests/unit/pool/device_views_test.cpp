// The pool's record of boards: detection, lazy attach, forgetting, re-initialisation, and the
// device records built from it.
#include <gtest/gtest.h>

#include "pool/firmware_counters.hpp"
#include "pool_harness.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace pooltest;

// An unknown id ends in an error value before any serial task is created, which the empty spec
// list shows. Forgetting an unknown id must stay harmless, because a caller may not know whether
// the board was ever recorded.
TEST(PoolCore, NewPoolKnowsNothing) {
    PoolRig rig;
    EXPECT_EQ(rig.pool->generation(), 0u);
    auto r = rig.pool->ensure_attached("ttyACM0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no such device 'ttyACM0' in the pool");
    EXPECT_TRUE(rig.tasks.specs().empty());
    rig.pool->detach_and_forget("unknown");  // no effect, no failure
    EXPECT_TRUE(rig.pool->snapshot_devices().empty());
}

// Detection only writes a record. The first ensure_attached turns that record into a handle and a
// serial task, and later calls return the same handle.
TEST(PoolCore, AttachIsLazyAndHappensOnce) {
    testsupport::LogCapture log;
    PoolRig rig;
    rig.pool->note_detected("ttyUSB0", "/dev/ttyUSB0", std::nullopt, false);
    // A null handle here proves that note_detected alone registers nothing.
    EXPECT_EQ(rig.pool->registry()->get("ttyUSB0"), nullptr);

    auto first = rig.pool->ensure_attached("ttyUSB0");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(log.matching("attaching serial task on demand").size(), 1u);
    auto second = rig.pool->ensure_attached("ttyUSB0");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(rig.tasks.specs().size(), 1u);
    // Still one line after two calls: the message belongs to the start of a task, not to the call.
    EXPECT_EQ(log.matching("attaching serial task on demand").size(), 1u);

    // The spec carries the key, port, serial number and native flag given to note_detected. The
    // rate is not part of a detection, so 115200 comes from the pool's side.
    const auto spec = rig.tasks.specs().front();
    EXPECT_EQ(spec.key, "ttyUSB0");
    EXPECT_EQ(spec.port, "/dev/ttyUSB0");
    EXPECT_EQ(spec.baud, 115200u);
    EXPECT_EQ(spec.usb_serial, std::nullopt);
    EXPECT_FALSE(spec.native_usb_jtag);
}

// Eight threads race for the first attach of one board. Looking up the handle and creating it must
// act as one step, or two tasks would share a port.
TEST(PoolCore, ConcurrentFirstAttachesStartOneSerialTask) {
    PoolRig rig;
    rig.pool->note_detected("b", "/dev/ttyUSB1", std::nullopt, false);
    std::vector<std::thread> callers;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them. The joins below make the elements readable here.
    std::vector<std::shared_ptr<DeviceHandle>> handles(8);
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] { handles[i] = rig.pool->ensure_attached("b").value(); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(rig.tasks.specs().size(), 1u);
    for (auto& h : handles) EXPECT_EQ(h, handles.front());
}

TEST(PoolCore, SuspendedPortRefusesAttachButNotAnAttachedBoard) {
    PoolRig rig;
    rig.pool->note_detected("COM7", "COM7", std::nullopt, false);
    rig.pool->note_detected("COM8", "COM8", std::nullopt, false);
    ASSERT_TRUE(rig.pool->ensure_attached("COM8").ok());
    // Take both ports through the pool's own take-over, with the open stubbed to succeed.
    auto hold7 = rig.run([&]() { return rig.pool->suspend_and_detach("COM7"); });
    ASSERT_TRUE(hold7.ok());
    EXPECT_TRUE(rig.pool->is_suspended("COM7"));
    auto refused = rig.pool->ensure_attached("COM7");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "port COM7 is busy (flashing)");
    // The one spec is that of COM8, attached earlier; the refused attach of COM7 started no task.
    EXPECT_EQ(rig.tasks.specs().size(), 1u);
}

// The generation rises on each reinit, even when there is nothing to drop, so two calls on an
// empty pool log 1 and then 2.
TEST(PoolCore, ReinitForgetsEverythingButRememberedState) {
    testsupport::LogCapture log;
    PoolRig rig;
    rig.pool->reinit();
    rig.pool->reinit();
    auto lines = log.matching("pool re-initialised — supervisor will re-enumerate");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"detached\":0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"forgotten\":0"), std::string::npos);
    EXPECT_NE(lines[0].find("\"generation\":1"), std::string::npos);
    EXPECT_NE(lines[1].find("\"generation\":2"), std::string::npos);

    // Five boards are detected and three of them attached, so the two counts in the log line
    // differ: detached is 3, forgotten is 5 and includes the attached ones.
    for (auto id : {"a", "b", "c", "d", "e"}) rig.pool->note_detected(id, std::string("/dev/") + id, std::nullopt, false);
    std::vector<std::shared_ptr<DeviceHandle>> handles;
    for (auto id : {"a", "b", "c"}) handles.push_back(rig.pool->ensure_attached(id).value());
    rig.pool->reinit();
    lines = log.matching("pool re-initialised — supervisor will re-enumerate");
    EXPECT_NE(lines[2].find("\"detached\":3"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\"forgotten\":5"), std::string::npos);
    EXPECT_EQ(rig.pool->generation(), 3u);
    // The test's own shared pointers keep the handles alive after the registry is emptied.
    // Cancellation is how a remaining holder learns that its board was let go.
    for (auto& h : handles) EXPECT_TRUE(h->cancel.is_cancelled());
    EXPECT_TRUE(rig.pool->registry()->snapshot().empty());
    EXPECT_FALSE(rig.pool->detected("a").has_value());
}

// A port is looked up from the attached handle first and from the detection record otherwise.
// After the second detection the record and the handle disagree, which shows the precedence.
TEST(PoolCore, PortLookups) {
    PoolRig rig;
    rig.pool->note_detected("x", "COM7", std::nullopt, false);
    auto h = rig.pool->ensure_attached("x").value();
    rig.pool->note_detected("x", "COM9", std::nullopt, false);  // seen again on another port
    EXPECT_EQ(rig.pool->port_of("x"), "COM7");                  // the attached handle's port wins
    EXPECT_EQ(rig.pool->handle_by_port("COM7"), h);
    // Port names are compared exactly, including case.
    EXPECT_EQ(rig.pool->handle_by_port("com7"), nullptr);
    EXPECT_EQ(rig.pool->port_of("y"), std::nullopt);
    rig.pool->detach_and_forget("x");
    EXPECT_TRUE(h->cancel.is_cancelled());
    // Forgetting drops both sources: neither COM7 from the handle nor COM9 from the later
    // detection is left.
    EXPECT_EQ(rig.pool->port_of("x"), std::nullopt);
}

TEST(DeviceViews, DetectedBoardBeforeIdentification) {
    PoolRig rig;
    rig.pool->note_detected("AA-BB-CC-DD-EE-FF", "/dev/ttyACM0", "AA:BB:CC:DD:EE:FF", true);
    auto view = rig.pool->detected_view_of("AA-BB-CC-DD-EE-FF");
    ASSERT_TRUE(view.has_value());
    // Only three fields are set and the whole record is compared, so any other field that is
    // filled in before identification fails the test.
    pomerel::PoolDevice expected;
    expected.id = "AA-BB-CC-DD-EE-FF";
    expected.port = "/dev/ttyACM0";
    expected.mac = "AA:BB:CC:DD:EE:FF";
    EXPECT_EQ(*view, expected);
    EXPECT_FALSE(rig.pool->detected_view_of("other").has_value());
}

TEST(DeviceViews, AttachedBoardViewComesFromTheHandle) {
    PoolRig rig;
    // The fake task's state is set up before the attach. Board a starts verified with an
    // information block of protocol 4, while b has neither, so their views show both extremes.
    rig.tasks.setup("a", {true, board_info("esp32c6", 4, {"uart", "jtag-serial", "defmt"}), std::nullopt});
    rig.tasks.setup("b", {false, std::nullopt, std::nullopt});
    rig.pool->note_detected("a", "/dev/a", "11:22:33:44:55:66", false);
    rig.pool->note_detected("b", "/dev/b", std::nullopt, false);
    rig.pool->note_detected("c", "/dev/c", std::nullopt, false);
    rig.pool->note_detected("d", "/dev/d", std::nullopt, false);
    // b is attached before a, so finding a first in the list below proves sorting by id rather
    // than attach order.
    auto b = rig.pool->ensure_attached("b").value();
    auto a = rig.pool->ensure_attached("a").value();
    // This counter is recorded under the board id and not on the handle; device_view joins the two
    // by id.
    ostrel::note_firmware_rx("a", {1234, 0});

    auto va = ostrel::Pool::device_view(*a);
    EXPECT_EQ(va.mac, "11:22:33:44:55:66");  // the attach request's MAC wins over the block's
    EXPECT_EQ(va.chip, "esp32c6");
    EXPECT_EQ(va.firmware, "0.5.0");
    EXPECT_TRUE(va.verified);
    EXPECT_TRUE(va.protocol_supported());
    EXPECT_EQ(va.log_encoding, "defmt");
    // The block's "jtag-serial" is shown as "jtag".
    EXPECT_EQ(va.log_transport, "jtag");
    EXPECT_EQ(va.firmware_rx, 1234u);
    EXPECT_EQ(va.baud, std::nullopt);

    auto vb = ostrel::Pool::device_view(*b);
    EXPECT_FALSE(vb.verified);
    EXPECT_EQ(vb.firmware, std::nullopt);
    EXPECT_EQ(vb.mac, std::nullopt);
    // Without an information block the encoding falls back to text, while the transport stays
    // empty.
    EXPECT_EQ(vb.log_encoding, "text");
    EXPECT_EQ(vb.log_transport, std::nullopt);
    EXPECT_FALSE(vb.protocol_supported());

    // Attached boards first in id order, then the detected ones, each once.
    auto list = rig.pool->snapshot_devices();
    std::vector<std::string> ids;
    for (auto& d : list) ids.push_back(d.id);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], "a");
    EXPECT_EQ(ids[1], "b");
    // The order among detected boards is not part of the contract, so only the tail is sorted; the
    // attached head is checked as it came.
    std::sort(ids.begin() + 2, ids.end());
    EXPECT_EQ(ids[2], "c");
    EXPECT_EQ(ids[3], "d");
}

// Each byte becomes two lower-case hex digits, so 0x0f gives "0f" and not "f". attached_mac
// returns its first argument when it has a value, then the second, and otherwise nothing.
TEST(DeviceViews, MacHelpers) {
    EXPECT_EQ(ostrel::device::format_mac({0x00, 0x0f, 0xa0, 0xff, 0x10, 0x01}), "00:0f:a0:ff:10:01");
    EXPECT_EQ(ostrel::attached_mac(std::string("a"), std::string("b")), "a");
    EXPECT_EQ(ostrel::attached_mac(std::nullopt, std::string("b")), "b");
    EXPECT_EQ(ostrel::attached_mac(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
