// Arbitrary bytes as a firmware ELF image whose log string table is read.
//
// What the reader hands on is bounded by the input: every name lies inside it, and all the
// names together are no longer than it. Symbols may name one string many times over, and the
// table copies what the names hold: an image that makes the reader hand on more than it holds
// is a finding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "boardlog/elf.hpp"
#include "boardlog/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto view = ostrel::defmt_ingest::read_defmt_symbols(in)) {
        const auto begin = reinterpret_cast<std::uintptr_t>(data);
        std::size_t total = 0;
        for (const auto& s : view->symbols) {
            const auto at = reinterpret_cast<std::uintptr_t>(s.name.data());
            if (at < begin || at - begin > size - s.name.size()) __builtin_trap();
            if (s.name.size() > ostrel::defmt_ingest::kMaxSymbolNameBytes) __builtin_trap();
            total += s.name.size();
        }
        if (total > size) __builtin_trap();
    }
    (void)ostrel::defmt_ingest::Table::from_elf(in);
    return 0;
}
