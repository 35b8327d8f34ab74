#pragma once
// The string table of a deferred-formatting firmware: the log format strings the board's
// frames refer to by index, read from the firmware's ELF image, each with its format string
// parsed once so that frames decode without re-reading text.
//
// Format strings: literal text with "{{" and "}}" for braces, and parameters
// `{` [index] [`=` type] [`:` hint] `}`. A parameter without a type (`{}`, `{:x}`) is a nested
// format (`?`). Implicit parameters are numbered in order of appearance; an explicit index may
// repeat (its argument is sent once and printed again). A nested format whose text holds "|"
// is an enumeration: its variants are the pieces between the bars. A format with more than
// kMaxFormatParams parameters is refused.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace ostrel::defmt_ingest {

// Far more parameters than any log statement has; a format past it does not parse.
inline constexpr std::size_t kMaxFormatParams = 4096;

enum class ArgType : std::uint8_t {
    U8, U16, U32, U64, U128, Usize,
    I8, I16, I32, I64, I128, Isize,
    F32, F64, Bool, Char,
    Str,             // u32 length + UTF-8 bytes
    IStr,            // u16 index of an interned string
    U8Slice,         // u32 length + bytes
    U8Array,         // `len` bytes
    Format,          // u16 index of a nested format + its arguments
    FormatSlice,     // u32 count, u16 element format index, then each element's arguments
    FormatArray,     // u16 element format index, then `len` elements
    Debug,           // UTF-8 text ended by 0xFF
    Display,         // UTF-8 text ended by 0xFF
    FormatSequence,  // u16 nested format indices, each with its arguments, until index 0
    BitField,        // an integer holding bits [bit_start, bit_end)
};

// How a value is shown: "x", "#x", "X", "#X", "b", "#b", "o", "#o" with an optional
// zero-padded width ("02x", "#06x"; the width includes the prefix), "a" (bytes as b"..."),
// "?" (texts quoted). Other hints (time units, ISO 8601, CBOR, bitflag names) are accepted
// and shown as the plain value.
struct Hint {
    enum class Kind : std::uint8_t { None, Hex, HexUpper, Binary, Octal, Ascii, Debug, Other };
    Kind kind = Kind::None;
    bool alternate = false;  // "#": prefix 0x, 0b or 0o
    bool zero_pad = false;
    std::uint32_t width = 0;
};

struct Param {
    std::uint32_t index = 0;
    ArgType type = ArgType::Format;
    std::uint32_t len = 0;        // U8Array and FormatArray
    std::uint8_t bit_start = 0;   // BitField: bits [bit_start, bit_end)
    std::uint8_t bit_end = 0;
    Hint hint;
    std::uint32_t slot = 0;       // the position of its argument in Segment::args
};

// One piece of a format: literal text, or a parameter.
struct Piece {
    std::string literal;
    std::optional<Param> param;
};

// One argument as it is sent: parameters in ascending index, each index once; the ranges of
// every bit-field parameter of one index are merged.
struct ArgSlot {
    std::uint32_t index = 0;
    ArgType type = ArgType::Format;
    std::uint32_t len = 0;
    std::uint8_t bit_start = 0;
    std::uint8_t bit_end = 0;
};

struct Segment {
    std::vector<Piece> pieces;
    std::vector<ArgSlot> args;
};

// Parses one format string (no enumeration split) in one pass over the text and one sort of
// its parameters by index. Errors name what is wrong.
util::Result<Segment> parse_format(std::string_view format);

enum class Tag : std::uint8_t {
    Prim, Derived, Write, Str, Bitflags, BitflagsValue, Timestamp,
    Trace, Debug, Info, Warn, Error, Println,
};

struct Entry {
    Tag tag = Tag::Prim;
    std::string format;  // the text as the table holds it
    // The parsed form, as the entry is used: a log statement or the timestamp as one segment
    // (`whole`), any other entry as a nested format with one segment per variant of an
    // enumeration (`variants`). Empty when the text does not parse: a frame that uses the
    // entry is malformed.
    std::vector<Segment> whole;
    std::vector<Segment> variants;

    bool is_log_statement() const { return tag >= Tag::Trace; }
};

// An entry as a table is built from: index, tag name ("defmt_info", ...) and format text.
struct RawEntry {
    std::uint64_t index = 0;
    std::string tag;
    std::string format;
};

class Table {
public:
    // Reads the table from an ELF image: nullopt when the image has no `.defmt` section and no
    // version symbol; an error when the image cannot be read, the version is missing or not
    // one this decoder speaks ("3" or "4"), the stream encoding is not rzcobs, or an entry's
    // symbol name is not the expected JSON object.
    static util::Result<std::optional<Table>> from_elf(std::span<const std::uint8_t> image);

    // Builds a table from entries (unknown tags not starting with "defmt_" are ignored).
    static util::Result<Table> from_entries(std::string version, std::vector<RawEntry> entries);

    const Entry* find(std::uint16_t index) const;
    const Entry* timestamp() const { return timestamp_ ? find(*timestamp_) : nullptr; }
    const std::string& version() const { return version_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::string version_;
    std::map<std::uint16_t, Entry> entries_;
    std::optional<std::uint16_t> timestamp_;
};

}  // namespace ostrel::defmt_ingest
