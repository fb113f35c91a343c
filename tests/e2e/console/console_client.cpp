// Test program for the end-to-end tests: the console terminal on standard
// input and output, connected to ws:localhost:PORT, until input ends.
//
//   tovrin_console_client PORT
//
// Exit code 0 once the terminal has returned, 2 for a bad command line.
#include "app/console_terminal.h"
#include "platform/console_input.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Before any thread: the signals must reach only the console read.
    BlockShutdownSignals();
    const long port = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    ConsoleTerminal(uint16_t(port));
    return 0;
}
