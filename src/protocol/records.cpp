/*
 * Turns each record into one JSON object by appending literal key text and typed values to the
 * caller's buffer. Commas and colons sit inside the key literals, so a field is written even when
 * it is absent, as null; skipping a first field would leave a stray comma behind. Nested objects
 * append to the same buffer, and nothing already in it is cleared.
 */
#include "protocol/records.hpp"

#include "protocol/json_out.hpp"
#include "util/base64.hpp"

namespace pomerel {

using namespace json_out;

void PoolDevice::write_json(std::string& out) const {
    raw(out, "{\"id\":");
    string(out, id);
    raw(out, ",\"port\":");
    string(out, port);
    raw(out, ",\"mac\":");
    opt_string(out, mac);
    raw(out, ",\"chip\":");
    opt_string(out, chip);
    raw(out, ",\"firmware\":");
    opt_string(out, firmware);
    raw(out, ",\"verified\":");
    boolean(out, verified);
    raw(out, ",\"cli_protocol\":");
    opt_integer(out, cli_protocol);
    raw(out, ",\"protocol_supported\":");
    // Computed from cli_protocol at the moment of writing: 4 gives true, while 3 or an absent
    // value gives false, since an empty optional never equals a number.
    boolean(out, protocol_supported());
    raw(out, ",\"claimed_by\":");
    opt_string(out, claimed_by);
    raw(out, ",\"log_encoding\":");
    opt_string(out, log_encoding);
    raw(out, ",\"firmware_rx\":");
    opt_integer(out, firmware_rx);
    raw(out, ",\"log_transport\":");
    opt_string(out, log_transport);
    raw(out, ",\"baud\":");
    opt_integer(out, baud);
    out += '}';
}

void SensorInfo::write_json(std::string& out) const {
    raw(out, "{\"id\":");
    string(out, id);
    raw(out, ",\"kind\":");
    string(out, kind);
    raw(out, ",\"name\":");
    string(out, name);
    raw(out, ",\"stable_id\":");
    opt_string(out, stable_id);
    out += '}';
}

void PoolCsiFrame::write_json(std::string& out) const {
    raw(out, "{\"device\":");
    string(out, device);
    raw(out, ",\"seq\":");
    integer(out, seq);
    raw(out, ",\"timestamp_ms\":");
    integer(out, timestamp_ms);
    raw(out, ",\"mac\":");
    opt_string(out, mac);
    raw(out, ",\"frame_seq\":");
    opt_integer(out, frame_seq);
    raw(out, ",\"fw_us\":");
    opt_integer(out, fw_us);
    raw(out, ",\"channel\":");
    opt_integer(out, channel);
    raw(out, ",\"rssi\":");
    // The field is a signed 8-bit integer, but to_chars writes it as a number, not a character:
    // -60 comes out as the three characters -60.
    opt_integer(out, rssi);
    raw(out, ",\"noise_floor\":");
    opt_integer(out, noise_floor);
    raw(out, ",\"csi\":");
    csi.write_json(out);
    out += '}';
}

// The parameter holds raw octets, while the field of the same name holds their Base64 text, so
// three octets become four characters. Encoding happens here, once; the writer copies the result.
PoolRawCsiFrame PoolRawCsiFrame::from_bytes(std::string device, std::span<const std::uint8_t> bytes) {
    PoolRawCsiFrame frame;
    frame.device = std::move(device);
    frame.bytes.reserve(util::base64_length(bytes.size()));
    util::append_base64(frame.bytes, bytes);
    return frame;
}

void PoolRawCsiFrame::write_json(std::string& out) const {
    raw(out, "{\"device\":");
    string(out, device);
    raw(out, ",\"bytes\":");
    // Written without escaping, so whoever fills this field directly must store Base64 text in it,
    // not raw octets.
    base64_string(out, bytes);
    out += '}';
}

void CameraFrame::write_json(std::string& out) const {
    raw(out, "{\"sensor\":");
    string(out, sensor);
    raw(out, ",\"captured_ms\":");
    integer(out, captured_ms);
    raw(out, ",\"jpeg_base64\":");
    base64_string(out, jpeg_base64);
    out += '}';
}

void AudioFrame::write_json(std::string& out) const {
    raw(out, "{\"sensor\":");
    string(out, sensor);
    raw(out, ",\"captured_ms\":");
    integer(out, captured_ms);
    raw(out, ",\"pcm_base64\":");
    base64_string(out, pcm_base64);
    raw(out, ",\"sample_rate\":");
    integer(out, sample_rate);
    raw(out, ",\"channels\":");
    integer(out, channels);
    raw(out, ",\"format\":");
    string(out, format);
    out += '}';
}

void FlashRateReport::write_json(std::string& out) const {
    raw(out, "{\"achieved\":");
    integer(out, achieved);
    raw(out, ",\"requested\":");
    opt_integer(out, requested);
    // This key is in camel case, unlike its neighbours and unlike the identified event, which
    // spells it rate_ignored_by_transport. Readers match the exact text, so the two spellings must
    // stay distinct.
    raw(out, ",\"rateIgnoredByTransport\":");
    boolean(out, rate_ignored_by_transport);
    raw(out, ",\"note\":");
    opt_string(out, note);
    out += '}';
}

}  // namespace pomerel
