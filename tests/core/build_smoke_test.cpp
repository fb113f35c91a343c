#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The test main gives each process a TMP of its own.
TEST(TestMain, GivesEachProcessItsOwnTmp)
{
    const char* tmp = std::getenv("TMP");
    ASSERT_NE(tmp, nullptr);
    EXPECT_NE(std::string(tmp).find("tovrin-test-"), std::string::npos);
}
