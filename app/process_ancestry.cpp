/*
 * Walks parent ids through a replaceable table of two functions, and builds the relaunch command
 * line.
 */
#include "app/process_ancestry.h"

#include "app/command_line.h"
#include "core/utf_convert.h"
#include "platform/process.h"

#include <set>

ProcessTable SystemProcessTable()
{
    return {GetParentProcessId, [](uint32_t pid) {
                std::string name;
                // An unreadable process still gets a name, so the walk goes on past it.
                return GetProcessName(pid, name) ? Utf8ToWideLossy(name) : std::wstring(kUnknownProcess);
            }};
}

bool HasAncestorNamed(const ProcessTable& table, uint32_t self, const wchar_t* name)
{
    // Starting with self in the set also ends a cycle that leads back to it, such as 5, 4, 5.
    std::set<uint32_t> seen{self};
    for (uint32_t pid = table.parentOf(self); pid != 0 && seen.insert(pid).second; pid = table.parentOf(pid))
        if (table.nameOf(pid) == name)
            return true;
    return false;
}

bool RunsInsideTerminal()
{
    return true;
}

std::wstring RelaunchCommandLine(int argc, wchar_t** argv)
{
    std::wstring line = L"wt.exe ";
    for (int i = 0; i < argc; ++i)
        line += QuoteArgument(argv[i]) + L" ";
    return line;
}
