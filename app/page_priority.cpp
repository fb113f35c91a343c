/*
 * Hands both servers the function with which their reader threads lower themselves.
 */
#include "app/page_priority.h"

#include "core/log.h"
#include "core/normal_priority.h"
#include "net/http_server.h"
#include "platform/scheduling.h"

#include <atomic>

namespace {

void LowerReader()
{
    static std::atomic<bool> warned{false};
    // Only the first thread that fails gets false from exchange, so the warning is logged once.
    if (!LowerThisThreadToIdle() && !warned.exchange(true))
        LogPrintf(L"WARNING page readers keep the priority of the process\n");
}

} // namespace

void ServePagesInIdleTime(CommandServer& ws, CHttpServer& http)
{
    normalpriority::Prepare();
    ws.SetReaderPriority(LowerReader, normalpriority::Run);
    http.SetReaderPriority(LowerReader);
}
