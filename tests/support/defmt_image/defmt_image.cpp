/*
 * Builds the bytes a defmt-style board would produce, in two independent halves. build_image turns
 * entries into a minimal ELF file: it fills the string tables and the symbol table first, then
 * lays the section contents out one after another, and writes the section headers and the ELF
 * header last, once the offsets are known. The other half makes log frames: csi_line_frame lays
 * out fields in the order of the format in csi_line_entries, and to_wire encodes them and adds the
 * terminator. The entry indices tie both halves together, since a frame names its format by the
 * address its symbol has in the image.
 */
#include "support/defmt_image/defmt_image.hpp"

#include <algorithm>

namespace defmtsim {

namespace {

// Writes the low `width` bytes of v, lowest first, and grows the buffer with zeros when the field
// runs past its end. For example, 0x0102 with width 2 gives 02 01.
void put(Bytes& out, std::size_t at, std::uint64_t v, unsigned width) {
    if (out.size() < at + width) out.resize(at + width, 0);
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Escapes the quote and the backslash; other bytes are copied as they are.
std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns the offset the string starts at, taken before the append. Both tables begin with one
// zero byte, so offset 0 is the empty name; in the section name table ".defmt" lands at 1 and
// ".symtab" at 8 (1 + 6 characters + the ending zero).
std::uint32_t add_string(Bytes& table, std::string_view s) {
    const auto at = static_cast<std::uint32_t>(table.size());
    table.insert(table.end(), s.begin(), s.end());
    table.push_back(0);
    return at;
}

}  // namespace

// The index goes in as the disambiguator, so two entries with the same tag and format still get
// different names.
std::string symbol_name(const Entry& e) {
    return "{\"package\":\"sim\",\"tag\":" + json_quoted(e.tag) + ",\"data\":" + json_quoted(e.format) +
           ",\"disambiguator\":\"" + std::to_string(e.index) + "\",\"crate_name\":\"sim\"}";
}

Bytes build_image(const std::vector<Entry>& entries, const ImageOptions& o) {
    const bool w64 = o.elf64;
    // The ELF header, section header and symbol sizes fixed by the ELF format for each class. They
    // also serve as strides below, so they must agree with the field offsets used there.
    const unsigned ehsize = w64 ? 64 : 52;
    const unsigned shentsize = w64 ? 64 : 40;
    const unsigned symsize = w64 ? 24 : 16;

    // Section indices: 1 .defmt (when present), then .symtab, .strtab, .shstrtab.
    const unsigned defmt_ix = o.with_defmt_section ? 1 : 0;
    // With .defmt the indices are 2, 3, 4 and shnum is 5; without it they are 1, 2, 3 and shnum is
    // 4. Index 0 is the null section, so without .defmt the entry symbols get section index 0,
    // which ELF reads as undefined.
    const unsigned symtab_ix = o.with_defmt_section ? 2 : 1;
    const unsigned strtab_ix = symtab_ix + 1;
    const unsigned shstr_ix = symtab_ix + 2;
    const unsigned shnum = shstr_ix + 1;

    Bytes shstr{0};
    const auto n_defmt = add_string(shstr, ".defmt");
    const auto n_symtab = add_string(shstr, ".symtab");
    const auto n_strtab = add_string(shstr, ".strtab");
    const auto n_shstr = add_string(shstr, ".shstrtab");

    struct Sym {
        std::uint32_t name;
        std::uint64_t value;
        std::uint16_t shndx;
    };
    Bytes strtab{0};
    std::vector<Sym> syms;
    // The largest symbol address decides how long .defmt has to be. The version and encoding
    // symbols are absolute and do not count.
    std::uint32_t highest = 0;
    for (const auto& e : entries) {
        syms.push_back({add_string(strtab, symbol_name(e)), e.index, static_cast<std::uint16_t>(defmt_ix)});
        highest = std::max(highest, e.index);
    }
    for (std::size_t i = 0; i < o.raw_symbol_names.size(); ++i) {
        syms.push_back({add_string(strtab, o.raw_symbol_names[i]), 0x100 + i, static_cast<std::uint16_t>(defmt_ix)});
        highest = std::max<std::uint32_t>(highest, static_cast<std::uint32_t>(0x100 + i));
    }
    if (o.shared_name_symbols > 0) {
        // The name is stored once and each symbol points to the same offset, so one more symbol
        // costs a table entry (16 or 24 bytes) and no string bytes.
        const auto name = add_string(strtab, o.shared_name);
        for (std::size_t i = 0; i < o.shared_name_symbols; ++i)
            syms.push_back({name, 0x100, static_cast<std::uint16_t>(defmt_ix)});
        highest = std::max<std::uint32_t>(highest, 0x100);
    }
    if (!o.version_symbol.empty()) syms.push_back({add_string(strtab, o.version_symbol), 1, 0xFFF1});  // SHN_ABS
    if (!o.encoding_symbol.empty()) syms.push_back({add_string(strtab, o.encoding_symbol), 1, 0xFFF1});

    Bytes symtab(symsize, 0);  // the null symbol
    for (const auto& s : syms) {
        const std::size_t at = symtab.size();
        symtab.resize(at + symsize, 0);
        put(symtab, at, s.name, 4);
        // The two classes order the symbol fields differently: ELF64 has info and section index
        // before the value, ELF32 after it. The symbol size stays 0 in both.
        if (w64) {
            symtab[at + 4] = 0x11;  // GLOBAL OBJECT
            put(symtab, at + 6, s.shndx, 2);
            put(symtab, at + 8, s.value, 8);
        } else {
            put(symtab, at + 4, s.value, 4);
            symtab[at + 12] = 0x11;
            put(symtab, at + 14, s.shndx, 2);
        }
    }
    // One byte past the highest address, so that every entry symbol lies inside the section: the
    // two CSI entries alone need 3 bytes, and a symbol at 0x100 needs 257.
    const Bytes defmt_data(highest + 1, 0);

    // Layout: header, section contents, then the section header table.
    Bytes out(ehsize, 0);
    struct Placed {
        std::uint64_t offset, size;
    };
    // The offset is read before the insert. Contents are packed without padding, which matches the
    // alignment of 1 written in the section headers.
    auto place = [&](const Bytes& b) {
        const Placed p{out.size(), b.size()};
        out.insert(out.end(), b.begin(), b.end());
        return p;
    };
    const Placed p_defmt = o.with_defmt_section ? place(defmt_data) : Placed{0, 0};
    const Placed p_symtab = place(symtab);
    const Placed p_strtab = place(strtab);
    const Placed p_shstr = place(shstr);
    while (out.size() % 8 != 0) out.push_back(0);
    // The padding above puts the table on a multiple of 8. The resize below zeroes it, so header 0
    // is already the null section and unwritten fields such as the address stay 0.
    const std::uint64_t shoff = out.size();
    out.resize(out.size() + shnum * shentsize, 0);

    auto section = [&](unsigned ix, std::uint32_t name, std::uint32_t type, Placed p, std::uint32_t link,
                       std::uint32_t info, std::uint64_t entsize) {
        const std::size_t at = shoff + ix * shentsize;
        put(out, at, name, 4);
        put(out, at + 4, type, 4);
        if (w64) {
            put(out, at + 24, p.offset, 8);
            put(out, at + 32, p.size, 8);
            put(out, at + 40, link, 4);
            put(out, at + 44, info, 4);
            put(out, at + 48, 1, 8);
            put(out, at + 56, entsize, 8);
        } else {
            put(out, at + 16, p.offset, 4);
            put(out, at + 20, p.size, 4);
            put(out, at + 24, link, 4);
            put(out, at + 28, info, 4);
            put(out, at + 32, 1, 4);
            put(out, at + 36, entsize, 4);
        }
    };
    if (o.with_defmt_section) section(defmt_ix, n_defmt, 1, p_defmt, 0, 0, 0);
    // For a symbol table, link is the index of its string table and info the index of the first
    // non-local symbol: 1, because everything after the null symbol is global.
    section(symtab_ix, n_symtab, 2, p_symtab, strtab_ix, 1, symsize);
    section(strtab_ix, n_strtab, 3, p_strtab, 0, 0, 0);
    section(shstr_ix, n_shstr, 3, p_shstr, 0, 0, 0);

    out[0] = 0x7F;
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'F';
    out[4] = w64 ? 2 : 1;
    out[5] = o.big_endian ? 2 : 1;
    out[6] = 1;
    put(out, 16, 2, 2);                 // ET_EXEC
    put(out, 18, w64 ? 62 : 243, 2);    // x86-64 / RISC-V
    put(out, 20, 1, 4);
    // The header fields after the section table offset shift with the class because addresses and
    // offsets are 8 bytes wide instead of 4. Program header fields stay 0, as the image has no
    // segments.
    if (w64) {
        put(out, 0x28, shoff, 8);
        put(out, 0x34, ehsize, 2);
        put(out, 0x3A, shentsize, 2);
        put(out, 0x3C, shnum, 2);
        put(out, 0x3E, shstr_ix, 2);
    } else {
        put(out, 0x20, shoff, 4);
        put(out, 0x28, ehsize, 2);
        put(out, 0x2E, shentsize, 2);
        put(out, 0x30, shnum, 2);
        put(out, 0x32, shstr_ix, 2);
    }
    return out;
}

Bytes shared_name_image(std::size_t symbols, std::size_t format_bytes) {
    ImageOptions o;
    // The index in the name matches the address 0x100 that build_image gives these symbols.
    o.shared_name = symbol_name({0x100, "defmt_info", std::string(format_bytes, 'x')});
    o.shared_name_symbols = symbols;
    return build_image(csi_line_entries(), o);
}

std::vector<Entry> csi_line_entries() {
    return {
        {1, "defmt_prim", "{=i8}"},
        {2, "defmt_info", "[{=u16},{=i8},{=u8},{=i8},{=u8},{=u32},{=u16},{=u8},{=u8},{=u16},{=[?]},{=str}]"},
    };
}

Bytes rzcobs_encode(std::span<const std::uint8_t> data) {
    // Groups of seven bytes share one code byte (bit i set: byte i of the group is a zero);
    // a group of seven non-zero bytes grows into a run of up to 134 that ends at a zero.
    Bytes out;
    std::uint8_t bits = 0;
    unsigned count = 0;  // bytes in the current group or run
    for (const std::uint8_t b : data) {
        if (count < 7) {
            // A zero is noted in `bits` and not written out. The output therefore never contains a
            // 0x00, as each code byte written below is non-zero too.
            if (b == 0) bits |= static_cast<std::uint8_t>(1U << count);
            else out.push_back(b);
            ++count;
            // Example: 01 00 02 03 04 05 06 becomes 01 02 03 04 05 06 and then the code 02, for
            // the zero at position 1. The code follows its data, so a decoder works from the end
            // backwards.
            if (count == 7 && bits != 0) {
                out.push_back(bits);
                bits = 0;
                count = 0;
            }
        } else if (b == 0) {
            // The zero that ends the run is implied by the code: 9 non-zero bytes and a zero give
            // 0x82. The longest such run, 133 bytes, gives 0xFE, which leaves 0xFF for a full run
            // with no zero after it.
            out.push_back(static_cast<std::uint8_t>(0x80 | (count - 7)));
            count = 0;
        } else {
            out.push_back(b);
            ++count;
            if (count == 134) {
                out.push_back(0xFF);
                count = 0;
            }
        }
    }
    if (count > 0 && count < 7) {
        // Positions beyond the end are marked as zeros, so 01 02 becomes 01 02 7C and decodes with
        // five extra zeros at the end. Empty input skips both branches and yields nothing.
        for (unsigned i = count; i < 7; ++i) bits |= static_cast<std::uint8_t>(1U << i);
        out.push_back(bits);
    } else if (count >= 7) {
        // This is the same code as for a run ended by a zero, so the decoded frame has one extra
        // zero at its end.
        out.push_back(static_cast<std::uint8_t>(0x80 | (count - 7)));
    }
    return out;
}

FrameBuilder& FrameBuilder::str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
}

// The width must be at most 8, as a wider one would shift by 64 bits or more.
FrameBuilder& FrameBuilder::le(std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

Bytes csi_line_frame(const CsiLine& l) {
    FrameBuilder f;
    // The leading 2 is the index of the line's entry. The signed fields keep their two's
    // complement byte, so -60 is sent as C4.
    f.u16(2).u16(l.seq).u8(static_cast<std::uint8_t>(l.rssi)).u8(l.rate).u8(static_cast<std::uint8_t>(l.noise_floor));
    f.u8(l.channel).u32(l.timestamp).u16(l.sig_len).u8(l.rx_state).u8(l.extra);
    // The count appears twice: first as the {=u16} field that is printed, then as the u32 length
    // of the {=[?]} slice.
    f.u16(static_cast<std::uint16_t>(l.values.size()));
    f.u32(static_cast<std::uint32_t>(l.values.size()));
    if (!l.values.empty()) {
        // The index of the element format "{=i8}" comes once, before the elements, and is left out
        // for an empty slice.
        f.u16(1);
        for (const std::int8_t v : l.values) f.u8(static_cast<std::uint8_t>(v));
    }
    f.str(l.mac);
    return f.bytes();
}

std::string csi_line_text(const CsiLine& l) {
    std::string s = "[" + std::to_string(l.seq) + "," + std::to_string(l.rssi) + "," + std::to_string(l.rate) + "," +
                    std::to_string(l.noise_floor) + "," + std::to_string(l.channel) + "," +
                    std::to_string(l.timestamp) + "," + std::to_string(l.sig_len) + "," +
                    std::to_string(l.rx_state) + "," + std::to_string(l.extra) + "," +
                    std::to_string(l.values.size()) + ",[";
    // Elements are joined with a comma and a space, the outer fields with a bare comma: values 1
    // and -2 end the line as "2,[1, -2],mac]".
    for (std::size_t i = 0; i < l.values.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(l.values[i]);
    }
    return s + "]," + l.mac + "]";
}

Bytes to_wire(std::span<const std::uint8_t> raw_frame) {
    Bytes out = rzcobs_encode(raw_frame);
    // The encoding holds no zero byte, so this one marks the end of the frame unambiguously.
    out.push_back(0);
    return out;
}

}  // namespace defmtsim
