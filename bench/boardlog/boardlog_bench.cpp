// Reading a board's log table and decoding its log frames.
//
// BM_TableWithOneLongFormat: a table image whose one log statement has N `{=u8}` parameters
// (N = 320,000 is a 1.6 MB image), read as the daemon reads a table file it was given; the
// label says whether it was read or refused. BM_ParseFormat: the same format text parsed on
// its own. BM_TypicalTable: a table of 1,000 statements shaped like a CSI line. BM_CsiLine:
// one CSI array line frame with 128 values decoded into its text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boardlog/frame.hpp"
#include "boardlog/table.hpp"
#include "support/defmt_image/defmt_image.hpp"

namespace {

using ostrel::defmt_ingest::Table;

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

void BM_TableWithOneLongFormat(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto image = defmtsim::build_image({{1, "defmt_info", repeated("{=u8}", n)}});
    bool read = false;
    for (auto _ : state) {
        auto table = Table::from_elf(image);
        read = table.ok() && table->has_value() && (*table)->find(1) != nullptr && !(*table)->find(1)->whole.empty();
        benchmark::DoNotOptimize(table);
    }
    state.SetLabel(read ? "read" : "refused");
    state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_TableWithOneLongFormat)->Arg(1'000)->Arg(80'000)->Arg(320'000)->Unit(benchmark::kMillisecond);

void BM_ParseFormat(benchmark::State& state) {
    const auto format = repeated("{=u8}", static_cast<std::size_t>(state.range(0)));
    bool parsed = false;
    for (auto _ : state) {
        auto segment = ostrel::defmt_ingest::parse_format(format);
        parsed = segment.ok();
        benchmark::DoNotOptimize(segment);
    }
    state.SetLabel(parsed ? "parsed" : "refused");
}
BENCHMARK(BM_ParseFormat)->Arg(16)->Arg(1'000)->Arg(4'000)->Arg(80'000)->Arg(320'000)->Unit(benchmark::kMicrosecond);

void BM_TypicalTable(benchmark::State& state) {
    std::vector<defmtsim::Entry> entries = {{1, "defmt_prim", "{=i8}"}};
    for (std::uint32_t i = 2; i < 1'001; ++i)
        entries.push_back({i, "defmt_info", "[{=u16},{=i8},{=u8},{=i8},{=u8},{=u32},{=u16},{=u8},{=u8},{=u16},{=[?]},{=str}]"});
    const auto image = defmtsim::build_image(entries);
    for (auto _ : state) {
        auto table = Table::from_elf(image);
        if (!table.ok() || !table->has_value()) state.SkipWithError("the table did not read");
        benchmark::DoNotOptimize(table);
    }
    state.counters["image_bytes"] = static_cast<double>(image.size());
}
BENCHMARK(BM_TypicalTable)->Unit(benchmark::kMicrosecond);

void BM_CsiLine(benchmark::State& state) {
    auto table = Table::from_entries("4", {{1, "defmt_prim", "{=i8}"},
                                           {2, "defmt_info",
                                            "[{=u16},{=i8},{=u8},{=i8},{=u8},{=u32},{=u16},{=u8},{=u8},{=u16},{=[?]},{=str}]"}});
    defmtsim::CsiLine line;
    line.seq = 7;
    line.rssi = -60;
    line.channel = 6;
    line.timestamp = 123456;
    line.mac = "aa:bb:cc:dd:ee:ff";
    for (int i = 0; i < 128; ++i) line.values.push_back(static_cast<std::int8_t>(i - 64));
    const auto frame = defmtsim::csi_line_frame(line);
    for (auto _ : state) {
        auto text = ostrel::defmt_ingest::decode_message(*table, frame);
        if (!text.ok()) state.SkipWithError("the frame did not decode");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CsiLine);

}  // namespace

BENCHMARK_MAIN();
