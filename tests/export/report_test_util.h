// The reports' test fixture: a fresh web root of the test's own (a copy of
// the report templates and an "out" folder) and an engine whose
// configuration names it.
#pragma once

#include "acquisition/orvane_minicrate.h"
#include "core/json.h"
#include "tests/export/xlsx_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace xlsx_test {

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = FreshDir();
        root = dir / "webroot";
        fs::create_directories(root / "out");
        fs::copy(TemplateDir(), root / "template");
        UseRoot(root.string());
        e->config = &config;
    }

    // "WebRootDir" as written in the configuration.
    void UseRoot(const std::string& text)
    {
        ASSERT_TRUE(config.Parse(("{\"WebRootDir\": " + JsonText(text) + "}").c_str())) << config.error;
    }

    fs::path Template(const std::string& kind) const { return root / "template" / (kind + ".xlsx"); }

    fs::path dir, root;
    CJson config;
    std::unique_ptr<COrvaneMinicrate> e = std::make_unique<COrvaneMinicrate>();
};

}  // namespace xlsx_test
