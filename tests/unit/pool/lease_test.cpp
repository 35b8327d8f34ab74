/*
 * Exercises the lease table through claims, checks, lookups and releases by device id. A fresh
 * table is built in each test, so no lease carries over. A claim reports refusal by returning the
 * present holder, so an empty result means it went through, while a release answers with a bool
 * and a check with a result whose error text is compared in full.
 */
#include "pool/lease.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using ostrel::ClientId;
using ostrel::Leases;

// The agent labels below spell the first four bytes in hex: 1, 2, 3, 4 gives 01020304 and 16, 15,
// 14, 13 gives 100f0e0d.
const ClientId kAlice{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const ClientId kBob{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(Leases, ClaimRequireAndReleaseFollowTheHoldingConnection) {
    Leases leases;
    EXPECT_FALSE(leases.holder("dev").has_value());
    auto unclaimed = leases.require("dev", kAlice);
    ASSERT_FALSE(unclaimed.ok());
    EXPECT_EQ(unclaimed.error().message(), "claim the device before configuring or running it");

    EXPECT_FALSE(leases.try_claim("dev", kAlice, "agent-01020304").has_value());
    EXPECT_EQ(leases.holder("dev"), (ostrel::LeaseHolder{"agent-01020304", kAlice}));
    EXPECT_TRUE(leases.require("dev", kAlice).ok());

    // Another connection is refused and told who holds it; nothing changes.
    auto other = leases.try_claim("dev", kBob, "agent-100f0e0d");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->name, "agent-01020304");
    EXPECT_EQ(other->client_id, kAlice);
    auto refused = leases.require("dev", kBob);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "device is leased by agent-01020304");
    EXPECT_FALSE(leases.release("dev", kBob));
    EXPECT_EQ(leases.holder("dev")->client_id, kAlice);

    // A repeated claim by the holder succeeds and rewrites the label.
    EXPECT_FALSE(leases.try_claim("dev", kAlice, "renamed").has_value());
    EXPECT_EQ(leases.holder("dev")->name, "renamed");

    EXPECT_TRUE(leases.release("dev", kAlice));
    // The lease went with the first release, so the same holder is now answered false.
    EXPECT_FALSE(leases.release("dev", kAlice));
    EXPECT_FALSE(leases.holder("dev").has_value());
}

TEST(Leases, OwnershipIsTheClientIdNotTheLabel) {
    Leases leases;
    ASSERT_FALSE(leases.try_claim("dev", kAlice, "same-label").has_value());
    // A value here is a refusal, although both labels are equal.
    EXPECT_TRUE(leases.try_claim("dev", kBob, "same-label").has_value());
    EXPECT_FALSE(leases.require("dev", kBob).ok());
    // Device ids are exact: another case is another device.
    EXPECT_FALSE(leases.holder("DEV").has_value());
}

TEST(Leases, ReleaseAllReturnsOnlyTheConnectionsOwnLeases) {
    Leases leases;
    EXPECT_TRUE(leases.release_all(kAlice).empty());
    for (auto id : {"a", "b", "never-seen-board"}) ASSERT_FALSE(leases.try_claim(id, kAlice, "alice").has_value());
    ASSERT_FALSE(leases.try_claim("c", kBob, "bob").has_value());

    auto released = leases.release_all(kAlice);
    // Sorting keeps the comparison independent of the order in which leases are handed back.
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b", "never-seen-board"}));
    EXPECT_FALSE(leases.holder("a").has_value());
    EXPECT_EQ(leases.holder("c")->client_id, kBob);
}

}  // namespace
