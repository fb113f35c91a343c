// ReadConsoleLine: the console's lines, one per call, from a terminal or a
// pipe.
#include "app/console_terminal.h"

#include "platform/console_input.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kLineBuffer = 1024;

char g_lineBuffer[kLineBuffer];
std::string g_line;

} // namespace

const char* ReadConsoleLine()
{
    // A longer line arrives in pieces of this size, each a line of its own.
    const size_t n = ConsoleReadLine(g_lineBuffer, kLineBuffer - 1);
    if (n == 0)
        return nullptr;
    g_lineBuffer[n] = 0;
    g_line.assign(g_lineBuffer, std::strlen(g_lineBuffer));
    while (!g_line.empty() && (g_line.back() == '\r' || g_line.back() == '\n'))
        g_line.pop_back();
    return g_line.c_str();
}
