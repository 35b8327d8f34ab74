/*
 * Creates board handles and keeps them in a map by key, guarded by a reader/writer lock. `attach`
 * has the serial layer spawn the task, puts the new handle in the map and cancels the one it
 * displaced. Lookups and snapshots share the lock, while insertion and removal take it
 * exclusively. Handles leave as shared pointers, so a caller's handle stays valid after its entry
 * is replaced or removed.
 */
#include "capture/device_registry.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "capture/serial_task.hpp"

namespace tessaline::state {

DeviceHandle::DeviceHandle(const DeviceAttachSpec& request, runtime::Channel<std::string>::Sender command_tx_in,
                           runtime::Broadcast<Frame>::Sender frame_tx_in,
                           runtime::Channel<InfoRequest>::Sender info_tx_in)
    : key(request.key),
      usb_serial(request.usb_serial),
      listed_serial(request.listed_serial),
      port(request.port),
      command_tx(std::move(command_tx_in)),
      frame_tx(std::move(frame_tx_in)),
      info_tx(std::move(info_tx_in)),
      info(std::nullopt),
      fault(request.fault),
      baud(request.baud),
      verify_failures(request.verify_failures),
      native_usb_jtag(request.native_usb_jtag),
      current_port_(request.port) {}

// The handle keeps the sending ends, and the receiving ends go back beside it for whoever runs the
// task.
NewDevice make_device(DeviceAttachSpec request) {
    auto [command_tx, command_rx] = runtime::Channel<std::string>::bounded(kCommandQueueCapacity);
    auto frame_tx = runtime::Broadcast<Frame>::create(kFrameBroadcastCapacity);
    auto [info_tx, info_rx] = runtime::Channel<InfoRequest>::bounded(kInfoQueueCapacity);
    auto handle = std::make_shared<DeviceHandle>(request, std::move(command_tx), std::move(frame_tx), std::move(info_tx));
    return NewDevice{std::move(handle), std::move(command_rx), std::move(info_rx)};
}

std::shared_ptr<DeviceRegistry> DeviceRegistry::with_profile(std::shared_ptr<const quillan::CsiProfile> profile) {
    return std::make_shared<DeviceRegistry>(std::move(profile));
}

std::shared_ptr<DeviceRegistry> DeviceRegistry::with_profile(std::shared_ptr<const quillan::CsiProfile> profile,
                                                             std::shared_ptr<const serial::SerialEnvironment> serial) {
    return std::make_shared<DeviceRegistry>(std::move(profile), std::move(serial));
}

std::shared_ptr<DeviceHandle> DeviceRegistry::attach(DeviceAttachSpec spec) {
    if (!serial_) throw std::logic_error("DeviceRegistry::attach needs a registry built with a serial environment");
    // Spawning comes first: if it throws, the map is unchanged and an existing handle under the
    // key keeps its token.
    auto handle = serial::spawn_device(std::move(spec), serial_);
    // `insert` has released the lock by now, so cancellation runs outside it.
    if (auto replaced = insert(handle)) replaced->cancel.cancel();
    return handle;
}

std::shared_ptr<DeviceHandle> DeviceRegistry::get(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto it = devices_.find(key);
    return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceHandle> DeviceRegistry::insert(std::shared_ptr<DeviceHandle> handle) {
    std::string key = handle->key;
    std::unique_lock lock(mutex_);
    // A missing key gets a null slot here, which the exchange then returns as "nothing replaced".
    // `handle` itself must not be null, since its key is read above.
    auto& slot = devices_[std::move(key)];
    return std::exchange(slot, std::move(handle));
}

std::shared_ptr<DeviceHandle> DeviceRegistry::remove(std::string_view key) {
    std::unique_lock lock(mutex_);
    auto it = devices_.find(key);
    if (it == devices_.end()) return nullptr;
    // Taken out before the erase destroys the map node.
    auto handle = std::move(it->second);
    devices_.erase(it);
    return handle;
}

std::vector<std::shared_ptr<DeviceHandle>> DeviceRegistry::snapshot() const {
    std::vector<std::shared_ptr<DeviceHandle>> out;
    {
        // Only the copying is locked; the sort works on the private list.
        std::shared_lock lock(mutex_);
        out.reserve(devices_.size());
        for (const auto& [key, handle] : devices_) out.push_back(handle);
    }
    // Byte order, bytes as unsigned values; a key that is a prefix of another comes first.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const std::size_t n = std::min(a->key.size(), b->key.size());
        // Digits compare as bytes, not numbers: "b10" sorts before "b2" because '1' is below '2'.
        const int c = std::memcmp(a->key.data(), b->key.data(), n);
        return c != 0 ? c < 0 : a->key.size() < b->key.size();
    });
    return out;
}

}  // namespace tessaline::state
