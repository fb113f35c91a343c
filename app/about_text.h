// The about text: the program's credits and the licence texts of the
// libraries it is built with. The About command answers it and the HTTP
// server hands it out as "/copyright.txt". Kept as app/copyright.txt.
#pragma once

#include <string_view>

std::string_view AboutText();
