/*
 * Parses the JSON text of one pool command into a PoolClientMsg and prints such a message back as
 * readable text for debugging. A command is known by its number, its position in the Command
 * variant: parsing looks the wire name up to get that number, then uses it to pick the payload
 * reader from a table built at compile time. The payload may stand in an object beside its tag or
 * as the second element of an array. Printing visits the variant instead and builds the text field
 * by field. Parse errors are passed up through each layer as Result values.
 */
#include "protocol/client_msg.hpp"

#include <array>

#include "boardconfig/device_config.hpp"
#include "json/reader.hpp"
#include "util/text.hpp"

namespace pomerel {

namespace {

using util::Result;
// The tables below are sized by the variant, so an entry too many doesn't compile. An entry too
// few does compile and leaves an empty name at the end, so each new command needs a line in all
// three.
constexpr std::size_t kCommandCount = std::variant_size_v<PoolClientMsg::Command>;

// The order must be that of the Command alternatives, because the position found here becomes the
// variant index. Swapping two entries would parse one command as another with no error: "claim"
// stands at 4 and has to match alternative 4.
constexpr std::array<std::string_view, kCommandCount> kWireNames = {
    "register_ok",    "register_err",    "list_devices",     "list_sensors",
    "claim",          "release",         "identify",         "attach",
    "recover_board",  "reinit",          "flash",            "apply_config",
    "start_run",      "stop_run",        "subscribe",        "unsubscribe",
    "subscribe_raw",  "unsubscribe_raw", "send_command",     "subscribe_camera",
    "unsubscribe_camera", "subscribe_mic", "unsubscribe_mic",
};

// Same order as kWireNames; these names appear in the debug form and in name(), never in the
// parsing.
constexpr std::array<std::string_view, kCommandCount> kCommandNames = {
    "RegisterOk",   "RegisterErr",    "ListDevices",     "ListSensors",
    "Claim",        "Release",        "Identify",        "Attach",
    "RecoverBoard", "Reinit",         "Flash",           "ApplyConfig",
    "StartRun",     "StopRun",        "Subscribe",       "Unsubscribe",
    "SubscribeRaw", "UnsubscribeRaw", "SendCommand",     "SubscribeCamera",
    "UnsubscribeCamera", "SubscribeMic", "UnsubscribeMic",
};

// What an invalid-type error names when a payload has the wrong shape.
constexpr std::array<std::string_view, kCommandCount> kPayloadExpected = {
    "struct variant RegisterOk",   "struct variant RegisterErr",    "unit variant ListDevices",
    "unit variant ListSensors",    "struct variant Claim",          "struct variant Release",
    "struct variant Identify",     "struct variant Attach",         "struct variant RecoverBoard",
    "unit variant Reinit",         "struct variant Flash",          "struct variant ApplyConfig",
    "struct variant StartRun",     "struct variant StopRun",        "struct variant Subscribe",
    "struct variant Unsubscribe",  "struct variant SubscribeRaw",   "struct variant UnsubscribeRaw",
    "struct variant SendCommand",  "struct variant SubscribeCamera",
    "struct variant UnsubscribeCamera", "struct variant SubscribeMic",
    "struct variant UnsubscribeMic",
};

constexpr std::string_view kFrameExpected = "PoolClientMsg";
constexpr std::string_view kWireNameExpected = "a wire name";
constexpr std::string_view kSensorConfigExpected = "struct SensorConfig";

// True when T is exactly one of Ts. The three concepts built on it must stay disjoint: a type in
// two of them would match two read_payload templates, neither more specialised, and the call would
// be ambiguous.
template <class T, class... Ts>
inline constexpr bool kIsAnyOf = (std::is_same_v<T, Ts> || ...);

// The one-field records that name a board, and those that name a sensor.
template <class T>
concept DeviceOnly = kIsAnyOf<T, commands::Claim, commands::Release, commands::Identify,
                              commands::Attach, commands::RecoverBoard, commands::StartRun,
                              commands::StopRun, commands::Subscribe, commands::Unsubscribe,
                              commands::SubscribeRaw, commands::UnsubscribeRaw>;
template <class T>
concept SensorOnly = kIsAnyOf<T, commands::UnsubscribeCamera, commands::UnsubscribeMic>;
// Kept apart from SensorOnly because these carry a second field, the optional config.
template <class T>
concept SensorSubscription = kIsAnyOf<T, commands::SubscribeCamera, commands::SubscribeMic>;

// The commands whose "data" may be left out: 2 is list_devices, 3 list_sensors, 9 reinit. The
// numbers are positions in kWireNames, so inserting a command before one of them means changing
// them here and in unit_command.
bool is_unit(std::size_t index) { return index == 2 || index == 3 || index == 9; }

// Compares exactly, case included, and returns the position as the command number.
std::optional<std::size_t> find_command(std::string_view wire) {
    for (std::size_t i = 0; i < kWireNames.size(); ++i) {
        if (kWireNames[i] == wire) return i;
    }
    return std::nullopt;
}

// ---- Payloads --------------------------------------------------------------------------------

template <class Unit>
    requires std::is_empty_v<Unit>
Result<void> read_payload(json::Reader& r, std::string_view expected, Unit&) {
    // A command without fields takes only null as its payload. This overload is chosen by the type
    // being empty, so a new command without fields lands here by itself, while is_unit has to be
    // told about it.
    return r.read_null(expected);
}

template <DeviceOnly T>
Result<void> read_payload(json::Reader& r, std::string_view expected, T& out) {
    // The callback gets a field's position in this list, and first_missing takes the same
    // positions. With a single field the position is always 0, so the callback ignores it.
    static constexpr std::string_view kFields[] = {"device"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t) { return r.read(out.device); });
    if (!res) return res;
    // Asked only after the whole object was read, since fields may come in any order.
    if (auto missing = seen.first_missing({0})) return r.missing_field(*missing);
    return {};
}

template <SensorOnly T>
Result<void> read_payload(json::Reader& r, std::string_view expected, T& out) {
    static constexpr std::string_view kFields[] = {"sensor"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t) { return r.read(out.sensor); });
    if (!res) return res;
    if (auto missing = seen.first_missing({0})) return r.missing_field(*missing);
    return {};
}

Result<void> read_payload(json::Reader& r, std::string_view expected, commands::RegisterOk& out) {
    // The switch below depends on this order: position 0 is session and position 4, protocol,
    // falls to the default branch.
    static constexpr std::string_view kFields[] = {"session", "pool_id", "claim_code", "expected",
                                                   "protocol"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return r.read(out.session);
            case 1: return r.read(out.pool_id);
            case 2: return r.read(out.claim_code);
            case 3: return r.read(out.expected);
            default: return r.read(out.protocol);
        }
    });
    if (!res) return res;
    // Only session and pool_id are required. The other three keep the values they had in the fresh
    // command when the object leaves them out.
    if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    return {};
}

Result<void> read_payload(json::Reader& r, std::string_view expected, commands::RegisterErr& out) {
    static constexpr std::string_view kFields[] = {"reason"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t) { return r.read(out.reason); });
    if (!res) return res;
    if (auto missing = seen.first_missing({0})) return r.missing_field(*missing);
    return {};
}

Result<void> read_payload(json::Reader& r, std::string_view expected, commands::Flash& out) {
    // Only device, at position 0, is required, so {"device":"a"} is a complete flash payload;
    // erase, defmt and flash_baud then keep the struct's defaults.
    static constexpr std::string_view kFields[] = {"device", "erase", "defmt", "flash_baud"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t field) -> Result<void> {
        switch (field) {
            case 0: return r.read(out.device);
            case 1: return r.read(out.erase);
            case 2: return r.read(out.defmt);
            default: return r.read(out.flash_baud);
        }
    });
    if (!res) return res;
    if (auto missing = seen.first_missing({0})) return r.missing_field(*missing);
    return {};
}

Result<void> read_payload(json::Reader& r, std::string_view expected, commands::ApplyConfig& out) {
    static constexpr std::string_view kFields[] = {"device", "config"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t field) -> Result<void> {
        if (field == 0) return r.read(out.device);
        // The config has its own parser, which reads from the same reader and so has to consume
        // exactly this one value before the object goes on.
        auto view = boardconfig::DeviceConfigView::deserialize(r);
        if (!view) return std::move(view).error();
        out.config = std::move(view).value();
        return {};
    });
    if (!res) return res;
    // Both fields are required: a board without a config, or a config without a board, is
    // rejected.
    if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    return {};
}

Result<void> read_payload(json::Reader& r, std::string_view expected, commands::SendCommand& out) {
    static constexpr std::string_view kFields[] = {"device", "line"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t field) {
        return field == 0 ? r.read(out.device) : r.read(out.line);
    });
    if (!res) return res;
    if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
    return {};
}

// Reads the config of a camera or microphone subscription. An explicit null clears it; any other
// value has to parse as a SensorConfig, whose errors are passed on.
Result<void> read_sensor_config(json::Reader& r, std::optional<SensorConfig>& out) {
    // Null has to be tried first, because SensorConfig::deserialize accepts only an object or an
    // array.
    auto null = r.try_null();
    if (!null) return std::move(null).error();
    if (*null) {
        out.reset();
        return {};
    }
    auto config = SensorConfig::deserialize(r);
    if (!config) return std::move(config).error();
    out = std::move(config).value();
    return {};
}

template <SensorSubscription T>
Result<void> read_payload(json::Reader& r, std::string_view expected, T& out) {
    static constexpr std::string_view kFields[] = {"sensor", "config"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(expected, seen, [&](std::size_t field) {
        return field == 0 ? r.read(out.sensor) : read_sensor_config(r, out.config);
    });
    if (!res) return res;
    // Only the sensor is required; the config may be absent as well as null.
    if (auto missing = seen.first_missing({0})) return r.missing_field(*missing);
    return {};
}

// ---- Dispatch by command number -----------------------------------------------------------

using PayloadReader = Result<PoolClientMsg> (*)(json::Reader&);

// Reads the payload of command number I. Because make_readers instantiates this for every number,
// an alternative that has no matching read_payload stops the build rather than failing at run
// time.
template <std::size_t I>
Result<PoolClientMsg> read_command(json::Reader& r) {
    // Value-initialised, so that fields the payload leaves out hold their defaults rather than
    // indeterminate values.
    std::variant_alternative_t<I, PoolClientMsg::Command> value{};
    if (auto res = read_payload(r, kPayloadExpected[I], value); !res) return std::move(res).error();
    return PoolClientMsg(std::move(value));
}

// Expands to one function pointer per number, in order, so that kReaders[4] is read_command<4>.
// This turns a number known only at run time into a call for a type fixed at compile time.
template <std::size_t... I>
constexpr std::array<PayloadReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
    return {&read_command<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kCommandCount>{});

// Builds a command that came without "data". Call it only for numbers that is_unit accepts: any
// number but 2 and 3 gives Reinit, which is right for 9 alone.
PoolClientMsg unit_command(std::size_t index) {
    switch (index) {
        case 2: return commands::ListDevices{};
        case 3: return commands::ListSensors{};
        default: return commands::Reinit{};
    }
}

// ---- Frame -------------------------------------------------------------------------------

Result<std::size_t> lookup(json::Reader& r, std::string_view wire) {
    if (auto index = find_command(wire)) return *index;
    // The error carries the whole list of wire names, so the sender can be told which ones exist.
    return r.unknown_variant(wire, kWireNames);
}

// The value of "cmd": a wire name, or an object holding one wire name whose value is null.
Result<std::size_t> read_tag(json::Reader& r) {
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    // The usual form, such as "cmd":"claim".
    if (*kind == json::Kind::string) {
        auto wire = r.read_string_view();
        if (!wire) return std::move(wire).error();
        return lookup(r, *wire);
    }
    if (*kind != json::Kind::object) return r.unexpected(kWireNameExpected);

    // The object form, such as "cmd":{"claim":null}. The null belongs to the tag alone; the
    // payload still comes from "data".
    if (auto res = r.begin_object(kWireNameExpected); !res) return std::move(res).error();
    auto key = r.next_key();
    if (!key) return std::move(key).error();
    // An empty object names no command, which is reported as length 0.
    if (!*key) return r.invalid_length(0, "a map holding one wire name");
    auto index = lookup(r, **key);
    if (!index) return index;
    if (auto res = r.read_null("unit variant"); !res) return std::move(res).error();
    // Asking for another key is also what consumes the closing brace, so this call is needed even
    // when the object holds just one name.
    auto end = r.next_key();
    if (!end) return std::move(end).error();
    if (*end) return r.error("invalid length 2, expected a map holding one wire name");
    return index;
}

// Reads {"cmd":...,"data":...} with the keys in either order. The payload's type is known only
// from the tag, so data that comes first is held back and parsed when the tag arrives.
Result<PoolClientMsg> read_object_form(json::Reader& r) {
    if (auto res = r.begin_object(kFrameExpected); !res) return std::move(res).error();
    std::optional<std::size_t> tag;
    std::optional<json::RawValue> held;
    std::optional<PoolClientMsg> command;
    // Kept apart from `held` and `command` because it must also catch a second "data", whichever
    // way the first was treated.
    bool have_data = false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::move(key).error();
        if (!*key) break;
        if (**key == "cmd") {
            if (tag) return r.duplicate_field("cmd");
            auto index = read_tag(r);
            if (!index) return std::move(index).error();
            tag = *index;
            // For {"data":{"device":"a"},"cmd":"claim"} the payload was captured earlier and is
            // parsed here, by a reader of its own, while `r` stays just behind the tag. An unknown
            // wire name has already returned, so it's reported before a wrong payload.
            if (held) {
                json::Reader payload = r.open_held(*held);
                auto msg = kReaders[*tag](payload);
                if (!msg) return std::move(msg).error();
                command = std::move(msg).value();
            }
        } else if (**key == "data") {
            if (have_data) return r.duplicate_field("data");
            have_data = true;
            if (tag) {
                auto msg = kReaders[*tag](r);
                if (!msg) return std::move(msg).error();
                command = std::move(msg).value();
            } else {
                // Steps over the value without giving it a type, keeping it for the "cmd" branch.
                auto raw = r.capture();
                if (!raw) return std::move(raw).error();
                held = *raw;
            }
        } else {
            // Unknown keys are ignored, but their values have to be consumed for the next key to
            // be found.
            if (auto res = r.skip(); !res) return std::move(res).error();
        }
    }
    if (!tag) return r.missing_field("cmd");
    // Only a missing key gets here. A "data" that is null counts as present and went to the
    // payload reader, which accepts it for commands without fields.
    if (!have_data) {
        if (!is_unit(*tag)) return r.missing_field("data");
        return unit_command(*tag);
    }
    // Always set at this point: with both keys read, whichever came second filled it in.
    return std::move(*command);
}

// Reads the form [wire name, payload], such as ["claim",{"device":"a"}]. The order is fixed, so
// nothing has to be held back.
Result<PoolClientMsg> read_array_form(json::Reader& r) {
    if (auto res = r.begin_array(kFrameExpected); !res) return std::move(res).error();
    auto more = r.next_element();
    if (!more) return std::move(more).error();
    if (!*more) return r.invalid_length(0, "PoolClientMsg of 2 elements");

    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    // Stricter than read_tag: here the name must be a plain string, not an object holding it.
    if (*kind != json::Kind::string) return r.invalid_type(kWireNameExpected);
    auto wire = r.read_string_view();
    if (!wire) return std::move(wire).error();
    auto index = lookup(r, *wire);
    if (!index) return std::move(index).error();

    more = r.next_element();
    if (!more) return std::move(more).error();
    // The second element is needed even for commands without fields: ["reinit",null] parses,
    // ["reinit"] is an error of length 1.
    if (!*more) return r.invalid_length(1, "PoolClientMsg of 2 elements");
    auto msg = kReaders[*index](r);
    if (!msg) return msg;

    // Looks for the end of the array; a third element is refused.
    more = r.next_element();
    if (!more) return std::move(more).error();
    if (*more) return r.trailing_characters();
    return msg;
}

// ---- Debug form ------------------------------------------------------------------------------

void put_text(std::string& out, std::string_view text) { util::append_debug_quoted(out, text); }

void put_u32(std::string& out, std::uint32_t value) { out += std::to_string(value); }

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Writes None or Some(...), leaving the inner value to `put`, which is called with the output
// string and the value. An absent 640 is None, a present one Some(640).
template <class T, class Put>
void put_optional(std::string& out, const std::optional<T>& value, Put put) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *value);
    out += ')';
}

void put_text_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        put_text(out, items[i]);
    }
    out += ']';
}

// "Name { a: 1, b: 2 }" built field by field.
class Record {
public:
    // Appends to the caller's string and keeps a reference to it, so the string must outlive the
    // record. The closing brace comes only from close(), not from the destructor.
    Record(std::string& out, std::string_view name) : out_(out) {
        out_.append(name);
        out_ += " {";
    }
    // Writes the separator and the name, then returns the string so that the caller appends the
    // value at once. The first field gets a space and later ones a comma, giving Flash { device:
    // "a", erase: true, and so on.
    std::string& field(std::string_view name) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_.append(name);
        out_ += ": ";
        return out_;
    }
    void close() { out_ += " }"; }

private:
    std::string& out_;
    bool first_ = true;
};

// A record inside another writes to the same string but counts its own first field, so the outer
// record's commas are not disturbed.
void put_sensor_config(std::string& out, const SensorConfig& c) {
    Record rec(out, "SensorConfig");
    put_optional(rec.field("width"), c.width, put_u32);
    put_optional(rec.field("height"), c.height, put_u32);
    put_optional(rec.field("fps"), c.fps, put_u32);
    put_optional(rec.field("sample_rate"), c.sample_rate, put_u32);
    put_optional(rec.field("channels"), c.channels, put_u32);
    rec.close();
}

// The visitor for append_debug_form. Overload resolution picks the layout from the command's type,
// so a new command whose shape fits none of these operators won't compile.
struct DebugWriter {
    std::string& out;
    std::string_view name;

    template <class Unit>
        requires std::is_empty_v<Unit>
    void operator()(const Unit&) const {
        // Commands without fields print as the bare name, with no braces: Reinit.
        out.append(name);
    }
    template <DeviceOnly T>
    void operator()(const T& c) const {
        Record rec(out, name);
        put_text(rec.field("device"), c.device);
        rec.close();
    }
    template <SensorOnly T>
    void operator()(const T& c) const {
        Record rec(out, name);
        put_text(rec.field("sensor"), c.sensor);
        rec.close();
    }
    void operator()(const commands::RegisterOk& c) const {
        Record rec(out, name);
        put_text(rec.field("session"), c.session);
        put_text(rec.field("pool_id"), c.pool_id);
        put_optional(rec.field("claim_code"), c.claim_code, put_text);
        put_text_list(rec.field("expected"), c.expected);
        put_optional(rec.field("protocol"), c.protocol, put_u32);
        rec.close();
    }
    void operator()(const commands::RegisterErr& c) const {
        Record rec(out, name);
        put_text(rec.field("reason"), c.reason);
        rec.close();
    }
    void operator()(const commands::Flash& c) const {
        Record rec(out, name);
        put_text(rec.field("device"), c.device);
        put_bool(rec.field("erase"), c.erase);
        put_bool(rec.field("defmt"), c.defmt);
        put_optional(rec.field("flash_baud"), c.flash_baud, put_u32);
        rec.close();
    }
    void operator()(const commands::ApplyConfig& c) const {
        Record rec(out, name);
        put_text(rec.field("device"), c.device);
        boardconfig::append_debug_form(rec.field("config"), c.config);
        rec.close();
    }
    void operator()(const commands::SendCommand& c) const {
        Record rec(out, name);
        put_text(rec.field("device"), c.device);
        put_text(rec.field("line"), c.line);
        rec.close();
    }
    template <SensorSubscription T>
    void operator()(const T& c) const {
        Record rec(out, name);
        put_text(rec.field("sensor"), c.sensor);
        put_optional(rec.field("config"), c.config, put_sensor_config);
        rec.close();
    }
};

}  // namespace

// ---- Public ------------------------------------------------------------------------------

std::string_view client_wire_name(std::size_t index) {
    // An index past the table gives an empty view instead of reading out of bounds.
    return index < kWireNames.size() ? kWireNames[index] : std::string_view{};
}

std::string_view client_command_name(std::size_t index) {
    return index < kCommandNames.size() ? kCommandNames[index] : std::string_view{};
}

std::string_view PoolClientMsg::wire_name() const { return kWireNames[command_.index()]; }

std::string_view PoolClientMsg::name() const { return kCommandNames[command_.index()]; }

util::Result<PoolClientMsg> PoolClientMsg::deserialize(std::string_view text) {
    json::Reader r(text);
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    // The first value's kind selects the form. The explicit Result in the last branch gives all
    // three branches the same type, which the conditional needs.
    Result<PoolClientMsg> msg = *kind == json::Kind::object  ? read_object_form(r)
                                : *kind == json::Kind::array ? read_array_form(r)
                                                             : Result<PoolClientMsg>(r.invalid_type(kFrameExpected));
    if (!msg) return msg;
    // Checked after the message is complete, so a message that parsed is still rejected if the
    // reader can't finish cleanly.
    if (auto end = r.finish(); !end) return std::move(end).error();
    return msg;
}

util::Result<SensorConfig> SensorConfig::deserialize(json::Reader& r) {
    SensorConfig out;
    // One order serves both forms: these pointers, the tuple positions and kFields must agree. In
    // [640,480] element 0 goes to width and element 1 to height, while the rest keep their
    // defaults.
    std::optional<std::uint32_t>* const fields[] = {&out.width, &out.height, &out.fps,
                                                    &out.sample_rate, &out.channels};
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    if (*kind == json::Kind::array) {
        auto count = r.read_tuple(kSensorConfigExpected, 5, "struct SensorConfig with at most 5 elements",
                                  [&](std::size_t i) { return r.read(*fields[i]); });
        // The count is used only to detect failure; how many elements came makes no difference to
        // the result.
        if (!count) return std::move(count).error();
        return out;
    }
    static constexpr std::string_view kFields[] = {"width", "height", "fps", "sample_rate", "channels"};
    json::FieldSet seen(kFields);
    auto res = r.read_object(kSensorConfigExpected, seen,
                             [&](std::size_t field) { return r.read(*fields[field]); });
    // No field is checked as missing, so an empty object is a valid config with nothing set.
    if (!res) return std::move(res).error();
    return out;
}

void append_debug_form(std::string& out, const PoolClientMsg& msg) {
    std::visit(DebugWriter{out, msg.name()}, msg.command());
}

void append_debug_form(std::string& out, const SensorConfig& config) { put_sensor_config(out, config); }

std::string debug_form(const PoolClientMsg& msg) {
    std::string out;
    append_debug_form(out, msg);
    return out;
}

std::string debug_form(const std::optional<PoolClientMsg>& msg) {
    std::string out;
    // The lambda is needed because append_debug_form is overloaded, so its bare name could not be
    // deduced as the `put` argument. The result reads Some(Reinit), or None without a message.
    put_optional(out, msg, [](std::string& o, const PoolClientMsg& m) { append_debug_form(o, m); });
    return out;
}

std::string debug_form(const SensorConfig& config) {
    std::string out;
    put_sensor_config(out, config);
    return out;
}

}  // namespace pomerel
