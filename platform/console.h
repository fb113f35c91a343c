// Standard output. Everything the program prints goes through ConsoleWrite,
// as UTF-8 bytes written at once; the program's console writer takes them
// over (a thread of its own that alone waits on the descriptor).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

// Hands the text to the console writer set, or writes it itself while none
// is.
void ConsoleWrite(std::string_view utf8);

// The console writer: set once, before any thread prints.
void SetConsoleWriter(void (*writer)(std::string_view utf8));

struct OutputWritten {
    size_t bytes; // taken by the output, from the first
    int error;    // 0 when every byte was taken, else the errno that stopped it
};

// Writes the bytes to standard output in pieces, waiting as long as the
// descriptor takes them (one that is non-blocking is polled until it takes
// more). moved is called with the bytes taken so far after each piece. A
// piece is small, so a slow output is seen to move. errno is kept. One
// call's bytes stay together.
OutputWritten WriteStandardOutput(std::string_view utf8, const std::function<void(size_t taken)>& moved = {});
