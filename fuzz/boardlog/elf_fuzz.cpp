// Arbitrary bytes as a firmware ELF image whose log string table is read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "boardlog/elf.hpp"
#include "boardlog/table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto view = ostrel::defmt_ingest::read_defmt_symbols(in)) {
        // Every name comes out of the file.
        for (const auto& s : view->symbols)
            if (s.name.size() >= size) __builtin_trap();
    }
    (void)ostrel::defmt_ingest::Table::from_elf(in);
    return 0;
}
