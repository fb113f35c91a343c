// The acquisition comes first: what serves pages gets what it leaves over.
// Each page connection's reader, HTTP and WebSocket, moves itself into the
// scheduler's idle class before it serves its first request, and the
// drawing threads run there too; a text command, which may take the locks
// the acquisition waits for (the hardware lock, the pause gate), runs on a
// thread of the process's own priority while the reader waits for its
// answer.
#pragma once

#include "app/command_tables.h"

class CHttpServer;

// To be called on the main thread, before the servers open.
void ServePagesInIdleTime(CommandServer& ws, CHttpServer& http);
