/*
 * Runs a command's reply under a shared hold of the app-wide lock, or answers kFirmwareUpdating at
 * once when it cannot get one.
 */
#include "app/text_commands.h"
#include "core/shared_recursive_mutex.h"
#include "net/websocket.h"

#include <mutex>

std::string WithAppLockShared(CmdConnection* connection,
                              const std::function<std::string(COrvaneMinicrate& engine)>& reply)
{
    wsdata& d = connection->Data();
    lib::shared_lock hold(*d.applock, std::try_to_lock);
    if (!hold.owns_lock())
        return kFirmwareUpdating;
    return reply(*d.minicrate);
}
