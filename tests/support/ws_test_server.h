// Opens a WebSocket server for a test on 127.0.0.1 and a free port.
#pragma once

#include "net/socket_port.h"
#include "platform/variant.h"

#include <cstdint>

// The port listened on, 0 when the server did not open.
template <class Server>
uint16_t OpenWebSocketLoopback(Server& server)
{
    VARIANT loopback;
    VariantInit(&loopback);
    loopback.vt = VT_BOOL;
    loopback.boolVal = VARIANT_TRUE;
    server.SetSetting(CPortIO_Socket::SETTING_LOCALHOST_ONLY, &loopback);
    SockAddrIPv4 local;
    if (!server.Open(0) || !server.GetLocalAddress(local))
        return 0;
    return local.port;
}
