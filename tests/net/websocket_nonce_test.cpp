/*
 * Checks that a nonce can be taken once, and only while it is no more than kLifetimeMs old. Most
 * tests pass in their own millisecond ticks, so no test has to wait for a nonce to age.
 */
#include "net/websocket_nonce.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

TEST(WebSocketNonce, SingleUseWithinItsLifetime)
{
    NonceStore store;
    store.Add("a", 1000);
    store.Add("b", 1000);
    EXPECT_FALSE(store.Take("c", 1000));
    EXPECT_TRUE(store.Take("a", 1000 + NonceStore::kLifetimeMs)); // 60000 ms still alive
    EXPECT_FALSE(store.Take("a", 1000));                           // used once
    EXPECT_FALSE(store.Take("b", 1001 + NonceStore::kLifetimeMs)); // expired and removed
    EXPECT_EQ(store.Size(), 0u);
}

TEST(WebSocketNonce, ExpiredEntriesAreReusedThenDropped)
{
    NonceStore store;
    store.Add("old1", 0);
    store.Add("old2", 0);
    store.Add("young", 50000);
    // At 70000 both entries from 0 are 70000 ms old, past the 60000 ms limit, while "young" is
    // 20000 ms old and has to stay.
    store.Add("new", 70000); // reuses old1, drops old2
    EXPECT_EQ(store.Size(), 2u);
    EXPECT_TRUE(store.Take("young", 70000));
    EXPECT_TRUE(store.Take("new", 70000));
}

TEST(WebSocketNonce, TickWrapsAround)
{
    NonceStore store;
    store.Add("w", 0xFFFFFF00u);
    // The unsigned difference 0x100 - 0xFFFFFF00 wraps to 0x200, an age of 512 ms, although the
    // later tick is the smaller number.
    EXPECT_TRUE(store.Take("w", 0x100));
}

TEST(WebSocketNonce, MakeNonceIsHexMd5AndRecorded)
{
    NonceStore store;
    std::string a = store.MakeNonce();
    std::string b = store.MakeNonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(store.Take(a, GetTickCount()));
    EXPECT_TRUE(store.Take(b, GetTickCount()));
}
