// Reading a typical apply_config frame (direct and held forms) and writing a typical event.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

// Times a JSON reader on one command frame in two key orders, a bare skip over the same text, and
// a writer filling one small event. Both read benchmarks go through read_frame, which hands the
// "data" value to read_payload; that descends through read_config into one function per section,
// each filling its own struct. One Reader is passed down by reference and keeps the position, so
// each function must consume exactly its own value. Errors come back as Result values and end the
// parse at the first failure. The two frames hold the same members and have equal length, so their
// byte rates compare directly.
const std::string kFrame = R"({"cmd":"apply_config","data":{"device":"ttyACM0","config":{)"
                           R"("wifi":{"mode":"sta","channel":6,"sta_ssid":"lab-net","sta_password":"secret-pass",)"
                           R"("ap_dhcp":true,"ap_leases":4,"inject_period_ms":100,"hop_list":[1,6,11],"ze20":false},)"
                           R"("collection":{"csi_output_enabled":true,"periodicity_hz":100,"phy_rate":"mcs0_lgi",)"
                           R"("protocol":"11n","io_tx":true,"io_rx":true},)"
                           R"("csi":{"preset":"default","lltf":true,"htltf":true,"stbc_htltf":false,"ltf_merge":true,)"
                           R"("csi_he_stbc":2,"val_scale_cfg":0},)"
                           R"("csi_delivery_mode":"async","csi_logging_enabled":null}}})";

const std::string kHeldFrame = R"({"data":{"device":"ttyACM0","config":{)"
                               R"("wifi":{"mode":"sta","channel":6,"sta_ssid":"lab-net","sta_password":"secret-pass",)"
                               R"("ap_dhcp":true,"ap_leases":4,"inject_period_ms":100,"hop_list":[1,6,11],"ze20":false},)"
                               R"("collection":{"csi_output_enabled":true,"periodicity_hz":100,"phy_rate":"mcs0_lgi",)"
                               R"("protocol":"11n","io_tx":true,"io_rx":true},)"
                               R"("csi":{"preset":"default","lltf":true,"htltf":true,"stbc_htltf":false,"ltf_merge":true,)"
                               R"("csi_he_stbc":2,"val_scale_cfg":0},)"
                               R"("csi_delivery_mode":"async","csi_logging_enabled":null}},"cmd":"apply_config"})";

// Only `mode` is a plain string, because read_wifi rejects an object without it; an absent
// optional member simply stays empty.
struct Wifi {
    std::string mode;
    std::optional<std::uint8_t> channel, ap_leases;
    std::optional<std::string> sta_ssid, sta_password;
    std::optional<bool> ap_dhcp, ze20;
    std::optional<std::uint32_t> inject_period_ms;
    std::optional<std::vector<std::uint32_t>> hop_list;
};
struct Collection {
    std::optional<bool> csi_output_enabled, io_tx, io_rx;
    std::optional<std::uint64_t> periodicity_hz;
    std::optional<std::string> phy_rate, protocol;
};
struct Csi {
    std::optional<std::string> preset;
    std::optional<bool> lltf, htltf, stbc_htltf, ltf_merge;
    std::optional<std::uint32_t> csi_he_stbc, val_scale_cfg;
};
// The three sections are plain members since read_config requires each of them, while the last two
// settings may be absent.
struct Config {
    Wifi wifi;
    Collection collection;
    Csi csi;
    std::optional<std::string> csi_delivery_mode;
    std::optional<bool> csi_logging_enabled;
};
struct ApplyConfig {
    std::string device;
    Config config;
};

// The position of a name in `names` is the number the switch receives: "hop_list" is entry 7, so
// case 7 reads it into the vector. Reordering or inserting a name means renumbering the cases, and
// the last name falls to `default`.
util::Result<void> read_wifi(json::Reader& r, Wifi& w) {
    static constexpr std::string_view names[] = {"mode",    "channel",   "sta_ssid",         "sta_password", "ap_dhcp",
                                                 "ap_leases", "inject_period_ms", "hop_list", "ze20"};
    json::FieldSet seen(names);
    auto res = r.read_object("WifiView", seen, [&](std::size_t f) -> util::Result<void> {
        switch (f) {
            case 0: return r.read(w.mode);
            case 1: return r.read(w.channel);
            case 2: return r.read(w.sta_ssid);
            case 3: return r.read(w.sta_password);
            case 4: return r.read(w.ap_dhcp);
            case 5: return r.read(w.ap_leases);
            case 6: return r.read(w.inject_period_ms);
            case 7: return r.read(w.hop_list);
            default: return r.read(w.ze20);
        }
    });
    // A failed read has to return first: it may have stopped before later keys were seen, and the
    // check below would then blame a missing field instead of the real error.
    if (!res) return res;
    // Index 0 is "mode", the one required name here.
    if (auto m = seen.first_missing({0})) return r.missing_field(*m);
    return {};
}

// No member is required, so the result of read_object is returned as it is, with no check for
// missing names afterwards.
util::Result<void> read_collection(json::Reader& r, Collection& c) {
    static constexpr std::string_view names[] = {"csi_output_enabled", "periodicity_hz", "phy_rate", "protocol",
                                                 "io_tx",              "io_rx"};
    json::FieldSet seen(names);
    return r.read_object("CollectionView", seen, [&](std::size_t f) -> util::Result<void> {
        switch (f) {
            case 0: return r.read(c.csi_output_enabled);
            case 1: return r.read(c.periodicity_hz);
            case 2: return r.read(c.phy_rate);
            case 3: return r.read(c.protocol);
            case 4: return r.read(c.io_tx);
            default: return r.read(c.io_rx);
        }
    });
}

// Works like read_collection, with index 6, "val_scale_cfg", taken by `default`.
util::Result<void> read_csi(json::Reader& r, Csi& c) {
    static constexpr std::string_view names[] = {"preset",    "lltf",        "htltf",        "stbc_htltf",
                                                 "ltf_merge", "csi_he_stbc", "val_scale_cfg"};
    json::FieldSet seen(names);
    return r.read_object("CsiView", seen, [&](std::size_t f) -> util::Result<void> {
        switch (f) {
            case 0: return r.read(c.preset);
            case 1: return r.read(c.lltf);
            case 2: return r.read(c.htltf);
            case 3: return r.read(c.stbc_htltf);
            case 4: return r.read(c.ltf_merge);
            case 5: return r.read(c.csi_he_stbc);
            default: return r.read(c.val_scale_cfg);
        }
    });
}

// Cases 0 to 2 hand the same reader to a section function, which reads the nested object and
// leaves the reader after it for the next key. Each section function builds its own FieldSet, so
// names seen in one object don't count for another.
util::Result<void> read_config(json::Reader& r, Config& c) {
    static constexpr std::string_view names[] = {"wifi", "collection", "csi", "csi_delivery_mode",
                                                 "csi_logging_enabled"};
    json::FieldSet seen(names);
    auto res = r.read_object("DeviceConfigView", seen, [&](std::size_t f) -> util::Result<void> {
        switch (f) {
            case 0: return read_wifi(r, c.wifi);
            case 1: return read_collection(r, c.collection);
            case 2: return read_csi(r, c.csi);
            case 3: return r.read(c.csi_delivery_mode);
            default: return r.read(c.csi_logging_enabled);
        }
    });
    if (!res) return res;
    // The sections themselves must be present even where their contents are optional: leaving out
    // "csi" fails here with index 2, though read_csi demands nothing inside it.
    if (auto m = seen.first_missing({0, 1, 2})) return r.missing_field(*m);
    return {};
}

util::Result<ApplyConfig> read_payload(json::Reader& r) {
    static constexpr std::string_view names[] = {"device", "config"};
    json::FieldSet seen(names);
    ApplyConfig out;
    auto res = r.read_object("ApplyConfig", seen, [&](std::size_t f) -> util::Result<void> {
        // With two names, any index other than 0 is "config".
        return f == 0 ? r.read(out.device) : read_config(r, out.config);
    });
    // The error is moved out of a Result<void> because this function returns a different Result
    // type.
    if (!res) return std::move(res).error();
    if (auto m = seen.first_missing({0, 1})) return r.missing_field(*m);
    return out;
}

// The frame: "cmd" then "data" read straight through, or "data" held until "cmd" is known.
util::Result<ApplyConfig> read_frame(std::string_view text) {
    json::Reader r(text);
    if (auto b = r.begin_object("PoolClientMsg"); !b) return std::move(b).error();
    // At most one of `held` and `out` gets filled from a "data" key: `held` if it came before
    // "cmd", `out` if after.
    std::optional<json::RawValue> held;
    std::optional<ApplyConfig> out;
    bool tag = false;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::move(key).error();
        // An empty key marks the end of the object, as opposed to a failed Result, which is an
        // error.
        if (!*key) break;
        if (**key == "cmd") {
            if (tag) return r.duplicate_field("cmd");
            tag = true;
            auto name = r.read_string_view();
            if (!name) return std::move(name).error();
            if (*name != "apply_config") return r.error("unexpected command");
            // "data" came first, so its captured text is parsed now through a second reader, while
            // `r` carries on after "cmd". For kHeldFrame this is where the whole payload is read.
            if (held) {
                json::Reader inner = r.open_held(*held);
                auto p = read_payload(inner);
                if (!p) return p;
                out = std::move(*p);
            }
        } else if (**key == "data") {
            // Both are tested because an earlier "data" may be waiting in `held` or already parsed
            // into `out`.
            if (held || out) return r.duplicate_field("data");
            if (tag) {
                auto p = read_payload(r);
                if (!p) return p;
                out = std::move(*p);
            } else {
                // The command is still unknown, so the value is passed over whole and kept for
                // later; this extra pass is what the held benchmark adds to the direct one.
                auto raw = r.capture();
                if (!raw) return std::move(raw).error();
                held = *raw;
            }
        } else if (auto s = r.skip(); !s) {
            return std::move(s).error();
        }
    }
    if (auto f = r.finish(); !f) return std::move(f).error();
    if (!out) return r.missing_field("data");
    return std::move(*out);
}

// kFrame has "cmd" first, so the payload is parsed in place, without capture() or open_held().
void BM_ReadApplyConfigDirect(benchmark::State& state) {
    for (auto _ : state) {
        auto r = read_frame(kFrame);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_ReadApplyConfigDirect);

// Same content with "data" first, so the difference from the direct benchmark is the cost of the
// key order.
void BM_ReadApplyConfigHeld(benchmark::State& state) {
    for (auto _ : state) {
        auto r = read_frame(kHeldFrame);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHeldFrame.size()));
}
BENCHMARK(BM_ReadApplyConfigHeld);

// Walks the frame as one value without filling any struct, which gives a baseline for how much of
// the read time goes into matching names and storing values.
void BM_SkipApplyConfig(benchmark::State& state) {
    for (auto _ : state) {
        json::Reader r(kFrame);
        auto s = r.skip();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame.size()));
}
BENCHMARK(BM_SkipApplyConfig);

void BM_WriteProgressEvent(benchmark::State& state) {
    // Declared outside the loop so that clear() can keep the capacity already grown, leaving later
    // iterations to measure writing more than allocation.
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::Writer w(out);
        w.begin_object().member("event", "flash_progress").key("data").begin_object();
        w.member("device", "ttyACM0").member("stage", "writing").member("progress", 0.4375f);
        // An empty optional is written too, so that path is part of the timing. The two
        // end_object() calls close "data" first and then the event.
        w.member("note", std::optional<std::string>{}).end_object().end_object();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WriteProgressEvent);

}  // namespace

BENCHMARK_MAIN();
