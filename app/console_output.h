// The console terminal's printf: narrow text for its operator, through the
// one console writer; it waits for the terminal while its output moves.
#pragma once

#include "core/console_writer.h"
#include "core/string_format.h"

#include <string_view>

template <class... Args>
void ConsolePrintA(std::string_view format, const Args&... args)
{
    ConsoleReply(StringFormat(format, args...));
}
