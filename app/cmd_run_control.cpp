#include "acquisition/orvane_minicrate.h"
#include "app/text_commands.h"
#include "net/websocket.h"

std::string CmdArmTrigger(CmdArgs&, const char*, CmdConnection* connection)
{
    // A single-shot trigger view that has caught its trigger shows the next one.
    connection->Data().minicrate->trigger.found = false;
    return "OK";
}
