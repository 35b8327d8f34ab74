/*
 * Appends compact JSON straight to the caller's string as calls arrive, with no tree in between.
 * Values, container openings and keys first pass through before_value(), which decides whether a
 * comma is due. A key then sets after_key_, so the value after it takes no comma. The has_items_
 * bits hold this state per nesting level, and closing a container returns to the parent's bit.
 */
#include "json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace json {

namespace {

template <class F>
void append_float(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 64 bytes always hold the shortest form of a float or double
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    // A whole value gets ".0" so that it still reads as floating: 3 becomes "3.0". A form such as
    // "1e+20" stays as it is, since its exponent already marks it.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_f32(std::string& out, float value) { append_float(out, value); }
void append_f64(std::string& out, double value) { append_float(out, value); }

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ > 0) {
        // In [1,2] the first element finds the bit clear and just sets it; the second finds it set
        // and writes the comma.
        if (has_items_[depth_]) out_ += ',';
        has_items_[depth_] = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    assert(depth_ < max_depth);
    ++depth_;
    // Siblings at the same depth share one bit, so a stale one would make this object open with a
    // comma.
    has_items_[depth_] = false;
    return *this;
}

Writer& Writer::end_object() {
    assert(depth_ > 0 && !after_key_);
    --depth_;
    out_ += '}';
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    assert(depth_ < max_depth);
    ++depth_;
    has_items_[depth_] = false;
    return *this;
}

Writer& Writer::end_array() {
    assert(depth_ > 0 && !after_key_);
    --depth_;
    out_ += ']';
    return *this;
}

Writer& Writer::key(std::string_view name) {
    assert(!after_key_);
    before_value();
    util::append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    util::append_json_string(out_, text);
    return *this;
}

Writer& Writer::value(bool flag) {
    before_value();
    out_ += flag ? "true" : "false";
    return *this;
}

Writer& Writer::value(float number) {
    before_value();
    append_f32(out_, number);
    return *this;
}

Writer& Writer::value(double number) {
    before_value();
    append_f64(out_, number);
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
    return *this;
}

void Writer::append_unsigned(std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
}

void Writer::append_signed(std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out_.append(buf, end);
}

}  // namespace json
