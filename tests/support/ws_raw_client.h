// A raw WebSocket client for tests: the upgrade request and frames written
// byte by byte, so tests can send what a real client would not.
#pragma once

#include "platform/socket.h"
#include "tests/support/socket_test_util.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ws_test {

inline std::string UpgradeRequest(const std::string& extraHeaders = "", const std::string& uri = "/")
{
    return "GET " + uri + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
}

class RawClient {
public:
    explicit RawClient(uint16_t port) : m_socket(socket_test::RawConnect(port)) {}
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_socket != INVALID_SOCKET_HANDLE; }
    void Close()
    {
        if (m_socket != INVALID_SOCKET_HANDLE)
            SockClose(m_socket);
        m_socket = INVALID_SOCKET_HANDLE;
    }

    bool Send(const std::string& bytes) { return socket_test::RawSendAll(m_socket, bytes.data(), bytes.size()); }

    // The answer head up to its blank line ("" when none came).
    std::string ReadHead(int timeoutMs = 5000)
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!socket_test::RawRecvAll(m_socket, &c, 1, timeoutMs))
                return head;
            head += c;
        }
        return head;
    }

    // Upgrade with the default request; true on a 101 answer.
    bool Handshake(const std::string& extraHeaders = "")
    {
        return Send(UpgradeRequest(extraHeaders)) && ReadHead().rfind("HTTP/1.1 101 ", 0) == 0;
    }

    static std::string Frame(int opcode, const std::string& payload, bool fin = true, bool mask = true,
                             uint8_t rsv = 0)
    {
        std::string f;
        f += char((fin ? 0x80 : 0) | (rsv << 4) | (opcode & 15));
        const uint8_t maskBit = mask ? 0x80 : 0;
        const uint64_t n = payload.size();
        if (n <= 125) {
            f += char(maskBit | n);
        } else if (n <= 0xFFFF) {
            f += char(maskBit | 126);
            f += char(n >> 8);
            f += char(n);
        } else {
            f += char(maskBit | 127);
            for (int i = 7; i >= 0; --i)
                f += char(n >> (8 * i));
        }
        std::string body = payload;
        if (mask) {
            const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
            f.append(reinterpret_cast<const char*>(key), 4);
            for (size_t i = 0; i < body.size(); ++i)
                body[i] = char(body[i] ^ key[i & 3]);
        }
        return f + body;
    }

    bool SendFrame(int opcode, const std::string& payload, bool fin = true, bool mask = true)
    {
        return Send(Frame(opcode, payload, fin, mask));
    }

    // One frame from the server; headerSize gets its header length.
    bool ReadFrame(int& opcode, std::string& payload, size_t* headerSize = nullptr, int timeoutMs = 5000)
    {
        uint8_t h[2];
        if (!socket_test::RawRecvAll(m_socket, h, 2, timeoutMs))
            return false;
        opcode = h[0] & 15;
        uint64_t n = h[1] & 127;
        size_t header = 2;
        if (n >= 126) {
            size_t k = n == 126 ? 2 : 8;
            uint8_t ext[8];
            if (!socket_test::RawRecvAll(m_socket, ext, k, timeoutMs))
                return false;
            n = 0;
            for (size_t i = 0; i < k; ++i)
                n = (n << 8) | ext[i];
            header += k;
        }
        if (h[1] & 0x80)
            return false; // a server never masks
        payload.assign(size_t(n), '\0');
        if (headerSize)
            *headerSize = header;
        return n == 0 || socket_test::RawRecvAll(m_socket, payload.data(), payload.size(), timeoutMs);
    }

    // Everything the server sends until it closes the connection; false when
    // it is still open after timeoutMs without a byte.
    bool ReadToEnd(std::string& bytes, int timeoutMs = 5000)
    {
        bytes.clear();
        for (;;) {
            short ev = 0;
            if (SockPoll(m_socket, SOCK_POLLRDNORM, timeoutMs, ev) <= 0)
                return false;
            char chunk[4096];
            ptrdiff_t n = SockRecv(m_socket, chunk, sizeof chunk);
            if (n <= 0)
                return true;
            bytes.append(chunk, size_t(n));
        }
    }

    // True when the server closed the connection (no more bytes within timeoutMs).
    bool WaitClosed(int timeoutMs = 5000)
    {
        for (;;) {
            short ev = 0;
            if (SockPoll(m_socket, SOCK_POLLRDNORM, timeoutMs, ev) <= 0)
                return false;
            char c;
            ptrdiff_t n = SockRecv(m_socket, &c, 1);
            if (n <= 0)
                return true;
        }
    }

private:
    SocketHandle m_socket;
};

} // namespace ws_test
