#include "app/about_text.h"

#include <cstddef>

// Generated at build time from app/copyright.txt.
extern const unsigned char kAboutTextBytes[];
extern const size_t kAboutTextBytesSize;

std::string_view AboutText()
{
    return {reinterpret_cast<const char*>(kAboutTextBytes), kAboutTextBytesSize};
}
