/*
 * Two sides hand work over through a pair of events. One side sets the request and waits for the
 * response; the other waits for the request and sets the response. Each puts its own event first
 * in the wait list, so index 0 means success and a later index means that another event ended the
 * wait. The last error tells these outcomes apart.
 */
#include "net/request_response.h"

#include "core/log.h"
#include "platform/lasterror.h"

#include <vector>

namespace {

uint32_t LogLevel()
{
    // The low four bits hold the level, 0 to 15; the other flags are masked off.
    return g_LogFlags & 0xF;
}

std::vector<Event*> WaitList(Event& first, std::initializer_list<Event*> others)
{
    // The list holds bare pointers, so the events must outlive the wait.
    std::vector<Event*> list{&first};
    list.insert(list.end(), others.begin(), others.end());
    return list;
}

// Resets an event found set, with a warning. (Events cannot be abandoned,
// so a look at one either finds it set, or not, or fails.)
void ResetIfSet(Event& e, const wchar_t* warning, const wchar_t* failedFmt)
{
    switch (WaitForEvent(e, 0)) {
    case WAIT_OBJECT_0:
        e.Reset();
        if (LogLevel() >= 1)
            LogPrintf(warning);
        break;
    case WAIT_TIMEOUT:
        break;
    default:
        LogPrintf(failedFmt, GetLastError());
        break;
    }
}

} // namespace

bool SetReqWtRsp(ReqRespPair& pair, std::initializer_list<Event*> others)
{
    // Both events are cleared before the request is set. A response left from an earlier exchange
    // would otherwise end the wait below at once, as if this request had been answered.
    ResetIfSet(pair.response, L"WARNING: SetReqWtRsp: Responce was active before\n",
               L"ERROR: isResp WAIT_FAILED %d\n");
    ResetIfSet(pair.request, L"WARNING: SetReqWtRsp: Request was active before\n",
               L"ERROR: isReq WAIT_FAILED %d\n");
    pair.request.Set();
    std::vector<Event*> list = WaitList(pair.response, others);
    // There is no time limit here: an owner that must be able to stop this wait passes its stop
    // event in others.
    uint32_t r = WaitForEvents(list, INFINITE);
    if (r == WAIT_OBJECT_0) {
        pair.response.Reset();
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    // With two other events the list has three entries, so results 1 and 2 land here. The request
    // is not withdrawn; the next call resets it if it is still set.
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + list.size()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    LogPrintf(L"ERROR: SetReqWtRsp WAIT_FAILED %d\n", GetLastError());
    return false;
}

bool WaitReqSetResp(ReqRespPair& pair, uint32_t timeoutMs, std::initializer_list<Event*> others)
{
    std::vector<Event*> list = WaitList(pair.request, others);
    uint32_t r = WaitForEvents(list, timeoutMs);
    if (r == WAIT_OBJECT_0) {
        // Reset comes before the response is set: once released, the other side may set its next
        // request, and a later reset would erase it.
        pair.request.Reset();
        pair.response.Set();
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    if (r == WAIT_TIMEOUT) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + list.size()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    LogPrintf(L"ERROR: WaitReqSetResp WAIT_FAILED %d\n", GetLastError());
    return false;
}
