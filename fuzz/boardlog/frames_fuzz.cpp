// Arbitrary bytes as a board's deferred-formatting log stream (split into two feeds at a
// point the input chooses) and as one already deframed log frame, against a table with every
// kind of nested format, including one that refers to itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "boardlog/frame.hpp"
#include "boardlog/stream.hpp"

using namespace ostrel::defmt_ingest;

namespace {

// Entry 4 is a nested format whose only content is another nested format, so a stream that keeps
// picking index 4 nests as deep as its bytes allow. Entry 9 is an empty nested format.
std::shared_ptr<const Table> make_table() {
    auto t = Table::from_entries(
        "4", {
                 {1, "defmt_prim", "{=i8}"},
                 {2, "defmt_info", "[{=u16},{=i8},{=u8},{=i8},{=u8},{=u32},{=u16},{=u8},{=u8},{=u16},{=[?]},{=str}]"},
                 {3, "defmt_derived", "None|Some({=?})"},
                 {4, "defmt_derived", "{=?}"},
                 {5, "defmt_str", "interned"},
                 {6, "defmt_warn", "{=u128:#x} {=i64:b} {=f32} {=f64} {=bool} {=char:?} {=istr} {=[u8]:a} {=[u8; 3]}"},
                 {7, "defmt_error", "{=?} {=[?]} {=[?; 2]} {=__internal_Debug} {=__internal_FormatSequence}"},
                 {8, "defmt_debug", "{0=0..5} {0=3..17:x} {1=100..128} {=str:?}"},
                 {9, "defmt_derived", ""},
                 {10, "defmt_timestamp", "{=u8}"},
                 {11, "defmt_println", "{} {:?}"},
             });
    // A refused entry list stops the process here, before the dereference below.
    if (!t) __builtin_trap();
    return std::make_shared<const Table>(std::move(*t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and shared as const by the later ones, so no state passes between
    // inputs through it.
    static const std::shared_ptr<const Table> table = make_table();
    const std::span<const std::uint8_t> in(data, size);

    if (auto text = decode_message(*table, in)) {
        if (text->size() > kMaxMessageBytes) __builtin_trap();
    }

    // The modulus is size + 1, so the cut runs from 0 to size inclusive and either feed may be
    // empty. With 10 bytes and a first byte of 25, 25 % 11 = 3 gives feeds of 3 and 7 bytes. Empty
    // input is handled apart because data[0] would not exist.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    StreamDecoder stream(table);
    std::string message;
    // One decoder takes both parts, so a frame that straddles the cut has to be joined from what
    // the first feed left behind.
    for (const auto part : {in.first(cut), in.subspan(cut)}) {
        stream.push(part);
        for (int guard = 0; guard < 1 << 20; ++guard) {
            const auto step = stream.next(message);
            if (step == StreamDecoder::Step::NeedMore) break;
            if (step == StreamDecoder::Step::Message && message.size() > kMaxMessageBytes) __builtin_trap();
        }
        // Checked after draining: what stays buffered may exceed one maximum frame by no more than
        // the part just pushed.
        if (stream.buffered() > kMaxFrameBytes + part.size()) __builtin_trap();
    }
    return 0;
}
