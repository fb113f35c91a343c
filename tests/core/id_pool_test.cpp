/*
 * Drives CGenID as a round-robin source of ids from 0 to capacity minus 1, where a full pool
 * answers -1 and a wrong free changes nothing. The search goes on after the id handed out last and
 * wraps at the end, so an expected id depends on the calls before it in the same test.
 */
#include "core/id_pool.h"

#include "tests/support/log_tail.h"

#include <gtest/gtest.h>

TEST(IdPool, HandsOutInOrderUntilFull)
{
    CGenID pool(32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(pool.GetID(), i);
    LogTail log;
    EXPECT_EQ(pool.GetID(), -1);
    EXPECT_TRUE(log.Contains("CGenID::GetID is FULL\n"));
}

TEST(IdPool, RoundRobinDoesNotReuseAFreedIdAtOnce)
{
    CGenID pool(32);
    EXPECT_EQ(pool.GetID(), 0);
    EXPECT_EQ(pool.GetID(), 1);
    EXPECT_EQ(pool.GetID(), 2);
    pool.FreeID(1);
    EXPECT_EQ(pool.GetID(), 3);
    for (int i = 4; i < 32; ++i)
        EXPECT_EQ(pool.GetID(), i);
    EXPECT_EQ(pool.GetID(), 1); // wrapped
    EXPECT_EQ(pool.GetID(), -1);
    pool.FreeID(31);
    pool.FreeID(0);
    EXPECT_EQ(pool.GetID(), 31); // search starts after 1
    EXPECT_EQ(pool.GetID(), 0);
}

TEST(IdPool, PoolOfOneWordAndAHalf)
{
    CGenID pool(40);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(pool.GetID(), i);
    EXPECT_EQ(pool.GetID(), -1);
    pool.FreeID(35);
    EXPECT_EQ(pool.GetID(), 35);
    // Inside the last word but beyond the capacity: no message, never handed out.
    LogTail log;
    pool.FreeID(50);
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(pool.GetID(), -1);
}

TEST(IdPool, InvalidIdsAreLoggedAndChangeNothing)
{
    CGenID pool(32);
    for (int i = 0; i < 32; ++i)
        pool.GetID();
    LogTail log;
    // A failed GetID returns -1, so a caller may pass that on; it has a message of its own and
    // frees nothing.
    pool.FreeID(static_cast<uint32_t>(-1));
    EXPECT_TRUE(log.Contains("CGenID::FreeID Invalid ID -1\n"));
    pool.FreeID(64);
    EXPECT_TRUE(log.Contains("CGenID::FreeID Invalid ID\n"));
    EXPECT_EQ(pool.GetID(), -1);

    // Two frees give back one id: after 7 is handed out again the pool is full.
    pool.FreeID(7);
    pool.FreeID(7); // not in use any more: nothing changes
    EXPECT_EQ(pool.GetID(), 7);
    EXPECT_EQ(pool.GetID(), -1);
}

TEST(IdPool, CapacityZeroIsAlwaysFull)
{
    CGenID pool(0);
    LogTail log;
    EXPECT_EQ(pool.GetID(), -1);
    EXPECT_EQ(pool.GetID(), -1);
    EXPECT_TRUE(log.Contains("CGenID::GetID is FULL\n"));
    pool.FreeID(0);
    EXPECT_TRUE(log.Contains("CGenID::FreeID Invalid ID\n"));
}

TEST(IdPool, FullCapacityOf65535)
{
    CGenID pool(65535);
    EXPECT_EQ(pool.GetID(), 0);
    // Although 0 is free again, 1 comes next, because the search has moved past 0.
    pool.FreeID(0);
    EXPECT_EQ(pool.GetID(), 1);
}
