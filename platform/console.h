// Standard output. Everything the program prints goes through ConsoleWrite,
// as UTF-8 bytes written at once; the program's console writer takes them
// over (a thread of its own that alone waits on the descriptor).
#pragma once

#include <string_view>

// Hands the text to the console writer set, or writes it itself while none
// is.
void ConsoleWrite(std::string_view utf8);

// The console writer: set once, before any thread prints.
void SetConsoleWriter(void (*writer)(std::string_view utf8));

// Writes every byte to standard output, waiting as long as the descriptor
// takes; errno is kept. One call's bytes stay together even when the write
// is split.
void WriteStandardOutput(std::string_view utf8);
