#pragma once
// Strict single-pass pull reader over one JSON text.
//
// The reader walks the text once, front to back, and hands out one value at a time: a typed
// record reader asks for what it expects next (`begin_object`, `next_key`, `read(x)`, ...)
// and gets either the value or an error whose text is one line ending in
// " at line L column C". Unknown values are skipped with `skip()`, which validates them fully
// without recursion and without the nesting limit. A value can also be captured as raw text
// (`capture()`) and read later with `open_held()`, for a payload that arrives before the tag
// that says how to read it.
//
// Typical record reader:
//
//     static constexpr std::string_view kFields[] = {"device", "line"};
//     json::FieldSet seen(kFields);
//     SendCommand out;
//     auto res = r.read_object("SendCommand", seen, [&](std::size_t field) {
//         return field == 0 ? r.read(out.device) : r.read(out.line);
//     });
//     if (!res) return std::move(res).error();
//     if (auto missing = seen.first_missing({0, 1})) return r.missing_field(*missing);
//
// Error positions: syntax errors point at the offending character; the other errors point at
// the start of the token they concern (the value for type and range errors, the key for a
// duplicate field, the closing bracket for a missing field or a short array). A held reader
// reports every error at the one position where the outer reader stood when it opened it.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace json {

// The kind of the next value, as seen from its first character.
enum class Kind { null, boolean, number, string, array, object };

enum class NumberKind {
    unsigned_integer,  // no sign, no fraction, no exponent, fits u64
    negative_integer,  // "-", no fraction, no exponent, fits i64
    floating,          // a fraction or an exponent, or an integer beyond 64 bits
};

struct Number {
    std::string_view lexeme;  // the number exactly as written
    NumberKind kind = NumberKind::unsigned_integer;
    std::uint64_t unsigned_value = 0;  // set for unsigned_integer
    std::int64_t signed_value = 0;     // set for unsigned_integer (when it fits) and negative_integer
};

// 1-based line and column (the column counts characters, not bytes).
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    bool operator==(const Position&) const = default;
};

// A value captured as raw text by Reader::capture(). It views the reader's text, so it is valid
// as long as that text is. Its content is known to be well-formed and within the nesting limit.
struct RawValue {
    std::string_view text;
    std::size_t depth = 0;  // the nesting depth it was captured at
};

// The set of field names of one record with the fields met so far; at most 64 fields.
class FieldSet {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    explicit FieldSet(std::span<const std::string_view> names) : names_(names) { assert(names.size() <= 64); }

    // The index of the field named exactly `key`, or npos.
    std::size_t find(std::string_view key) const;
    // Marks field `index` as met; false when it was met before.
    bool insert(std::size_t index);
    bool contains(std::size_t index) const { return (seen_ >> index) & 1U; }
    std::string_view name(std::size_t index) const { return names_[index]; }
    std::size_t size() const { return names_.size(); }

    // The name of the first of `required` (indices, checked in the order given) not met.
    std::optional<std::string_view> first_missing(std::initializer_list<std::size_t> required) const;

private:
    std::span<const std::string_view> names_;
    std::uint64_t seen_ = 0;
};

// "unknown variant `given`, expected one of `a`, `b`, `c`" (without a position).
std::string unknown_variant_message(std::string_view given, std::span<const std::string_view> expected);

class Reader {
public:
    static constexpr std::size_t default_max_depth = 127;

    // `text` must outlive the reader and everything read from it as a view.
    explicit Reader(std::string_view text, std::size_t max_depth = default_max_depth);

    // ---- Looking ahead -------------------------------------------------------------------

    // The kind of the next value (skips whitespace; syntax error when no value starts here).
    util::Result<Kind> peek();

    // Consumes a JSON null when one comes next: true when it did, false (nothing consumed)
    // for any other value.
    util::Result<bool> try_null();

    // ---- Containers ------------------------------------------------------------------------

    // Opens an object; any other value is an invalid-type error naming `expected`. Opening the
    // container past the nesting limit is a nesting-depth error.
    util::Result<void> begin_object(std::string_view expected);

    // The next key of the open object (escapes decoded; the view is valid until the next call
    // on the reader), or nullopt after the closing brace. The caller then reads or skips the
    // member's value before asking for the next key.
    util::Result<std::optional<std::string_view>> next_key();

    // Opens an array (invalid-type error naming `expected` otherwise).
    util::Result<void> begin_array(std::string_view expected);

    // True when another element follows (the caller then reads or skips it), false after the
    // closing bracket.
    util::Result<bool> next_element();

    // Reads a whole object: for each key found in `fields`, calls `on_field(index)`, which must
    // read the member's value and return util::Result<void>. A key met twice is refused with
    // "duplicate field `key`" before its value is read; unknown keys are skipped. Required
    // fields are the caller's to check afterwards with `fields.first_missing(...)` and
    // `missing_field(...)`, which then points at the closing brace.
    template <class OnField>
    util::Result<void> read_object(std::string_view expected, FieldSet& fields, OnField&& on_field);

    // Reads the array form of a record: calls `on_element(i)` for each element i below
    // `max_elements` and returns the number of elements. More elements than that are refused:
    // directly read text gives the trailing-characters error at the first extra element; a held
    // value gives "invalid length N, expected <expected_length>" counting every element.
    template <class OnElement>
    util::Result<std::size_t> read_tuple(std::string_view expected, std::size_t max_elements,
                                         std::string_view expected_length, OnElement&& on_element);

    // ---- Scalars ---------------------------------------------------------------------------

    util::Result<void> read_null(std::string_view expected);
    util::Result<bool> read_bool();
    // The decoded string; the view is valid until the next call on the reader.
    util::Result<std::string_view> read_string_view();
    util::Result<std::string> read_string();
    util::Result<Number> read_number();

    // Typed reads into `out`. Integers accept only a number without fraction or exponent:
    // a fraction, an exponent or a number beyond 64 bits is an invalid-type error, a value
    // outside the type's range an invalid-value error. Floats accept any number.
    // std::optional<T>: null is absent, anything else is read as T.
    // std::vector<T>: an array of T (null elements refused unless T is optional).
    // A type of the caller's with a `read_json(json::Reader&, T&)` found by argument-dependent
    // lookup is read by it, so optional and list members of such types work too.
    util::Result<void> read(bool& out);
    util::Result<void> read(std::string& out);
    util::Result<void> read(std::uint8_t& out);
    util::Result<void> read(std::uint16_t& out);
    util::Result<void> read(std::uint32_t& out);
    util::Result<void> read(std::uint64_t& out);
    util::Result<void> read(std::int32_t& out);
    util::Result<void> read(std::int64_t& out);
    util::Result<void> read(float& out);
    util::Result<void> read(double& out);
    template <class T>
    util::Result<void> read(std::optional<T>& out);
    template <class T>
    util::Result<void> read(std::vector<T>& out);
    template <class T>
        requires requires(Reader& r, T& v) {
            { read_json(r, v) } -> std::same_as<util::Result<void>>;
        }
    util::Result<void> read(T& out) {
        return read_json(*this, out);
    }

    // ---- Skipping, capturing, finishing -------------------------------------------------

    // Skips the next value, validating it fully. Iterative and exempt from the nesting limit.
    util::Result<void> skip();

    // Validates the next value (within the nesting limit, counting from the current depth) and
    // returns its raw text for `open_held`.
    util::Result<RawValue> capture();

    // A reader over a captured value. It reads like this one, at the captured depth, reports
    // every error at the position where this reader stands now, and reports too many array
    // elements in `read_tuple` as an invalid length.
    Reader open_held(const RawValue& value) const;

    // True for a reader made by open_held.
    bool held() const { return fixed_position_.has_value(); }

    // After the top-level value: only whitespace may follow ("trailing characters" otherwise).
    util::Result<void> finish();

    // ---- Errors ----------------------------------------------------------------------------

    // The position of the last token the reader looked at.
    Position position() const;
    // The position of a byte offset in the text.
    Position position_at(std::size_t offset) const;

    // "<message> at line L column C" at the last token.
    util::Error error(std::string_view message) const;
    // "missing field `name`" at the last token (the closing brace after the members).
    util::Error missing_field(std::string_view name) const;
    // "duplicate field `name`" at the last token (the key).
    util::Error duplicate_field(std::string_view name) const;
    // "unknown variant `given`, expected one of `a`, `b`" at the last token.
    util::Error unknown_variant(std::string_view given, std::span<const std::string_view> expected) const;
    // "invalid type: <found>, expected <expected>" describing the next value (not consumed).
    util::Error invalid_type(std::string_view expected);
    // "expected <expected>, found <found>" describing the next value (not consumed).
    util::Error unexpected(std::string_view expected);
    // "invalid length N, expected <expected>" at the last token.
    util::Error invalid_length(std::size_t length, std::string_view expected) const;
    // "trailing characters: expected ..., found ..." at the next character: the end of the
    // text at the top level, the closing bracket inside an array.
    util::Error trailing_characters();

    std::size_t depth() const { return depth_; }

private:
    struct Lexed {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool fraction_or_exponent = false;
    };

    void skip_ws();
    util::Error syntax_error(std::string_view expected, std::size_t at) const;
    util::Error error_at(std::size_t offset, std::string_view message) const;
    std::string describe_next();
    std::optional<util::Error> check_next_token();
    util::Result<void> enter(std::size_t at);
    util::Result<void> expect_literal(std::string_view word, std::size_t at);
    util::Result<std::string_view> lex_string(bool decode);
    util::Result<Lexed> lex_number();
    util::Result<void> skip_value(std::size_t limit);
    util::Result<std::size_t> count_remaining_elements(std::size_t already);
    template <class T>
    util::Result<void> read_unsigned(T& out, std::string_view type);
    template <class T>
    util::Result<void> read_signed(T& out, std::string_view type);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t token_ = 0;  // start of the last token looked at
    std::size_t depth_ = 0;
    std::size_t max_depth_;
    bool first_ = false;  // the open container has had no member or element yet
    std::optional<Position> fixed_position_;
    std::string scratch_;
};

// ---- Templates ---------------------------------------------------------------------------

template <class OnField>
util::Result<void> Reader::read_object(std::string_view expected, FieldSet& fields, OnField&& on_field) {
    if (auto r = begin_object(expected); !r) return r;
    for (;;) {
        auto key = next_key();
        if (!key) return std::move(key).error();
        if (!*key) return {};
        const std::size_t index = fields.find(**key);
        if (index == FieldSet::npos) {
            if (auto r = skip(); !r) return r;
            continue;
        }
        if (!fields.insert(index)) return duplicate_field(fields.name(index));
        util::Result<void> r = on_field(index);
        if (!r) return r;
    }
}

template <class OnElement>
util::Result<std::size_t> Reader::read_tuple(std::string_view expected, std::size_t max_elements,
                                             std::string_view expected_length, OnElement&& on_element) {
    if (auto r = begin_array(expected); !r) return std::move(r).error();
    std::size_t count = 0;
    for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).error();
        if (!*more) return count;
        if (count == max_elements) {
            if (!held()) return trailing_characters();
            auto total = count_remaining_elements(count);
            if (!total) return std::move(total).error();
            return invalid_length(*total, expected_length);
        }
        util::Result<void> r = on_element(count);
        if (!r) return std::move(r).error();
        ++count;
    }
}

template <class T>
util::Result<void> Reader::read(std::optional<T>& out) {
    auto null = try_null();
    if (!null) return std::move(null).error();
    if (*null) {
        out.reset();
        return {};
    }
    T value{};
    if (auto r = read(value); !r) return r;
    out = std::move(value);
    return {};
}

namespace detail {
template <class T>
constexpr std::string_view list_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a list of strings";
    else if constexpr (std::is_same_v<T, bool>) return "a list of booleans";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "a list of u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "a list of u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "a list of u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "a list of u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "a list of i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "a list of i64";
    else if constexpr (std::is_same_v<T, float>) return "a list of f32";
    else if constexpr (std::is_same_v<T, double>) return "a list of f64";
    else return "a list";
}
}  // namespace detail

template <class T>
util::Result<void> Reader::read(std::vector<T>& out) {
    if (auto r = begin_array(detail::list_name<T>()); !r) return r;
    std::vector<T> items;
    for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).error();
        if (!*more) break;
        T value{};
        if (auto r = read(value); !r) return r;
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
}

}  // namespace json
