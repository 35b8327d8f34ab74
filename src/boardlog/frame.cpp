/*
 * Turns one binary log frame into its message text, using the format table for everything the
 * frame only names by index. A frame starts with the index of a log statement, followed by the
 * timestamp's arguments if the table has a timestamp, then the statement's own. Decoder.render
 * works in two passes over a segment: read_value takes the arguments from the frame into Values,
 * then show writes them between the literal pieces. Nested formats go back through render_nested
 * to render. All of this shares one read position, one output budget and one failure reason, so
 * arguments must be read exactly in frame order.
 */
#include "boardlog/frame.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace ostrel::defmt_ingest {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

// One decoded argument, before it is shown.
struct Value {
    // The kind tells which field below holds the value: `u` for Unsigned, Bool and Char, `s` for
    // Signed, `f` for both floats. F32 stays apart from F64 because it is printed with fewer
    // digits.
    enum class Kind : std::uint8_t { Unsigned, Signed, F32, F64, Bool, Char, Text, Bytes, Shown };
    Kind kind = Kind::Unsigned;
    unsigned width = 0;  // bytes of an integer, for two's-complement hex of negative values
    u128 u = 0;
    i128 s = 0;
    double f = 0;
    std::string text;                 // Text (str, istr, Debug, Display) and Shown (nested formats)
    std::vector<std::uint8_t> bytes;  // Bytes
};

struct Malformed {
    std::string why;
};

// Decodes a single frame: the position, budget and reason are not reset between calls.
class Decoder {
public:
    Decoder(const Table& table, std::span<const std::uint8_t> frame) : table_(table), in_(frame) {}

    util::Result<std::string> message() {
        const auto index = u16();
        if (!index) return fail();
        const Entry* entry = table_.find(*index);
        if (entry == nullptr) return util::Error(fmt::format("the frame names index {}, which the table lacks", *index));
        if (!entry->is_log_statement()) return util::Error(fmt::format("index {} is not a log statement", *index));
        // The timestamp's arguments lie before the message's, so they must be decoded to move the
        // position past them even though the text is thrown away. That text still counts against
        // the message limit.
        if (const Entry* ts = table_.timestamp()) {
            if (ts->whole.empty()) return util::Error("the table's timestamp format does not parse");
            std::string discarded;
            if (!render(ts->whole.front(), discarded, 0)) return fail();
        }
        if (entry->whole.empty()) return util::Error(fmt::format("the format of index {} does not parse", *index));
        std::string out;
        // Bytes left over after the last argument are not examined.
        if (!render(entry->whole.front(), out, 0)) return fail();
        return out;
    }

private:
    // A reason recorded deeper down goes out as it is; the general sentence is only the fallback.
    util::Error fail() const { return util::Error(why_.empty() ? std::string("the frame ends early") : why_); }

    // Keeps the first reason, which is the closest to the cause. Returns false so that a caller
    // can record and fail in one statement.
    bool malformed(std::string why) {
        if (why_.empty()) why_ = std::move(why);
        return false;
    }

    bool take(std::size_t n, std::span<const std::uint8_t>& out) {
        // The position never passes the end of the frame, so the subtraction cannot wrap. Lengths
        // read from the frame are tested here before anything is allocated for them.
        if (n > in_.size() - pos_) return malformed("the frame ends early");
        out = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }

    // Widths go up to 16 bytes, hence the 128-bit result.
    std::optional<u128> le(unsigned width) {
        std::span<const std::uint8_t> b;
        if (!take(width, b)) return std::nullopt;
        u128 v = 0;
        for (unsigned i = 0; i < width; ++i) v |= static_cast<u128>(b[i]) << (8 * i);
        return v;
    }
    std::optional<std::uint16_t> u16() {
        auto v = le(2);
        if (!v) return std::nullopt;
        return static_cast<std::uint16_t>(*v);
    }
    std::optional<std::uint32_t> u32() {
        auto v = le(4);
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    }

    // Charges text against the message limit each time it is read or copied, not once per message.
    // A three-byte str costs 3 when read and 3 more when its parameter is shown, and nested text
    // is charged again at every level. The limit therefore bounds the work as well as the length.
    bool spend(std::size_t n) {
        if (n > kMaxMessageBytes - std::min(spent_, kMaxMessageBytes)) return malformed("the message is too long");
        spent_ += n;
        return true;
    }
    bool append(std::string& out, std::string_view text) {
        if (!spend(text.size())) return false;
        out += text;
        return true;
    }

    // A nested format's entry: anything but a log statement or the timestamp.
    const Entry* nested(std::uint16_t index) {
        const Entry* e = table_.find(index);
        // Without this a frame could place a whole log statement, or an interned string's
        // neighbour of the wrong sort, where an argument belongs.
        if (e == nullptr || e->is_log_statement() || e->tag == Tag::Timestamp) {
            malformed(fmt::format("index {} is not a nested format", index));
            return nullptr;
        }
        if (e->variants.empty()) {
            malformed(fmt::format("the format of index {} does not parse", index));
            return nullptr;
        }
        return e;
    }

    // The arguments of `e` (an enumeration reads its discriminant first) shown into `out`.
    bool render_nested(const Entry& e, std::string& out, int depth) {
        // An entry with a single variant has no discriminant in the frame.
        std::size_t variant = 0;
        if (e.variants.size() > 1) {
            const std::size_t bars = e.variants.size() - 1;
            // The discriminant's width follows from the largest one possible: 256 variants need
            // one byte, 257 need two.
            const unsigned width = bars <= 0xFF ? 1 : bars <= 0xFFFF ? 2 : 4;
            const auto disc = le(width);
            if (!disc) return false;
            if (*disc >= e.variants.size()) return malformed("an enumeration discriminant is out of range");
            variant = static_cast<std::size_t>(*disc);
        }
        return render(e.variants[variant], out, depth + 1);
    }

    bool read_value(const ArgSlot& a, Value& v, int depth) {
        // Reads one integer and remembers its width, which show needs to print negative values in
        // a radix.
        auto integer = [&](unsigned width, bool is_signed) -> bool {
            const auto raw = le(width);
            if (!raw) return false;
            v.width = width;
            if (is_signed) {
                v.kind = Value::Kind::Signed;
                const unsigned shift = 128 - 8 * width;
                // Moves the sign bit to the top and shifts back arithmetically to copy it down.
                // For the one-byte value 0xFE the shift is 120 and the result is -2; at 16 bytes
                // the shift is 0.
                v.s = static_cast<i128>(*raw << shift) >> shift;
            } else {
                v.kind = Value::Kind::Unsigned;
                v.u = *raw;
            }
            return true;
        };
        switch (a.type) {
            case ArgType::U8: return integer(1, false);
            case ArgType::U16: return integer(2, false);
            case ArgType::U32: return integer(4, false);
            case ArgType::U64: return integer(8, false);
            case ArgType::U128: return integer(16, false);
            // usize and isize take four bytes in the frame, whatever their size on the machine
            // that decodes it.
            case ArgType::Usize: return integer(4, false);
            case ArgType::I8: return integer(1, true);
            case ArgType::I16: return integer(2, true);
            case ArgType::I32: return integer(4, true);
            case ArgType::I64: return integer(8, true);
            case ArgType::I128: return integer(16, true);
            case ArgType::Isize: return integer(4, true);
            case ArgType::F32: {
                const auto bits = u32();
                if (!bits) return false;
                float f;
                std::memcpy(&f, &*bits, 4);
                v.kind = Value::Kind::F32;
                // Widening to double is exact, so show_float can narrow it back to the same float.
                v.f = f;
                return true;
            }
            case ArgType::F64: {
                const auto bits = le(8);
                if (!bits) return false;
                const auto b64 = static_cast<std::uint64_t>(*bits);
                std::memcpy(&v.f, &b64, 8);
                v.kind = Value::Kind::F64;
                return true;
            }
            case ArgType::Bool: {
                const auto b = le(1);
                if (!b) return false;
                if (*b > 1) return malformed("a bool is neither 0 nor 1");
                v.kind = Value::Kind::Bool;
                v.u = *b;
                return true;
            }
            case ArgType::Char: {
                const auto c = u32();
                if (!c) return false;
                // The range 0xD800 to 0xDFFF holds the UTF-16 surrogates, which are not characters
                // and have no valid UTF-8 form.
                if (*c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return malformed("a char is not a Unicode scalar");
                v.kind = Value::Kind::Char;
                v.u = *c;
                return true;
            }
            case ArgType::Str: {
                const auto len = u32();
                std::span<const std::uint8_t> b;
                if (!len || !take(*len, b)) return false;
                v.text.assign(reinterpret_cast<const char*>(b.data()), b.size());
                if (!util::is_valid_utf8(v.text)) return malformed("a str is not UTF-8");
                v.kind = Value::Kind::Text;
                return spend(b.size());
            }
            case ArgType::IStr: {
                const auto index = u16();
                if (!index) return false;
                const Entry* e = table_.find(*index);
                // The frame carries only the index; the text is the table entry's format string.
                if (e == nullptr || e->tag != Tag::Str) return malformed(fmt::format("index {} is not an interned string", *index));
                v.kind = Value::Kind::Text;
                v.text = e->format;
                return spend(v.text.size());
            }
            case ArgType::U8Slice:
            case ArgType::U8Array: {
                // An array's length comes from the format and is absent from the frame; a slice's
                // length precedes its bytes.
                std::uint32_t len = a.len;
                if (a.type == ArgType::U8Slice) {
                    const auto l = u32();
                    if (!l) return false;
                    len = *l;
                }
                std::span<const std::uint8_t> b;
                if (!take(len, b)) return false;
                v.kind = Value::Kind::Bytes;
                // Nothing is spent for raw bytes here. The frame's size bounds them, and their
                // shown text is charged in render.
                v.bytes.assign(b.begin(), b.end());
                return true;
            }
            case ArgType::Format: {
                const auto index = u16();
                if (!index) return false;
                const Entry* e = nested(*index);
                if (e == nullptr) return false;
                // Nested output is finished text already, so it is kept as Shown and later copied
                // without a hint.
                v.kind = Value::Kind::Shown;
                return render_nested(*e, v.text, depth);
            }
            case ArgType::FormatSlice:
            case ArgType::FormatArray: {
                std::uint32_t count = a.len;
                if (a.type == ArgType::FormatSlice) {
                    const auto c = u32();
                    if (!c) return false;
                    count = *c;
                }
                v.kind = Value::Kind::Shown;
                if (!append(v.text, "[")) return false;
                // An empty list carries no format index after its count, so reading one would
                // swallow the next argument.
                if (count > 0) {
                    // One index serves all elements, while an enumeration still reads a
                    // discriminant for each.
                    const auto index = u16();
                    if (!index) return false;
                    const Entry* e = nested(*index);
                    if (e == nullptr) return false;
                    // Each element spends at least the separator, so the message limit bounds
                    // the loop whatever count the frame announces.
                    for (std::uint32_t i = 0; i < count; ++i) {
                        if (i > 0 && !append(v.text, ", ")) return false;
                        if (!render_nested(*e, v.text, depth)) return false;
                    }
                }
                return append(v.text, "]");
            }
            case ArgType::Debug:
            case ArgType::Display: {
                const auto rest = in_.subspan(pos_);
                // The byte 0xFF never occurs in UTF-8, so it can end a text whose length was not
                // known beforehand.
                const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0xFF});
                if (end == rest.end()) return malformed("a preformatted text has no end marker");
                const auto n = static_cast<std::size_t>(end - rest.begin());
                v.text.assign(reinterpret_cast<const char*>(rest.data()), n);
                // The extra one steps over the end marker, which the search has found inside the
                // frame.
                pos_ += n + 1;
                if (!util::is_valid_utf8(v.text)) return malformed("a preformatted text is not UTF-8");
                v.kind = Value::Kind::Text;
                return spend(n);
            }
            // A run of index and arguments pairs, shown without separators and ended by index 0.
            // Each round consumes at least the two index bytes, so the loop ends with the frame at
            // the latest.
            case ArgType::FormatSequence: {
                v.kind = Value::Kind::Shown;
                while (true) {
                    const auto index = u16();
                    if (!index) return false;
                    if (*index == 0) return true;
                    const Entry* e = nested(*index);
                    if (e == nullptr || !render_nested(*e, v.text, depth)) return false;
                }
            }
            case ArgType::BitField: {
                // The frame carries only the bytes the bit range touches, rounded up to an integer
                // width. Bits 10 to 13, with bit_end 14, lie in byte 1 alone, so one byte is read;
                // bits 0 to 19 touch three bytes and four are read. The range must not be empty,
                // since bit_end - 1 is taken.
                const unsigned lo_byte = a.bit_start / 8;
                const unsigned hi_byte = (a.bit_end - 1) / 8;
                const unsigned span = hi_byte - lo_byte + 1;
                const unsigned width = span <= 1 ? 1 : span <= 2 ? 2 : span <= 4 ? 4 : span <= 8 ? 8 : 16;
                const auto raw = le(width);
                if (!raw) return false;
                v.kind = Value::Kind::Unsigned;
                v.width = 16;
                // Puts the bytes back at their original position, so that show can use bit numbers
                // of the full value. The guard avoids a shift by 128 or more, which is undefined.
                v.u = lo_byte >= 16 ? 0 : *raw << (8 * lo_byte);
                return true;
            }
        }
        return malformed("an unknown argument type");
    }

    bool render(const Segment& seg, std::string& out, int depth) {
        // Bounds the recursion, since a frame chooses the nested formats and may name one inside
        // itself.
        if (depth > kMaxNesting) return malformed("formats nest too deeply");
        // In argument order: each parameter knows the position of its argument.
        std::vector<Value> values(seg.args.size());
        // All arguments are read before any text is written, because parameters may show them in
        // another order or repeat one. Reading while writing would then take the wrong bytes.
        for (std::size_t i = 0; i < seg.args.size(); ++i)
            if (!read_value(seg.args[i], values[i], depth)) return false;
        for (const auto& piece : seg.pieces) {
            if (!piece.param) {
                if (!append(out, piece.literal)) return false;
                continue;
            }
            const Param& p = *piece.param;
            if (p.slot >= values.size()) return malformed("a parameter has no argument");
            std::string shown;
            // Shown into a string of its own first, so the charge covers padding, quotes and
            // escapes too.
            show(p, values[p.slot], shown);
            if (!append(out, shown)) return false;
        }
        return true;
    }

    // ---- Showing values ------------------------------------------------------------------

    static std::string digits(u128 v, unsigned base, bool upper) {
        // The loop below would yield an empty string for zero.
        if (v == 0) return "0";
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string s;
        while (v != 0) {
            s += set[static_cast<unsigned>(v % base)];
            v /= base;
        }
        // The digits were produced lowest first.
        std::reverse(s.begin(), s.end());
        return s;
    }

    static void pad(std::string& out, const Hint& h, std::string_view prefix, std::string_view body, bool negative) {
        const std::size_t have = prefix.size() + body.size() + (negative ? 1 : 0);
        // The width counts the sign and the prefix, and text that is already wider is never cut.
        const std::size_t fill = h.width > have ? h.width - have : 0;
        // Spaces go before the sign and prefix, zeros after them. With width 8, prefix "0x" and
        // body "2a", the fill is 4, giving "0x00002a" with zero padding and four spaces before
        // "0x2a" without.
        if (!h.zero_pad) out.append(fill, ' ');
        if (negative) out += '-';
        out += prefix;
        if (h.zero_pad) out.append(fill, '0');
        out += body;
    }

    // Takes both forms of the number because the base decides which is shown: -2 as an i8 is "-2"
    // in decimal and "fe" in hex. Hints that name no radix fall back to decimal.
    static void show_integer(const Hint& h, bool negative, u128 magnitude, u128 twos, std::string& out) {
        unsigned base = 10;
        std::string_view prefix;
        switch (h.kind) {
            case Hint::Kind::Hex:
            case Hint::Kind::HexUpper: base = 16; prefix = "0x"; break;
            case Hint::Kind::Binary: base = 2; prefix = "0b"; break;
            case Hint::Kind::Octal: base = 8; prefix = "0o"; break;
            default: break;
        }
        if (base == 10) {
            pad(out, h, {}, digits(magnitude, 10, false), negative);
        } else {
            // Negative values in a radix are their two's complement at the type's width.
            pad(out, h, h.alternate ? prefix : std::string_view{}, digits(twos, base, h.kind == Hint::Kind::HexUpper), false);
        }
    }

    static void show_float(double f, bool is_f32, std::string& out) {
        if (std::isnan(f)) {
            out += "NaN";
            return;
        }
        if (std::isinf(f)) {
            out += f < 0 ? "-inf" : "inf";
            return;
        }
        // Fixed notation of a double can take over 300 characters, both for the largest values and
        // for the smallest; 512 holds either in its shortest exact form.
        char buf[512];
        // Without a precision this gives the fewest digits that read back to the same value. The
        // cast matters: 0.1 as a float prints "0.1", but as its widened double it would print a
        // long tail of digits.
        const auto res = is_f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f), std::chars_format::fixed)
                                : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        out.append(buf, res.ec == std::errc{} ? res.ptr : buf);
    }

    // With the Ascii hint, the bytes 0x41 and 0x00 become b"A\x00"; otherwise they form a list,
    // here [65, 0] in decimal.
    static void show_bytes(const Param& p, const std::vector<std::uint8_t>& bytes, std::string& out) {
        if (p.hint.kind == Hint::Kind::Ascii) {
            out += "b\"";
            for (const std::uint8_t b : bytes) {
                switch (b) {
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    case '\\': out += "\\\\"; break;
                    case '"': out += "\\\""; break;
                    default:
                        if (b >= 0x20 && b < 0x7F) out += static_cast<char>(b);
                        else out += fmt::format("\\x{:02x}", b);
                }
            }
            out += '"';
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out += ", ";
            // The hint applies to each byte by itself, so a width pads every element and not the
            // list.
            show_integer(p.hint, false, bytes[i], bytes[i], out);
        }
        out += ']';
    }

    static void show(const Param& p, const Value& v, std::string& out) {
        switch (v.kind) {
            case Value::Kind::Unsigned: {
                u128 value = v.u;
                // The value holds whole bytes at their original position, so the parameter cuts
                // out its own bits. For bits 10 to 13 with the byte 0xA4 read, the value is
                // 0xA400; shifted by 10 it is 0x29, and the four-bit mask leaves 9.
                if (p.type == ArgType::BitField) {
                    const unsigned len = p.bit_end - p.bit_start;
                    value >>= p.bit_start;
                    // A full 128-bit field needs no mask, and shifting by 128 would be undefined.
                    if (len < 128) value &= (static_cast<u128>(1) << len) - 1;
                }
                show_integer(p.hint, false, value, value, out);
                return;
            }
            case Value::Kind::Signed: {
                const bool negative = v.s < 0;
                // Subtracts in unsigned arithmetic because the smallest i128 has no positive
                // counterpart and negating it would overflow.
                const u128 magnitude = negative ? static_cast<u128>(0) - static_cast<u128>(v.s) : static_cast<u128>(v.s);
                u128 twos = static_cast<u128>(v.s);
                // Cuts the sign extension back to the type's own width, so -2 in one byte is 0xFE
                // instead of 32 hex digits. At 16 bytes there is nothing to cut.
                if (v.width < 16) twos &= (static_cast<u128>(1) << (8 * v.width)) - 1;
                show_integer(p.hint, negative, magnitude, twos, out);
                return;
            }
            case Value::Kind::F32: show_float(v.f, true, out); return;
            case Value::Kind::F64: show_float(v.f, false, out); return;
            case Value::Kind::Bool: out += v.u != 0 ? "true" : "false"; return;
            case Value::Kind::Char: {
                std::string c;
                util::append_utf8(c, static_cast<char32_t>(v.u));
                if (p.hint.kind == Hint::Kind::Debug) {
                    std::string quoted = util::debug_quote(c);  // "\"x\"" -> '\'x\''
                    quoted.front() = '\'';
                    quoted.back() = '\'';
                    out += quoted;
                } else {
                    out += c;
                }
                return;
            }
            case Value::Kind::Text:
                // Only the Debug hint adds quotes and escapes; with other hints the text goes out
                // unchanged.
                if (p.hint.kind == Hint::Kind::Debug) util::append_debug_quoted(out, v.text);
                else out += v.text;
                return;
            case Value::Kind::Bytes: show_bytes(p, v.bytes, out); return;
            case Value::Kind::Shown: out += v.text; return;
        }
    }

    // Held by reference, so the table must outlive the decoder. The frame below is likewise only a
    // view.
    const Table& table_;
    std::span<const std::uint8_t> in_;
    // The next unread byte, shared by all nesting levels and never moved back.
    std::size_t pos_ = 0;
    // Stays at or below kMaxMessageBytes, as spend refuses a charge before adding it.
    std::size_t spent_ = 0;
    std::string why_;
};

}  // namespace

// A fresh decoder for each frame, so no position, budget or reason carries over from the last one.
util::Result<std::string> decode_message(const Table& table, std::span<const std::uint8_t> frame) {
    Decoder d(table, frame);
    return d.message();
}

}  // namespace ostrel::defmt_ingest
