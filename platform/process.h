// Processes: the parent and the executable's name of a process, read from
// /proc, and starting a program without a shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The id that names the calling process.
inline constexpr uint32_t kCurrentProcess = 0xFFFFFFFF;

// The parent of a process (kCurrentProcess: of the calling one); 0 when the
// process is not found.
uint32_t GetParentProcessId(uint32_t pid);

// The parent id in the text of /proc/PID/stat: the field after the state,
// which follows the last ')' (the command name between the parentheses may
// hold any character, ')' and blanks included). 0 when it is not there.
uint32_t ParentIdFromStat(std::string_view stat);

// The file name of the process's executable (the last component of
// /proc/PID/exe); false when it cannot be read.
bool GetProcessName(uint32_t pid, std::string& name);

// Starts args[0], looked up in PATH, with the arguments, in a process group of
// its own, with the caller's environment, folder and descriptors, every
// signal unblocked and at its default action. True when it was started.
// Ended children are reaped at the next call.
// detached: standard input, output and error on /dev/null instead, so the
// program neither reads the console's lines nor writes into its output.
bool SpawnProcess(const std::vector<std::string>& args, bool detached = false);
