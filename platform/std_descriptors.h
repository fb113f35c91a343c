// The three standard descriptors of the process.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later becomes one of them (and is then read as
// the console, or receives its output).
void OpenMissingStandardDescriptors();

// Whether standard output is a terminal.
bool StdoutIsTerminal();
