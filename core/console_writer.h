// The console's one writer: a thread of its own owns standard output, and
// ConsoleWrite (platform/console.h) only queues. A text that finds no room
// (a terminal paused, a pipe nobody reads) is dropped and its lines counted,
// and the console says how many with the next text once its output moves
// again. The console terminal's replies to its operator wait for room
// instead, as long as the output moves, and the end of the program writes
// on while it moves; what it leaves unwritten is counted in the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kConsoleQueueBytes = size_t(256) << 10;
// A write to the console that has taken no byte for this long is taken for
// stopped: a reply waits for room no longer, nor the end for the rest.
inline constexpr std::chrono::milliseconds kConsoleStall{5000};

// Makes ConsoleWrite hand its texts to the console writer. The process
// log does so as it is made.
void UseConsoleWriter();

// A text for the console that is no reply to its operator (the log's echo,
// what other threads print): dropped and counted when it finds no room.
void ConsoleOutput(std::string_view utf8);

// What the console terminal prints for its operator (answers to the
// commands typed, prompts, dumps): it waits for room as long as the output
// moves, and is dropped and counted once it has not moved for kConsoleStall.
void ConsoleReply(std::string_view utf8);

// Waits until every text printed before is written, at most wait and never
// past the stall of a write in progress. True when they are.
bool ConsoleFlush(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// The lines a text counts for when it is not written: its line feeds, and
// at least one.
uint64_t ConsoleLines(std::string_view utf8);

// "WARNING: N console lines were not written" and its line feed.
std::string ConsoleLinesNotWritten(uint64_t count);
