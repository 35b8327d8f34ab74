// Device views: what the agent is told about each board.
#include "pool/pool.hpp"

#include "pool/firmware_counters.hpp"
#include "pool/pool_detail.hpp"

namespace ostrel {

namespace device {

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
    // Once per CSI record: written by hand rather than through a formatter.
    static constexpr char kHex[] = "0123456789abcdef";
    // The 17 characters start as colons and only the digit positions are overwritten: byte i goes
    // to 3*i and 3*i+1, so positions 2, 5, 8, 11 and 14 keep their separators. A first byte of
    // 0xA4 puts "a4" at positions 0 and 1.
    std::string text(17, ':');
    for (std::size_t i = 0; i < mac.size(); ++i) {
        text[3 * i] = kHex[mac[i] >> 4];
        text[3 * i + 1] = kHex[mac[i] & 0x0F];
    }
    return text;
}

}  // namespace device

// The USB serial wins even when the information block gives a different MAC; the result is empty
// only when both are.
std::optional<std::string> attached_mac(const std::optional<std::string>& usb_serial,
                                        const std::optional<std::string>& info_mac) {
    if (usb_serial) return usb_serial;
    return info_mac;
}

std::optional<pomerel::PoolDevice> Pool::detected_view_of(std::string_view id) const {
    return detected_->with([&](const auto& table) -> std::optional<pomerel::PoolDevice> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        const DetectedPort& e = it->second;
        pomerel::PoolDevice d;
        d.id = std::string(id);
        d.port = e.port;
        // Here the board's own answer comes first; the MAC known from USB is used when there was
        // no probe or the probe gave none.
        if (e.info && e.info->mac) d.mac = e.info->mac;
        else d.mac = e.usb_mac;
        // Having info is what makes a detected board verified. Without it these fields keep the
        // defaults of PoolDevice.
        if (e.info) {
            d.chip = e.info->chip;
            d.firmware = e.info->firmware;
            d.verified = true;
            d.cli_protocol = e.info->protocol;
            d.log_encoding = std::string(log_encoding_name(e.info->log_encoding));
            if (e.info->transport) d.log_transport = std::string(log_transport_name(*e.info->transport));
            d.baud = e.info->baud;
        }
        d.firmware_rx = last_firmware_rx(id);
        return d;
    });
}

pomerel::PoolDevice Pool::device_view(const DeviceHandle& handle) {
    const bool verified = handle.verified.load();
    // Works on a copy, so the fields below come from one reading even if the handle's info is
    // replaced meanwhile. The verified flag is read separately and does not imply that info is
    // there.
    auto info = const_cast<DeviceHandle&>(handle).info.with(
        [](const std::optional<tessaline::DeviceInfo>& i) { return i; });
    pomerel::PoolDevice d;
    d.id = handle.key;
    d.port = handle.current_port();  // it follows a board that re-enumerated
    d.mac = attached_mac(handle.usb_serial, info ? info->mac : std::nullopt);
    d.verified = verified;
    d.log_encoding = "text";
    if (info) {
        d.chip = info->chip;
        d.firmware = info->firmware_version;
        d.cli_protocol = info->protocol;
        d.log_encoding = std::string(log_encoding_name(log_encoding_from_features(info->features)));
        if (auto t = log_transport_from_features(info->features)) d.log_transport = std::string(log_transport_name(*t));
    }
    // Empty until a stats line has been noted under this same key.
    d.firmware_rx = last_firmware_rx(handle.key);
    return d;
}

std::vector<pomerel::PoolDevice> Pool::snapshot_devices() const {
    std::vector<pomerel::PoolDevice> list;
    std::set<std::string, std::less<>> attached;
    for (auto& h : registry_->snapshot()) {
        // Remembers the key so that a board which is both attached and detected is listed once,
        // from its handle.
        attached.insert(h->key);
        list.push_back(device_view(*h));
    }
    auto ids = detected_->with([&](const auto& table) {
        std::vector<std::string> out;
        for (const auto& [id, entry] : table)
            if (!attached.contains(id)) out.push_back(id);
        return out;
    });
    // Each id is looked up again after the first pass over the table, so an entry removed in
    // between is skipped.
    for (auto& id : ids)
        if (auto v = detected_view_of(id)) list.push_back(std::move(*v));
    return list;
}

}  // namespace ostrel
