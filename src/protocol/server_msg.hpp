#pragma once
// Everything the pool sends to the agent: one PoolServerMsg per WebSocket text frame, written
// as {"event":"<wire name>","data":<payload>}.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/records.hpp"
#include "util/error.hpp"

namespace pomerel {

// The payload of each event, in the order of the wire catalogue.
namespace events {

// The pool's first frame on every connection. Carries the access token: never log it.
struct Register {
    std::optional<std::string> pool_id;
    std::string token;
    std::string pool_version;
    std::vector<PoolDevice> devices;
    bool fresh_identity = false;
    std::optional<std::string> data_dir;
    bool operator==(const Register&) const = default;
};

struct Error {
    std::string context;  // the failed command's wire word
    std::string message;  // the error's own sentence, without its causes
    bool operator==(const Error&) const = default;
};

struct Devices {
    std::vector<PoolDevice> devices;
    bool operator==(const Devices&) const = default;
};

struct DeviceAttached {
    PoolDevice device;
    bool operator==(const DeviceAttached&) const = default;
};

struct DeviceVerified {
    PoolDevice device;
    bool operator==(const DeviceVerified&) const = default;
};

struct DeviceDetached {
    std::string device;
    bool operator==(const DeviceDetached&) const = default;
};

struct Sensors {
    std::vector<SensorInfo> sensors;
    bool operator==(const Sensors&) const = default;
};

struct Claimed {
    std::string device;
    std::string client_name;
    bool operator==(const Claimed&) const = default;
};

struct Released {
    std::string device;
    bool operator==(const Released&) const = default;
};

struct Identified {
    std::string device;
    std::string reported_fw;
    std::optional<std::string> mac;
    std::optional<std::string> chip;
    std::optional<bool> rate_ignored_by_transport;
    std::optional<std::uint32_t> baud;
    bool operator==(const Identified&) const = default;
};

struct FlashProgress {
    std::string device;
    float progress = 0.0f;  // 0 to 1; a value that is not finite is written as null
    bool operator==(const FlashProgress&) const = default;
};

struct FlashDone {
    std::string device;
    std::optional<FlashRateReport> flash_rate;
    bool operator==(const FlashDone&) const = default;
};

struct ConfigApplied {
    std::string device;
    bool operator==(const ConfigApplied&) const = default;
};

struct RunStarted {
    std::string device;
    bool operator==(const RunStarted&) const = default;
};

struct RunStopped {
    std::string device;
    bool operator==(const RunStopped&) const = default;
};

struct CsiFrame {
    PoolCsiFrame frame;
    bool operator==(const CsiFrame&) const = default;
};

// One to sixteen CSI records in arrival order. An empty batch is never sent: serialize()
// refuses it.
struct CsiBatch {
    std::vector<PoolCsiFrame> frames;
    bool operator==(const CsiBatch&) const = default;
};

struct RawCsiFrame {
    PoolRawCsiFrame frame;
    bool operator==(const RawCsiFrame&) const = default;
};

struct CommandSent {
    std::string device;
    bool operator==(const CommandSent&) const = default;
};

struct CameraFrame {
    pomerel::CameraFrame frame;
    bool operator==(const CameraFrame&) const = default;
};

struct AudioFrame {
    pomerel::AudioFrame frame;
    bool operator==(const AudioFrame&) const = default;
};

}  // namespace events

class PoolServerMsg {
public:
    // Alternatives in wire order; index() is the event's number in the catalogue.
    using Event = std::variant<events::Register, events::Error, events::Devices,
                               events::DeviceAttached, events::DeviceVerified,
                               events::DeviceDetached, events::Sensors, events::Claimed,
                               events::Released, events::Identified, events::FlashProgress,
                               events::FlashDone, events::ConfigApplied, events::RunStarted,
                               events::RunStopped, events::CsiFrame, events::CsiBatch,
                               events::RawCsiFrame, events::CommandSent, events::CameraFrame,
                               events::AudioFrame>;

    template <class E>
        requires(!std::is_same_v<std::remove_cvref_t<E>, PoolServerMsg> &&
                 std::is_constructible_v<Event, E &&>)
    PoolServerMsg(E&& event) : event_(std::forward<E>(event)) {}

    const Event& event() const { return event_; }
    Event& event() { return event_; }

    template <class E>
    const E* get_if() const { return std::get_if<E>(&event_); }
    template <class E>
    E* get_if() { return std::get_if<E>(&event_); }

    // "register", "error", … "audio_frame".
    std::string_view wire_name() const;

    // Appends the event as one compact JSON object; the caller sends the whole buffer as one
    // text frame. Fails only for a csi_batch without frames, and then appends nothing.
    util::Result<void> serialize(std::string& out) const;

    bool operator==(const PoolServerMsg&) const = default;

private:
    Event event_;
};

// The wire name of event number `index` (0 to 20).
std::string_view server_wire_name(std::size_t index);

// Appends the csi_batch event of `frames` exactly as PoolServerMsg(CsiBatch{frames}).serialize()
// does, for a caller that keeps its frames (and their memory) rather than moving them into a
// message. Fails without frames, and then appends nothing.
util::Result<void> serialize_csi_batch(std::span<const PoolCsiFrame> frames, std::string& out);

}  // namespace pomerel
