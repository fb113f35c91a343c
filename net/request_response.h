// A request/response pair of manual-reset events and the two sides of its
// handshake.
#pragma once

#include "platform/event.h"

#include <cstdint>
#include <initializer_list>

struct ReqRespPair
{
    Event request{true, false};
    Event response{true, false};

    void Reset()
    {
        request.Reset();
        response.Reset();
    }
};

// Requester: raises the request and waits without a limit for the response
// or one of the further events. Answered: true, last error 0; another event:
// false, 995.
bool SetReqWtRsp(ReqRespPair& pair, std::initializer_list<Event*> others = {});

// Worker: waits up to timeoutMs for the request or one of the further events.
// The request is taken and answered: true, last error 0; time-out: false,
// 1460; another event: false, 995.
bool WaitReqSetResp(ReqRespPair& pair, uint32_t timeoutMs, std::initializer_list<Event*> others = {});
