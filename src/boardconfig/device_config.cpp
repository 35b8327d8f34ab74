/*
 * Renders the configuration views as one-line debug text. A debug_form call goes through render,
 * which hands an empty string to the append_debug_form overload for that view. That overload lists
 * the fields in a RecordWriter chain, and RecordWriter picks a write overload by each field's
 * type. A nested section makes write call append_debug_form again, so the whole line grows in one
 * shared string. Chains must end with finish, which closes the brace, and passwords must go
 * through secret.
 */
#include "boardconfig/device_config.hpp"

#include <string_view>
#include <type_traits>

#include "util/text.hpp"

namespace boardconfig {

namespace {

constexpr std::string_view kHiddenPassword = "<hidden>";

// Writes "Name { a: x, b: y }" one field at a time.
class RecordWriter {
public:
    // Leaves no blank after the brace, because begin puts one before the first field. The string
    // is held by reference and must outlive the writer.
    RecordWriter(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " {";
    }

    template <class T>
    RecordWriter& field(std::string_view name, const T& value) {
        begin(name);
        write(value);
        return *this;
    }

    // A password shows only whether it is present.
    RecordWriter& secret(std::string_view name, const std::optional<std::string>& value) {
        // The value is only tested for presence and its text is never passed to write. The marker
        // carries no quotes, unlike ordinary text fields.
        begin(name);
        if (!value) {
            out_ += "None";
        } else {
            out_ += "Some(";
            out_ += kHiddenPassword;
            out_ += ')';
        }
        return *this;
    }

    void finish() { out_ += " }"; }

private:
    // The first field follows a blank and later ones a comma, as in "CsiView { preset: None, lltf:
    // Some(true)".
    void begin(std::string_view name) {
        out_ += first_ ? " " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
    }

    void write(const std::string& text) { util::append_debug_quoted(out_, text); }
    // An optional does not land here, since its conversion to bool is explicit. A string literal
    // would, because pointer to bool beats the conversion to std::string.
    void write(bool flag) { out_ += flag ? "true" : "false"; }
    // std::to_string promotes the byte to int, so channel 6 comes out as "6" and not as a control
    // character.
    void write(std::uint8_t n) { out_ += std::to_string(n); }
    void write(std::uint32_t n) { out_ += std::to_string(n); }
    void write(std::uint64_t n) { out_ += std::to_string(n); }
    // An empty list gives "[]", so a present but empty hop_list reads Some([]) while an absent one
    // reads None.
    void write(const std::vector<std::uint32_t>& list) {
        out_ += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ += ", ";
            out_ += std::to_string(list[i]);
        }
        out_ += ']';
    }
    template <class T>
    void write(const std::optional<T>& value) {
        if (!value) {
            out_ += "None";
            return;
        }
        out_ += "Some(";
        // Overload resolution runs again on the held type, so an optional list or text reuses the
        // plain writer above.
        write(*value);
        out_ += ')';
    }
    void write(const WifiView& v) { append_debug_form(out_, v); }
    void write(const CollectionView& v) { append_debug_form(out_, v); }
    void write(const CsiView& v) { append_debug_form(out_, v); }

    std::string& out_;
    // Each nested section has its own writer and flag, so its first field never disturbs the
    // commas of the enclosing record.
    bool first_ = true;
};

template <class T>
std::string render(const T& view) {
    std::string out;
    append_debug_form(out, view);
    return out;
}

}  // namespace

// The chain is written by hand in declaration order, so a new member shows up only once it is
// added here. Both field and secret accept an optional text, so the compiler will not notice a
// password passed to field.
void append_debug_form(std::string& out, const WifiView& v) {
    RecordWriter(out, "WifiView")
        .field("mode", v.mode)
        .field("channel", v.channel)
        .field("sta_ssid", v.sta_ssid)
        .secret("sta_password", v.sta_password)
        .field("ap_ssid", v.ap_ssid)
        .secret("ap_password", v.ap_password)
        .field("ap_dhcp", v.ap_dhcp)
        .field("ap_leases", v.ap_leases)
        .field("ap_burst", v.ap_burst)
        .field("inject_period_ms", v.inject_period_ms)
        .field("inject_period_us", v.inject_period_us)
        .field("emitter_iface", v.emitter_iface)
        .field("reporting", v.reporting)
        .field("hop_list", v.hop_list)
        .field("hop_burst", v.hop_burst)
        .field("hop_follow_ms", v.hop_follow_ms)
        .field("ze20", v.ze20)
        .finish();
}

void append_debug_form(std::string& out, const CollectionView& v) {
    RecordWriter(out, "CollectionView")
        .field("csi_output_enabled", v.csi_output_enabled)
        .field("periodicity_hz", v.periodicity_hz)
        .field("unsolicited", v.unsolicited)
        .field("phy_rate", v.phy_rate)
        .field("protocol", v.protocol)
        .field("io_tx", v.io_tx)
        .field("io_rx", v.io_rx)
        .finish();
}

void append_debug_form(std::string& out, const CsiView& v) {
    RecordWriter(out, "CsiView")
        .field("preset", v.preset)
        .field("lltf", v.lltf)
        .field("htltf", v.htltf)
        .field("stbc_htltf", v.stbc_htltf)
        .field("ltf_merge", v.ltf_merge)
        .field("csi", v.csi)
        .field("csi_legacy", v.csi_legacy)
        .field("csi_ht20", v.csi_ht20)
        .field("csi_ht40", v.csi_ht40)
        .field("csi_su", v.csi_su)
        .field("csi_mu", v.csi_mu)
        .field("csi_dcm", v.csi_dcm)
        .field("csi_beamformed", v.csi_beamformed)
        .field("dump_ack", v.dump_ack)
        .field("csi_force_lltf", v.csi_force_lltf)
        .field("csi_vht", v.csi_vht)
        .field("csi_he_stbc", v.csi_he_stbc)
        .field("val_scale_cfg", v.val_scale_cfg)
        .finish();
}

void append_debug_form(std::string& out, const DeviceConfigView& v) {
    RecordWriter(out, "DeviceConfigView")
        .field("wifi", v.wifi)
        .field("collection", v.collection)
        .field("csi", v.csi)
        .field("csi_delivery_mode", v.csi_delivery_mode)
        .field("csi_logging_enabled", v.csi_logging_enabled)
        .finish();
}

std::string debug_form(const DeviceConfigView& view) { return render(view); }
std::string debug_form(const WifiView& view) { return render(view); }
std::string debug_form(const CollectionView& view) { return render(view); }
std::string debug_form(const CsiView& view) { return render(view); }

}  // namespace boardconfig
