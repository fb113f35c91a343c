// Test host for the end-to-end tests: stands up the servers on the ports the
// command line names, serving the given web root, until standard input ends.
//
//   tovrin_test_host --root DIR [--http-port N] [--ws-port N] [--log-flags N]
//                    [--any-address]
//
// --ws-port is the port "/ws.config" names (0 when not given); when given,
// the WebSocket command server of ws_commands.h listens on it, accepting
// browser pages of the HTTP server's origin. --log-flags sets the log
// settings word (level and trace flags), as the ConsoleLog command does.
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
    int httpPort = -1;
    int wsPort = 0;
    bool anyAddress = false;
    long logFlags = -1;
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

// The HTTP server as the application sets it up: the two in-memory files,
// the web root, both callbacks.
bool StartHttp(CHttpServer& http, const Options& options)
{
    http.AddMemoryFile("/ws.config", Bytes(StringFormat("{\"wsport\":%d}", options.wsPort)));
    http.AddMemoryFile("/copyright.txt", Bytes("Tovrin test host\n"));
    std::wstring root;
    Utf8ToWide(options.root.c_str(), root);
    if (!http.SetRootDir(root.c_str()))
        return false;
    SetLocalhostOnly(http.Listener(), !options.anyAddress);
    http.SetConnectCallback([&http](CPortIO* port, void* c) { http.OnConnect(port, c); });
    http.SetDataCallback([&http](CPortIO* port, void* c) { http.OnData(port, c); });
    return http.Open(options.httpPort);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --root DIR [--http-port N] [--ws-port N] [--log-flags N] [--any-address]\n", argv[0]);
        return 2;
    }

    if (options.logFlags >= 0)
        g_LogFlags = uint32_t(options.logFlags);

    CHttpServer http;
    if (options.httpPort >= 0 && !StartHttp(http, options)) {
        LogPrintf(L"test host: HTTP server did not start\n");
        return 1;
    }
    test_host::WsServer ws;
    if (options.wsPort > 0
        && !test_host::StartWebSocket(ws, uint16_t(options.wsPort), !options.anyAddress, options.httpPort)) {
        LogPrintf(L"test host: WebSocket server did not start\n");
        http.Close();
        return 1;
    }
    LogPrintf(L"test host ready\n");

    std::string line;
    while (std::getline(std::cin, line)) {
    }

    LogPrintf(L"test host: shutting down\n");
    http.Close();
    ws.Close();
    return 0;
}
