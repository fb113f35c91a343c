// The console terminal's printf: narrow text through the one console writer,
// written at once.
#pragma once

#include "core/string_format.h"
#include "platform/console.h"

#include <string_view>

template <class... Args>
void ConsolePrintA(std::string_view format, const Args&... args)
{
    ConsoleWrite(StringFormat(format, args...));
}
