// The one console writer: every text the program prints reaches standard
// output through here, as UTF-8 bytes written at once.
#pragma once

#include <string_view>

void ConsoleWrite(std::string_view utf8);
