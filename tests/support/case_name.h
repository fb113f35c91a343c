// Names the cases of a parameterized test by a name field of each case, so
// that a failing case can be named and run again by its name.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// The text as a test name: each run of characters other than letters and
// digits becomes one '_', none at either end.
inline std::string CaseName(std::string_view text)
{
    std::string name;
    bool gap = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            if (gap && !name.empty())
                name += '_';
            name += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

// The name generator of a table whose cases have a `what` field.
struct CaseWhat {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return CaseName(info.param.what);
    }
};
