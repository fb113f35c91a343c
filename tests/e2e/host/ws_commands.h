// The WebSocket command server of the test host, with a small command table:
//   echo <text>   answers <text> as sent (blanks kept)
//   size <n>      answers n bytes of 'x'
//   throw         its handler throws
//   help          the listing
// and binary codes 0x06 (answers the whole message) and 0x07 (throws).
#pragma once

#include "net/websocket_server_cmd.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_host {

using WsServer = CPortIO_WebSocketServerCmd<int>;
using WsConnection = CPortIO_WebSocket<int>;
using Args = std::vector<std::string>;

inline const TxtCommand<int> kWsText[] = {
    {1, "^echo( |$)", [](Args& a, const char*, WsConnection*) { return a[0].size() > 5 ? a[0].substr(5) : std::string(); },
     "echo <text>  answers the text"},
    {0, "size", [](Args& a, const char*, WsConnection*) {
         size_t n = a.size() > 1 ? std::strtoul(a[1].c_str(), nullptr, 10) : 0;
         return std::string(std::min<size_t>(n, 0x400000), 'x');
     }, "<n>  answers n bytes"},
    {0, "throw", [](Args&, const char*, WsConnection*) -> std::string { throw std::runtime_error("test failure"); },
     " its handler throws"},
    {0, nullptr, nullptr, "ERROR: Invalid Command"},
};

inline const BinCommand<int> kWsBinary[] = {
    {6, [](CDataView& v, unsigned long&, WsConnection*) { return std::vector<unsigned char>(v.data, v.data + v.length); },
     "echo"},
    {7, [](CDataView&, unsigned long&, WsConnection*) -> std::vector<unsigned char> { throw std::runtime_error("test failure"); },
     "throws"},
    {0, nullptr, nullptr},
};

// As the application sets it up: tables, help name, a receive buffer of
// 0x200000 bytes per connection, and the origin policy of the HTTP port.
inline bool StartWebSocket(WsServer& ws, uint16_t port, bool localhostOnly, int httpPort)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = localhostOnly ? 1 : 0;
    ws.SetSetting(CPortIO_Socket::SETTING_LOCALHOST_ONLY, &v);
    ws.SetOnConnect([](WsConnection* c) { c->ReceiveBuffer().resize(0x200000); });
    ws.SetCommandTables(kWsText, kWsBinary);
    ws.SetHelpCommand("help");
    ws.InstallDispatcher();
    if (httpPort >= 0)
        ws.SetOriginPolicy(OriginPolicy{uint16_t(httpPort), localhostOnly});
    return ws.Open(port);
}

} // namespace test_host
