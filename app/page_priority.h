// The acquisition comes first: what serves pages runs below it. Each page
// connection's reader, HTTP and WebSocket, moves itself to the background
// before it serves its first request, and the drawing threads run there
// too; a text command, which may take the locks the acquisition waits for
// (the hardware lock, the pause gate), runs on a thread of the process's
// own priority while the reader waits for its answer.
#pragma once

#include "app/command_tables.h"

class CHttpServer;

// To be called on the main thread, before the servers open.
void ServePagesInTheBackground(CommandServer& ws, CHttpServer& http);
