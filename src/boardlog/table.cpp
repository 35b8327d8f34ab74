/*
 * Builds the string table of a firmware image from its ELF symbols and compiles each format string
 * once, ahead of any decoding. from_elf sorts the symbols into version, encoding and raw entries,
 * and from_entries checks those, keys them by 16-bit index and has their texts cut into literal
 * pieces and parameters by parse_format. Faults in the symbols or the metadata refuse the whole
 * table, while a format text that does not parse leaves just its own entry without segments.
 */
#include "boardlog/table.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "boardlog/elf.hpp"
#include "json/reader.hpp"

namespace ostrel::defmt_ingest {

namespace {

util::Error bad(std::string sentence) { return util::Error(std::move(sentence)); }

// Accepts plain digits only, with no sign or space. The limit of nine digits, leading zeros
// included, keeps the value at or below 999999999, so the arithmetic cannot overflow 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

struct NamedType {
    std::string_view name;
    ArgType type;
};
// Compared with the whole stripped text, so the order of the rows does not matter. Types that
// carry numbers, the arrays and bit ranges, are taken apart in parse_type instead.
constexpr NamedType kTypes[] = {
    {"u8", ArgType::U8},       {"u16", ArgType::U16},     {"u32", ArgType::U32},
    {"u64", ArgType::U64},     {"u128", ArgType::U128},   {"usize", ArgType::Usize},
    {"i8", ArgType::I8},       {"i16", ArgType::I16},     {"i32", ArgType::I32},
    {"i64", ArgType::I64},     {"i128", ArgType::I128},   {"isize", ArgType::Isize},
    {"f32", ArgType::F32},     {"f64", ArgType::F64},     {"bool", ArgType::Bool},
    {"char", ArgType::Char},   {"str", ArgType::Str},     {"istr", ArgType::IStr},
    {"[u8]", ArgType::U8Slice}, {"?", ArgType::Format},   {"[?]", ArgType::FormatSlice},
    {"__internal_Debug", ArgType::Debug},
    {"__internal_Display", ArgType::Display},
    {"__internal_FormatSequence", ArgType::FormatSequence},
};

// Sets the type, and the length or bit range that goes with it, only on success. "[u8; 4]" gives
// U8Array with len 4, and "0..8" gives BitField with bit_start 0 and bit_end 8.
util::Result<void> parse_type(std::string_view text, Param& p) {
    text = strip(text);
    for (const auto& t : kTypes) {
        if (text == t.name) {
            p.type = t.type;
            return {};
        }
    }
    // [u8; N] and [?; N]
    if (text.size() > 3 && text.front() == '[' && text.back() == ']') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        const std::size_t semi = inner.find(';');
        if (semi != std::string_view::npos) {
            const std::string_view elem = strip(inner.substr(0, semi));
            const auto len = parse_u32(strip(inner.substr(semi + 1)));
            if (len && (elem == "u8" || elem == "?")) {
                p.type = elem == "u8" ? ArgType::U8Array : ArgType::FormatArray;
                p.len = *len;
                return {};
            }
        }
    }
    // A..B bit range
    const std::size_t dots = text.find("..");
    if (dots != std::string_view::npos) {
        const auto a = parse_u32(text.substr(0, dots));
        const auto b = parse_u32(text.substr(dots + 2));
        // Refuses empty and reversed ranges; the bound of 128 also lets both ends fit the 8-bit
        // fields below.
        if (a && b && *a < *b && *b <= 128) {
            p.type = ArgType::BitField;
            p.bit_start = static_cast<std::uint8_t>(*a);
            p.bit_end = static_cast<std::uint8_t>(*b);
            return {};
        }
    }
    return bad(fmt::format("unknown argument type `{}`", text));
}

// Never fails: a hint it does not know becomes Kind::Other with its flags and width dropped, so it
// cannot make a format unusable. "#010x" is read left to right as alternate, zero_pad, width 10
// and Hex.
Hint parse_hint(std::string_view text) {
    Hint h;
    if (text.empty()) return h;
    if (text == "?") {
        h.kind = Hint::Kind::Debug;
        return h;
    }
    if (text == "a") {
        h.kind = Hint::Kind::Ascii;
        return h;
    }
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '#') {
        h.alternate = true;
        rest.remove_prefix(1);
    }
    // Must come before the width is read, or the zero of "08x" would be swallowed as a leading
    // digit of the 8 and the padding lost.
    if (!rest.empty() && rest.front() == '0') {
        h.zero_pad = true;
        rest.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits > 0) {
        // The first four digits alone set the width, which caps it at 9999, but all digits are
        // removed so that the kind letter comes next: "12345x" gives width 1234 and Hex.
        h.width = parse_u32(rest.substr(0, std::min<std::size_t>(digits, 4))).value_or(0);
        rest.remove_prefix(digits);
    }
    if (rest == "x") h.kind = Hint::Kind::Hex;
    else if (rest == "X") h.kind = Hint::Kind::HexUpper;
    else if (rest == "b") h.kind = Hint::Kind::Binary;
    else if (rest == "o") h.kind = Hint::Kind::Octal;
    else if (rest.empty() && (h.width > 0 || h.zero_pad)) h.kind = Hint::Kind::None;  // width only
    else return Hint{Hint::Kind::Other, false, false, 0};
    return h;
}

// Reads the text between the braces: an optional index, an optional "=type" and an optional
// ":hint". `implicit` advances only for parameters without an index, so "{=u8} {0=u8} {=u8}" gets
// the indices 0, 0 and 1.
util::Result<Param> parse_param(std::string_view text, std::uint32_t& implicit) {
    Param p;
    std::size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > 0) {
        const auto index = parse_u32(text.substr(0, i));
        // parse_u32 gives nothing for more than nine digits, so an overlong index ends here as
        // well.
        if (!index || *index > 0xFFFF) return bad(fmt::format("parameter index `{}` is out of range", text.substr(0, i)));
        p.index = *index;
    } else {
        p.index = implicit++;
    }
    std::string_view rest = text.substr(i);
    std::string_view type_text;
    std::string_view hint_text;
    if (!rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        const std::size_t colon = rest.find(':');
        // Without a colon the count is npos and the type takes all that is left.
        type_text = rest.substr(0, colon);
        if (colon != std::string_view::npos) hint_text = rest.substr(colon + 1);
    } else if (!rest.empty() && rest.front() == ':') {
        hint_text = rest.substr(1);
    } else if (!rest.empty()) {
        return bad(fmt::format("malformed parameter `{{{}}}`", text));
    }
    // A parameter that names no type, such as "{}", "{0}" or "{:?}", takes a nested format as its
    // argument.
    if (type_text.empty()) {
        p.type = ArgType::Format;
    } else if (auto t = parse_type(type_text, p); !t) {
        return std::move(t).error();
    }
    p.hint = parse_hint(hint_text);
    return p;
}

}  // namespace

// Works in two passes: the first cuts the text into pieces in display order, the second derives
// the argument list in index order and links each parameter to it through `slot`. "{2=u8} {0=u16}"
// has two arguments, index 0 as U16 and index 2 as U8, so its parameters get slots 1 and 0.
util::Result<Segment> parse_format(std::string_view format) {
    Segment seg;
    std::string literal;
    std::uint32_t implicit = 0;
    std::size_t params = 0;
    std::size_t i = 0;
    auto flush = [&] {
        if (!literal.empty()) seg.pieces.push_back(Piece{std::move(literal), std::nullopt});
        // A moved-from string has an unspecified value, so it is cleared before it collects the
        // next literal.
        literal.clear();
    };
    while (i < format.size()) {
        const char c = format[i];
        if (c == '{') {
            if (i + 1 < format.size() && format[i + 1] == '{') {
                literal += '{';
                i += 2;
                continue;
            }
            const std::size_t close = format.find('}', i + 1);
            if (close == std::string_view::npos) return bad("a parameter is not closed");
            // Counts every use, repeated indices included, and stops before the excess parameter
            // is parsed.
            if (++params > kMaxFormatParams)
                return bad(fmt::format("a format has more than {} parameters", kMaxFormatParams));
            auto param = parse_param(format.substr(i + 1, close - i - 1), implicit);
            if (!param) return std::move(param).error();
            // The literal collected so far stands before this parameter in the text, so it has to
            // enter the pieces first.
            flush();
            seg.pieces.push_back(Piece{{}, *param});
            i = close + 1;
        } else if (c == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                literal += '}';
                i += 2;
                continue;
            }
            return bad("an unmatched `}` in a format");
        } else {
            literal += c;
            ++i;
        }
    }
    flush();

    // The arguments as sent: ascending index, each once, its type set by the index's first use;
    // bit ranges of one index merged. Each parameter learns where its argument is.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uses;  // (index, piece), sorted
    uses.reserve(params);
    for (std::size_t k = 0; k < seg.pieces.size(); ++k)
        if (seg.pieces[k].param) uses.emplace_back(seg.pieces[k].param->index, static_cast<std::uint32_t>(k));
    // Pairs with equal indices are ordered by piece number, so the leftmost use in the text is the
    // one that creates the slot.
    std::sort(uses.begin(), uses.end());
    for (const auto& [index, k] : uses) {
        Param& p = *seg.pieces[k].param;
        // Equal indices are neighbours after the sort, so comparing with the last slot is enough
        // to find an existing one.
        if (seg.args.empty() || seg.args.back().index != index) {
            seg.args.push_back(ArgSlot{p.index, p.type, p.len, p.bit_start, p.bit_end});
        } else if (ArgSlot& a = seg.args.back(); a.type == ArgType::BitField && p.type == ArgType::BitField) {
            // Widens the slot to cover both ranges while each parameter keeps its own: "{0=0..4}
            // {0=4..8}" shares one slot of 0..8.
            a.bit_start = std::min(a.bit_start, p.bit_start);
            a.bit_end = std::max(a.bit_end, p.bit_end);
        } else if (a.type != p.type || a.len != p.len) {
            // A bit range and a plain type on one index also end here, as do arrays of different
            // lengths.
            return bad(fmt::format("parameter {} is used with two types", p.index));
        }
        p.slot = static_cast<std::uint32_t>(seg.args.size() - 1);
    }
    return seg;
}

namespace {

std::optional<Tag> tag_from_name(std::string_view name) {
    static constexpr std::pair<std::string_view, Tag> kTags[] = {
        {"defmt_prim", Tag::Prim},         {"defmt_derived", Tag::Derived},
        {"defmt_write", Tag::Write},       {"defmt_str", Tag::Str},
        {"defmt_bitflags", Tag::Bitflags}, {"defmt_bitflags_value", Tag::BitflagsValue},
        {"defmt_timestamp", Tag::Timestamp}, {"defmt_trace", Tag::Trace},
        {"defmt_debug", Tag::Debug},       {"defmt_info", Tag::Info},
        {"defmt_warn", Tag::Warn},         {"defmt_error", Tag::Error},
        {"defmt_println", Tag::Println},
    };
    for (const auto& [n, t] : kTags)
        if (n == name) return t;
    return std::nullopt;
}

// Parses `format` into `entry` for the use its tag allows; a text that does not parse leaves
// the entry unusable.
void compile(Entry& entry) {
    // These texts are kept whole, so a "|" in them is ordinary text; for the remaining tags it
    // separates variants.
    if (entry.is_log_statement() || entry.tag == Tag::Timestamp) {
        if (auto whole = parse_format(entry.format)) entry.whole.push_back(std::move(*whole));
        return;
    }
    std::string_view rest = entry.format;
    std::vector<Segment> variants;
    while (true) {
        const std::size_t bar = rest.find('|');
        auto seg = parse_format(rest.substr(0, bar));
        // Returning before the assignment below leaves `variants` empty. Dropping only the bad one
        // would shift the position of each variant after it. "A|B({=u8})" gives two segments, at
        // positions 0 and 1.
        if (!seg) return;
        variants.push_back(std::move(*seg));
        // Must precede the removal: npos + 1 wraps to 0, which would remove nothing and repeat the
        // last variant forever.
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    entry.variants = std::move(variants);
}

// `_defmt_version_ = 4` (possibly inside double quotes) -> "4".
std::optional<std::string> metadata_value(std::string_view name, std::string_view key) {
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!name.starts_with(key)) return std::nullopt;
    name.remove_prefix(key.size());
    name = strip(name);
    // Requiring "=" right after the key and its spaces refuses longer names that merely begin with
    // the key.
    if (!name.starts_with('=')) return std::nullopt;
    name.remove_prefix(1);
    return std::string(strip(name));
}

// The symbol's name is itself a JSON object holding the tag and the format text, and the symbol's
// value is the index that frames refer to.
util::Result<RawEntry> entry_from_symbol(const ElfSymbol& sym) {
    static constexpr std::string_view kFields[] = {"package", "tag", "data", "disambiguator", "crate_name"};
    json::FieldSet seen(kFields);
    RawEntry out;
    out.index = sym.value;
    json::Reader r(sym.name);
    std::string ignored;
    auto res = r.read_object("a defmt symbol", seen, [&](std::size_t field) -> util::Result<void> {
        // The numbers are positions in kFields, 1 for "tag" and 2 for "data", here and in the
        // checks after reading; reordering that list means changing them too.
        if (field == 1) return r.read(out.tag);
        if (field == 2) return r.read(out.format);
        return r.skip();
    });
    if (res) res = r.finish();
    if (!res || !seen.contains(1) || !seen.contains(2))
        return bad(fmt::format("the defmt symbol at index {} is not a valid entry", sym.value));
    return out;
}

}  // namespace

// Takes over the strings of `entries`. Tags outside the "defmt_" family are skipped before their
// index is looked at, but an unknown one within it refuses the table.
util::Result<Table> Table::from_entries(std::string version, std::vector<RawEntry> entries) {
    Table table;
    table.version_ = std::move(version);
    for (auto& raw : entries) {
        const auto tag = tag_from_name(raw.tag);
        if (!tag) {
            if (raw.tag.starts_with("defmt_")) return bad(fmt::format("unknown defmt tag `{}`", raw.tag));
            continue;
        }
        // Checked before the cast, which would otherwise turn 0x10001 into index 1 and give it
        // another entry's place.
        if (raw.index > 0xFFFF) return bad(fmt::format("the defmt entry index {} exceeds 16 bits", raw.index));
        const auto index = static_cast<std::uint16_t>(raw.index);
        auto [it, inserted] = table.entries_.try_emplace(index);
        if (!inserted) {
            // An exact repeat is skipped here, ahead of the timestamp check, so the same timestamp
            // listed twice is not taken for a second one.
            if (it->second.tag == *tag && it->second.format == raw.format) continue;
            return bad(fmt::format("two defmt entries share index {}", index));
        }
        it->second.tag = *tag;
        it->second.format = std::move(raw.format);
        compile(it->second);
        if (*tag == Tag::Timestamp) {
            if (table.timestamp_) return bad("the image defines more than one defmt timestamp");
            table.timestamp_ = index;
        }
    }
    return table;
}

// Has three outcomes: a table, an empty optional for an image with neither a .defmt section nor a
// version symbol, and an error for the rest. Callers must test both layers.
util::Result<std::optional<Table>> Table::from_elf(std::span<const std::uint8_t> image) {
    auto view = read_defmt_symbols(image);
    if (!view) return std::move(view).error();
    std::optional<std::string> version;
    std::optional<std::string> encoding;
    std::vector<RawEntry> entries;
    for (const auto& sym : view->symbols) {
        // Version and encoding are looked for before the section filter below, so they count in
        // whichever section their symbols lie. Repeated versions are accepted while they agree.
        if (auto v = metadata_value(sym.name, "_defmt_version_")) {
            if (version && *version != *v) return bad("the image declares two different defmt versions");
            version = std::move(v);
            continue;
        }
        if (auto e = metadata_value(sym.name, "_defmt_encoding_")) {
            encoding = std::move(e);
            continue;
        }
        // Markers and the other "_defmt_" names are not JSON objects, so passing them to
        // entry_from_symbol would refuse the whole image.
        if (!sym.in_defmt || sym.name.starts_with("__DEFMT_MARKER")) continue;
        if (sym.name.starts_with("_defmt_") || sym.name.starts_with("\"_defmt_")) continue;
        auto entry = entry_from_symbol(sym);
        if (!entry) return std::move(entry).error();
        entries.push_back(std::move(*entry));
    }
    // The empty result must be ruled out first, since the next two checks take a lone version or a
    // lone section as an error.
    if (!view->has_defmt_section && !version) return std::optional<Table>();
    if (!view->has_defmt_section) return bad("the image declares a defmt version but has no .defmt section");
    if (!version) return bad("the image has a .defmt section but declares no defmt version");
    if (*version != "3" && *version != "4") return bad(fmt::format("unsupported defmt version {}", *version));
    if (encoding && *encoding != "rzcobs") return bad(fmt::format("unsupported defmt encoding {}", *encoding));
    auto table = from_entries(std::move(*version), std::move(entries));
    if (!table) return std::move(table).error();
    return std::optional<Table>(std::move(*table));
}

// Null when the index is not in the table. The pointer refers to an entry inside the table and
// must not outlive it; an entry that is found may still have no segments if its text did not
// parse.
const Entry* Table::find(std::uint16_t index) const {
    const auto it = entries_.find(index);
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace ostrel::defmt_ingest
