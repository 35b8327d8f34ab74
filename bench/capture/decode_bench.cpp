// Frames per second through decode_frame, the start of the CSI hot path.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/decode.hpp"
#include "support/frame_bytes.hpp"

namespace {

using tessaline::csi::ChipVariant;
using tessaline::csi::DecodedFrame;

std::uint8_t sample(std::size_t i) {
    // Non-zero and zero bytes mixed, as real I/Q data are, so COBS has blocks to join.
    return static_cast<std::uint8_t>((i * 37 + 11) % 251);
}

// A wire-format report as a classic chip sends it: vendor values, a MAC header, samples.
support::Bytes wire_report(std::size_t samples) {
    support::FrameWriter w;
    w.u8(1).raw({0x10, 0x11, 0x12, 0x13, 0x14, 0x15}).varint(123456).varint(0).varint(987654);
    w.varint(0);                                                // CsiReport
    w.varint(1700000000123456ull).i8(-52).i8(-92).u8(6);        // timestamp_us, rssi, noise, channel
    w.varint(1).u8(1).varint(1).varint(3);                      // Above, Some(Mhz40), Ht
    w.u8(1).u8(7).u8(1).u8(0).u8(1).u8(0);                      // mcs, stbc, sgi
    w.u8(2).u8(1).u8(1).u8(1).u8(0);                            // n_rx, n_ss, antenna
    w.varint(1500).u8(0);                                       // sig_len, rx_state
    w.u8(1).u8(1).u8(1).u8(0).u8(1).varint(40000);              // not_sounding, aggregation, seq
    w.varint(1).u8(11).u8(1).u8(1).u8(0).u8(3);                 // vendor Classic
    w.varint(1).raw({0x20, 0x21, 0x22, 0x23, 0x24, 0x25});      // stimulus Ambient
    w.u8(1).varint(0x88);                                       // mac_header
    w.raw({0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45});
    w.raw({0x50, 0x51, 0x52, 0x53, 0x54, 0x55}).varint(0x1230);
    w.varint(0).varint(1).varint(13).u8(0).varint(samples);     // Samples
    for (std::size_t i = 0; i < samples; ++i) w.u8(sample(i));
    return support::cobs_encode(w.bytes());
}

// A PacketBc6 as an ESP32-C6 sends it.
support::Bytes packet_bc6(std::size_t samples) {
    support::FrameWriter w;
    w.raw({0x40, 0x4C, 0xCA, 0x01, 0x02, 0x03}).zigzag(-60).varint(123456789).varint(11);
    w.zigzag(-96).varint(1500).varint(0).varint(samples).varint(0).varint(1);
    w.varint(1).varint(1).varint(samples).varint(0).varint(11).varint(0).varint(0);
    w.varint(0).varint(1).varint(0).varint(1);                  // rxmatch3..0
    w.u8(0).varint(40000).varint(samples).varint(1).varint(samples);
    for (std::size_t i = 0; i < samples; ++i) w.u8(sample(i));
    return support::cobs_encode(w.bytes());
}

void run(benchmark::State& state, const support::Bytes& frame, ChipVariant variant) {
    DecodedFrame record;  // one per stream, reused like the CSI producer does
    for (auto _ : state) {
        const auto error = tessaline::csi::decode_frame_into(frame, variant, record);
        if (error) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

void BM_WireReport(benchmark::State& state) {
    run(state, wire_report(static_cast<std::size_t>(state.range(0))), ChipVariant::Esp32Family);
}
BENCHMARK(BM_WireReport)->Arg(128)->Arg(612);

void BM_PacketBc6(benchmark::State& state) {
    run(state, packet_bc6(static_cast<std::size_t>(state.range(0))), ChipVariant::Esp32c6);
}
BENCHMARK(BM_PacketBc6)->Arg(128)->Arg(612);

// The convenience form that returns a new record each time (one sample-buffer allocation).
void BM_WireReportFreshRecord(benchmark::State& state) {
    const auto frame = wire_report(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto result = tessaline::csi::decode_frame(frame, ChipVariant::Esp32Family);
        if (!result.ok()) state.SkipWithError("frame did not decode");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireReportFreshRecord)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
