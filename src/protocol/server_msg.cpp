/*
 * Wraps a pool event in the envelope {"event":name,"data":payload} and appends it to the caller's
 * buffer. The variant's index picks the name from a table, and a visitor picks the payload writer
 * by type, so name and payload agree only while the table follows the order of the variant. A
 * batch of CSI frames can also be written straight from a span, without building an event first.
 */
#include "protocol/server_msg.hpp"

#include <array>

#include "protocol/json_out.hpp"

namespace pomerel {

using namespace json_out;

namespace {

// Entry n names alternative n of the event variant, so an alternative inserted in the middle needs
// its name at the same position. The size comes from the variant: too many names fail to compile,
// but too few compile and leave empty names at the end.
constexpr std::array<std::string_view, std::variant_size_v<PoolServerMsg::Event>> kWireNames = {
    "register",       "error",          "devices",       "device_attached", "device_verified",
    "device_detached", "sensors",       "claimed",       "released",        "identified",
    "flash_progress", "flash_done",     "config_applied", "run_started",    "run_stopped",
    "csi_frame",      "csi_batch",      "raw_csi_frame", "command_sent",    "camera_frame",
    "audio_frame",
};

// Writes a bare array, without an enclosing object. The comma goes before each record except the
// first, so no records give [] and two give [a,b].
template <class Record>
void list(std::string& out, std::span<const Record> records) {
    out += '[';
    bool first = true;
    for (const auto& r : records) {
        if (!first) out += ',';
        first = false;
        r.write_json(out);
    }
    out += ']';
}

void device_only(std::string& out, const std::string& device) {
    raw(out, "{\"device\":");
    string(out, device);
    out += '}';
}

// Overloads chosen by std::visit, one per event type; an alternative that no overload accepts
// fails to compile. It holds a reference to the output buffer, so it must not outlive that buffer.
struct PayloadWriter {
    std::string& out;

    void operator()(const events::Register& e) const {
        raw(out, "{\"pool_id\":");
        opt_string(out, e.pool_id);
        raw(out, ",\"token\":");
        string(out, e.token);
        raw(out, ",\"pool_version\":");
        string(out, e.pool_version);
        raw(out, ",\"devices\":");
        // The span is built explicitly because template deduction does not look through a
        // container's conversion to a span.
        list(out, std::span(e.devices));
        raw(out, ",\"fresh_identity\":");
        boolean(out, e.fresh_identity);
        raw(out, ",\"data_dir\":");
        opt_string(out, e.data_dir);
        out += '}';
    }
    void operator()(const events::Error& e) const {
        raw(out, "{\"context\":");
        string(out, e.context);
        raw(out, ",\"message\":");
        string(out, e.message);
        out += '}';
    }
    void operator()(const events::Devices& e) const { list(out, std::span(e.devices)); }
    void operator()(const events::DeviceAttached& e) const { e.device.write_json(out); }
    void operator()(const events::DeviceVerified& e) const { e.device.write_json(out); }
    void operator()(const events::DeviceDetached& e) const { device_only(out, e.device); }
    void operator()(const events::Sensors& e) const { list(out, std::span(e.sensors)); }
    void operator()(const events::Claimed& e) const {
        raw(out, "{\"device\":");
        string(out, e.device);
        raw(out, ",\"client_name\":");
        string(out, e.client_name);
        out += '}';
    }
    void operator()(const events::Released& e) const { device_only(out, e.device); }
    void operator()(const events::Identified& e) const {
        raw(out, "{\"device\":");
        string(out, e.device);
        raw(out, ",\"reported_fw\":");
        string(out, e.reported_fw);
        raw(out, ",\"mac\":");
        opt_string(out, e.mac);
        raw(out, ",\"chip\":");
        opt_string(out, e.chip);
        raw(out, ",\"rate_ignored_by_transport\":");
        opt_boolean(out, e.rate_ignored_by_transport);
        raw(out, ",\"baud\":");
        opt_integer(out, e.baud);
        out += '}';
    }
    void operator()(const events::FlashProgress& e) const {
        raw(out, "{\"device\":");
        string(out, e.device);
        raw(out, ",\"progress\":");
        // A whole value keeps its fraction mark, so 1 is written as 1.0; a value that is not
        // finite becomes null.
        float32(out, e.progress);
        out += '}';
    }
    void operator()(const events::FlashDone& e) const {
        raw(out, "{\"device\":");
        string(out, e.device);
        raw(out, ",\"flash_rate\":");
        // The key is present even without a report, with null in place of the nested object.
        if (e.flash_rate) e.flash_rate->write_json(out); else null(out);
        out += '}';
    }
    void operator()(const events::ConfigApplied& e) const { device_only(out, e.device); }
    void operator()(const events::RunStarted& e) const { device_only(out, e.device); }
    void operator()(const events::RunStopped& e) const { device_only(out, e.device); }
    void operator()(const events::CsiFrame& e) const { e.frame.write_json(out); }
    void operator()(const events::CsiBatch& e) const { list(out, std::span(e.frames)); }
    void operator()(const events::RawCsiFrame& e) const { e.frame.write_json(out); }
    void operator()(const events::CommandSent& e) const { device_only(out, e.device); }
    void operator()(const events::CameraFrame& e) const { e.frame.write_json(out); }
    void operator()(const events::AudioFrame& e) const { e.frame.write_json(out); }
};

}  // namespace

// Unlike the member wire_name, this takes any number: 15 gives csi_frame, while 21 is past the
// table and gives an empty view.
std::string_view server_wire_name(std::size_t index) {
    return index < kWireNames.size() ? kWireNames[index] : std::string_view{};
}

std::string_view PoolServerMsg::wire_name() const { return kWireNames[event_.index()]; }

// Produces the same text as serialize does for a CsiBatch event, but from borrowed frames, which
// saves copying them into an event. Both paths spell out the envelope and the empty check, so a
// change to one belongs in the other.
util::Result<void> serialize_csi_batch(std::span<const PoolCsiFrame> frames, std::string& out) {
    if (frames.empty()) return util::Error("a csi_batch event needs at least one frame");
    raw(out, "{\"event\":\"csi_batch\",\"data\":");
    list(out, frames);
    out += '}';
    return {};
}

util::Result<void> PoolServerMsg::serialize(std::string& out) const {
    // Tested before the first append, so a refused batch leaves the buffer as it was. Only batches
    // are refused when empty; device and sensor lists may be written as [].
    if (const auto* batch = std::get_if<events::CsiBatch>(&event_); batch && batch->frames.empty()) {
        return util::Error("a csi_batch event needs at least one frame");
    }
    raw(out, "{\"event\":\"");
    raw(out, wire_name());
    raw(out, "\",\"data\":");
    std::visit(PayloadWriter{out}, event_);
    out += '}';
    return {};
}

}  // namespace pomerel
