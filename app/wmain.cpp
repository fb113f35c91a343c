#include "app/wmain.h"

#include "acquisition/orvane_minicrate.h"
#include "app/about_text.h"
#include "app/command_line.h"
#include "app/command_tables.h"
#include "app/console_terminal.h"
#include "app/export_folder.h"
#include "app/process_ancestry.h"
#include "app/server_settings.h"
#include "app/startup_config.h"
#include "app/wsdata.h"
#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/shared_recursive_mutex.h"
#include "net/http_server.h"
#include "net/websocket_origin.h"
#include "platform/clock.h"
#include "platform/console_input.h"
#include "platform/std_descriptors.h"
#include "platform/variant.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Lets a start-up failure be read before a console window closes.
constexpr uint32_t kFailureWaitMs = 1000;

int StartupFailed()
{
    Sleep(kFailureWaitMs);
    return 1;
}

// SetSetting takes the value and clears it: each port is given its own.
template <class Port>
void SetLocalhostOnly(Port& port, bool on)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    port.SetSetting(CPortIO_Socket::SETTING_LOCALHOST_ONLY, &v);
}

std::vector<uint8_t> Bytes(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Closes both servers when wmain leaves, whichever way: declared after the
// engine and the app-wide lock, it runs before they are destroyed, so no
// client thread can reach them afterwards.
class ServersClosed
{
public:
    ServersClosed(CHttpServer& http, CommandServer& ws) : m_http(http), m_ws(ws) {}
    ~ServersClosed() { Close(); }
    ServersClosed(const ServersClosed&) = delete;
    ServersClosed& operator=(const ServersClosed&) = delete;

    void Close()
    {
        m_http.Close();
        m_ws.Close();
    }

private:
    CHttpServer& m_http;
    CommandServer& m_ws;
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Before the servers and the engine: their handlers and the acquisition
    // thread read it until they are gone.
    CJson config;
    std::wstring configPath;
    std::wstring dataFolder;
    std::wstring webRoot;

    CommandServer wsServer;
    CHttpServer httpServer;
    COrvaneMinicrate minicrate;
    lib::shared_recursive_mutex appLock;
    ServersClosed serversClosed(httpServer, wsServer);
    g_ConsoleEcho = 1;

    if (!RunsInsideTerminal()) {
        if (StartProcess(RelaunchCommandLine(argc, argv)))
            return 0;
        LogPrintf(L"Windows Terminal not found\nPlease install Windows Terminal app from Microsoft Store\n");
        return 1;
    }
    // Queued for the console's writer: a terminal paused before the start
    // holds only that thread.
    if (StdoutIsTerminal())
        ConsolePrint(L"\x1b]0;Tovrin\x07");
    // The control handler: Ctrl-C and the other shutdown signals never end
    // the process; they only end the console read, which starts the orderly
    // shutdown. No thread but the console's writer, to which no signal is
    // delivered, has started above.
    BlockShutdownSignals();

    LogPrintf(L"Start App\n");
    configPath = GetConfigFileName(argc, argv);
    if (!config.LoadFile(configPath)) {
        LogPrintf(L"File %s Error:\n%s\n", LogText(configPath), LogTextLines(config.error));
        return StartupFailed();
    }
    LogPrintf(L"Config File used: %s\n", LogText(configPath));

    if (!ReadFolderSetting(config, "DataFolder", dataFolder))
        return StartupFailed();
    if (!FolderExists(dataFolder)) {
        LogPrintf(L"DataFolder %s not exists\n", LogText(dataFolder));
        return StartupFailed();
    }
    minicrate.datafolder = dataFolder;
    minicrate.configpath = configPath;
    // With no board the engine refuses its settings later; start-up goes on.
    minicrate.Init(config);

    if (!ReadFolderSetting(config, "WebRootDir", webRoot))
        return StartupFailed();
    if (!CompleteServerSettings(config))
        return StartupFailed();

    const CJson& settings = config;
    const std::optional<std::vector<std::string>> acceptHosts = AcceptHostsOf(settings);
    if (!acceptHosts)
        return StartupFailed();
    if (!acceptHosts->empty()) {
        wsServer.AcceptList() = *acceptHosts;
        httpServer.Listener().AcceptList() = *acceptHosts;
    }

    const bool localhostOnly = bool(settings.GetAt("localhostonly"));
    const int wsPort = int(settings.GetAt("wsport"));
    const int httpPort = int(settings.GetAt("httpport"));
    LogPrintf(L"Open Websoket...\n");
    SetLocalhostOnly(wsServer, localhostOnly);
    // Browser pages may connect only from the system's own HTTP server.
    wsServer.SetOriginPolicy(OriginPolicy{uint16_t(httpPort), localhostOnly});
    // All in place before the server listens: no connection is ever served
    // without them.
    wsServer.SetOnConnect([&minicrate, &appLock](CPortIO_WebSocket<wsdata>* connection) {
        OnClientConnect(&minicrate, &appLock, connection);
    });
    wsServer.SetCommandTables(CMD_TABLE_TXT, CMD_TABLE_BIN);
    wsServer.SetHelpCommand("help");
    wsServer.InstallDispatcher();
    if (!wsServer.Open(uint16_t(wsPort))) {
        LogPrintf(L"Open WebSoket error\n");
        return StartupFailed();
    }
    LogPrintf(L"Open Websoket success\n");

    httpServer.AddMemoryFile("/ws.config", Bytes(WsConfigText(wsPort)));
    httpServer.AddMemoryFile("/copyright.txt", Bytes(AboutText()));
    if (!httpServer.SetRootDir(webRoot.c_str()))
        return StartupFailed();
    LogPrintf(L"Open HTTP Server...\n");
    SetLocalhostOnly(httpServer.Listener(), localhostOnly);
    httpServer.SetConnectCallback([&httpServer](CPortIO* port, void* client) { httpServer.OnConnect(port, client); });
    httpServer.SetDataCallback([&httpServer](CPortIO* port, void* client) { httpServer.OnData(port, client); });
    if (!httpServer.Open(httpPort)) {
        LogPrintf(L"Open HTTP Server error\n");
        return StartupFailed();
    }
    LogPrintf(L"Open HTTP Server success\n");

    // Whether the browser started is not looked at; it must not read the
    // console nor write into it.
    if (const std::optional<std::wstring> browser = BrowserCommandLine(settings, DisplayPresent()))
        StartProcess(*browser, true);

    // From here the console belongs to the terminal; the log goes to its
    // file only.
    g_ConsoleEcho = 0;
    ConsoleTerminal(uint16_t(wsPort));

    // No handler runs once both servers are closed, so no report written
    // during the shutdown survives the emptying of the report folder.
    serversClosed.Close();
    CleanExportFolder(settings);
    minicrate.Close();
    return 0;
}
