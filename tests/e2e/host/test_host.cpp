// Test host for the end-to-end tests: stands up the servers on the ports the
// command line names, serving the given web root, until standard input ends.
//
//   tovrin_test_host --root DIR [--http-port N] [--ws-port N] [--log-flags N]
//                    [--any-address] [--request-timeout-ms N] [--idle-timeout-ms N]
//                    [--send-timeout-ms N]
//
// A port of 0 is any free one. Once both servers listen, the host prints
// "test host ready http=H ws=W" on standard output with the ports they got
// (0 for a server not started): a port picked free by a test and handed over
// could be taken by another process before the host binds it.
// With --ws-port the WebSocket command server of ws_commands.h listens,
// accepting browser pages of the HTTP server's origin; "/ws.config" names
// the port it got (0 without it). --log-flags sets the log settings word
// (level and trace flags), as the ConsoleLog command does.
// The time-outs replace the HTTP server's (a request must arrive whole
// within 30 s of its first byte; a connection without a request for 60 s is
// closed; an answer that finds no room for 10 s ends its connection), so
// tests of them run in seconds, or hold a connection as long as they need.
// The servers listen on 127.0.0.1 only unless --any-address is given. The
// log goes to $TMP/Tovrin.log. Exit code 0 after an orderly shutdown, 2 for
// a bad command line, 1 when a server cannot start.
#include "core/log.h"
#include "core/string_format.h"
#include "core/utf_convert.h"
#include "net/http_server.h"
#include "tests/e2e/host/ws_commands.h"
#include "platform/variant.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string root;
    int httpPort = -1; // -1: not started
    int wsPort = -1;
    bool anyAddress = false;
    long logFlags = -1;
    long requestTimeoutMs = -1;
    long idleTimeoutMs = -1;
    long sendTimeoutMs = -1;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--root") {
            const char* v = value();
            if (!v)
                return false;
            options.root = v;
        } else if (arg == "--http-port") {
            const char* v = value();
            if (!v)
                return false;
            options.httpPort = std::atoi(v);
        } else if (arg == "--ws-port") {
            const char* v = value();
            if (!v)
                return false;
            options.wsPort = std::atoi(v);
        } else if (arg == "--log-flags") {
            const char* v = value();
            if (!v)
                return false;
            options.logFlags = std::strtol(v, nullptr, 0);
        } else if (arg == "--request-timeout-ms" || arg == "--idle-timeout-ms" || arg == "--send-timeout-ms") {
            const char* v = value();
            if (!v)
                return false;
            long& option = arg == "--idle-timeout-ms"   ? options.idleTimeoutMs
                           : arg == "--send-timeout-ms" ? options.sendTimeoutMs
                                                        : options.requestTimeoutMs;
            option = std::strtol(v, nullptr, 10);
        } else if (arg == "--any-address") {
            options.anyAddress = true;
        } else {
            return false;
        }
    }
    return !options.root.empty();
}

void SetLocalhostOnly(CPortIO_Socket& port, bool on)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_INT;
    v.intVal = on ? 1 : 0;
    port.SetSetting(CPortIO_Socket::SETTING_LOCALHOST_ONLY, &v);
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

uint16_t LocalPort(CPortIO_Socket& listener)
{
    SockAddrIPv4 local;
    return listener.GetLocalAddress(local) ? local.port : 0;
}

// The HTTP server as the application sets it up once it accepts: the two
// in-memory files, the web root, both callbacks.
bool StartHttp(CHttpServer& http, const Options& options, uint16_t wsPort)
{
    http.AddMemoryFile("/ws.config", Bytes(StringFormat("{\"wsport\":%d}", int(wsPort))));
    http.AddMemoryFile("/copyright.txt", Bytes("Tovrin test host\n"));
    std::wstring root;
    Utf8ToWide(options.root.c_str(), root);
    if (!http.SetRootDir(root.c_str()))
        return false;
    if (options.requestTimeoutMs >= 0)
        http.SetRequestTimeout(uint32_t(options.requestTimeoutMs));
    if (options.idleTimeoutMs >= 0)
        http.SetIdleTimeout(uint32_t(options.idleTimeoutMs));
    http.SetConnectCallback([&http](CPortIO* port, void* c) { http.OnConnect(port, c); });
    http.SetDataCallback([&http](CPortIO* port, void* c) { http.OnData(port, c); });
    return http.StartAccepting();
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --root DIR [--http-port N] [--ws-port N] [--log-flags N] [--any-address]"
                     " [--request-timeout-ms N] [--idle-timeout-ms N] [--send-timeout-ms N]\n",
                     argv[0]);
        return 2;
    }

    if (options.logFlags >= 0)
        g_LogFlags = uint32_t(options.logFlags);

    // The HTTP port first, for the WebSocket origin policy; the HTTP server
    // accepts only once "/ws.config" can name the WebSocket port.
    CHttpServer http;
    uint16_t httpPort = 0;
    if (options.httpPort >= 0) {
        SetLocalhostOnly(http.Listener(), !options.anyAddress);
        if (options.sendTimeoutMs >= 0) {
            VARIANT ms;
            VariantInit(&ms);
            ms.vt = VT_UI4;
            ms.ulVal = uint32_t(options.sendTimeoutMs);
            http.Listener().SetSetting(CPortIO_Socket::SETTING_SEND_TIMEOUT, &ms);
        }
        if (http.Listen(options.httpPort))
            httpPort = LocalPort(http.Listener());
        if (httpPort == 0) {
            LogPrintf(L"test host: HTTP server did not start\n");
            return 1;
        }
    }
    test_host::WsServer ws;
    uint16_t wsPort = 0;
    if (options.wsPort >= 0) {
        SockAddrIPv4 local;
        if (test_host::StartWebSocket(ws, uint16_t(options.wsPort), !options.anyAddress,
                                      options.httpPort >= 0 ? int(httpPort) : -1)
            && ws.GetLocalAddress(local))
            wsPort = local.port;
        if (wsPort == 0) {
            LogPrintf(L"test host: WebSocket server did not start\n");
            http.Close();
            return 1;
        }
    }
    if (options.httpPort >= 0 && !StartHttp(http, options, wsPort)) {
        LogPrintf(L"test host: HTTP server did not start\n");
        http.Close();
        ws.Close();
        return 1;
    }
    LogPrintf(L"test host ready\n");
    ConsolePrint(L"test host ready http=%u ws=%u\n", unsigned(httpPort), unsigned(wsPort));

    std::string line;
    while (std::getline(std::cin, line)) {
    }

    LogPrintf(L"test host: shutting down\n");
    http.Close();
    ws.Close();
    return 0;
}
