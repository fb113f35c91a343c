// The command server's two tables: text commands by their first word (the
// terminator's help is the reply to an unknown word) and binary commands by
// their first byte. Installed before the server listens.
#pragma once

#include "app/wsdata.h"
#include "net/websocket_server_cmd.h"

using CommandServer = CPortIO_WebSocketServerCmd<wsdata, unsigned char>;

extern const TxtCommand<wsdata> CMD_TABLE_TXT[];
extern const BinCommand<wsdata, unsigned char> CMD_TABLE_BIN[];
