// The console terminal: a WebSocket client of the system's own command
// server. Typed lines go out as text commands, bin[...] lists as binary
// messages; "clear", "wshelp" and "auth" are its own; answers are printed in
// colour by the connection's reader thread.
#pragma once

#include "net/websocket.h"

#include <cstdint>
#include <string>
#include <string_view>

using ConsoleConnection = CPortIO_WebSocket<int>;

// The text "wshelp" prints.
extern const char kConsoleHelp[];

// Runs until console input ends (end of file, hang-up, or a shutdown signal).
void ConsoleTerminal(uint16_t port);

// The next console line without its trailing CR and LF characters, valid
// until the next call; null when the input has ended. Main thread only.
const char* ReadConsoleLine();

// "ws:localhost:<port>".
std::wstring FormatWsAddress(uint16_t port);

// The connection's on-message callback: prints one answer.
void OnConsoleMessage(ConsoleConnection* connection, unsigned char* data, uint64_t length, int opcode);

// The "auth" command: the client side of the challenge exchange.
void ConsoleAuthenticate(ConsoleConnection* connection);

// The text with every control character but tab and line feed, DEL, the C1
// controls and invalid UTF-8 replaced, so a peer's text cannot drive the
// terminal.
std::string ConsoleSafeText(std::string_view text);
