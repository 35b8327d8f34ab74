#include "util/error.hpp"

#include <gtest/gtest.h>

#include <memory>

using util::Error;
using util::Result;

TEST(Error, ChainRendersOutermostFirst) {
    Error e = Error("permission denied").context("could not read the pool id").context("identity");
    EXPECT_EQ(e.chain(), "identity: could not read the pool id: permission denied");
    EXPECT_EQ(e.message(), "identity");
    EXPECT_EQ(e.root(), "permission denied");
    EXPECT_EQ(Error("alone").chain(), "alone");
}

TEST(Error, ContextOnConstKeepsTheOriginal) {
    const Error inner("root");
    Error outer = inner.context("outer");
    EXPECT_EQ(inner.chain(), "root");
    EXPECT_EQ(outer.chain(), "outer: root");
}

TEST(Result, HoldsValueOrError) {
    Result<int> good = 7;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 7);
    Result<int> bad = Error("nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nope");
    EXPECT_EQ(bad.value_or(3), 3);
}

TEST(Result, ContextWrapsOnlyErrors) {
    Result<std::string> good = std::string("x");
    EXPECT_EQ(std::move(good).context("ctx").value(), "x");
    Result<std::string> bad = Error("root");
    EXPECT_EQ(std::move(bad).context("ctx").error().chain(), "ctx: root");
    util::Result<void> v = util::ok();
    EXPECT_TRUE(v.ok());
    util::Result<void> ve = Error("broken");
    EXPECT_EQ(std::move(ve).context("step").error().chain(), "step: broken");
}

TEST(Result, MoveOnlyValues) {
    Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
    auto p = std::move(r).value();
    EXPECT_EQ(*p, 5);
}
