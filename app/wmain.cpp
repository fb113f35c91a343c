#include "app/wmain.h"

#include "acquisition/orvane_minicrate.h"
#include "app/command_line.h"
#include "app/process_ancestry.h"
#include "app/startup_config.h"
#include "app/wsdata.h"
#include "core/json.h"
#include "core/log.h"
#include "core/shared_recursive_mutex.h"
#include "core/utf_convert.h"
#include "net/http_server.h"
#include "net/websocket_server_cmd.h"
#include "platform/clock.h"
#include "platform/console_input.h"
#include "platform/std_descriptors.h"

#include <string>

namespace {

// Lets a start-up failure be read before a console window closes.
constexpr uint32_t kFailureWaitMs = 1000;

int StartupFailed()
{
    Sleep(kFailureWaitMs);
    return 1;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // Before the servers and the engine: their handlers and the acquisition
    // thread read it until they are gone.
    CJson config;
    std::wstring configPath;
    std::wstring dataFolder;
    std::wstring webRoot;

    CPortIO_WebSocketServerCmd<wsdata, unsigned char> wsServer;
    CHttpServer httpServer;
    COrvaneMinicrate minicrate;
    lib::shared_recursive_mutex appLock;
    g_ConsoleEcho = 1;

    if (!RunsInsideTerminal()) {
        if (StartProcess(RelaunchCommandLine(argc, argv)))
            return 0;
        LogPrintf(L"Windows Terminal not found\nPlease install Windows Terminal app from Microsoft Store\n");
        return 1;
    }
    if (StdoutIsTerminal())
        ConsolePrint(L"\x1b]0;Tovrin\x07");
    // The control handler: Ctrl-C and the other shutdown signals never end
    // the process; they only end the console read, which starts the orderly
    // shutdown. Nothing above has started a thread.
    BlockShutdownSignals();

    LogPrintf(L"Start App\n");
    configPath = GetConfigFileName(argc, argv);
    if (!config.LoadFile(configPath)) {
        LogPrintf(L"File %s Error:\n%s\n", configPath, Utf8ToWideLossy(config.error));
        return StartupFailed();
    }
    LogPrintf(L"Config File used: %s\n", configPath);

    if (!ReadFolderSetting(config, "DataFolder", dataFolder))
        return StartupFailed();
    if (!FolderExists(dataFolder)) {
        LogPrintf(L"DataFolder %s not exists\n", dataFolder);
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

    // The servers open here and the console is handed to the terminal.
    minicrate.Close();
    return 0;
}
