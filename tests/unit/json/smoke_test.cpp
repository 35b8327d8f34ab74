/*
 * Reads a small object through read_object, whose callback gets a field's index in the names list
 * and reads the value into the matching variable.
 */
#include "json/reader.hpp"
#include "json/writer.hpp"
#include <gtest/gtest.h>
TEST(Smoke, X) {
    json::Reader r(R"({"a":[1,2],"b":"x\u00e9"})");
    static constexpr std::string_view names[] = {"a", "b"};
    json::FieldSet seen(names);
    std::vector<std::uint32_t> a; std::string b;
    auto res = r.read_object("T", seen, [&](std::size_t i) { return i == 0 ? r.read(a) : r.read(b); });
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b, "x\xc3\xa9");
}
