#include "acquisition/orvane_minicrate.h"
#include "app/text_commands.h"
#include "net/websocket.h"

#include <mutex>

namespace {

// Start, Stop and Save take turns: two connections can neither interleave
// the words of two starts nor write the configuration file together.
std::mutex g_runControl;

} // namespace

std::string CmdSave(CmdArgs&, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [](COrvaneMinicrate& engine) -> std::string {
        std::lock_guard turn(g_runControl);
        return engine.SaveConfig() ? "OK" : "ERROR: 102, Write file ERROR";
    });
}

std::string CmdResume(CmdArgs&, const char*, CmdConnection* connection)
{
    return WithAppLockShared(connection, [](COrvaneMinicrate& engine) -> std::string {
        return engine.Resume() ? "OK" : "ERROR: Resume FAIL";
    });
}

std::string CmdArmTrigger(CmdArgs&, const char*, CmdConnection* connection)
{
    // A single-shot trigger view that has caught its trigger shows the next one.
    connection->Data().minicrate->trigger.found = false;
    return "OK";
}
