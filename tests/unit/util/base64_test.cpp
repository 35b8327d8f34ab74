#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string b64(std::string_view s) {
    return util::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(Base64, Rfc4648Vectors) {
    EXPECT_EQ(b64(""), "");
    EXPECT_EQ(b64("f"), "Zg==");
    EXPECT_EQ(b64("fo"), "Zm8=");
    EXPECT_EQ(b64("foo"), "Zm9v");
    EXPECT_EQ(b64("foob"), "Zm9vYg==");
    EXPECT_EQ(b64("fooba"), "Zm9vYmE=");
    EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
}

TEST(Base64, EveryByteValueAndNoLineBreaks) {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    auto out = util::base64_encode(bytes);
    EXPECT_EQ(out.size(), util::base64_length(256));
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_EQ(out.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(out.substr(out.size() - 8), "/P3+/w=="  /* checked against coreutils base64 */);
}

TEST(Base64, AppendsAfterExistingText) {
    std::string out = "{\"iq\":\"";
    const std::uint8_t bytes[] = {0xff, 0x00, 0x7f};
    util::append_base64(out, bytes);
    EXPECT_EQ(out, "{\"iq\":\"/wB/");
}

}  // namespace
