// Frames per second through the wire protocol: reading a subscribe command, and writing CSI
// frames and batches the way the agent link's writer does (one reused output buffer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/client_msg.hpp"
#include "protocol/server_msg.hpp"

namespace {

using namespace pomerel;

std::vector<std::int8_t> iq_bytes(std::size_t subcarriers) {
    std::vector<std::int8_t> iq(subcarriers * 2);
    for (std::size_t i = 0; i < iq.size(); ++i) iq[i] = static_cast<std::int8_t>(i * 37 - 90);
    return iq;
}

PoolCsiFrame csi_frame(std::span<const std::int8_t> iq, std::uint64_t seq) {
    PoolCsiFrame f;
    f.device = "AA-BB-CC-DD-EE-FF";
    f.seq = seq;
    f.timestamp_ms = 1765960000123;
    f.mac = "aa:bb:cc:dd:ee:ff";
    f.frame_seq = static_cast<std::uint16_t>(seq);
    f.fw_us = 123456789;
    f.channel = 6;
    f.rssi = -67;
    f.noise_floor = -92;
    f.csi = CsiPayload::from_i8(iq, CsiMode::Ht20);
    return f;
}

void BM_ReadSubscribe(benchmark::State& state) {
    const std::string frame = R"({"cmd":"subscribe","data":{"device":"AA-BB-CC-DD-EE-FF"}})";
    for (auto _ : state) {
        auto msg = PoolClientMsg::deserialize(frame);
        benchmark::DoNotOptimize(msg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSubscribe);

// Writing a csi_frame event that the producer already built.
void BM_WriteCsiFrame(benchmark::State& state) {
    const auto iq = iq_bytes(static_cast<std::size_t>(state.range(0)));
    const PoolServerMsg msg = events::CsiFrame{csi_frame(iq, 1)};
    std::string out;
    for (auto _ : state) {
        out.clear();
        auto r = msg.serialize(out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriteCsiFrame)->Arg(64)->Arg(128)->Arg(256);

// The whole path from decoded samples: build the payload and record, then write the event.
void BM_BuildAndWriteCsiFrame(benchmark::State& state) {
    const auto iq = iq_bytes(static_cast<std::size_t>(state.range(0)));
    std::string out;
    std::uint64_t seq = 0;
    for (auto _ : state) {
        const PoolServerMsg msg = events::CsiFrame{csi_frame(iq, seq++)};
        out.clear();
        auto r = msg.serialize(out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndWriteCsiFrame)->Arg(64)->Arg(128)->Arg(256);

// A full batch of 16 frames of 128 subcarriers; items are frames.
void BM_WriteCsiBatch16(benchmark::State& state) {
    const auto iq = iq_bytes(128);
    events::CsiBatch batch;
    for (std::uint64_t i = 0; i < 16; ++i) batch.frames.push_back(csi_frame(iq, i));
    const PoolServerMsg msg = std::move(batch);
    std::string out;
    for (auto _ : state) {
        out.clear();
        auto r = msg.serialize(out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_WriteCsiBatch16);

}  // namespace

BENCHMARK_MAIN();
