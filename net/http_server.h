// The static-file HTTP server: GET of files below one web root and of a few
// in-memory files, over the TCP server. Each connection's requests are read
// and answered on its own reader thread, one at a time.
#pragma once

#include "net/http_response.h"
#include "net/port_io.h"
#include "net/tcp_server.h"
#include "platform/regular_file.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using HttpMemoryFiles = std::map<std::string, std::vector<uint8_t>>;

// The request state of one connection.
struct httpclient {
    static constexpr size_t kBufferSize = 16384;
    // A file up to this size goes out with its head in one write; the rest
    // of a larger one is sent from the file.
    static constexpr size_t kFilePiece = 65536;

    std::string method;
    int methodCode = 0; // 1 for "GET"
    std::string uri;
    std::string version;
    std::map<std::string, std::string> headers;
    std::vector<char> buffer; // the receive buffer
    std::string rootDir;
    HttpHeaders respHeaders;
    const HttpMemoryFiles* memFiles = nullptr;

    // Bytes received past the requests answered so far.
    size_t buffered = 0;
    // An over-long head is being thrown away up to its blank line.
    bool skippingHead = false;
    // Bytes of the last request's body still to be dropped.
    uint64_t bodyLeft = 0;
    // The connection is to be closed once the current answer is sent.
    bool closeAfterAnswer = false;
    // Set as a data callback returns: nothing of a next request has come
    // (read by the server's listener when it makes room).
    std::atomic<bool> betweenRequests{true};
    // How long a request, from its first byte, may take to arrive whole
    // (its head and the body it announces), and whether one has begun and
    // when.
    uint32_t requestTimeoutMs = 30000;
    bool inRequest = false;
    uint32_t requestStart = 0;
    // The web root with every link resolved, and the root folder files are
    // opened below.
    std::string realRoot;
    const CRootFolder* rootFolder = nullptr;
    // Room for the answer being sent: it only grows, so each answer reuses
    // it without clearing it first.
    std::vector<char> answer;

    // Reads one request head and drops the body it announces. False when
    // none could be read or it is malformed (the last error tells).
    bool ReadRequest(CPortIO& port);
    // A complete head is already waiting in the buffer.
    bool HasRequest() const;
    // No byte of a request is held, and no body is being dropped.
    bool IsBetweenRequests() const { return buffered == 0 && bodyLeft == 0 && !skippingHead; }
    void OnGet(CPortIO& port);
    bool SendFile(CPortIO& port, const std::string& path);
    // An error answer (the page may be empty); the connection is closed
    // after it, as its "Connection: close" says.
    bool SendError(CPortIO& port, int code, const std::string& page);

private:
    void Consume(size_t count);
    bool DropBody(CPortIO& port);
    bool Receive(CPortIO& port, size_t capacity);
    // A new request begins with the bytes already buffered, if any.
    void BeginRequest();
    bool RequestExpired();
    // Opens the regular file a path below the web root names: 0, or the
    // status of the refusal with its message.
    int OpenRootFile(CRegularFile& file, const std::string& path, const char*& refusal);
    // The 200 head of a body of that length and type at the start of
    // answer, with room for bodyRoom bytes after it; the head's length.
    size_t StartAnswer(const std::string& extension, uint64_t length, size_t bodyRoom);
};

class CHttpServer : public CTcpServer<httpclient> {
public:
    // A peer must not hold one of the few connections for ever: a request
    // that has not arrived whole this long after its first byte, and a
    // connection without a request for that long, are closed.
    static constexpr uint32_t kRequestTimeoutMs = 30000;
    static constexpr uint32_t kIdleTimeoutMs = 60000;

    // With every connection taken, a new one makes the connection idle
    // longest between requests close (a few browsers with several tabs
    // keep as many idle connections).
    CHttpServer()
    {
        SetIdleTimeout(kIdleTimeoutMs);
        SetMakeRoom([](const httpclient& client) { return client.betweenRequests.load(); });
    }
    ~CHttpServer();

    // Set before the server opens (the idle time-out: SetIdleTimeout).
    void SetRequestTimeout(uint32_t ms) { m_requestTimeoutMs = ms; }
    uint32_t RequestTimeout() const { return m_requestTimeoutMs; }

    // The web root, %NAME% references expanded; false (and logged) when the
    // path does not exist.
    bool SetRootDir(const wchar_t* path);
    const std::string& RootDir() const { return m_rootDir; }

    // An in-memory file under its key (the path below the web root, for
    // example "/ws.config"); registered before the server opens.
    void AddMemoryFile(const std::string& key, std::vector<uint8_t> bytes);

    // Listens on the port and installs the accept callback.
    bool Open(int port);
    // Open in its two steps, for an owner that learns the port (0: any free
    // one) before it registers the in-memory files: connections wait in the
    // listen backlog until accepting starts.
    bool Listen(int port);
    bool StartAccepting();

    // The connect and data callbacks of the connections.
    void OnConnect(CPortIO* port, void* context);
    void OnData(CPortIO* port, void* context);

private:
    std::string m_rootDir;
    CRootFolder m_rootFolder;
    HttpMemoryFiles m_memFiles;
    uint32_t m_requestTimeoutMs = kRequestTimeoutMs;
};
