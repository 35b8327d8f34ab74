// The registry of attached boards and the records it holds.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "capture/device_registry.hpp"

namespace {

using tessaline::state::DeviceAttachSpec;
using tessaline::state::DeviceRegistry;
using tessaline::state::make_device;

// Derives the port from the key, so key "3" gives "/dev/3". Fields not set here keep the defaults
// of DeviceAttachSpec.
DeviceAttachSpec attach_request(std::string key) {
    DeviceAttachSpec s;
    s.key = key;
    s.port = "/dev/" + key;
    s.baud = 115200;
    return s;
}

// Keeps the order of the snapshot and does not sort, so a comparison with the result tests the
// registry's own ordering.
std::vector<std::string> keys(const DeviceRegistry& r) {
    std::vector<std::string> out;
    for (const auto& h : r.snapshot()) out.push_back(h->key);
    return out;
}

TEST(DeviceRegistry, SnapshotIsInByteOrder) {
    auto registry = DeviceRegistry::with_profile(std::make_shared<quillan::Ze20CsiProfile>());
    EXPECT_TRUE(registry->snapshot().empty());
    // Keys go in unsorted, and each insert returns null because no earlier handle had that key.
    // The order is by byte and not by number: COM10 precedes COM3 because '1' is less than '3'.
    for (const char* k : {"COM3", "abc", "\xc3\xa9t\xc3\xa9", "COM10", "ab", "Zed", "F0F5BD010203"})
        EXPECT_EQ(registry->insert(make_device(attach_request(k)).handle), nullptr);
    // Upper case before lower case, multi-byte (high) bytes last, a prefix before its extension.
    EXPECT_EQ(keys(*registry),
              (std::vector<std::string>{"COM10", "COM3", "F0F5BD010203", "Zed", "ab", "abc", "\xc3\xa9t\xc3\xa9"}));
}

TEST(DeviceRegistry, InsertReplacesGetAndRemove) {
    auto profile = std::make_shared<quillan::Ze20CsiProfile>();
    auto registry = DeviceRegistry::with_profile(profile);
    EXPECT_EQ(registry->profile().get(), profile.get());

    // Both handles share key "3" but are separate objects, so the pointer comparisons below show
    // which one the registry holds. Only the handle is kept; the receivers made with it go away
    // with the temporary, which is fine as nothing is sent here.
    auto first = make_device(attach_request("3")).handle;
    auto second = make_device(attach_request("3")).handle;
    EXPECT_EQ(registry->insert(first), nullptr);
    EXPECT_EQ(registry->insert(second), first);
    EXPECT_EQ(registry->get("3"), second);
    EXPECT_EQ(registry->get("4"), nullptr);
    EXPECT_FALSE(first->cancel.is_cancelled());  // replacing by insert cancels nothing

    // Removing an unknown key returns null and leaves the entry for "3" in place.
    EXPECT_EQ(registry->remove("4"), nullptr);
    auto removed = registry->remove("3");
    EXPECT_EQ(removed, second);
    // Removal does not cancel either; the caller gets the handle back with its cancel token
    // untouched.
    EXPECT_FALSE(removed->cancel.is_cancelled());
    EXPECT_EQ(registry->get("3"), nullptr);
    EXPECT_TRUE(registry->snapshot().empty());
    EXPECT_EQ(removed->port, "/dev/3");  // a removed handle can still be read
}

TEST(DeviceHandle, StartsFromTheAttachRequest) {
    DeviceAttachSpec s = attach_request("F0F5BD010203");
    s.usb_serial = "F0:F5:BD:01:02:03";
    s.fault = "earlier fault";
    s.baud = 921600;
    // The failure count is carried over from the request and does not restart at zero, whereas
    // collecting and verified start out false.
    s.verify_failures = 2;
    s.native_usb_jtag = true;
    auto device = make_device(s);
    const auto& h = *device.handle;
    EXPECT_EQ(h.key, "F0F5BD010203");
    EXPECT_EQ(h.port, "/dev/F0F5BD010203");
    EXPECT_EQ(h.usb_serial, "F0:F5:BD:01:02:03");
    EXPECT_EQ(h.baud, 921600u);
    EXPECT_EQ(h.verify_failures.load(), 2u);
    EXPECT_TRUE(h.native_usb_jtag);
    EXPECT_FALSE(h.collecting.load());
    EXPECT_FALSE(h.verified.load());
    EXPECT_FALSE(h.cancel.is_cancelled());
    // The lambda returns a copy, so the comparison happens on a value that no longer depends on
    // the guarded one.
    EXPECT_EQ(device.handle->info.with([](const auto& i) { return i; }), std::nullopt);
    EXPECT_EQ(device.handle->fault.with([](const auto& f) { return f; }), "earlier fault");
    // No subscriber yet: a frame sent now is lost.
    EXPECT_EQ(h.frame_tx.receiver_count(), 0u);
    EXPECT_EQ(h.frame_tx.send({0x01, 0x02}), 0u);
}

TEST(DeviceHandle, QueuesHaveTheirCapacitiesAndCloseWithTheirReceivers) {
    // The whole device is kept, not just its handle, because it owns the receiving ends and the
    // queues would close without them.
    auto device = make_device(attach_request("k"));
    auto& h = *device.handle;
    // Nothing drains the queue, so exactly the capacity fits and the next try_send reports Full
    // instead of waiting.
    for (std::size_t i = 0; i < tessaline::state::kCommandQueueCapacity; ++i)
        EXPECT_EQ(h.command_tx.try_send("line"), runtime::SendStatus::Sent);
    EXPECT_EQ(h.command_tx.try_send("one too many"), runtime::SendStatus::Full);
    for (std::size_t i = 0; i < tessaline::state::kInfoQueueCapacity; ++i) {
        // Each request needs its own reply channel because the sender is moved into the queue. The
        // waiting end is dropped on each pass, yet the request still takes up its slot.
        auto [reply, wait] = runtime::Oneshot<tessaline::state::InfoReply>::create();
        EXPECT_EQ(h.info_tx.try_send({std::move(reply)}), runtime::SendStatus::Sent);
    }
    auto [reply, wait] = runtime::Oneshot<tessaline::state::InfoReply>::create();
    EXPECT_EQ(h.info_tx.try_send({std::move(reply)}), runtime::SendStatus::Full);

    // The serial task (the only receiver) ended: sends fail.
    device.command_rx = runtime::Channel<std::string>::bounded(1).second;
    // Assigning a receiver from a new channel destroys the old one, which is how the test imitates
    // the end of the task. Both queues are still full at this point, so Closed has to take
    // precedence over Full.
    device.info_rx = runtime::Channel<tessaline::state::InfoRequest>::bounded(1).second;
    EXPECT_EQ(h.command_tx.try_send("late"), runtime::SendStatus::Closed);
    auto [late, late_wait] = runtime::Oneshot<tessaline::state::InfoReply>::create();
    EXPECT_EQ(h.info_tx.try_send({std::move(late)}), runtime::SendStatus::Closed);
}

TEST(DeviceHandle, OnlyOneRunStartWinsUntilTheFlagIsCleared) {
    auto h = make_device(attach_request("k")).handle;
    EXPECT_TRUE(h->try_start_collecting());
    EXPECT_FALSE(h->try_start_collecting());
    h->collecting.store(false);  // the serial task at a connection end
    EXPECT_TRUE(h->try_start_collecting());

    // Racing starts: exactly one succeeds.
    h->collecting.store(false);
    // Atomic because eight threads add to it. They capture the counter and the handle by
    // reference, so all must be joined before the total is read.
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { wins += h->try_start_collecting() ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

}  // namespace
