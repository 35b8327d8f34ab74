/*
 * Walks a little-endian ELF image from its header through the section headers to the first symbol
 * table, and collects the symbols that describe log formats. Bytes checks reads against the
 * image's size, section_at turns one header into a Section whatever the ELF class, and
 * read_defmt_symbols drives both. Each step relies on the one before: the header places the
 * section table, section 0 may correct the counts, and only then are names, symbols and strings
 * looked up. The names returned are views into the image, not copies.
 */
#include "boardlog/elf.hpp"

#include <optional>
#include <string_view>

namespace ostrel::defmt_ingest {

namespace {

constexpr std::uint32_t kShtSymtab = 2;
// Section indices from here up are reserved values in a symbol's 16-bit section field, not
// positions in the section table.
constexpr std::uint16_t kShnLoreserve = 0xFF00;
// In the header's name-table index this value means that the real index did not fit and stands in
// section 0.
constexpr std::uint16_t kShnXindex = 0xFFFF;

// Little-endian reads that fail instead of running past the end.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}

    std::uint64_t size() const { return data_.size(); }

    bool fits(std::uint64_t offset, std::uint64_t length) const {
        // The first test keeps the subtraction from wrapping. Testing offset + length instead
        // could overflow with 64-bit values from the file and accept a range far outside it.
        return offset <= data_.size() && length <= data_.size() - offset;
    }

    std::optional<std::uint64_t> le(std::uint64_t offset, unsigned width) const {
        if (!fits(offset, width)) return std::nullopt;
        std::uint64_t v = 0;
        // The width must be at most 8, or the shift would leave the 64-bit result.
        for (unsigned i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data_[offset + i]) << (8 * i);
        return v;
    }

    // The NUL-terminated text at `offset` inside [begin, begin + length), or nullopt when it
    // starts outside that range or is not terminated inside it.
    std::optional<std::string_view> c_string(std::uint64_t begin, std::uint64_t length, std::uint64_t offset) const {
        // The offset counts from `begin`, not from the start of the image. An empty range holds no
        // string, since every offset is then at or past its length.
        if (!fits(begin, length) || offset >= length) return std::nullopt;
        const auto* first = reinterpret_cast<const char*>(data_.data() + begin + offset);
        const std::string_view rest(first, length - offset);
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        return rest.substr(0, end);
    }

private:
    std::span<const std::uint8_t> data_;
};

// The header fields used here, widened so that ELF32 and ELF64 share the code that follows.
struct Section {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entsize = 0;
};

struct Layout {
    bool is64 = false;
    std::uint64_t shoff = 0;
    std::uint64_t shentsize = 0;
    std::uint64_t shnum = 0;
    std::uint64_t shstrndx = 0;
};

util::Error bad(std::string sentence) { return util::Error(std::move(sentence)); }

// Steps by the entry size the file gives, so headers longer than the standard ones still work.
// Callers first check that the entry fits the image, which also keeps the address sum from
// wrapping.
std::optional<Section> section_at(const Bytes& in, const Layout& l, std::uint64_t index) {
    const std::uint64_t at = l.shoff + index * l.shentsize;
    Section s;
    auto name = in.le(at, 4);
    auto type = in.le(at + 4, 4);
    // ELF64 widens the flags and address fields ahead of this one to eight bytes each, which moves
    // the offset from 16 to 24 and shifts the later fields too.
    auto offset = l.is64 ? in.le(at + 24, 8) : in.le(at + 16, 4);
    auto size = l.is64 ? in.le(at + 32, 8) : in.le(at + 20, 4);
    auto link = l.is64 ? in.le(at + 40, 4) : in.le(at + 24, 4);
    auto entsize = l.is64 ? in.le(at + 56, 8) : in.le(at + 36, 4);
    if (!name || !type || !offset || !size || !link || !entsize) return std::nullopt;
    s.name = static_cast<std::uint32_t>(*name);
    s.type = static_cast<std::uint32_t>(*type);
    s.offset = *offset;
    s.size = *size;
    s.link = static_cast<std::uint32_t>(*link);
    s.entsize = *entsize;
    return s;
}

bool is_metadata_name(std::string_view name) {
    return name.starts_with("_defmt_") || name.starts_with("\"_defmt_");
}

}  // namespace

util::Result<ElfDefmtView> read_defmt_symbols(std::span<const std::uint8_t> image) {
    const Bytes in(image);
    // The length test comes first because the magic, class and byte-order bytes are indexed
    // directly, without Bytes.
    if (image.size() < 16 || image[0] != 0x7F || image[1] != 'E' || image[2] != 'L' || image[3] != 'F')
        return bad("the file is not an ELF image");
    Layout l;
    if (image[4] == 1) {
        l.is64 = false;
    } else if (image[4] == 2) {
        l.is64 = true;
    } else {
        return bad("the ELF image has an unknown class");
    }
    if (image[5] == 2) return bad("the ELF image is big-endian, which is not supported");
    if (image[5] != 1) return bad("the ELF image has an unknown byte order");

    const auto shoff = l.is64 ? in.le(0x28, 8) : in.le(0x20, 4);
    const auto shentsize = in.le(l.is64 ? 0x3A : 0x2E, 2);
    const auto shnum = in.le(l.is64 ? 0x3C : 0x30, 2);
    const auto shstrndx = in.le(l.is64 ? 0x3E : 0x32, 2);
    if (!shoff || !shentsize || !shnum || !shstrndx) return bad("the ELF header is truncated");
    l.shoff = *shoff;
    l.shentsize = *shentsize;
    l.shnum = *shnum;
    l.shstrndx = *shstrndx;

    ElfDefmtView view;
    if (l.shoff == 0) return view;  // no section headers at all: nothing to find
    // Larger entries are accepted and used as the stride. The lower bound also rules out a zero
    // divisor in the count check below.
    if (l.shentsize < (l.is64 ? 64U : 40U)) return bad("the ELF section headers have an impossible size");
    if (!in.fits(l.shoff, l.shentsize)) return bad("the ELF section headers lie outside the file");

    // Extended numbering: the real count and name-table index live in section 0.
    const auto first = section_at(in, l, 0);
    if (!first) return bad("the ELF section headers lie outside the file");
    // A count of zero beside an existing table means the number of sections was too large for the
    // 16-bit header field.
    if (l.shnum == 0) l.shnum = first->size;
    if (l.shstrndx == kShnXindex) l.shstrndx = first->link;
    // shnum < 2^64 / shentsize is implied by the check: shnum * shentsize must fit the file.
    if (l.shnum > in.size() / l.shentsize || !in.fits(l.shoff, l.shnum * l.shentsize))
        return bad("the ELF section headers lie outside the file");
    // This also refuses a table whose count is still zero after the correction, since no index is
    // below zero.
    if (l.shstrndx >= l.shnum) return bad("the ELF section-name table index is out of range");

    const auto names = section_at(in, l, l.shstrndx);
    if (!names || !in.fits(names->offset, names->size)) return bad("the ELF section-name table lies outside the file");

    std::optional<std::uint64_t> defmt_index;
    std::optional<Section> symtab;
    // The first section of each sort wins. A section whose name cannot be read is simply not
    // `.defmt`; it does not fail the image.
    for (std::uint64_t i = 0; i < l.shnum; ++i) {
        const auto s = section_at(in, l, i);
        if (!s) return bad("the ELF section headers lie outside the file");
        if (!defmt_index) {
            const auto name = in.c_string(names->offset, names->size, s->name);
            if (name && *name == ".defmt") defmt_index = i;
        }
        if (!symtab && s->type == kShtSymtab) symtab = s;
    }
    view.has_defmt_section = defmt_index.has_value();
    if (!symtab) {
        if (defmt_index) return bad("the ELF image has a .defmt section but no symbol table");
        return view;
    }
    // A symbol's section field has 16 bits, and from 0xFF00 its values are reserved. Comparing
    // such an index directly could match a symbol that is in no section at all.
    if (defmt_index && *defmt_index >= kShnLoreserve)
        return bad("the .defmt section's index needs extended symbol indices, which are not supported");

    const std::uint64_t entsize = symtab->entsize;
    // The minimum also keeps the division that yields the symbol count away from zero.
    if (entsize < (l.is64 ? 24U : 16U)) return bad("the ELF symbol table has an impossible entry size");
    if (!in.fits(symtab->offset, symtab->size)) return bad("the ELF symbol table lies outside the file");
    if (symtab->link >= l.shnum) return bad("the ELF symbol table names no valid string table");
    const auto strtab = section_at(in, l, symtab->link);
    if (!strtab || !in.fits(strtab->offset, strtab->size)) return bad("the ELF string table lies outside the file");

    // Rounding down ignores a partial entry at the end: 50 bytes of 16-byte entries give 3
    // symbols.
    const std::uint64_t count = symtab->size / entsize;
    std::uint64_t names_total = 0;  // never more than the string table: symbols may share a name
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = symtab->offset + i * entsize;
        const auto name_off = in.le(at, 4);
        // ELF64 orders the fields differently: the section index comes before the value, so it
        // sits at 6 instead of 14.
        const auto value = l.is64 ? in.le(at + 8, 8) : in.le(at + 4, 4);
        const auto shndx = in.le(at + (l.is64 ? 6 : 14), 2);
        if (!name_off || !value || !shndx) return bad("the ELF symbol table lies outside the file");
        if (*name_off == 0) continue;  // unnamed
        // A named symbol with an unreadable name fails the image even if it would not have been
        // kept, because the name is needed to decide.
        const auto name = in.c_string(strtab->offset, strtab->size, *name_off);
        if (!name) return bad("an ELF symbol name lies outside its string table");
        const bool in_defmt = defmt_index && *shndx == *defmt_index;
        if (name->empty() || !(in_defmt || is_metadata_name(*name))) continue;
        if (name->size() > kMaxSymbolNameBytes) return bad("an ELF symbol name is too long for a defmt symbol");
        names_total += name->size();
        // Bounds the work later spent on names that share storage. With a 100-byte string table,
        // three kept symbols sharing one 40-byte name reach 120 and are refused at the third.
        if (names_total > strtab->size) return bad("the ELF symbol names add up to more than their string table");
        view.symbols.push_back(ElfSymbol{*name, *value, in_defmt});
    }
    return view;
}

}  // namespace ostrel::defmt_ingest
