#pragma once
// A small, bounds-checked reader of little-endian ELF32 and ELF64 images that finds what the
// board log decoder needs: whether the image has a `.defmt` section, the symbols placed in
// it (each symbol's name describes one log format string, its address is the string's index)
// and the `_defmt_` metadata symbols that declare the table's version and stream encoding.
//
// The image is outside input: every offset and size is checked against the file before it is
// used, nothing is allocated from a count the file announces, and the names handed on never
// add up to more than the string table they come from (many symbols may name one string).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace ostrel::defmt_ingest {

// No symbol that describes a log format comes near this: a message is at most 64 KiB of text.
inline constexpr std::size_t kMaxSymbolNameBytes = 128 * 1024;

struct ElfSymbol {
    std::string_view name;  // inside the image read
    std::uint64_t value = 0;  // st_value: for a symbol in `.defmt`, the string's index
    bool in_defmt = false;    // defined in the `.defmt` section
};

struct ElfDefmtView {
    bool has_defmt_section = false;
    // Named symbols defined in `.defmt`, and every symbol whose name starts with "_defmt_"
    // (with or without surrounding double quotes), in symbol-table order.
    std::vector<ElfSymbol> symbols;
};

// Reads the section headers, the section-name table and the first symbol table with its
// string table. An image without a `.defmt` section and without a symbol table is fine (no
// symbols); an image that is not little-endian ELF, or whose headers point outside the file,
// is an error with a one-sentence reason. So is one where a symbol kept has a name longer than
// kMaxSymbolNameBytes, or where the names kept add up to more than their string table's size.
// The names point into `image`, which must outlive the view.
util::Result<ElfDefmtView> read_defmt_symbols(std::span<const std::uint8_t> image);

}  // namespace ostrel::defmt_ingest
