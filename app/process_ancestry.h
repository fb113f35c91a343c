// The Windows Terminal check of the start-up: whether an ancestor of this
// process is the terminal, and the command line that starts the program
// again inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr wchar_t kTerminalModule[] = L"WindowsTerminal.exe";
inline constexpr wchar_t kUnknownProcess[] = L"<unknown>";

// What the walk reads about processes: the parent of an id (0 when there is
// none or it is not found) and the module name of an id ("<unknown>" when the
// process cannot be opened).
struct ProcessTable {
    std::function<uint32_t(uint32_t pid)> parentOf;
    std::function<std::wstring(uint32_t pid)> nameOf;
};

// The processes of this system, from /proc.
ProcessTable SystemProcessTable();

// Walks from the parent of self up through the ancestors and tells whether
// one is named exactly name. Ends at id 0, and at an id met before: recorded
// parent ids can form a cycle when an id was reused.
bool HasAncestorNamed(const ProcessTable& table, uint32_t self, const wchar_t* name);

// Whether the program runs where its console's escape sequences work. On
// Linux every terminal understands them, so it always does.
bool RunsInsideTerminal();

// "wt.exe " and every argument, the program's own path first, each followed
// by one blank; arguments that need it are quoted (QuoteArgument).
std::wstring RelaunchCommandLine(int argc, wchar_t** argv);
