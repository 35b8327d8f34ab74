#pragma once
// Compact JSON writer appending to a std::string.
//
// Members come out in the order the caller writes them, with no whitespace anywhere. The
// caller writes every member of a record, absent optional values included (as null):
//
//     json::Writer w(out);
//     w.begin_object();
//     w.member("event", "progress");
//     w.key("data").begin_object();
//     w.member("device", id).member("progress", fraction).member("note", std::optional<std::string>{});
//     w.end_object();
//     w.end_object();
//
// A type of the caller's is written by its `write_json(json::Writer&, const T&)`, found by
// argument-dependent lookup; it must write exactly one value. Optional values and vectors of
// such types then work as members too.
//
// Commas and colons are placed by the writer. Nesting is limited to 128 levels (the pool writes
// a handful); deeper nesting is a programming error caught by an assertion.

#include <bitset>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json {

// Shortest text that reads back to the same float, with ".0" added to whole values; "null"
// when not finite.
void append_f32(std::string& out, float value);
// The same for a double.
void append_f64(std::string& out, double value);

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();

    // The key of the next member (escaped), followed by ':'.
    Writer& key(std::string_view name);

    Writer& null();
    Writer& value(std::string_view text);
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(bool flag);
    Writer& value(float number);
    Writer& value(double number);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Writer& value(T number) {
        before_value();
        if constexpr (std::is_signed_v<T>) {
            append_signed(static_cast<std::int64_t>(number));
        } else {
            append_unsigned(static_cast<std::uint64_t>(number));
        }
        return *this;
    }
    template <class T>
        requires requires(Writer& w, const T& v) { write_json(w, v); }
    Writer& value(const T& v) {
        write_json(*this, v);
        return *this;
    }
    template <class T>
    Writer& value(const std::optional<T>& maybe) {
        if (!maybe) return null();
        return value(*maybe);
    }
    template <class T>
    Writer& value(const std::vector<T>& items) {
        begin_array();
        for (const auto& item : items) value(item);
        return end_array();
    }

    // Already-written JSON text, placed as one value unchanged.
    Writer& raw(std::string_view json_text);

    // key(name) then value(v).
    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    Writer& member_null(std::string_view name) { return key(name).null(); }

    std::string& out() { return out_; }

private:
    static constexpr std::size_t max_depth = 128;

    void before_value();
    void append_unsigned(std::uint64_t v);
    void append_signed(std::int64_t v);

    std::string& out_;
    std::size_t depth_ = 0;
    std::bitset<max_depth + 1> has_items_;  // per open container: something was written in it
    bool after_key_ = false;
};

}  // namespace json
