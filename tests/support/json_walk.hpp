#pragma once
// Reads one whole JSON value generically through the pull reader, as a typed reader would,
// descending into arrays and objects (tests and fuzzers only). `on_number` sees every number
// read, so a caller can check more about it; the value's error, if any, is returned.

#include "json/reader.hpp"

namespace testsupport {

inline constexpr auto ignore_number = [](const json::Number&) {};

template <class OnNumber = decltype(ignore_number)>
util::Result<void> walk_json(json::Reader& r, const OnNumber& on_number = ignore_number) {
    auto kind = r.peek();
    if (!kind) return std::move(kind).error();
    switch (*kind) {
        case json::Kind::null: return r.read_null("null");
        case json::Kind::boolean: {
            auto b = r.read_bool();
            if (!b) return std::move(b).error();
            return {};
        }
        case json::Kind::number: {
            auto n = r.read_number();
            if (!n) return std::move(n).error();
            on_number(*n);
            return {};
        }
        case json::Kind::string: {
            auto s = r.read_string_view();
            if (!s) return std::move(s).error();
            return {};
        }
        case json::Kind::array: {
            if (auto b = r.begin_array("array"); !b) return b;
            for (;;) {
                auto more = r.next_element();
                if (!more) return std::move(more).error();
                if (!*more) return {};
                if (auto v = walk_json(r, on_number); !v) return v;
            }
        }
        case json::Kind::object: {
            if (auto b = r.begin_object("object"); !b) return b;
            for (;;) {
                auto key = r.next_key();
                if (!key) return std::move(key).error();
                if (!*key) return {};
                if (auto v = walk_json(r, on_number); !v) return v;
            }
        }
    }
    return {};
}

}  // namespace testsupport
