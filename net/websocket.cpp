/*
 * Moves WebSocket frames in both directions over one socket connection. The socket's reader calls
 * OnData, which runs ReadMessage until the read-ahead buffer is empty; ReadWholeMessage joins the
 * frames that ReadFrame yields in m_rxBuffer, and the finished message goes to DeliverMessage.
 * Outgoing frames take SendMsg, which may wait for room, or PostMsg, which queues what the socket
 * does not take; both hold m_sendLock, so two senders' frames cannot mix. Failures come back as
 * false or 0 with the cause in the last error, which ReadFrame also uses to tell a final frame
 * from a fragment.
 */
#include "net/websocket.h"

#include "core/log.h"
#include "core/text_utils.h"
#include "core/utf_convert.h"
#include "net/digest_auth.h"
#include "net/websocket_frame.h"
#include "net/websocket_handshake.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/random.h"

#include <algorithm>
#include <cstring>

namespace {

// The low four bits of g_LogFlags are read as one number, not as separate flags: 0x12 gives 2 and
// passes, 0x11 gives 1 and does not.
bool InfoLevel()
{
    return (g_LogFlags.load() & 0xF) >= 2;
}

bool TraceWebSocket()
{
    return (g_LogFlags.load() & TRACE_WEBSOKET) != 0;
}

} // namespace

CWebSocketLink::CWebSocketLink() : m_rxBuffer(kInitialReceiveBuffer, 0) {}

// The derived part is already destroyed here, so DeliverMessage can no longer be called. A derived
// class must therefore close in its own destructor, as CPortIO_WebSocket does, to end the reader
// first.
CWebSocketLink::~CWebSocketLink()
{
    CPortIO_Socket::Close();
}

bool CWebSocketLink::Close()
{
    return CPortIO_Socket::Close();
}

bool CWebSocketLink::OnReaderStart()
{
    if (!m_completeAccept)
        return true;
    // Taken out of the member before the call, so a later reader start finds nothing to complete
    // and returns true, and the function object stays alive while it runs.
    const std::function<bool()> complete = std::move(m_completeAccept);
    m_completeAccept = nullptr;
    return complete();
}

bool CWebSocketLink::IsOpen()
{
    return CPortIO_Socket::IsOpen();
}

bool CWebSocketLink::StartReader()
{
    return CPortIO_Socket::SetAsyncRead(&CWebSocketLink::OnData, this);
}

// The caller holds m_sendLock, since the buffers passed as out are shared by all senders. A 5-byte
// payload on the client end takes 2 + 4 + 5 = 11 bytes.
size_t CWebSocketLink::AssembleFrame(std::vector<uint8_t>& out, size_t at, int opcode, const void* data,
                                     uint32_t length)
{
    uint8_t key[4];
    const bool masked = m_clientEnd;
    if (masked && !GetRandomBytes(key, sizeof key)) {
        uint32_t r = RandomUInt32();
        std::memcpy(key, &r, sizeof key);
    }
    uint8_t header[kWsMaxHeader];
    const size_t headerSize = WsEncodeFrameHeader(header, opcode, length, masked ? key : nullptr);
    // Refused before out is touched, so a queue being appended to stays as it was.
    if (headerSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t total = headerSize + length;
    // A reused buffer may be longer than this frame, so callers must send the returned size and
    // not out.size().
    if (out.size() < at + total)
        out.resize(at + total);
    uint8_t* frame = out.data() + at;
    std::memcpy(frame, header, headerSize);
    if (length)
        std::memcpy(frame + headerSize, data, length);
    // Masks the copy in out; the caller's data stays unchanged.
    if (masked)
        WsMask(frame + headerSize, length, key);
    return total;
}

// Returns true when nothing is waiting or when the socket is merely full; false means that the
// write failed and the queue was dropped.
bool CWebSocketLink::SendPending(bool flush)
{
    if (m_pendingBegin == m_txPending.size())
        return true;
    const uint8_t* rest = m_txPending.data() + m_pendingBegin;
    const unsigned left = unsigned(m_txPending.size() - m_pendingBegin);
    int sent = -1;
    if (flush)
        sent = CPortIO_Socket::Write(rest, left) ? int(left) : -1;
    else
        sent = CPortIO_Socket::WriteAvailable(rest, left);
    // Only WriteAvailable can end up here. If it takes 120 of 300 bytes, m_pendingBegin moves on
    // by 120 and the next call starts with the remaining 180, even in the middle of a frame.
    if (sent >= 0 && unsigned(sent) < left) {
        m_pendingBegin += unsigned(sent);
        return true;
    }
    // All gone, or never to go: a frame cut short cannot be followed.
    m_txPending.clear();
    m_pendingBegin = 0;
    return sent >= 0;
}

bool CWebSocketLink::SendMsg(int opcode, const void* data, uint32_t length)
{
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    // A queued frame may be half sent. Its remaining bytes must leave first, or the peer would
    // read the new header as that frame's payload.
    if (!SendPending(true))
        return false;
    if (!m_clientEnd) {
        // Unmasked: the payload goes from where it is, after its head.
        uint8_t header[kWsMaxHeader];
        const size_t headerSize = WsEncodeFrameHeader(header, opcode, length, nullptr);
        if (headerSize == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // With no payload only the header piece is passed on, so a null data pointer is fine when
        // length is 0, as in the close answer.
        const SockPiece frame[] = {{header, headerSize}, {data, length}};
        return CPortIO_Socket::WritePieces(frame, length ? 2 : 1);
    }
    const size_t total = AssembleFrame(m_txBuffer, 0, opcode, data, length);
    return total != 0 && CPortIO_Socket::Write(m_txBuffer.data(), unsigned(total));
}

bool CWebSocketLink::PostMsg(int opcode, const void* data, uint32_t length)
{
    std::lock_guard<std::recursive_mutex> guard(m_sendLock);
    // Appending at the end keeps the frames in order. Bytes before m_pendingBegin are already sent
    // and stay in the vector until the whole queue is emptied.
    if (AssembleFrame(m_txPending, m_txPending.size(), opcode, data, length) == 0)
        return false;
    return SendPending(false);
}

bool CWebSocketLink::ReadStream(void* buffer, uint32_t length)
{
    auto* out = static_cast<uint8_t*>(buffer);
    for (;;) {
        // Bytes received earlier come first, so that a direct read from the socket cannot overtake
        // them.
        const size_t take = std::min<size_t>(length, m_aheadEnd - m_aheadBegin);
        if (take) {
            std::memcpy(out, m_readAhead.data() + m_aheadBegin, take);
            m_aheadBegin += take;
            out += take;
            length -= uint32_t(take);
        }
        if (length == 0)
            return true;
        // Off the reader (a caller that paused it) nothing may stay behind
        // in the read-ahead: the resumed reader waits on the socket only.
        if (length >= kReadAhead || !m_onReader) {
            // The read-ahead is drained at this point, because length is still above zero. The
            // rest goes straight into the caller's buffer without a second copy.
            m_readable = false;
            return ReadExact(out, length, kReadWaitMs);
        }
        if (m_readAhead.size() < kReadAhead)
            m_readAhead.resize(kReadAhead);
        if (!m_readable && !WaitForData(kReadWaitMs))
            return false;
        // The reader's notice of readable data covers one receive only; later passes must wait
        // first.
        m_readable = false;
        const int n = Read(m_readAhead.data(), unsigned(kReadAhead));
        // A read of zero bytes counts as the connection's end and gets an error code of its own,
        // because callers report the last error.
        if (n == 0)
            SetLastError(WSAECONNRESET);
        if (n <= 0)
            return false;
        m_aheadBegin = 0;
        m_aheadEnd = size_t(n);
    }
}

// Takes the header in steps, since each part decides whether the next one exists: two fixed bytes,
// extended length, masking key, payload. The opcode and length rules are checked before any
// payload byte is stored.
int CWebSocketLink::ReadFrame(uint32_t* opcode, uint8_t* buffer, uint32_t* length)
{
    uint8_t header[2];
    if (!ReadStream(header, 2)) {
        if (TraceWebSocket())
            LogPrintf(L"PortIO_WebSocket::ReadFrame read header: %d\n", GetLastError());
        return 0;
    }
    uint64_t payload = header[1] & 127;
    if (size_t n = WsExtendedLengthSize(header[1])) {
        uint8_t ext[8];
        if (!ReadStream(ext, uint32_t(n))) {
            if (TraceWebSocket())
                LogPrintf(L"PortIO_WebSocket::ReadFrame read len: %d\n", GetLastError());
            return 0;
        }
        // A second byte of 0xFE means masked with length code 126, so two more bytes follow; 0x01
        // 0x2C then gives 300.
        payload = WsReadBigEndian(ext, n);
    }
    const bool masked = (header[1] & 0x80) != 0;
    uint8_t key[4];
    if (masked && !ReadStream(key, 4)) {
        if (TraceWebSocket())
            LogPrintf(L"PortIO_WebSocket::ReadFrame read msk: %d\n", GetLastError());
        return 0;
    }
    if (opcode)
        *opcode = header[0] & 15;
    if (!WsFrameAllowed(header[0] & 15, (header[0] & 0x80) != 0, payload)) {
        LogPrintf(L"Invalid control frame, closing\n");
        Close();
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    // Compared in 64 bits before the narrowing below, so a length beyond 32 bits cannot wrap to a
    // small one.
    if (payload > *length) {
        SetLastError(ERROR_DS_USER_BUFFER_TO_SMALL);
        LogPrintf(L"PortIO_WebSocket::ReadFrame Buffer too small\n");
        Close();
        // Set again because logging and closing may have changed the last error.
        SetLastError(ERROR_DS_USER_BUFFER_TO_SMALL);
        return 0;
    }
    *length = uint32_t(payload);
    if (!ReadStream(buffer, *length)) {
        if (TraceWebSocket())
            LogPrintf(L"PortIO_WebSocket::ReadFrame read msg: %d\n", GetLastError());
        return 0;
    }
    if (masked)
        WsMask(buffer, *length, key);
    // ReadWholeMessage reads this value right after the return, so nothing that changes the last
    // error may come after it.
    SetLastError((header[0] & 0x80) ? ERROR_SUCCESS : ERROR_MORE_DATA);
    return 1;
}

void CWebSocketLink::OnData(CPortIO*, void* context)
{
    // Frames already read ahead do not make the socket readable again.
    auto* link = static_cast<CWebSocketLink*>(context);
    struct OnReader {
        CWebSocketLink* link;
        ~OnReader() { link->m_readable = link->m_onReader = false; } // also past a callback's throw
    } onReader{link};
    link->m_readable = link->m_onReader = true;
    // A connection ended meanwhile (closed, or a send to it timed out)
    // handles no further message.
    do
        link->ReadMessage();
    // One receive can bring three small frames. The first pass uses one, and without the loop the
    // other two would sit in m_readAhead until the peer sent something more.
    while (link->m_aheadBegin < link->m_aheadEnd && link->CPortIO_Socket::IsOpen() &&
           !link->CPortIO_Socket::IsStopping());
}

bool CWebSocketLink::AnswerControl(uint32_t opcode, uint8_t* payload, uint32_t length)
{
    switch (opcode) {
    case WS_CLOSE:
        if (InfoLevel())
            LogPrintf(L"CLOSE\n");
        // The answer must be sent before Close, while the socket can still carry it.
        SendMsg(WS_CLOSE, nullptr, 0);
        Close();
        return false;
    case WS_PING:
        if (InfoLevel())
            LogPrintf(L"PING\n");
        // The pong returns the ping's own payload, still lying in the receive buffer behind any
        // fragments gathered so far.
        SendMsg(WS_PONG, payload, length);
        return true;
    default: // an unsolicited pong needs no answer
        return true;
    }
}

bool CWebSocketLink::ReadWholeMessage(int& messageOpcode, uint32_t& messageLength)
{
    // The owner can resize the buffer through ReceiveBuffer(), so its size is checked before start
    // is taken. The buffer must not be resized during the loop, as start points into it.
    if (m_rxBuffer.size() < kInitialReceiveBuffer)
        m_rxBuffer.resize(kInitialReceiveBuffer);
    uint8_t* const start = m_rxBuffer.data();
    // One byte is held back for the terminator: 2048 bytes leave room for 2047.
    uint32_t room = uint32_t(m_rxBuffer.size() - 1);
    uint32_t total = 0;
    messageOpcode = -1;
    for (;;) {
        uint32_t opcode = 0;
        uint32_t length = room;
        if (!ReadFrame(&opcode, start + total, &length)) {
            // The stream is out of step with the frames: end the connection.
            uint32_t error = GetLastError();
            Close();
            SetLastError(error);
            return false;
        }
        // Has to be read before any other call replaces the last error.
        const bool more = GetLastError() == ERROR_MORE_DATA;
        if (opcode == WS_CLOSE || opcode == WS_PING || opcode == WS_PONG) {
            // Answered at once; a message being assembled goes on.
            if (!AnswerControl(opcode, start + total, length) || messageOpcode < 0)
                return false;
            // Neither total nor room has moved, so the next fragment overwrites the control
            // payload.
            continue;
        }
        if (messageOpcode < 0) {
            if (opcode == WS_CONTINUATION) {
                LogPrintf(L"fopt=%d, topt=%d\n", -1, 0);
                SetLastError(ERROR_INVALID_DATA);
                return false;
            }
            // The first data frame fixes the message's type; the frames after it must be
            // continuations.
            messageOpcode = int(opcode);
        } else if (opcode != WS_CONTINUATION) {
            LogPrintf(L"fopt=%d, topt=%d\n", messageOpcode, int(opcode));
            SetLastError(ERROR_INVALID_DATA);
            return false;
        }
        // With a room of 2047, a 3-byte fragment leaves 2044, and a final one of 2 bytes then
        // makes a message of 5.
        total += length;
        room -= length;
        if (!more)
            break;
    }
    // Checked on the whole message, because a character's bytes may be split between two
    // fragments.
    if (messageOpcode == WS_TEXT && !WsIsValidUtf8(start, total)) {
        LogPrintf(L"Invalid UTF-8 text message, closing\n");
        SendMsg(WS_CLOSE, kWsCloseInvalidPayload, sizeof kWsCloseInvalidPayload);
        Close();
        return false;
    }
    if (messageOpcode == WS_TEXT)
        start[total] = 0;
    messageLength = total;
    return true;
}

// Without a handler a message is still read, so that the stream moves on, and then discarded. The
// handler gets a pointer into m_rxBuffer, which the next message overwrites, so it must copy what
// it wants to keep.
void CWebSocketLink::ReadMessage()
{
    int opcode = -1;
    uint32_t length = 0;
    if (ReadWholeMessage(opcode, length) && HasMessageHandler())
        DeliverMessage(m_rxBuffer.data(), length, opcode);
}
