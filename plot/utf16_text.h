// Plot texts are measured and sent as UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

namespace libimg {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string toutf16(std::string_view utf8);

} // namespace libimg
