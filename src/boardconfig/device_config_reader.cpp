// Reading the configuration views from JSON, in their object and array forms.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "boardconfig/device_config.hpp"
#include "json/reader.hpp"

namespace boardconfig {

namespace {

// How one record appears in JSON.
struct Shape {
    std::string_view name;                      // what an invalid-type error expects
    std::span<const std::string_view> fields;   // the keys, in declaration order
    std::span<const std::size_t> required;      // required object fields, checked in this order
    std::uint64_t required_in_array;            // bit i: element i cannot be left off an array
    std::string_view length;                    // what an invalid-length error expects
};

// Reads one record, object or array form; `read_field(index)` reads the value of one field.
template <class T, class ReadField>
util::Result<T> read_record(json::Reader& r, const Shape& shape, T& out, ReadField&& read_field) {
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    if (*kind == json::Kind::object) {
        // Records which keys were met, so the required ones can be checked after the object ends.
        json::FieldSet seen(shape.fields);
        if (auto res = r.read_object(shape.name, seen, read_field); !res) return std::move(res).error();
        // Optional fields that were not met simply keep their empty default. For DeviceConfigView
        // an empty object is refused for "wifi", the first of its three required sections.
        for (std::size_t index : shape.required)
            if (!seen.contains(index)) return r.missing_field(shape.fields[index]);
        // `out` is an lvalue reference, so without the move the whole record would be copied into
        // the result. The caller's object is moved-from afterwards.
        return std::move(out);
    }
    if (*kind == json::Kind::array) {
        auto count = r.read_tuple(shape.name, shape.fields.size(), shape.length, read_field);
        if (!count) return std::move(count).error();
        // Positions from the count onwards were left off. A WifiView array of 5 elements fails at
        // index 5, while one of 9 passes because bits 9 to 16 are clear. An empty CollectionView
        // array gets past index 0 and fails at index 1. The shift is defined only while a record
        // has at most 64 fields.
        for (std::size_t index = *count; index < shape.fields.size(); ++index)
            if ((shape.required_in_array >> index) & 1U) return r.invalid_length(index, shape.length);
        return std::move(out);
    }
    return r.invalid_type(shape.name);
}

// A section is read by its own rules; null is refused like any other non-record value.
template <class T>
util::Result<void> read_section(json::Reader& r, T& out) {
    // Reads into a separate object and assigns it only on success, so `out` keeps its old content
    // when the section is refused.
    auto section = T::deserialize(r);
    if (!section) return std::move(section).error();
    out = std::move(section).value();
    return {};
}

// A name's position here is the field index used everywhere else: by the required list, the array
// bit mask and the switch in WifiView::deserialize. Inserting or moving a name means changing all
// of them together, and it also changes the array form.
constexpr std::array<std::string_view, 17> kWifiFields{
    "mode",     "channel",          "sta_ssid",         "sta_password",  "ap_ssid",   "ap_password",
    "ap_dhcp",  "ap_leases",        "ap_burst",         "inject_period_ms", "inject_period_us",
    "emitter_iface", "reporting",   "hop_list",         "hop_burst",     "hop_follow_ms", "ze20",
};
// Index 0 is mode, the one WifiView field that is not optional.
constexpr std::array<std::size_t, 1> kWifiRequired{0};

constexpr std::array<std::string_view, 7> kCollectionFields{
    "csi_output_enabled", "periodicity_hz", "unsolicited", "phy_rate", "protocol", "io_tx", "io_rx",
};

// Indexes 1 to 15 are the on/off fields, a run that CsiView::deserialize relies on.
constexpr std::array<std::string_view, 18> kCsiFields{
    "preset",   "lltf",   "htltf",   "stbc_htltf",     "ltf_merge", "csi",
    "csi_legacy", "csi_ht20", "csi_ht40", "csi_su",     "csi_mu",    "csi_dcm",
    "csi_beamformed", "dump_ack", "csi_force_lltf", "csi_vht", "csi_he_stbc", "val_scale_cfg",
};

constexpr std::array<std::string_view, 5> kViewFields{
    "wifi", "collection", "csi", "csi_delivery_mode", "csi_logging_enabled",
};
constexpr std::array<std::size_t, 3> kViewRequired{0, 1, 2};

// Sets bits 0 to n-1: first_bits(3) is 8 - 1 = 7, binary 111. n must stay below 64, where the
// shift would be undefined.
constexpr std::uint64_t first_bits(std::size_t n) { return (std::uint64_t{1} << n) - 1; }

// The two forms differ in strictness. An object needs only mode, but an array must reach ap_burst
// at index 8, using null for what is absent.
const Shape kWifiShape{"WifiView", kWifiFields, kWifiRequired, first_bits(9), "WifiView with 17 elements"};
// first_bits(7) is 127, and clearing bit 0 leaves 126, so positions 1 to 6 are required. The empty
// list means an object may omit every key.
const Shape kCollectionShape{"CollectionView", kCollectionFields, {}, first_bits(7) & ~std::uint64_t{1},
                             "CollectionView with 7 elements"};
const Shape kCsiShape{"CsiView", kCsiFields, {}, first_bits(18), "CsiView with 18 elements"};
// An object may omit the two delivery settings, but an array must hold all five positions.
const Shape kViewShape{"DeviceConfigView", kViewFields, kViewRequired, first_bits(5),
                       "DeviceConfigView with 5 elements"};

}  // namespace

util::Result<WifiView> WifiView::deserialize(json::Reader& r) {
    WifiView v;
    // The lambda fills `v` through a reference while read_record runs, and read_record then moves
    // that same object into the result.
    return read_record(r, kWifiShape, v, [&](std::size_t field) -> util::Result<void> {
        switch (field) {
            case 0: return r.read(v.mode);
            case 1: return r.read(v.channel);
            case 2: return r.read(v.sta_ssid);
            case 3: return r.read(v.sta_password);
            case 4: return r.read(v.ap_ssid);
            case 5: return r.read(v.ap_password);
            case 6: return r.read(v.ap_dhcp);
            case 7: return r.read(v.ap_leases);
            case 8: return r.read(v.ap_burst);
            case 9: return r.read(v.inject_period_ms);
            case 10: return r.read(v.inject_period_us);
            case 11: return r.read(v.emitter_iface);
            case 12: return r.read(v.reporting);
            case 13: return r.read(v.hop_list);
            case 14: return r.read(v.hop_burst);
            case 15: return r.read(v.hop_follow_ms);
            // Index 16, the last name in kWifiFields. A field added after it needs its own case,
            // or it would be read into ze20.
            default: return r.read(v.ze20);
        }
    });
}

util::Result<CollectionView> CollectionView::deserialize(json::Reader& r) {
    CollectionView v;
    return read_record(r, kCollectionShape, v, [&](std::size_t field) -> util::Result<void> {
        switch (field) {
            case 0: return r.read(v.csi_output_enabled);
            case 1: return r.read(v.periodicity_hz);
            case 2: return r.read(v.unsolicited);
            case 3: return r.read(v.phy_rate);
            case 4: return r.read(v.protocol);
            case 5: return r.read(v.io_tx);
            default: return r.read(v.io_rx);
        }
    });
}

util::Result<CsiView> CsiView::deserialize(json::Reader& r) {
    CsiView v;
    // Must follow the order of kCsiFields from index 1. The members share one type, so a swapped
    // pair would compile and silently exchange two settings.
    std::optional<bool>* const flags[] = {
        &v.lltf,  &v.htltf,  &v.stbc_htltf, &v.ltf_merge,      &v.csi,      &v.csi_legacy,     &v.csi_ht20, &v.csi_ht40,
        &v.csi_su, &v.csi_mu, &v.csi_dcm,   &v.csi_beamformed, &v.dump_ack, &v.csi_force_lltf, &v.csi_vht,
    };
    return read_record(r, kCsiShape, v, [&](std::size_t field) -> util::Result<void> {
        if (field == 0) return r.read(v.preset);
        // The table starts at field 1, hence the offset: field 8, csi_ht40, is flags[7].
        if (field <= 15) return r.read(*flags[field - 1]);
        if (field == 16) return r.read(v.csi_he_stbc);
        return r.read(v.val_scale_cfg);
    });
}

util::Result<DeviceConfigView> DeviceConfigView::deserialize(json::Reader& r) {
    DeviceConfigView v;
    return read_record(r, kViewShape, v, [&](std::size_t field) -> util::Result<void> {
        switch (field) {
            // Each section picks its own form from its own value, so an object may hold a section
            // written as an array and the other way round.
            case 0: return read_section(r, v.wifi);
            case 1: return read_section(r, v.collection);
            case 2: return read_section(r, v.csi);
            case 3: return r.read(v.csi_delivery_mode);
            default: return r.read(v.csi_logging_enabled);
        }
    });
}

util::Result<void> read_json(json::Reader& reader, DeviceConfigView& out) { return read_section(reader, out); }
util::Result<void> read_json(json::Reader& reader, WifiView& out) { return read_section(reader, out); }
util::Result<void> read_json(json::Reader& reader, CollectionView& out) { return read_section(reader, out); }
util::Result<void> read_json(json::Reader& reader, CsiView& out) { return read_section(reader, out); }

util::Result<DeviceConfigView> DeviceConfigView::from_json(std::string_view text) {
    json::Reader reader(text);
    auto view = deserialize(reader);
    if (!view) return view;
    // Deserializing stops after one value, so the view is returned only if finish also accepts
    // what follows it in the text.
    if (auto end = reader.finish(); !end) return std::move(end).error();
    return view;
}

}  // namespace boardconfig
