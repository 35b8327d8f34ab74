#pragma once
// The records that pool events carry. Each is a plain value that owns its texts and lists; a
// copy is deep. Every record is written as one compact JSON object with all of its fields in
// declaration order, an absent optional value as null.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/csi_payload.hpp"

namespace pomerel {

// One board as the pool sees it.
struct PoolDevice {
    std::string id;
    std::string port;
    std::optional<std::string> mac;
    std::optional<std::string> chip;
    std::optional<std::string> firmware;
    bool verified = false;
    std::optional<std::uint32_t> cli_protocol;
    std::optional<std::string> claimed_by;     // filled by the agent link from the lease table
    std::optional<std::string> log_encoding;   // "text" or "defmt"
    std::optional<std::uint64_t> firmware_rx;
    std::optional<std::string> log_transport;  // "uart", "jtag" or "auto"
    std::optional<std::uint32_t> baud;

    // True exactly when the firmware speaks CLI protocol 4, the one the pool speaks. Written as
    // the "protocol_supported" member, so it can never disagree with "cli_protocol".
    bool protocol_supported() const { return cli_protocol == 4u; }

    void write_json(std::string& out) const;
    bool operator==(const PoolDevice&) const = default;
};

// One camera or microphone.
struct SensorInfo {
    std::string id;
    std::string kind;
    std::string name;
    std::optional<std::string> stable_id;

    void write_json(std::string& out) const;
    bool operator==(const SensorInfo&) const = default;
};

// One decoded CSI record of one board.
struct PoolCsiFrame {
    std::string device;
    std::uint64_t seq = 0;           // running number within one subscription, from 0
    std::int64_t timestamp_ms = 0;   // wall clock when the pool built the record
    std::optional<std::string> mac;  // "aa:bb:cc:dd:ee:ff"
    std::optional<std::uint16_t> frame_seq;
    std::optional<std::uint32_t> fw_us;
    std::optional<std::uint16_t> channel;
    std::optional<std::int8_t> rssi;
    std::optional<std::int8_t> noise_floor;
    CsiPayload csi;

    void write_json(std::string& out) const;
    bool operator==(const PoolCsiFrame&) const = default;
};

// One raw board frame, its bytes in Base64.
struct PoolRawCsiFrame {
    std::string device;
    std::string bytes;

    static PoolRawCsiFrame from_bytes(std::string device, std::span<const std::uint8_t> bytes);

    void write_json(std::string& out) const;
    bool operator==(const PoolRawCsiFrame&) const = default;
};

struct CameraFrame {
    std::string sensor;
    std::int64_t captured_ms = 0;
    std::string jpeg_base64;

    void write_json(std::string& out) const;
    bool operator==(const CameraFrame&) const = default;
};

struct AudioFrame {
    std::string sensor;
    std::int64_t captured_ms = 0;
    std::string pcm_base64;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string format;

    void write_json(std::string& out) const;
    bool operator==(const AudioFrame&) const = default;
};

// What a flash achieved on the serial link.
struct FlashRateReport {
    std::uint32_t achieved = 0;
    std::optional<std::uint32_t> requested;
    bool rate_ignored_by_transport = false;  // written under the key "rateIgnoredByTransport"
    std::optional<std::string> note;

    void write_json(std::string& out) const;
    bool operator==(const FlashRateReport&) const = default;
};

}  // namespace pomerel
