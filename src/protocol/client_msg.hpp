#pragma once
// Everything the agent sends to the pool: one PoolClientMsg per WebSocket text frame, read from
// {"cmd":"<wire name>","data":<payload>} (the two keys in either order, other keys skipped) or
// from the array ["<wire name>", <payload>].

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "boardconfig/device_config.hpp"
#include "util/error.hpp"

namespace json {
class Reader;
}

namespace pomerel {

// Capture settings of a camera or microphone stream; every field optional.
struct SensorConfig {
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> fps;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> channels;

    // Reads the next value of `reader`: an object of the five keys, or an array of up to five
    // values in field order (null for an absent field).
    static util::Result<SensorConfig> deserialize(json::Reader& reader);

    bool operator==(const SensorConfig&) const = default;
};

// The payload of each command, in wire order.
namespace commands {

struct RegisterOk {
    std::string session;
    std::string pool_id;
    std::optional<std::string> claim_code;  // present but empty is not absent
    std::vector<std::string> expected;
    std::optional<std::uint32_t> protocol;  // the agent's protocol number
    bool operator==(const RegisterOk&) const = default;
};
struct RegisterErr {
    std::string reason;
    bool operator==(const RegisterErr&) const = default;
};
struct ListDevices {
    bool operator==(const ListDevices&) const = default;
};
struct ListSensors {
    bool operator==(const ListSensors&) const = default;
};
struct Claim {
    std::string device;
    bool operator==(const Claim&) const = default;
};
struct Release {
    std::string device;
    bool operator==(const Release&) const = default;
};
struct Identify {
    std::string device;
    bool operator==(const Identify&) const = default;
};
struct Attach {
    std::string device;
    bool operator==(const Attach&) const = default;
};
struct RecoverBoard {
    std::string device;
    bool operator==(const RecoverBoard&) const = default;
};
struct Reinit {
    bool operator==(const Reinit&) const = default;
};
struct Flash {
    std::string device;
    bool erase = false;
    bool defmt = false;  // the image variant for boards that log in the deferred-formatting encoding
    std::optional<std::uint32_t> flash_baud;
    bool operator==(const Flash&) const = default;
};
struct ApplyConfig {
    std::string device;
    boardconfig::DeviceConfigView config;
    bool operator==(const ApplyConfig&) const = default;
};
struct StartRun {
    std::string device;
    bool operator==(const StartRun&) const = default;
};
struct StopRun {
    std::string device;
    bool operator==(const StopRun&) const = default;
};
struct Subscribe {
    std::string device;
    bool operator==(const Subscribe&) const = default;
};
struct Unsubscribe {
    std::string device;
    bool operator==(const Unsubscribe&) const = default;
};
struct SubscribeRaw {
    std::string device;
    bool operator==(const SubscribeRaw&) const = default;
};
struct UnsubscribeRaw {
    std::string device;
    bool operator==(const UnsubscribeRaw&) const = default;
};
struct SendCommand {
    std::string device;
    std::string line;  // taken as sent; it may hold line breaks
    bool operator==(const SendCommand&) const = default;
};
struct SubscribeCamera {
    std::string sensor;
    std::optional<SensorConfig> config;
    bool operator==(const SubscribeCamera&) const = default;
};
struct UnsubscribeCamera {
    std::string sensor;
    bool operator==(const UnsubscribeCamera&) const = default;
};
struct SubscribeMic {
    std::string sensor;
    std::optional<SensorConfig> config;
    bool operator==(const SubscribeMic&) const = default;
};
struct UnsubscribeMic {
    std::string sensor;
    bool operator==(const UnsubscribeMic&) const = default;
};

}  // namespace commands

class PoolClientMsg {
public:
    // Alternatives in wire order; index() is the command's number in the catalogue.
    using Command = std::variant<
        commands::RegisterOk, commands::RegisterErr, commands::ListDevices, commands::ListSensors,
        commands::Claim, commands::Release, commands::Identify, commands::Attach,
        commands::RecoverBoard, commands::Reinit, commands::Flash, commands::ApplyConfig,
        commands::StartRun, commands::StopRun, commands::Subscribe, commands::Unsubscribe,
        commands::SubscribeRaw, commands::UnsubscribeRaw, commands::SendCommand,
        commands::SubscribeCamera, commands::UnsubscribeCamera, commands::SubscribeMic,
        commands::UnsubscribeMic>;

    template <class C>
        requires(!std::is_same_v<std::remove_cvref_t<C>, PoolClientMsg> &&
                 std::is_constructible_v<Command, C &&>)
    PoolClientMsg(C&& command) : command_(std::forward<C>(command)) {}

    // Reads one command from the complete text of one frame. On an error the text is one line:
    // the reason, then the line and column where the reader stood.
    static util::Result<PoolClientMsg> deserialize(std::string_view text);

    const Command& command() const { return command_; }
    Command& command() { return command_; }

    template <class C>
    const C* get_if() const { return std::get_if<C>(&command_); }
    template <class C>
    C* get_if() { return std::get_if<C>(&command_); }

    // "register_ok", … "unsubscribe_mic".
    std::string_view wire_name() const;
    // "RegisterOk", … "UnsubscribeMic": the name the debug form and the reader's errors use.
    std::string_view name() const;

    bool operator==(const PoolClientMsg&) const = default;

private:
    Command command_;
};

// Wire name and command name of command number `index` (0 to 22); empty past the end.
std::string_view client_wire_name(std::size_t index);
std::string_view client_command_name(std::size_t index);

// One-line debug forms for logs and error texts:
//   Claim { device: "ttyACM0" }
//   Some(ListDevices)
//   SensorConfig { width: None, height: None, fps: None, sample_rate: Some(16000), channels: Some(1) }
// The configuration of apply_config renders without its passwords.
std::string debug_form(const PoolClientMsg& msg);
std::string debug_form(const std::optional<PoolClientMsg>& msg);
std::string debug_form(const SensorConfig& config);

void append_debug_form(std::string& out, const PoolClientMsg& msg);
void append_debug_form(std::string& out, const SensorConfig& config);

}  // namespace pomerel
