// The console's one writer: a thread of its own owns standard output, and
// ConsoleWrite (platform/console.h) only queues. A text that finds no room
// (a terminal paused, a pipe nobody reads) is dropped and counted, and the
// console says how many with the next text once its output moves again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

inline constexpr size_t kConsoleQueueBytes = size_t(256) << 10;
// How long a reply of the console to its operator waits for room.
inline constexpr std::chrono::milliseconds kConsoleReplyWait{500};

// Makes ConsoleWrite hand its texts to the console writer. The process
// log does so as it is made.
void UseConsoleWriter();

// What the console terminal prints for its operator (answers to the
// commands typed, prompts): it may wait for room, at most kConsoleReplyWait.
void ConsoleReply(std::string_view utf8);

// Waits until every text printed before is written, at most wait and never
// past the bound of a write that does not return. True when they are.
bool ConsoleFlush(std::chrono::milliseconds wait = std::chrono::milliseconds(500));
