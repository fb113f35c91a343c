// Test main: every test process gets a fresh TMP of its own, so the log
// never collides between processes or lands in the source tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Empties TMP before each test but keeps the process log, so a test under
// --gtest_repeat never meets the files of its own earlier run.
class FreshTmpPerTest : public testing::EmptyTestEventListener {
public:
    explicit FreshTmpPerTest(std::filesystem::path dir) : m_dir(std::move(dir)) {}

    void OnTestStart(const testing::TestInfo&) override
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name != "Tovrin.log" && name != "Tovrin.log.1")
                std::filesystem::remove_all(entry.path(), ec);
        }
    }

private:
    std::filesystem::path m_dir;
};

} // namespace

int main(int argc, char** argv)
{
    const char* base = std::getenv("TOVRIN_TEST_TMPROOT");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tovrin-test-XXXXXX";
    testing::InitGoogleTest(&argc, argv);
    if (char* dir = mkdtemp(tmpl.data())) {
        setenv("TMP", dir, 1);
        testing::UnitTest::GetInstance()->listeners().Append(new FreshTmpPerTest(dir));
    }
    return RUN_ALL_TESTS();
}
