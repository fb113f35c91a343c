// Test main: every test process gets a fresh TMP of its own, so the log
// never collides between processes or lands in the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* base = std::getenv("TOVRIN_TEST_TMPROOT");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovrin-test-XXXXXX";
    if (char* dir = mkdtemp(tmpl.data()))
        setenv("TMP", dir, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
