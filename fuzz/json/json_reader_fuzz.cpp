// Arbitrary bytes through the pull reader three ways: value by value, skipped whole, and
// captured then read back held. The three must agree, and every error must be one line with a
// line and column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "support/json_walk.hpp"

namespace {

void check(bool condition) {
    // Unlike assert, this still aborts when NDEBUG is defined.
    if (!condition) std::abort();
}

void check_error_text(const util::Error& e) {
    const std::string& text = e.message();
    check(text.find_first_of("\r\n") == std::string::npos);
    check(text.find(" at line ") != std::string::npos);
    check(text.find(" column ") != std::string::npos);
}

// Typed reads of the same number agree with its classification.
void check_number(const json::Number& n) {
    // Each typed read gets a fresh reader over the lexeme, because a read consumes its input.
    json::Reader again(n.lexeme);
    std::uint64_t u = 0;
    auto ru = again.read(u);
    // Minus zero is classed as a negative integer yet fits an unsigned type, so "-0" must be
    // accepted while "-5" is refused.
    check(ru.ok() == (n.kind == json::NumberKind::unsigned_integer ||
                      (n.kind == json::NumberKind::negative_integer && n.signed_value == 0)));
    if (!ru) check_error_text(ru.error());
    json::Reader again8(n.lexeme);
    std::uint8_t u8 = 0;
    auto r8 = again8.read(u8);
    // u is only meaningful when the 64-bit read succeeded, hence the order of the test. 255 must
    // be read and 256 refused.
    check(r8.ok() == (ru.ok() && u <= 255));
    json::Reader again_i(n.lexeme);
    std::int64_t i = 0;
    auto ri = again_i.read(i);
    // An unsigned value fits up to 9223372036854775807; one more must be refused here although the
    // unsigned read accepts it.
    check(ri.ok() == (n.kind == json::NumberKind::negative_integer ||
                      (n.kind == json::NumberKind::unsigned_integer && n.unsigned_value <= INT64_MAX)));
    json::Reader again_f(n.lexeme);
    double d = 0;
    if (auto rd = again_f.read(d); !rd) check_error_text(rd.error());
}

util::Result<void> walk(json::Reader& r) { return testsupport::walk_json(r, check_number); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    json::Reader walker(text);
    auto walked = walk(walker);
    if (!walked) check_error_text(walked.error());

    json::Reader skipper(text);
    auto skipped = skipper.skip();
    if (!skipped) check_error_text(skipped.error());
    // The comparison is one-sided for depth: text that walks must also skip, but when walking
    // stops on nesting, skipping may go either way. The rfind from position 0 is a prefix test.
    // For other errors the messages must be identical, including line and column.
    if (walked) {
        check(skipped.ok());
    } else if (walked.error().message().rfind("nesting too deep", 0) != 0) {
        check(!skipped.ok() && skipped.error().message() == walked.error().message());
    }

    json::Reader capturer(text);
    auto captured = capturer.capture();
    // Capturing has no exemption for nesting: it must succeed exactly when walking does, and fail
    // with the same message.
    check(captured.ok() == walked.ok());
    if (!captured) {
        check(captured.error().message() == walked.error().message());
    } else {
        json::Reader held = capturer.open_held(*captured);
        check(walk(held).ok());
        // Capture stops after the first value, so finish judges what follows it. For "1 2" both
        // the walk and the capture succeed and finish fails; a reader that walked the value itself
        // must reach the same verdict.
        auto finished = capturer.finish();
        json::Reader whole(text);
        check(walk(whole).ok());
        check(whole.finish().ok() == finished.ok());
        if (!finished) check_error_text(finished.error());
    }
    return 0;
}
