// The socket port's reader thread: SetAsyncRead with its pause and resume
// requests, and the loop that hands waiting data to the read callback.
#include "net/socket_port.h"

#include "core/log.h"
#include "core/log_text.h"
#include "net/thread_registry.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/thread_id.h"

#include <exception>

namespace {

enum class Request { Pause, Resume, Install };

// Runs the owner's code on the reader thread; what it throws ends the
// reader instead of the program.
template <class F>
bool Guarded(const std::wstring& portName, F&& f)
{
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        LogPrintf(L"ERROR: read callback of %s: %s\n", portName, LogText(e.what()));
    } catch (...) {
        LogPrintf(L"ERROR: read callback of %s: exception\n", portName);
    }
    return false;
}

Request Classify(const CPortIO::ReadCallback& callback)
{
    const CPortIO::ReadCallbackPtr* fn = callback.target<CPortIO::ReadCallbackPtr>();
    if (fn && *fn == ASYNC_READ_PAUSE)
        return Request::Pause;
    if (fn && *fn == ASYNC_READ_RESUME)
        return Request::Resume;
    return Request::Install;
}

} // namespace

bool CPortIO_Socket::RequestReader(ReqRespPair& pair)
{
    std::shared_ptr<Thread> reader = ThreadGetHandle(m_readerThread);
    if (!reader) { // joined meanwhile by a Close
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return SetReqWtRsp(pair, {&reader->Ended(), &m_stop});
}

bool CPortIO_Socket::WaitUntilParked()
{
    std::shared_ptr<Thread> reader = ThreadGetHandle(m_readerThread);
    if (!reader) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (WaitForEvents({&m_parked, &reader->Ended(), &m_stop}, INFINITE) != WAIT_OBJECT_0) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return true;
}

bool CPortIO_Socket::SetAsyncRead(ReadCallback callback, void* context)
{
    ReadCallback cb = std::move(callback); // released on every way out
    const bool open = IsOpen();
    if (!open && GetLastError() != ERROR_IO_PENDING) {
        if (m_readerThread != THREAD_ID_NONE)
            return true; // ended, not yet joined
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::unique_lock<std::recursive_mutex> lock(m_callbackLock);
    // The reader's own thread (inside the read callback) never waits for
    // the reader: its pause takes effect when the callback returns.
    const bool onReader = m_readerThread != THREAD_ID_NONE && m_readerThread == GetCurrentThreadId();
    switch (Classify(cb)) {
    case Request::Pause:
        if (m_readerThread == THREAD_ID_NONE) {
            ++m_pauseCount; // a reader not yet started stays so
        } else if (onReader) {
            if (m_pauseCount <= 0) {
                m_pauseCount = 1;
                m_parkAfterCallback = true;
            } else {
                ++m_pauseCount; // a pause asked by another thread is pending
            }
        } else if (m_pauseCount <= 0) {
            m_pauseCount = 1;
            lock.unlock();
            if (!RequestReader(m_pause)) {
                m_pauseCount = 0;
                return false;
            }
            lock.lock();
        } else {
            std::shared_ptr<Thread> reader = ThreadGetHandle(m_readerThread);
            if (!reader || reader->HasEnded()) {
                SetLastError(ERROR_OPERATION_ABORTED);
                return false;
            }
            ++m_pauseCount;
            // The first pauser may still wait for the reader: so does this one.
            lock.unlock();
            if (!WaitUntilParked()) {
                if (m_pauseCount > 0)
                    --m_pauseCount;
                return false;
            }
            lock.lock();
        }
        break;
    case Request::Resume:
        if (m_readerThread == THREAD_ID_NONE) {
            if (m_pauseCount > 0)
                --m_pauseCount;
        } else if (m_pauseCount > 0 && --m_pauseCount == 0) {
            if (onReader) {
                m_parkAfterCallback = false; // not parked yet: the pause is off
            } else {
                // Cleared before the reader wakes, so no later pauser takes
                // this park for its own.
                m_parked.Reset();
                lock.unlock();
                if (!RequestReader(m_resume))
                    return false;
                lock.lock();
            }
        } // not paused: nothing to resume
        break;
    case Request::Install:
        m_callback = std::move(cb);
        m_callbackContext = context;
        break;
    }
    if (m_readerThread == THREAD_ID_NONE && m_callback && m_pauseCount == 0)
        m_readerThread = ThreadCreate(AsyncReadProcess, this);
    // Decided under the lock: once it is released the reader may end, and
    // the port's owner may destroy the port.
    if (m_readerThread == THREAD_ID_NONE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

void CPortIO_Socket::Park(std::unique_lock<std::recursive_mutex>& callbackLock)
{
    m_parked.Set();
    callbackLock.unlock();
    WaitReqSetResp(m_resume, INFINITE, {&m_stop});
    m_parked.Reset();
}

bool CPortIO_Socket::ParkIfAskedByCallback(std::unique_lock<std::recursive_mutex>& callbackLock)
{
    if (!m_parkAfterCallback)
        return false;
    m_parkAfterCallback = false;
    WaitReqSetResp(m_pause, 0); // another pauser that came meanwhile is answered as well
    Park(callbackLock);
    return true;
}

uint32_t CPortIO_Socket::AsyncReadProcess(void* arg)
{
    auto* port = static_cast<CPortIO_Socket*>(arg);
    port->m_parkAfterCallback = false;
    while (!port->IsOpen() && GetLastError() == ERROR_IO_PENDING && !port->m_stop.IsSet()) {
        if (g_LogFlags & TRACE_SOCKET)
            LogPrintf(L"Wait Connection\n");
        Sleep(100);
    }
    uint32_t err = GetLastError();
    if (err == ERROR_SUCCESS) {
        bool connected;
        {
            std::lock_guard<std::recursive_mutex> rl(port->m_readLock);
            connected = port->m_connectedTcp;
        }
        bool run = false;
        {
            std::unique_lock<std::recursive_mutex> lock(port->m_callbackLock);
            bool started = false;
            if (!Guarded(port->m_name, [&] { started = port->OnReaderStart(); }))
                err = ERROR_INVALID_DATA;
            else if (!started)
                err = GetLastError();
            else
                run = true;
            if (run)
                port->ParkIfAskedByCallback(lock);
        }
        while (run) {
            const bool ready = (connected ? port->WaitReaderData()
                                          : port->WaitEventImpl(INFINITE, SOCK_POLLRDNORM | SOCK_POLLRDBAND,
                                                                Wait::ReaderLoop)) == 1;
            err = GetLastError();
            std::unique_lock<std::recursive_mutex> lock(port->m_callbackLock);
            ReadCallback callback = port->m_callback;
            void* context = port->m_callbackContext;
            if (ready && err == ERROR_OPERATION_ABORTED) {
                // A pause request: answer it and park until the resume
                // (which is answered too) or the stop event.
                if (WaitReqSetResp(port->m_pause, 0))
                    port->Park(lock);
                continue;
            }
            if (!ready || !callback)
                break;
            if (!Guarded(port->m_name, [&] { callback(port, context); })) {
                err = ERROR_INVALID_DATA;
                break;
            }
            port->ParkIfAskedByCallback(lock);
        }
    }
    port->Close();
    if (g_LogFlags & TRACE_SOCKET)
        LogPrintf(L"CPortIO_Socket::AsyncReadProcess exit=%lld 0x%X %s %s\n", static_cast<long long>(err),
                  GetCurrentThreadId(), port->m_name, port->GetEndpoint());
    return err;
}
