// Command lines as one wide text: quoting of arguments, splitting into the
// arguments again, and starting the program a command line names.
#pragma once

#include <string>
#include <vector>

// The argument as it must stand in a command line to come back unchanged
// from SplitCommandLine: as it is when it holds no blank, tab, line end or
// quote and is not empty; else in quotes, with the backslashes before a quote
// (the argument's own, or the closing one) doubled and its quotes escaped.
std::wstring QuoteArgument(const std::wstring& argument);

// The arguments of a command line by the same rule: blanks and tabs outside
// quotes separate, a quote opens or closes a quoted part, 2n backslashes
// before a quote are n backslashes and 2n + 1 are n and a literal quote;
// other backslashes are themselves.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line);

// Starts the program of a command line (its first argument, looked up in
// PATH, no shell) in a process group of its own; true when it was started.
// detached: its standard input, output and error on /dev/null.
bool StartProcess(const std::wstring& commandLine, bool detached = false);
